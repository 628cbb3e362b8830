#include "Bounds.h"

namespace korrin::bench {

namespace {

constexpr uint64_t kBitsPerByte = 10;   // 8N1
constexpr uint64_t kStartBytes = 2;     // "D" or "U", and "r"
constexpr uint64_t kSentBlockBytes = 38;  // PC to unit: 36 characters, checksum, 0
constexpr uint64_t kUnitBlockBytes = 37;  // unit to PC: 36 characters, checksum
constexpr uint64_t kReplyBytes = 1;       // "A" or "N"

// Download calls besides the blocks' round trips: open check, "D" sent, "r"
// examined, three settle calls, the call that sends the first block, then
// after the end block's "A" the close and the finish.
constexpr uint64_t kDownloadFixedCalls = 1 + 1 + 1 + 3 + 1 + 2;
// Upload: open check, "U" sent, then after the end block the close and the
// finish. The call that examines "r" drains the line before its first pass, so
// the first block is read one call later at the earliest.
constexpr uint64_t kUploadFixedCalls = 1 + 1 + 1 + 2;

}  // namespace

uint64_t RoundTripTicks(uint64_t bytes, uint32_t baud) {
    if (baud == 0) return 1;
    // ceil(bytes * 10 / baud / 0.010 s) in whole numbers.
    const uint64_t tenthsOfTicks = bytes * kBitsPerByte * 100;
    const uint64_t ticks = (tenthsOfTicks + baud - 1) / baud;
    return ticks == 0 ? 1 : ticks;
}

Bounds TransferBounds(Direction direction, uint32_t records, uint32_t baud) {
    Bounds b;
    b.blocks = static_cast<uint64_t>(records) + 1;
    const uint64_t startTicks = RoundTripTicks(kStartBytes, baud);
    if (direction == Direction::Download) {
        const uint64_t perBlock = kSentBlockBytes + kReplyBytes;
        b.wireBytes = kStartBytes + b.blocks * perBlock;
        b.tickBoundTicks = b.blocks + kDownloadFixedCalls;
        // The "r" may take more than one call to arrive; every other fixed call is fixed.
        b.quantisedTicks = b.blocks * RoundTripTicks(perBlock, baud) + startTicks - 1 + kDownloadFixedCalls;
    } else {
        const uint64_t perBlock = kReplyBytes + kUnitBlockBytes;
        b.wireBytes = kStartBytes + b.blocks * perBlock;
        b.tickBoundTicks = b.blocks + kUploadFixedCalls;
        // The first block follows the "r" without an "A" before it.
        b.quantisedTicks = RoundTripTicks(kUnitBlockBytes, baud) + (b.blocks - 1) * RoundTripTicks(perBlock, baud) +
                           startTicks - 1 + kUploadFixedCalls;
    }
    if (baud > 0) b.lineBoundSeconds = static_cast<double>(b.wireBytes * kBitsPerByte) / baud;
    return b;
}

const char* TimingName(Timing timing) { return timing == Timing::Fast ? "fast" : "ticks"; }

const char* DirectionName(Direction direction) { return direction == Direction::Download ? "download" : "upload"; }

std::string RateName(uint32_t baud) { return baud == 0 ? "unpaced" : std::to_string(baud); }

}  // namespace korrin::bench
