#include "Session.h"

#include "AwaitedReply.h"
#include "DlConfig.h"
#include "DlInterface.h"
#include "PortDriver.h"
#include "WireTrace.h"

#include <cstring>

namespace korrin::cli {

Session::Session(DlInterface& engineRef, DlConfig& configRef, TickLoop& loopRef, Reporter& reporterRef,
                 WireTrace* tracePtr, const volatile std::sig_atomic_t& stopFlagRef)
    : engine(engineRef), config(configRef), loop(loopRef), reporter(reporterRef), trace(tracePtr),
      stopFlag(stopFlagRef) {}

void Session::WaitForStep() {
    mark = MarkStep(engine);
    earlyStep = loop.Wait(AwaitedReplyBytes(engine));
}

void Session::AfterStep() {
    if (earlyStep && StepTookReply(mark, engine)) loop.StepTookReply();
    if (trace != nullptr && lastState != engine.interfaceState) trace->StateChange(loop.Ticks(), engine.interfaceState);
    lastState = engine.interfaceState;
}

void Session::ChoosePort(const PortChoice& choice) {
    chosenPort = choice;
    engine.SetPortMap(PortMapFor(choice));
    lastPort = engine.GetPortMap().LastSelectedPort();
}

std::string Session::Status() {
    return ShownStatus(engine, engine.portNumber, CleanStatus(engine.GetStatusMessage()),
                       chosenPort ? chosenPort->Name() : std::string());
}

Outcome Session::Discover(int passLimit) {
    const uint64_t first = loop.Ticks();
    RefreshPortTable(reporter);
    engine.InitInterface(true, nullptr);
    passes = 0;
    Outcome outcome;
    for (;;) {
        WaitForStep();
        if (Stopped()) {
            outcome = Outcome::Interrupted;
            break;
        }
        const StepResult result = SearchStep(engine, config, lastPort);
        AfterStep();
        if (result == ResultComplete) {
            outcome = Outcome::Complete;
            break;
        }
        if (result == ResultFailed) {
            ++passes;
            if (passLimit > 0 && passes >= passLimit) {
                outcome = Outcome::NoUnit;
                break;
            }
            // As the window does: the next pass begins within the same tick,
            // with the adapters plugged in meanwhile.
            RefreshPortTable(reporter);
            engine.InitInterface(true, nullptr);
            continue;
        }
        reporter.Status(Status().c_str());
    }
    discoveryTicks = loop.Ticks() - first;
    return outcome;
}

std::string LostLineText(DlInterface& engine) {
    char path[korrin::serial::PortMap::kPathCapacity];
    if (!engine.PortDevicePath(engine.portNumber, path, sizeof path)) path[0] = '\0';
    const int error = engine.LineLostError();
    return "Line Lost on Port " + std::to_string(engine.portNumber) + " (" + path +
           "): the device has gone away (" + (error == 0 ? "hang-up" : std::strerror(error)) + ")";
}

std::string Session::LostLineText() { return korrin::cli::LostLineText(engine); }

Outcome Session::Download(const std::string& fileName, std::optional<uint32_t> total) {
    return Transfer(true, fileName, total);
}

Outcome Session::Upload(const std::string& fileName) { return Transfer(false, fileName, std::nullopt); }

Outcome Session::Transfer(bool download, const std::string& fileName, std::optional<uint32_t> total) {
    auto step = [&](bool restart) { return TransferStep(engine, config, download, fileName, restart); };
    const uint64_t first = loop.Ticks();
    const auto started = loop.Elapsed();
    transferSeconds = 0;
    auto progress = [&] {
        return EngineProgress(engine, total, std::chrono::duration<double>(loop.Elapsed() - started).count());
    };

    step(true);
    Outcome outcome;
    for (;;) {
        WaitForStep();
        if (Stopped()) {
            outcome = Outcome::Interrupted;
            break;
        }
        const StepResult result = step(false);
        AfterStep();
        // The bar redraws every so many ticks; fast steps are no ticks, so
        // they pass the time in ticks instead.
        const uint64_t redrawClock =
            loop.GetTiming() == Timing::Fast ? static_cast<uint64_t>(loop.Elapsed() / TickLoop::kTick) : loop.Ticks();
        reporter.TransferProgress(progress(), redrawClock);
        if (result != ResultPending) {
            outcome = result == ResultComplete ? Outcome::Complete : Outcome::Failed;
            break;
        }
        if (LineLostMidTransfer(engine)) {
            CloseTransferFile(engine);
            outcome = Outcome::LineLost;
            break;
        }
        reporter.Status(engine.GetStatusMessage());
    }
    const Progress last = progress();
    transferSeconds = last.seconds;
    reporter.EndTransfer(last);
    transferTicks = loop.Ticks() - first;
    return outcome;
}

}  // namespace korrin::cli
