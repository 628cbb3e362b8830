// Intel HEX: ":" then count, 16-bit offset, type, data, checksum, all as hex
// byte pairs; the bytes of a line sum to 0 modulo 256. Types 02 (segment) and
// 04 (linear) set the base that later data offsets add to; 03 and 05 carry a
// start address, which the unit has no use for but a conversion keeps; 01
// ends the file. An offset is never wrapped within its segment: a record
// whose data would wrap past offset FFFF is refused.
#include "Detail.h"

namespace korrin::formats {

using namespace detail;

namespace {

constexpr uint8_t kData = 0x00;
constexpr uint8_t kEndOfFile = 0x01;
constexpr uint8_t kSegmentBase = 0x02;
constexpr uint8_t kStartSegment = 0x03;
constexpr uint8_t kLinearBase = 0x04;
constexpr uint8_t kStartLinear = 0x05;

}  // namespace

// Takes one record per line: the framing, count and checksum are checked before the type is looked
// at, so the switch works on a record known to be whole. An early return leaves r.image unset; it
// is filled by Finish, once an end record has been seen.
ReadResult ReadIntelHex(std::string_view text) {
    ReadResult r;
    ImageBuilder builder;
    LineSplitter lines(text);
    std::string_view line;
    std::vector<uint8_t> bytes;
    std::string what;
    uint32_t base = 0;
    int baseLine = 0;  // the line that set a non-zero base
    bool segmentBase = false;  // the base is a segment's (02), whose offsets wrap
    int startLine = 0;
    int endLine = 0;

    while (lines.Next(line)) {
        const int n = lines.Number();
        r.lines = n;
        // Tested ahead of endLine, so blank lines after the end record are accepted.
        if (line.empty()) continue;
        if (endLine != 0) return Fail(r, n, "text after the end-of-file record on line " + std::to_string(endLine));
        if (line[0] != ':') return Fail(r, n, "an Intel HEX line starts with ':'");
        if (!DecodeHex(line.substr(1), 2, bytes, what)) return Fail(r, n, what);
        // Five bytes are the least a record has: count, two of offset, type and checksum. This
        // check makes the fixed indexes below valid, and a lone ":" ends here.
        if (bytes.size() < 5) return Fail(r, n, "too short for a record (" + std::to_string(bytes.size()) + " bytes)");
        const size_t count = bytes[0];
        if (bytes.size() != count + 5) {
            return Fail(r, n, "byte count " + Hex(bytes[0], 2) + " hex (" + std::to_string(count) + ") but " +
                                  std::to_string(bytes.size() - 5) + " data bytes");
        }
        // The sum leaves out the checksum itself, whose right value is the sum's negative modulo
        // 256. For :00000001FF the sum is 01, so FF is expected.
        uint8_t sum = 0;
        for (size_t i = 0; i + 1 < bytes.size(); ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
        const uint8_t expected = static_cast<uint8_t>(-sum);
        if (bytes.back() != expected) {
            return Fail(r, n, "checksum " + Hex(bytes.back(), 2) + " is wrong (the line's bytes need " +
                                  Hex(expected, 2) + ")");
        }
        const uint32_t offset = bytes[1] * 256u + bytes[2];
        const uint8_t type = bytes[3];
        const std::vector<uint8_t> data(bytes.begin() + 4, bytes.end() - 1);
        // Leaves its message in what for the caller to pass to Fail. The size check also guards
        // the data indexes in the cases below.
        auto needs = [&](size_t size, const char* name) {
            if (data.size() == size && offset == 0) return true;
            what = std::string("a type ") + Hex(type, 2) + " (" + name + ") record has " + std::to_string(size) +
                   " data bytes and offset 0000";
            return false;
        };
        switch (type) {
        case kData: {
            // A record may end exactly at the segment's end: offset FFF8 with 8 bytes gives 10000
            // hex and passes, with 9 bytes it is refused. Under a linear base this test is
            // skipped, and Put refuses whatever lies outside the space.
            if (segmentBase && offset + data.size() > 0x10000) {
                return Fail(r, n, "data at offset " + Hex(offset, 4) + " of segment " + Hex(base >> 4, 4) +
                                      " wraps past FFFF to address " + Hex(base, 5) +
                                      " (segment start): a record that wraps is refused");
            }
            std::string note;
            if (baseLine != 0) {
                note = "; the base " + Hex(base, 5) + " was set on line " + std::to_string(baseLine);
            }
            // The sum fits 32 bits, since the largest base, FFFF0000, plus offset FFFF is
            // FFFFFFFF. Put has already written the line number into r.error, so r is returned
            // without Fail.
            if (!builder.Put(base + offset, data, n, note, r.error)) return r;
            if (!data.empty()) ++r.dataRecords;
            break;
        }
        case kEndOfFile:
            if (!needs(0, "end of file")) return Fail(r, n, what);
            endLine = n;
            break;
        case kSegmentBase:
        case kLinearBase:
            if (!needs(2, type == kSegmentBase ? "extended segment address" : "extended linear address")) {
                return Fail(r, n, what);
            }
            // A new base replaces the previous one and is not added to it. Data bytes 01 00 give
            // 1000 hex as a segment and 1000000 hex as a linear base.
            base = (data[0] * 256u + data[1]) << (type == kSegmentBase ? 4 : 16);
            baseLine = base != 0 ? n : 0;
            segmentBase = type == kSegmentBase;
            break;
        case kStartSegment:
        case kStartLinear: {
            if (!needs(4, type == kStartSegment ? "start segment address" : "start linear address")) {
                return Fail(r, n, what);
            }
            const StartAddress start{type == kStartSegment,
                                     static_cast<uint32_t>(data[0]) << 24 | data[1] << 16 | data[2] << 8 | data[3]};
            // A repeat of the same start address is accepted. The comparison includes the segment
            // flag, so a type 03 and a type 05 record conflict even when both lead to the same
            // linear address.
            if (r.start && !(*r.start == start)) {
                return Fail(r, n, "a second start address, other than the one on line " + std::to_string(startLine));
            }
            r.start = start;
            startLine = n;
            break;
        }
        default:
            return Fail(r, n, "unknown record type " + Hex(type, 2));
        }
    }
    return Finish(std::move(r), builder, endLine, "no end-of-file record (:00000001FF)");
}

namespace {

// Takes the record without its checksum and appends it: 02 01 00 00 01 02 sums to 06, so the line
// is :020100000102FA.
std::string HexLine(const std::vector<uint8_t>& bytes) {
    uint8_t sum = 0;
    std::string line = ":";
    for (uint8_t b : bytes) {
        line += Hex(b, 2);
        sum = static_cast<uint8_t>(sum + b);
    }
    return line + Hex(static_cast<uint8_t>(-sum), 2) + "\r\n";
}

}  // namespace

std::string WriteIntelHex(const Image& image, const std::optional<StartAddress>& start) {
    std::string out;
    // Image addresses stay below 10000 hex, so the 16-bit offset holds them whole and no base
    // record is needed. ForEachRun cuts at 16-byte rows, which keeps the count within its byte.
    ForEachRun(image, [&](uint32_t at, const std::vector<uint8_t>& data) {
        std::vector<uint8_t> bytes = {static_cast<uint8_t>(data.size()), static_cast<uint8_t>(at >> 8),
                                      static_cast<uint8_t>(at & 0xFF), kData};
        bytes.insert(bytes.end(), data.begin(), data.end());
        out += HexLine(bytes);
    });
    if (start) {
        const uint32_t v = start->value;
        // The value goes out high byte first, the order in which ReadIntelHex puts it together
        // again.
        out += HexLine({4, 0, 0, start->segment ? kStartSegment : kStartLinear, static_cast<uint8_t>(v >> 24),
                        static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
    }
    // Written even for an empty image; ReadIntelHex refuses a file without it.
    out += HexLine({0, 0, 0, kEndOfFile});
    return out;
}

}  // namespace korrin::formats
