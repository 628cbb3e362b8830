// The simulated unit's protocol machine, with its fault switches.
//
// A plain object: no thread, lock or descriptor. Its host hands it each byte
// from the loader with the time the byte finished arriving, calls Tick as time
// passes, and writes out each byte the machine has queued once it is due.
// Replies are queued with the time they may leave (reply delay, the line's
// byte time), because the unit's own timers count from when a send has left.
// Behaviour on the line is described in UnitSim.h.
#pragma once

#include "Records.h"
#include "UnitOptions.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace korrin::sim {

using UnitClock = std::chrono::steady_clock;
using UnitTime = UnitClock::time_point;

struct UnitCounters {
    uint64_t bytesReceived = 0;   // accepted from the loader
    uint64_t bytesSent = 0;       // written to the loader
    uint64_t findsAnswered = 0;   // "T" answered (with the find reply, whatever it is)
    uint64_t commandsIgnored = 0; // "T", "D", "U" left unanswered (--silent, or not answering)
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
    uint64_t transfersCut = 0;    // under way when the unit stopped answering: not ended, nothing stored
    // The last download that ended, from the first byte of its first block to
    // the last byte of its end block: the block exchanges alone, the same
    // measure whichever loader sent them.
    UnitClock::duration lastDownloadBlocks{};
};

enum class UnitState { Stopped, Idle, Receiving, Sending, Finished };

// Time one byte takes on the line at baud (10 bits, 8N1); zero for an unpaced line.
UnitClock::duration ByteTime(int baud);

class UnitMachine {
public:
    explicit UnitMachine(const UnitOptions& options);

    // A byte from the loader whose last bit arrived at `at`.
    void Receive(uint8_t byte, UnitTime at);
    // Time has passed. lineQuiet: no byte from the loader is on its way, so a
    // partial block may be judged by the quiet since its last byte.
    void Tick(UnitTime now, bool lineQuiet);

    // The next byte to send when it is due by now.
    bool OutputDue(UnitTime now, uint8_t& byte) const;
    // The front byte is done with: written (counted as sent) or lost.
    void PopOutput(bool written);
    bool HasOutput() const { return !output.empty(); }
    UnitTime NextOutputDue() const { return output.front().due; }
    // The machine's own next time-out; max() when none.
    UnitTime NextTimer() const;

    // How many more bytes the machine can take before one may change what it
    // sends: the rest of a block while receiving, else every byte. Its host
    // may hand over that many at once, each with its own time.
    size_t BytesBeforeReply() const;
    // Idle with nothing queued to send and no partial block.
    bool Quiet() const;
    // Times the store file is due (each end of receiving); the host writes it
    // and reports each write that succeeded.
    int TakeStoreRequests();
    void StoreWritten() { ++counters.storeWrites; }
    // exitAfter has been reached: the host ends once the last reply has been
    // read, or at FinishBy at the latest.
    bool Finishing() const { return finishing; }
    UnitTime FinishBy() const { return finishBy; }

    // Stops answering (the line stays; what arrives is read and dropped, a
    // transfer under way is cut and a reply not yet sent is lost) or answers
    // again, from idle with nothing half received.
    void SetAnswering(bool answer);
    bool Answering() const { return answering; }

    UnitState State() const { return state; }
    const UnitCounters& Counters() const { return counters; }
    const RecordMap& Records() const { return records; }
    void SetRecords(RecordMap held) { records = std::move(held); }

private:
    struct OutByte {
        uint8_t byte;
        UnitTime due;  // when it may be written
    };

    void OnCommand(uint8_t b, UnitTime at);
    void OnBlock(UnitTime at);
    void OnUploadReply(uint8_t b, UnitTime at);
    void SendCurrentBlock(UnitTime notBefore);
    void DropPartial(UnitTime at);
    void EndTransfer(uint64_t UnitCounters::*which, UnitTime at);
    UnitTime Enqueue(std::string_view bytes, UnitTime notBefore);
    UnitTime Reply(uint8_t b, UnitTime at);
    static bool Every(int k, uint64_t index) { return k > 0 && index % static_cast<uint64_t>(k) == 0; }

    UnitOptions opt;
    UnitClock::duration byteTime;
    UnitClock::duration replyDelay;
    SeededRandom random;

    UnitState state = UnitState::Idle;
    RecordMap records;
    UnitCounters counters;
    int storeRequests = 0;

    std::deque<OutByte> output;
    UnitTime lastDue{};  // of the last byte queued
    UnitTime lastByteAt{};  // of the last byte received
    UnitTime downloadFirstByte{};  // of the download under way; zero before its first block

    std::string partial;  // block being received
    uint64_t receivedIndex = 0;
    uint64_t acceptedDataIndex = 0;  // data blocks accepted, for misstoreEvery
    uint64_t sentIndex = 0;

    std::vector<std::string> blocks;  // 37-byte blocks of the upload
    size_t cursor = 0;
    int sendsOfCurrent = 0;
    bool awaitingReply = false;
    UnitTime replyDeadline{};
    bool finishing = false;
    UnitTime finishBy{};
    bool answering = true;
};

}  // namespace korrin::sim
