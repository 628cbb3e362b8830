// Motorola S-records: "S", a type digit, then count, address, data and
// checksum as hex byte pairs. The count covers address, data and checksum;
// the checksum is the ones' complement of the low byte of the sum of count,
// address and data. S1/S2/S3 carry data at 16/24/32-bit addresses; S0 is a
// header; S5/S6 count the data records before them; S7/S8/S9 end the file
// and carry the start address. Some writers end with the count alone: a
// count of every data record in the file makes it whole without an end record.
#include "Detail.h"

namespace korrin::formats {

using namespace detail;

ReadResult ReadSrec(std::string_view text) {
    ReadResult r;
    ImageBuilder builder;
    LineSplitter lines(text);
    std::string_view line;
    std::vector<uint8_t> bytes;
    std::string what;
    int endLine = 0;
    int countLine = 0;       // the last S5/S6
    int countedRecords = 0;  // the data records it counted

    while (lines.Next(line)) {
        const int n = lines.Number();
        r.lines = n;
        if (line.empty()) continue;
        if (endLine != 0) return Fail(r, n, "text after the end record on line " + std::to_string(endLine));
        if (line.size() < 2 || line[0] != 'S' || line[1] < '0' || line[1] > '9') {
            return Fail(r, n, "an S-record line starts with S0 to S9");
        }
        const int type = line[1] - '0';
        if (type == 4) return Fail(r, n, "record type S4 is reserved");
        if (!DecodeHex(line.substr(2), 3, bytes, what)) return Fail(r, n, what);
        if (bytes.empty() || bytes.size() != bytes[0] + 1u) {
            return Fail(r, n, bytes.empty() ? std::string("no byte count")
                                         : "byte count " + Hex(bytes[0], 2) + " hex (" + std::to_string(bytes[0]) +
                                               ") but " + std::to_string(bytes.size() - 1) + " bytes follow");
        }
        uint8_t sum = 0;
        for (size_t i = 0; i + 1 < bytes.size(); ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
        const auto expected = static_cast<uint8_t>(~sum);
        if (bytes.back() != expected) {
            return Fail(r, n, "checksum " + Hex(bytes.back(), 2) + " is wrong (the line's bytes need " +
                               Hex(expected, 2) + ")");
        }
        // Address bytes per type: S0 S1 S2 S3 - S5 S6 S7 S8 S9.
        static constexpr size_t kAddressBytes[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};
        const size_t addressBytes = kAddressBytes[type];
        if (bytes.size() < 2 + addressBytes) return Fail(r, n, "too short for an S" + std::to_string(type) + " record");
        uint32_t address = 0;
        for (size_t i = 0; i < addressBytes; ++i) address = address << 8 | bytes[1 + i];
        const std::vector<uint8_t> data(bytes.begin() + 1 + static_cast<long>(addressBytes), bytes.end() - 1);
        switch (type) {
        case 0:
            break;
        case 1:
        case 2:
        case 3:
            if (!builder.Put(address, data, n, "", r.error)) return r;
            ++r.dataRecords;
            break;
        case 5:
        case 6:
            if (!data.empty()) return Fail(r, n, "an S" + std::to_string(type) + " record holds only its count");
            if (address != static_cast<uint32_t>(r.dataRecords)) {
                return Fail(r, n, "S" + std::to_string(type) + " counts " + std::to_string(address) +
                                   " data records, but the file has " + std::to_string(r.dataRecords) +
                                   " before it");
            }
            countLine = n;
            countedRecords = r.dataRecords;
            break;
        default:  // 7, 8, 9
            if (!data.empty()) return Fail(r, n, "an S" + std::to_string(type) + " record holds only an address");
            endLine = n;
            // Address 0 is what writers put when there is no start address.
            if (address != 0) r.start = StartAddress{false, address};
            break;
        }
    }
    if (endLine == 0 && countLine != 0 && countedRecords == r.dataRecords) endLine = countLine;
    return Finish(std::move(r), builder, endLine,
                  "no end record (S7, S8 or S9) and no count (S5, S6) of all its data records");
}

namespace {

std::string SrecLine(char type, const std::vector<uint8_t>& bytes) {
    // bytes: address and data; the count and checksum are added here.
    uint8_t sum = static_cast<uint8_t>(bytes.size() + 1);
    std::string line = std::string("S") + type + Hex(static_cast<uint8_t>(bytes.size() + 1), 2);
    for (uint8_t b : bytes) {
        line += Hex(b, 2);
        sum = static_cast<uint8_t>(sum + b);
    }
    return line + Hex(static_cast<uint8_t>(~sum), 2) + "\r\n";
}

}  // namespace

std::string WriteSrec(const Image& image, const std::optional<StartAddress>& start) {
    std::string out = SrecLine('0', {0, 0});
    uint32_t records = 0;
    ForEachRun(image, [&](uint32_t at, const std::vector<uint8_t>& data) {
        std::vector<uint8_t> bytes = {static_cast<uint8_t>(at >> 8), static_cast<uint8_t>(at & 0xFF)};
        bytes.insert(bytes.end(), data.begin(), data.end());
        out += SrecLine('1', bytes);
        ++records;
    });
    // At most 32768 runs (every other byte set), so the count always fits S5.
    out += SrecLine('5', {static_cast<uint8_t>(records >> 8), static_cast<uint8_t>(records & 0xFF)});
    const uint32_t go = start ? start->Linear() : 0;
    if (go > 0xFFFFFF) {
        out += SrecLine('7', {static_cast<uint8_t>(go >> 24), static_cast<uint8_t>(go >> 16),
                              static_cast<uint8_t>(go >> 8), static_cast<uint8_t>(go)});
    } else if (go > 0xFFFF) {
        out += SrecLine('8', {static_cast<uint8_t>(go >> 16), static_cast<uint8_t>(go >> 8), static_cast<uint8_t>(go)});
    } else {
        out += SrecLine('9', {static_cast<uint8_t>(go >> 8), static_cast<uint8_t>(go)});
    }
    return out;
}

}  // namespace korrin::formats
