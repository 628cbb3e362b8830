// Toolchain file formats and the unit's record lines, both ways.
//
// Every reader turns the bytes of a file into an Image of the unit's 64 KiB
// space, or refuses the file with one message that names the line (or, for a
// binary, the byte) at fault. Readers are strict: a file they accept converts
// to exactly one image, and anything that could land outside the space, be
// read two ways or be cut short is refused rather than guessed at.
// Writers never fail: an Image holds nothing outside the space.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korrin::formats {

constexpr uint32_t kSpaceSize = 0x10000;
constexpr uint32_t kRowBytes = 16;
constexpr uint8_t kErased = 0xFF;  // a byte of erased memory
constexpr uint8_t kDefaultFill = kErased;

// The unit's space and which of its bytes a file set.
class Image {
public:
    Image();
    void Set(uint32_t address, uint8_t value);  // address < kSpaceSize
    bool IsSet(uint32_t address) const { return set[address] != 0; }
    uint8_t At(uint32_t address) const { return bytes[address]; }
    bool Empty() const { return count == 0; }
    uint32_t Count() const { return count; }
    // Lowest and highest address set; 0 when empty.
    uint32_t Lowest() const { return count == 0 ? 0 : lowest; }
    uint32_t Highest() const { return count == 0 ? 0 : highest; }
    bool operator==(const Image& other) const { return set == other.set && bytes == other.bytes; }

private:
    std::vector<uint8_t> bytes;  // 0 where not set, so images compare as a whole
    std::vector<uint8_t> set;
    uint32_t count = 0;
    uint32_t lowest = kSpaceSize;
    uint32_t highest = 0;
};

// Where the program starts, as Intel HEX (03, 05) and S-records (S7, S8, S9)
// carry it. The unit has no use for it; conversions between those two keep it.
struct StartAddress {
    bool segment = false;  // Intel HEX 03: value is CS << 16 | IP
    uint32_t value = 0;
    uint32_t Linear() const { return segment ? (value >> 16) * 16 + (value & 0xFFFF) : value; }
    bool operator==(const StartAddress&) const = default;
};

struct ReadResult {
    std::optional<Image> image;
    std::optional<StartAddress> start;
    // Set when image is not: "line 3: ..." (or "byte 65536: ..." for a binary).
    std::string error;
    int lines = 0;        // lines read (text formats)
    int dataRecords = 0;  // records that carried data
};

enum class Format { Records, IntelHex, Srec, Binary };

ReadResult ReadIntelHex(std::string_view text);
ReadResult ReadSrec(std::string_view text);
// Record lines as the unit takes them: 36 hex digits, address a multiple of 16
// from 0000 to FFF0; the first empty line or the end record ends the data.
ReadResult ReadRecords(std::string_view text);
// base: the address of the file's first byte.
ReadResult ReadBinary(std::string_view bytes, uint32_t base);
ReadResult Read(Format format, std::string_view bytes, uint32_t base);

// One record line per 16-byte row from 0000 up to the last row that holds
// data, CR LF each; bytes not set are fill.
std::string WriteRecords(const Image& image, uint8_t fill = kDefaultFill);
// Data records of at most 16 bytes over the bytes set, the start address
// (03 as read, else 05), then the end record; CR LF.
std::string WriteIntelHex(const Image& image, const std::optional<StartAddress>& start = std::nullopt);
// S0, S1 records of at most 16 bytes, S5 with their count, and the end
// record: S9, or S8 or S7 for a start address that needs them; CR LF.
std::string WriteSrec(const Image& image, const std::optional<StartAddress>& start = std::nullopt);
// The bytes from base up to the last byte set, gaps filled; bytes below base
// that are erased (FF) are left out. Fails (nullopt, error set) when a byte
// below base holds anything else, or nothing is set from base up.
std::optional<std::string> WriteBinary(const Image& image, uint32_t base, uint8_t fill, std::string& error);

// "records", "ihex", "srec", "bin".
std::optional<Format> FormatFromName(std::string_view name);
const char* FormatName(Format format);
// Human name: "Intel HEX", "S-record", "binary", "record lines".
const char* FormatTitle(Format format);
// By the file's extension, any case: .hex .ihex -> IntelHex; .srec .s19 .s28
// .s37 -> Srec; .bin -> Binary. Anything else: nullopt.
std::optional<Format> FormatFromExtension(std::string_view fileName);
// By the first line that is not empty: ':' Intel HEX, 'S0'..'S9' S-record,
// 36 hex digits record lines. Binary is never guessed.
std::optional<Format> GuessFormat(std::string_view bytes);

}  // namespace korrin::formats
