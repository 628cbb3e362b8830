// Drives the engine on the tick loop: discovery, then one transfer, the way
// the window's timers do, with an interrupt flag checked before every step.
#pragma once

#include "PortChoice.h"
#include "AwaitedReply.h"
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

// LineLost: the port's device went away during the transfer (see LostLineText).
enum class Outcome { Complete, Failed, NoUnit, Interrupted, LineLost };

// "Line Lost on Port n (device): ..." naming the device the engine's port map
// opened for its port number, not the COM link that number would name.
std::string LostLineText(DlInterface& engine);

class Session {
public:
    Session(DlInterface& engine, DlConfig& config, TickLoop& loop, Reporter& reporter, WireTrace* trace,
            const volatile std::sig_atomic_t& stopFlag);

    // Searches only the chosen device: the engine's port map is set for it,
    // and a round ends once discovery has passed the chosen port number.
    void ChoosePort(const PortChoice& choice);
    const std::optional<PortChoice>& ChosenPort() const { return chosenPort; }
    // The engine's status as the lines show it (see ShownStatus).
    std::string Status();

    // passes: full rounds of COM1..COM9 before giving up; 0 searches forever.
    Outcome Discover(int passes);
    // total: the records the file holds, for the progress display.
    Outcome Download(const std::string& fileName, std::optional<uint32_t> total);
    Outcome Upload(const std::string& fileName);

    DlInterface& Engine() { return engine; }
    // What became of the line, for Outcome::LineLost: port, device and reason.
    std::string LostLineText();
    uint64_t DiscoveryTicks() const { return discoveryTicks; }
    uint64_t TransferTicks() const { return transferTicks; }
    // From the last step of discovery to the end of the transfer, on the loop's clock.
    double TransferSeconds() const { return transferSeconds; }
    int Passes() const { return passes; }

private:
    bool Stopped() const { return stopFlag != 0; }
    // The loop's wait before a step; with fast timing it ends early when the
    // reply the step waits for is complete.
    void WaitForStep();
    void AfterStep();
    Outcome Transfer(bool download, const std::string& fileName, std::optional<uint32_t> total);

    DlInterface& engine;
    DlConfig& config;
    TickLoop& loop;
    Reporter& reporter;
    WireTrace* trace;
    const volatile std::sig_atomic_t& stopFlag;
    std::optional<uint16_t> lastState;
    std::optional<PortChoice> chosenPort;
    int32_t lastPort = serial::PortMap::kLastPort;
    uint64_t discoveryTicks = 0;
    uint64_t transferTicks = 0;
    double transferSeconds = 0;
    StepMark mark;
    bool earlyStep = false;
    int passes = 0;
};

}  // namespace korrin::cli
