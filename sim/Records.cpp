/*
 * Makes, loads, saves and lays out the unit's records, all held in a RecordMap keyed by address.
 * GenerateRecords fills a map from a seed and LoadRecordFile from a file; WriteRecordFile saves
 * one, and MemoryRows turns one into a gapless list of rows. The map's ascending order is what
 * puts both outputs in address order.
 */
#include "Records.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <unistd.h>

namespace korrin::sim {

// The 36 'F' of the end record add up to 36 * 70 = 2520, which leaves 0xD8.
uint8_t RecordChecksum(std::string_view chars) {
    uint8_t sum = 0;
    for (char c : chars) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
    return sum;
}

const std::string& EndRecord() {
    static const std::string end(kRecordChars, 'F');
    return end;
}

static int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

uint16_t RecordAddress(std::string_view chars) {
    unsigned address = 0;
    for (size_t i = 0; i < 4 && i < chars.size(); ++i) {
        const int v = HexValue(chars[i]);
        // "01G0" gives 0x0100: the bad digit still takes up its place.
        address = address * 16 + static_cast<unsigned>(v < 0 ? 0 : v);
    }
    return static_cast<uint16_t>(address);
}

bool IsHexRecord(std::string_view chars) {
    if (chars.size() != kRecordChars) return false;
    for (char c : chars) {
        if (HexValue(c) < 0) return false;
    }
    return true;
}

uint64_t SeededRandom::Next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

RecordMap GenerateRecords(int count, uint32_t seed) {
    static const char digits[] = "0123456789ABCDEF";
    RecordMap records;
    SeededRandom random(seed);
    for (int i = 0; i < count && i < kMaxGeneratedRecords; ++i) {
        // The cap on i keeps the highest address at 4095 * 16 = 0xFFF0, so the cast loses nothing.
        const auto address = static_cast<uint16_t>(i * kAddressStep);
        char line[kRecordChars + 1];
        std::snprintf(line, sizeof line, "%04X", address);
        // Overwrites the NUL that snprintf left at index 4; line then has no terminator, so the
        // string below is built with an explicit length.
        for (size_t k = 4; k < kRecordChars; ++k) line[k] = digits[random.Below(16)];
        records[address] = std::string(line, kRecordChars);
    }
    return records;
}

std::vector<std::string> MemoryRows(const RecordMap& records) {
    int highest = -1;
    for (const auto& [address, chars] : records) {
        // The map ascends, so the last match is the highest; with none, highest stays -1 and no
        // rows result.
        if (address % kAddressStep == 0) highest = address;
    }
    std::vector<std::string> rows;
    // With records at 0000 and 0020, three rows come out, 0010 being filled in. address is an int
    // so that the step past FFF0 reaches 65536 and ends the loop instead of wrapping to 0.
    for (int address = 0; address <= highest; address += kAddressStep) {
        const auto held = records.find(static_cast<uint16_t>(address));
        if (held != records.end()) {
            rows.push_back(held->second);
            continue;
        }
        char head[5];
        std::snprintf(head, sizeof head, "%04X", static_cast<unsigned>(address));
        rows.push_back(head + std::string(kRecordChars - 4, 'F'));
    }
    return rows;
}

bool LoadRecordFile(const std::string& path, RecordMap& records, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    RecordMap loaded;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The end record must be caught before the check below, since 36 'F' also pass as a hex
        // record.
        if (line.empty() || line == EndRecord()) break;
        if (!IsHexRecord(line)) {
            error = path + " line " + std::to_string(number) + ": not 36 hexadecimal digits";
            return false;
        }
        // A later line with the same address replaces the earlier one.
        loaded[RecordAddress(line)] = line;
    }
    // Handed over only after the whole file was read, so a bad line leaves the caller's records
    // untouched.
    records = std::move(loaded);
    return true;
}

bool WriteRecordFile(const std::string& path, const RecordMap& records, std::string& error) {
    const std::string tmp = path + ".tmp-" + std::to_string(getpid());
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (f == nullptr) {
        error = "cannot create " + tmp + ": " + std::strerror(errno);
        return false;
    }
    bool ok = true;
    for (const auto& [address, chars] : records) {
        ok = ok && std::fwrite(chars.data(), 1, chars.size(), f) == chars.size() && std::fputs("\r\n", f) >= 0;
    }
    // fclose comes first so that the file is closed even after a failed write; buffered data may
    // also fail only here.
    ok = (std::fclose(f) == 0) && ok;
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace korrin::sim
