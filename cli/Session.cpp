/*
 * Drives the engine through a search for a unit or through a transfer, one engine step per tick of
 * the loop. Each run begins with a restart call, then waits, checks the stop flag, steps the
 * engine and passes its state to the trace and the reporter until the result or the stop flag ends
 * it. The ticks each run took are kept in the session.
 */
#include "Session.h"

#include "DlConfig.h"
#include "DlInterface.h"
#include "WireTrace.h"

namespace dlcli {

namespace {

// An upload's record count comes from the block address: at address 64, 64 / 16 = 4 records.
constexpr int32_t kAddressStep = 16;

}  // namespace

// Has to run after every download step: the step that first transmits a block is the only one that
// counts it.
void DownloadCounter::AfterStep(const DlInterface& engine) {
    // A call that transmits leaves responseTicks at 0; with retryCount 0 it was
    // a block's first transmission, not a repeat after "N" or a time-out.
    if (engine.interfaceState == DownloadAwaitAck && engine.packetState == PacketAwaitReply &&
        engine.responseTicks == 0 && engine.retryCount == 0 && !engine.lastBlockFlag) {
        ++dataBlocksStarted;
    }
}

// A block still awaiting its reply is not yet a record sent: with the third in flight this gives
// 2. The subtraction relies on AfterStep having counted that block; from 0 it would wrap.
uint32_t DownloadCounter::Records(const DlInterface& engine) const {
    const bool dataBlockInFlight = engine.interfaceState == DownloadAwaitAck && !engine.lastBlockFlag;
    if (dataBlockInFlight) return dataBlocksStarted - 1;
    return dataBlocksStarted;
}

Session::Session(DlInterface& engineRef, DlConfig& configRef, TickLoop& loopRef, Reporter& reporterRef,
                 WireTrace* tracePtr, const volatile std::sig_atomic_t& stopFlagRef)
    : engine(engineRef), config(configRef), loop(loopRef), reporter(reporterRef), trace(tracePtr),
      stopFlag(stopFlagRef) {}

void Session::AfterStep() {
    if (trace != nullptr && lastState != engine.interfaceState) trace->StateChange(loop.Ticks(), engine.interfaceState);
    lastState = engine.interfaceState;
}

// A passLimit of 0 or less searches until a unit answers or the stop flag is set; with 3, the
// third failed pass ends in NoUnit.
Outcome Session::Discover(int passLimit) {
    const uint64_t first = loop.Ticks();
    engine.InitInterface(true, nullptr);
    passes = 0;
    Outcome outcome;
    for (;;) {
        loop.Wait();
        // Tested after the wait, so a stop that comes during the sleep takes effect before another
        // engine step.
        if (Stopped()) {
            outcome = Outcome::Interrupted;
            break;
        }
        const StepResult result = engine.InitInterface(false, &config);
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
            // As the window does: the next pass begins within the same tick.
            engine.InitInterface(true, nullptr);
            continue;
        }
        reporter.Status(engine.GetStatusMessage());
    }
    discoveryTicks = loop.Ticks() - first;
    return outcome;
}

Outcome Session::Download(const std::string& fileName, std::optional<uint32_t> total) {
    return Transfer(true, fileName, total);
}

Outcome Session::Upload(const std::string& fileName) { return Transfer(false, fileName, std::nullopt); }

Outcome Session::Transfer(bool download, const std::string& fileName, std::optional<uint32_t> total) {
    // Points into fileName, which outlives the calls made here. Only the restart call gets the
    // name; the later steps get the config instead.
    const auto* name = reinterpret_cast<const uint8_t*>(fileName.c_str());
    auto step = [&](bool restart) {
        return download ? engine.DownloadData(restart, restart ? name : nullptr, restart ? nullptr : &config)
                        : engine.UploadData(restart, restart ? name : nullptr, restart ? nullptr : &config);
    };
    const uint64_t first = loop.Ticks();
    // The loop's clock also covers what ran before, such as the search, so the transfer's seconds
    // are measured from here.
    const auto started = loop.Elapsed();
    DownloadCounter counter;
    auto progress = [&] {
        Progress p;
        p.records = download ? counter.Records(engine) : static_cast<uint32_t>(engine.blockAddress / kAddressStep);
        p.total = total;
        p.naks = engine.nakCount;
        p.timeouts = engine.timeoutCount;
        p.seconds = std::chrono::duration<double>(loop.Elapsed() - started).count();
        return p;
    };

    step(true);
    Outcome outcome;
    for (;;) {
        loop.Wait();
        if (Stopped()) {
            outcome = Outcome::Interrupted;
            break;
        }
        const StepResult result = step(false);
        AfterStep();
        // Comes before progress(), whose Records() expects the block in flight to be counted
        // already.
        if (download) counter.AfterStep(engine);
        reporter.TransferProgress(progress(), loop.Ticks());
        if (result != ResultPending) {
            outcome = result == ResultComplete ? Outcome::Complete : Outcome::Failed;
            break;
        }
        reporter.Status(engine.GetStatusMessage());
    }
    // Reached on every way out, an interruption included, so the reporter always gets the last
    // figures.
    reporter.EndTransfer(progress());
    transferTicks = loop.Ticks() - first;
    return outcome;
}

}  // namespace dlcli
