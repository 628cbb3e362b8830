// The state of a running simulated unit, shared by its public face
// (UnitSim.cpp) and its thread's event loop (UnitSimLoop.cpp).
#pragma once

#include "PtyLink.h"
#include "UnitSim.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

namespace korrin::sim {

using Clock = UnitClock;
using TimePoint = UnitTime;

struct InByte {
    uint8_t byte;
    TimePoint accept;  // when its last bit has arrived
};

struct UnitSim::Impl {
    explicit Impl(UnitOptions o) : opt(std::move(o)), machine(opt), byteTime(ByteTime(opt.lineBaud)) {}

    UnitOptions opt;
    Pty pty;
    int wakeFd = -1;
    std::thread thread;
    std::atomic<bool> stopRequested{false};
    bool linked = false;

    mutable std::mutex mu;
    std::condition_variable changed;
    UnitMachine machine;
    bool running = false;   // between Start and Stop
    bool finished = false;  // exitAfter reached and the last reply read
    bool idle = false;
    std::atomic<uint64_t> passes{0};  // of the unit's loop

    // Everything below belongs to the unit's thread.
    FILE* trace = nullptr;
    TimePoint start;
    Clock::duration byteTime;
    std::deque<InByte> input;
    TimePoint lastAccept;  // of the last byte taken from the line
    bool writeBlocked = false;
    TimePoint lastSent;  // when the last byte was written to the line

    void Run();
    void ReadInput(TimePoint now, bool& readSomething);
    void ProcessInput(TimePoint now);
    void FlushOutput();
    TimePoint NextDeadline() const;
    bool LastReplyDelivered(TimePoint now) const;
    void WriteStores();
    void Trace(const char* dir, uint8_t b, TimePoint at);
    void ReleaseLink();
};

}  // namespace korrin::sim
