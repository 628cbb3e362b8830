/*
 * Thin steps over the engine that a caller repeats: SearchStep until discovery ends, then
 * TransferStep, first with restart and then without. They keep no state of their own; what they
 * report is read from the engine's fields.
 */
#include "PortDriver.h"

#include "DlConfig.h"
#include "DlInterface.h"

#include <cstdio>

namespace korrin::cli {

bool Ending(uint16_t state) {
    return state == DownloadCloseFile || state == DownloadFinish || state == UploadCloseFile || state == UploadFinish;
}

StepResult SearchStep(DlInterface& engine, DlConfig& config, int32_t lastPort) {
    const StepResult result = engine.InitInterface(false, &config);
    // With lastPort 3, the settle pending on port 4 is turned into ResultFailed; every other
    // result passes through unchanged.
    if (result == ResultPending && engine.interfaceState == InitSettle && engine.portNumber > lastPort) {
        return ResultFailed;
    }
    return result;
}

StepResult TransferStep(DlInterface& engine, DlConfig& config, bool download, const std::string& file, bool restart) {
    // The name goes only with the restarting call and the config only with the later ones; the
    // other pointer is null.
    const auto* name = reinterpret_cast<const uint8_t*>(file.c_str());
    return download ? engine.DownloadData(restart, restart ? name : nullptr, restart ? nullptr : &config)
                    : engine.UploadData(restart, restart ? name : nullptr, restart ? nullptr : &config);
}

Progress EngineProgress(const DlInterface& engine, std::optional<uint32_t> total, double seconds) {
    Progress p;
    p.records = engine.recordCount;
    p.total = total;
    p.naks = engine.nakCount;
    p.timeouts = engine.timeoutCount;
    p.seconds = seconds;
    return p;
}

bool LineLostMidTransfer(const DlInterface& engine) { return engine.LineLost() && !Ending(engine.interfaceState); }

void CloseTransferFile(DlInterface& engine) {
    if (engine.transferFile != nullptr) {
        std::fclose(engine.transferFile);
        // Cleared so that a second call does not close the same file again.
        engine.transferFile = nullptr;
    }
}

}  // namespace korrin::cli
