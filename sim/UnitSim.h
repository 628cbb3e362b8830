// A simulated Korrin remote unit on a pseudo-terminal.
//
// The unit owns the controlling side of a pty and publishes the device side
// as a link (./COM3 by default), so the loader finds it like a real port. It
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
//
// Trace file: one line per byte, "<seconds since Start> rx|tx <hex> <char>",
// rx for a byte from the loader (when accepted), tx for a byte sent.
#pragma once

#include "Records.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace korrin::sim {

// What becomes of the link when the unit stops or hangs up.
enum class LinkOnStop {
    Remove,  // the name is gone
    Hide,    // replaced by a link that leads nowhere (a missing COM name would
             // send the loader to the machine's own /dev/ttyS port)
    Leave,   // left pointing at the vanished device
};

struct UnitOptions {
    std::string link = "./COM3";
    RecordMap records{};
    uint32_t seed = 1;  // noise bytes are drawn from it

    // Faults; 0 or false is off. "Every k-th" counts from the unit's start:
    // received blocks for nak/drop, sent blocks (resends included) for corrupt/repeat.
    int nakEvery = 0;      // answer "N" to every k-th received block
    int dropEvery = 0;     // do not answer every k-th received block (it is lost)
    int corruptEvery = 0;  // every k-th sent block carries checksum + 1
    int repeatEvery = 0;   // every k-th sent block is the previous block again
    char findReply = 'r';  // answer to "T"
    bool silent = false;   // answer nothing at all
    int replyDelayMs = 0;  // every reply ("r", "A", "N") waits this long
    bool noise = false;    // 1 to 3 bytes other than "r", "A", "N" before every reply
    bool noEndAck = false; // never answer the end block (receiving goes on)

    int lineBaud = 0;  // > 0: every byte sent and accepted takes 10 bits at this rate
    bool busyPoll = false;  // poll the line instead of sleeping during transfers (costs a core)
    std::string traceFile{};
    std::string storeFile{};  // written (CR LF lines, address order) when receiving ends
    int exitAfter = 0;      // > 0: finish after this many transfers have ended
    LinkOnStop linkOnStop = LinkOnStop::Hide;
};

struct UnitCounters {
    uint64_t bytesReceived = 0;   // accepted from the loader
    uint64_t bytesSent = 0;       // written to the loader
    uint64_t findsAnswered = 0;   // "T" answered (with the find reply, whatever it is)
    uint64_t commandsIgnored = 0; // "T", "D", "U" left unanswered by --silent
    uint64_t blocksReceived = 0;  // whole 38-byte blocks
    uint64_t blocksAccepted = 0;  // answered "A" (or would be, under --no-end-ack)
    uint64_t blocksNaked = 0;     // answered "N"
    uint64_t partialsDropped = 0; // partial blocks dropped after a quiet line
    uint64_t blocksSent = 0;      // 37-byte blocks, resends included
    uint64_t resends = 0;
    uint64_t faultsInjected = 0;
    uint64_t storeWrites = 0;     // store file written
    uint64_t downloadsEnded = 0;  // end block seen
    uint64_t uploadsEnded = 0;    // end block acknowledged
    uint64_t uploadsGivenUp = 0;  // 10 sends of one block without "A"
    uint64_t transfersAbandoned = 0;  // the loader moved on mid-transfer
    uint64_t transfersEnded = 0;  // any of the four above
};

enum class UnitState { Stopped, Idle, Receiving, Sending, Finished };

class UnitSim {
public:
    explicit UnitSim(UnitOptions options);
    ~UnitSim();  // Stop()
    UnitSim(const UnitSim&) = delete;
    UnitSim& operator=(const UnitSim&) = delete;

    // Opens the pty, publishes the link and starts the unit. On failure nothing
    // is left behind and error says why.
    bool Start(std::string* error = nullptr);
    // Ends the unit's thread, closes the pty and treats the link as configured.
    // Safe to call more than once.
    void Stop();
    // Stop, abruptly: the line goes dead as if the unit were unplugged (a loader
    // holding the port sees a hang-up).
    void Hangup();

    const std::string& LinkPath() const;
    const std::string& DevicePath() const;  // the pty's device side, e.g. /dev/pts/7

    RecordMap Records() const;
    void SetRecords(RecordMap records);
    UnitCounters Counters() const;
    UnitState State() const;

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
    std::unique_ptr<Impl> impl_;
};

// One line for the end of a run: what the unit did.
std::string Summary(const UnitCounters& counters, size_t recordCount);

}  // namespace korrin::sim
