// A simulated Korrin remote unit on a pseudo-terminal.
//
// UnitSim hosts the unit's protocol machine (UnitMachine) on its own thread:
// it owns the pty, the pacing of received bytes, the thread and the lock.
// It holds the controlling side of a pty and publishes the device side as a
// link (./COM3 by default, PtyLink), so the loader finds it like a real port. It
// keeps its own copy of the device side open: the loader may open and close
// the port as often as it likes without the pty vanishing. The unit runs on
// its own thread between Start and Stop.
//
// Behaviour on the line:
//   idle       "T" -> "r" (find); "D" -> "r", then receiving; "U" -> "r", then
//              sending. Every other byte is ignored.
//   receiving  38-byte blocks (36 characters, 8-bit sum, 0x00). A good block is
//              stored and answered "A", anything else "N". A partial block
//              followed by more than 50 ms of quiet line is dropped; when that
//              partial is a lone "T", "D" or "U" the loader has given up on the
//              transfer, and the byte is taken as a command. The all-'F' end
//              block is answered "A" and ends receiving (the store file, if
//              any, is written then).
//   sending    its memory as 37-byte blocks: every row from 0000 to the
//              highest row held, one never written as its address and 32
//              'F' (MemoryRows), then the end block. Each block waits for one
//              byte: "A" moves on, "N" or 1 s of silence sends it again;
//              after 10 sends of one block the unit gives up. A "T", "D" or
//              "U" while sending means the loader has moved on: the upload is
//              abandoned and the byte is a command.
//   not answering (SetAnswering(false); korrin-unit-sim: SIGUSR1 until
//              SIGUSR2) the link stays and bytes are read and dropped, as
//              by a unit that has hung; a transfer under way is cut (counted
//              in transfersCut, not among the ended ones, no store file
//              written) and an unsent reply is lost. Answering again starts
//              from idle.
//
// Trace file: one line per byte, "<seconds since Start> rx|tx <hex> <char>",
// rx for a byte from the loader (when accepted), tx for a byte sent.
#pragma once

#include "UnitMachine.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace korrin::sim {

class UnitSim {
public:
    explicit UnitSim(UnitOptions options);
    ~UnitSim();  // Stop()
    UnitSim(const UnitSim&) = delete;
    UnitSim& operator=(const UnitSim&) = delete;

    // Opens the pty, publishes the link and starts the unit. On failure nothing
    // is left behind and error says why.
    bool Start(std::string& error);
    // Ends the unit's thread, closes the pty and treats the link as configured.
    // Safe to call more than once.
    void Stop();
    // Stop, abruptly: the line goes dead as if the unit were unplugged (a loader
    // holding the port sees a hang-up).
    void Hangup();

    const std::string& LinkPath() const;
    const std::string& DevicePath() const;  // the pty's device side, e.g. /dev/pts/7

    // Stops answering or answers again at once; see above.
    void SetAnswering(bool answer);
    bool Answering() const;

    RecordMap Records() const;
    void SetRecords(RecordMap records);
    UnitCounters Counters() const;
    UnitState State() const;
    // Passes of the unit's loop so far: each is a wake-up of its thread.
    uint64_t LoopPasses() const;

    // Waits until pred holds for the counters (checked at every change), or the
    // timeout passes; returns pred's last value.
    bool WaitUntil(const std::function<bool(const UnitCounters&)>& pred, std::chrono::milliseconds timeout);
    // Waits until the unit is idle with nothing to send and nothing unread. Bytes
    // just written by the loader may not have reached the unit yet: wait on a
    // counter first when that matters.
    bool WaitForIdle(std::chrono::milliseconds timeout);
    // Waits until an exitAfter count has been reached and the last reply sent.
    bool WaitForFinish(std::chrono::milliseconds timeout);
    bool Finished() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};

// One line for the end of a run: what the unit did.
std::string Summary(const UnitCounters& counters, size_t recordCount);

}  // namespace korrin::sim
