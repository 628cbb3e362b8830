// Records held by the simulated unit, and the record files it reads and writes.
//
// A record is 36 characters: 4 address digits and 32 data digits. The unit keys
// its memory by address and always hands records out in address order.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace korrin::sim {

// address -> the record's 36 characters, exactly as they crossed the line
using RecordMap = std::map<uint16_t, std::string>;

constexpr size_t kRecordChars = 36;
constexpr uint16_t kAddressStep = 16;
// 0000 to FFF0: the addresses a generated memory can fill.
constexpr int kMaxGeneratedRecords = 0x10000 / kAddressStep;

// 8-bit sum of the characters, carries dropped.
uint8_t RecordChecksum(std::string_view chars);

// The 36 'F' of the end record.
const std::string& EndRecord();

// Address of a record's first four characters; a character that is not a
// hexadecimal digit counts as 0, as on the loader's side.
uint16_t RecordAddress(std::string_view chars);

bool IsHexRecord(std::string_view chars);

// count records at 0000, 0010, ... with data drawn from seed (same seed, same data).
RecordMap GenerateRecords(int count, uint32_t seed);

// What an upload sends, as a unit's memory reads: every row from 0000 to the
// highest row held, in address order; a row never written reads as its
// address and 32 'F'. A record held at an address that is not a multiple of
// 16 starts no row and is not sent (the loader takes only 0000, 0010, ...).
std::vector<std::string> MemoryRows(const RecordMap& records);

// Reads a record file: lines of 36 hex digits ended by CR LF or LF, up to the
// first empty line or the end record. Anything else is an error naming the line.
bool LoadRecordFile(const std::string& path, RecordMap& records, std::string& error);

// Writes the records in address order, each line ended by CR LF. The file is
// replaced in one step, so a reader sees the old or the new content, never a part.
bool WriteRecordFile(const std::string& path, const RecordMap& records, std::string& error);

// Small deterministic generator (splitmix64): the same seed gives the same
// bytes on every machine, unlike the standard distributions.
class SeededRandom {
public:
    explicit SeededRandom(uint64_t seed) : state(seed) {}
    uint64_t Next();
    // A value in 0 .. bound-1 (bound > 0).
    uint32_t Below(uint32_t bound) { return static_cast<uint32_t>(Next() % bound); }

private:
    uint64_t state;
};

}  // namespace korrin::sim
