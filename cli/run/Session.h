// Drives the engine on the tick loop: discovery, then one transfer, the way
// the window's timers do, with an interrupt flag checked before every step.
#pragma once

#include "AwaitedReply.h"
#include "JobLayer.h"
#include "Reporter.h"
#include "TickLoop.h"

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>

class DlInterface;
class DlConfig;

namespace korrin::cli {

class WireTrace;

// Reads the machine's port table again (at the start of a run and of every
// search round); why its numbers hold for this run only is noted once.
void RefreshPortTable(Reporter& reporter);

class Session {
public:
    Session(DlInterface& engine, DlConfig& config, TickLoop& loop, Reporter& reporter, WireTrace* trace,
            const volatile std::sig_atomic_t& stopFlag);

    // Searches only the chosen device: the engine's port map is set for it,
    // and a round ends once discovery has passed the chosen port number.
    void ChoosePort(const PortChoice& choice);
    const std::optional<PortChoice>& ChosenPort() const { return driver.Chosen(); }
    // The engine's status as the lines show it (see ShownStatus).
    std::string Status();

    // passes: full rounds of COM1..COM9 before giving up; 0 searches forever.
    // Complete, NoUnit or Interrupted.
    Outcome Discover(int passes);
    // The unit found: the job, from its first transfer to its end, its
    // progress shown as it goes; a load before its read-back ends as a
    // transfer of its own, with its text.
    JobResult RunJob(PortJob& job);
    // A job of one transfer. total: the records the file holds, for the
    // progress display. Complete, Failed, LineLost or Interrupted.
    Outcome Download(const std::string& fileName, std::optional<uint32_t> total);
    Outcome Upload(const std::string& fileName);

    DlInterface& Engine() { return engine; }
    const PortDriver& Driver() const { return driver; }
    PortDriver& Driver() { return driver; }
    uint64_t DiscoveryTicks() const { return discoveryTicks; }
    uint64_t TransferTicks() const { return transferTicks; }
    // From the last step of discovery to the end of the transfer, on the loop's clock.
    double TransferSeconds() const { return transferSeconds; }
    int Passes() const { return driver.Passes(); }

private:
    bool Stopped() const { return stopFlag != 0; }
    // The loop's wait before a step; with fast timing it ends early when the
    // reply the step waits for is complete.
    void WaitForStep();
    void AfterStep();

    DlInterface& engine;
    DlConfig& config;
    TickLoop& loop;
    Reporter& reporter;
    WireTrace* trace;
    const volatile std::sig_atomic_t& stopFlag;
    PortDriver driver;
    std::optional<uint16_t> lastState;
    uint64_t discoveryTicks = 0;
    uint64_t transferTicks = 0;
    double transferSeconds = 0;
    StepMark mark;
    bool earlyStep = false;
};

}  // namespace korrin::cli
