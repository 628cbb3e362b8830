// The steps of driving the engine on one chosen port, the same for a run of
// one port (Session) and of several (MultiRunner.h): the search with its
// round cut, the transfer's step, its progress and the line-lost check.
#pragma once

#include "Reporter.h"
#include "DlInterface.h"

#include <cstdint>
#include <optional>
#include <string>

class DlConfig;

namespace korrin::cli {

// States that no longer use the line: a transfer that reached them ends as
// the engine decides, even if the device has gone in the meantime.
bool Ending(uint16_t state);

// One step of discovery. Ports after the chosen one (lastPort) would each
// cost a settle for nothing: the round ends as soon as discovery has moved
// past it, as a failed round.
StepResult SearchStep(DlInterface& engine, DlConfig& config, int32_t lastPort);

// One step of a download or an upload of file; restart begins it.
StepResult TransferStep(DlInterface& engine, DlConfig& config, bool download, const std::string& file, bool restart);

// The engine's counters as the displays show them.
Progress EngineProgress(const DlInterface& engine, std::optional<uint32_t> total, double seconds);

// The device has gone mid-transfer: every further exchange would only wait
// out its time-outs.
bool LineLostMidTransfer(const DlInterface& engine);

// A transfer given up: its file is closed as the engine closes it after any
// failure, a download's as it stands, an upload's with the records so far.
void CloseTransferFile(DlInterface& engine);

}  // namespace korrin::cli
