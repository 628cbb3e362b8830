/*
 * Moves one engine through a search and then a transfer, turning the result of each step into an
 * end or a request for another step. Engine calls with true begin a phase and calls with false
 * continue it, so StartSearch comes before StepSearch and StartTransfer before StepTransfer.
 * Choose leaves behind the last port worth trying, which cuts search rounds short. StartTransfer
 * records the file, direction and device that the later error texts are built from.
 */
#include "PortDriver.h"

#include "DlConfig.h"
#include "FileReason.h"
#include "RecordScan.h"

#include "Printable.h"

#include <chrono>
#include <cstdio>
#include <cstring>

namespace korrin::loader {

std::string CleanStatus(const char* text) { return formats::Printable(text == nullptr ? "" : text); }

bool Ending(uint16_t state) {
    return state == DownloadCloseFile || state == DownloadFinish || state == UploadCloseFile || state == UploadFinish;
}

PortDriver::PortDriver(DlInterface& engineRef) : engine(engineRef) {}

void PortDriver::Choose(const PortChoice& choice) {
    chosen = choice;
    engine.SetPortMap(PortMapFor(choice));
    // Read back after the new map is set, as the cut in StepSearch depends on the last port of
    // that map.
    lastPort = engine.GetPortMap().LastSelectedPort();
}

void PortDriver::StartSearch() {
    passes = 0;
    engine.InitInterface(true, nullptr);
}

PortDriver::Search PortDriver::StepSearch(DlConfig& config, int passLimit) {
    StepResult result = engine.InitInterface(false, &config);
    // Ports after the chosen one would each cost a settle for nothing: the
    // round ends as soon as discovery has moved past it, as a failed round.
    if (result == ResultPending && engine.interfaceState == InitSettle && engine.portNumber > lastPort) {
        result = ResultFailed;
    }
    if (result == ResultComplete) return Search::Found;
    if (result != ResultFailed) return Search::Pending;
    ++passes;
    // With a limit of 1 the first failed round gives NoUnit. The engine is not restarted in that
    // case, so a further search needs StartSearch.
    if (passLimit > 0 && passes >= passLimit) return Search::NoUnit;
    engine.InitInterface(true, nullptr);
    return Search::NewPass;
}

void PortDriver::StartTransfer(bool downloadValue, const std::string& fileName, std::optional<uint32_t> records,
                               Clock::duration startedAt) {
    download = downloadValue;
    file = fileName;
    total = records;
    started = startedAt;
    progress = Progress{};
    progress.total = total;
    device = engine.OpenedDevicePath();
    // Points into the member copy of the name, which outlives the caller's argument and stays
    // valid until file is next assigned.
    const auto* name = reinterpret_cast<const uint8_t*>(file.c_str());
    if (download) {
        engine.DownloadData(true, name, nullptr);
    } else {
        engine.UploadData(true, name, nullptr);
    }
}

std::optional<Outcome> PortDriver::StepTransfer(DlConfig& config, Clock::duration now) {
    const StepResult result =
        download ? engine.DownloadData(false, nullptr, &config) : engine.UploadData(false, nullptr, &config);
    // The counters are copied before the result is looked at, so the step that ends a transfer is
    // counted too.
    progress.records = engine.recordCount;
    progress.total = total;
    progress.naks = engine.nakCount;
    progress.timeouts = engine.timeoutCount;
    // now and started must come from the same clock of the host, or the difference means nothing.
    progress.seconds = std::chrono::duration<double>(now - started).count();
    // The engine's own verdict goes before the line check: a transfer that completes in the step
    // in which the line is lost is still complete.
    if (result == ResultComplete) return Outcome::Complete;
    if (result == ResultFailed) return Outcome::Failed;
    // The device has gone mid-transfer: every further exchange would only
    // wait out its time-outs.
    if (engine.LineLost() && !Ending(engine.interfaceState)) {
        Abandon();
        return Outcome::LineLost;
    }
    return std::nullopt;
}

void PortDriver::Abandon() {
    // A download's file as it stands, an upload's with the records so far.
    if (engine.transferFile != nullptr) {
        std::fclose(engine.transferFile);
        // Clearing the pointer makes a second call do nothing, where it would otherwise close the
        // same file twice.
        engine.transferFile = nullptr;
    }
}

std::string PortDriver::Status(const std::string& label) const {
    return ShownStatus(engine, engine.portNumber, CleanStatus(engine.GetStatusMessage()), label);
}

std::string PortDriver::LostLineText() const {
    const int error = engine.LineLostError();
    // An error of 0 has no system text to show, so it is worded as a hang-up.
    return "Line Lost on Port " + std::to_string(engine.portNumber) + " (" + device +
           "): the device has gone away (" + (error == 0 ? "hang-up" : std::strerror(error)) + ")";
}

std::string PortDriver::FileReason() const {
    if (!IsFileFailure(engine.GetStatusMessage())) return {};
    return RecordFileReason(file, download ? FileUse::Read : FileUse::Write);
}

std::vector<PortReason> PortDriver::WhyNoUnit() const { return korrin::loader::WhyNoUnit(engine, chosen); }

ReadBackVerdict CompareReadBack(const std::string& sentFile, uint32_t sentCount, const std::string& readBackFile) {
    ReadBackVerdict verdict;
    const Difference difference = FirstDifferenceOfFiles(sentFile, readBackFile);
    if (!difference.found) {
        // sentCount serves the text alone; the comparison does not use it.
        verdict.text = "Records Match (" + std::to_string(sentCount) + " records)";
        return verdict;
    }
    verdict.outcome = Outcome::Different;
    verdict.text = DifferenceText(difference);
    verdict.address = DifferenceAddress(difference);
    return verdict;
}

}  // namespace korrin::loader
