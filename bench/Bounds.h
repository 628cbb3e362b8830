// What the design allows a transfer at best, to compare a measured run with.
//
// The engine moves at most one block per call and is called once per 10 ms
// tick; a paced line adds the time its bytes take (10 bits a byte at 8N1). A
// reply is examined on the first call after it has wholly arrived, so on a
// paced line each block's round trip costs whole ticks.
#pragma once

#include <cstdint>
#include <string>

namespace korrin::bench {

enum class Direction { Download, Upload };
// korrin-dl's --timing: every 10 ms tick, or also at once for a complete reply.
enum class Timing { Ticks, Fast };

constexpr double kTickSeconds = 0.010;

struct Bounds {
    uint64_t blocks = 0;     // records and the end block
    uint64_t wireBytes = 0;  // both ways, start exchange included
    // One block per tick plus the fixed calls around the blocks.
    uint64_t tickBoundTicks = 0;
    // Bytes on the wire x 10 / baud; 0 on an unpaced line.
    double lineBoundSeconds = 0;
    // Each round trip rounded up to whole ticks, plus the same fixed calls.
    uint64_t quantisedTicks = 0;

    double TickBoundSeconds() const { return static_cast<double>(tickBoundTicks) * kTickSeconds; }
    double QuantisedSeconds() const { return static_cast<double>(quantisedTicks) * kTickSeconds; }
};

// baud 0 is an unpaced line.
Bounds TransferBounds(Direction direction, uint32_t records, uint32_t baud);

// Calls a reply of `bytes` line bytes needs after the call that caused it: at
// least one, since the call that transmits never examines a reply.
uint64_t RoundTripTicks(uint64_t bytes, uint32_t baud);

const char* DirectionName(Direction direction);
const char* TimingName(Timing timing);
std::string RateName(uint32_t baud);

}  // namespace korrin::bench
