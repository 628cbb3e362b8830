// The readers and writers of Intel HEX, S-records, binary and record lines:
// what each accepts, what each refuses (and that the message names the line),
// gaps, fill and byte-exact round trips.
#include "Formats.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace korrin::formats;

// Expected contents: address -> bytes from there on.
using Bytes = std::map<uint32_t, std::vector<uint8_t>>;

// Only the low byte is printed, always as two upper-case digits, so callers may pass sums and
// complements unmasked: 0x100 gives "00" and ~0xAF gives "50".
std::string Hex2(unsigned v) {
    char t[8];
    std::snprintf(t, sizeof t, "%02X", v & 0xFF);
    return t;
}

// Written here independently of the library: count, offset, type, data and the
// two's complement checksum.
std::string Ihex(unsigned offset, unsigned type, const std::vector<uint8_t>& data) {
    // The count byte covers the data alone, not offset, type or checksum. Offset must fit in 16
    // bits, since its two bytes are all the record holds. Ihex(0x10, 0, {1}) collects 01 00 10 00
    // 01, which sums to 12 hex and ends in checksum EE.
    std::vector<unsigned> bytes = {static_cast<unsigned>(data.size()), offset >> 8, offset & 0xFF, type};
    bytes.insert(bytes.end(), data.begin(), data.end());
    unsigned sum = 0;
    std::string line = ":";
    for (unsigned b : bytes) {
        line += Hex2(b);
        sum += b;
    }
    // When the sum's low byte is 0 the subtraction gives 0x100, which Hex2 cuts to the right
    // checksum, 00. Otherwise, a sum of 12 hex gives EE, so that all bytes of the line add up to 0
    // modulo 256.
    return line + Hex2(0x100 - (sum & 0xFF)) + "\n";
}

// S<type>, address of addressBytes bytes, data; ones' complement checksum.
std::string Srec(int type, unsigned address, int addressBytes, const std::vector<uint8_t>& data) {
    // Unlike Intel HEX, the count here takes in the address bytes, the data and the checksum
    // itself, hence the + 1. One data byte at a 2-byte address gives 2 + 1 + 1 = 04.
    std::vector<unsigned> bytes = {static_cast<unsigned>(addressBytes + data.size() + 1)};
    // The address goes out high byte first. With addressBytes 3, 0x00FFF0 becomes 00 FF F0;
    // address bits above the given width are dropped, so the caller picks a width that holds them.
    for (int i = addressBytes - 1; i >= 0; --i) bytes.push_back((address >> (8 * i)) & 0xFF);
    bytes.insert(bytes.end(), data.begin(), data.end());
    unsigned sum = 0;
    std::string line = "S" + std::to_string(type);
    for (unsigned b : bytes) {
        line += Hex2(b);
        sum += b;
    }
    // The type digit is not part of the sum. For S1 with 04 00 00 AB the sum is AF and the
    // complement's low byte is 50, the checksum the lower-case case and the bad-checksum case
    // below rely on.
    return line + Hex2(~sum) + "\n";
}

// Type 01 with no data and offset 0000: the bytes sum to 1, so the checksum is FF. It ends most of
// the Intel HEX inputs below.
const std::string kIhexEnd = ":00000001FF\n";
const std::string kS9 = "S9030000FC\n";

// objcopy -I binary -O ihex --change-addresses 0x1000 of these 30 bytes, and the S-record twins.
const std::string kHello = "Hello, Korrin unit! 0123456789";
// The text is split 16 + 14 bytes over rows 1000 and 1010. The type 03 record holds segment 0000
// and offset 1000, so the start address is 1000, the same one the S9 line of the S19 twin carries.
const std::string kObjcopyIhex =
    ":1010000048656C6C6F2C204B6F7272696E20756E28\r\n"
    ":0E1010006974212030313233343536373839A7\r\n"
    ":0400000300001000E9\r\n"
    ":00000001FF\r\n";
// Count 13 hex is 19: 2 address bytes, 16 data bytes and the checksum. The S0 header holds text,
// which must not show up in the image.
const std::string kObjcopyS19 =
    "S0080000682E73313984\r\n"
    "S113100048656C6C6F2C204B6F7272696E20756E24\r\n"
    "S11110106974212030313233343536373839A3\r\n"
    "S9031000EC\r\n";
// objcopy -O srec --srec-forceS3, at 0000.
const std::string kObjcopyS37 =
    "S009000068332E73333750\n"
    "S3150000000048656C6C6F2C204B6F7272696E20756E32\n"
    "S313000000106974212030313233343536373839B1\n"
    "S70500000000FA\n";
// objcopy --change-addresses 0x12340: a segment base of 10000.
const std::string kObjcopyIhexAbove =
    ":020000021000EC\n"
    ":1023400048656C6C6F2C204B6F7272696E20756ED5\n"
    ":0E235000697421203031323334353637383954\n"
    ":040000031000234086\n"
    ":00000001FF\n";

// Copies the 30 characters without the terminating zero; an extra byte here would make the count
// check in ExpectImage fail.
std::vector<uint8_t> HelloBytes() { return {kHello.begin(), kHello.end()}; }

// Checks that the image holds the expected bytes and no others. The ASSERTs leave only this
// helper, not the calling test, so a table loop goes on to its next case after a failure.
void ExpectImage(const ReadResult& r, const Bytes& expected) {
    // Must stop here on a refused input, as the lines below dereference the image. The reader's
    // message is printed with the failure.
    ASSERT_TRUE(r.image.has_value()) << r.error;
    EXPECT_EQ(r.error, "");
    size_t total = 0;
    for (const auto& [address, bytes] : expected) {
        total += bytes.size();
        for (size_t i = 0; i < bytes.size(); ++i) {
            // Being set is checked apart from the value, so that a gap can't pass for a byte that
            // happens to equal what At returns there.
            ASSERT_TRUE(r.image->IsSet(address + i)) << std::hex << address + i;
            EXPECT_EQ(r.image->At(address + i), bytes[i]) << std::hex << address + i;
        }
    }
    // The loop above only looks at expected addresses; comparing the totals catches stray bytes
    // elsewhere. This needs the ranges in expected not to overlap, or total would count a byte
    // twice.
    EXPECT_EQ(r.image->Count(), total) << "no byte set beyond those expected";
}

// One accepted input: text is the whole file, and expected lists each run of bytes by its first
// address. The name is used only to label failures.
struct ValidCase {
    const char* name;
    std::string text;
    Bytes expected;
};

// Type 02 sets a base of segment times 16: 0100 gives 1000, and offset 0004 lands at 1004. A later
// 02 or 04 replaces the base rather than adding to it. A base outside the 64 KiB space is accepted
// as long as no data is read under it, and bytes given twice are accepted when they agree.
TEST(IntelHex, ReadsEachRecordType) {
    const ValidCase cases[] = {
        {"00 and 01, 03 start address, CR LF (objcopy)", kObjcopyIhex, {{0x1000, HelloBytes()}}},
        {"02 extended segment address", Ihex(0, 2, {0x01, 0x00}) + Ihex(0x0004, 0, {1, 2}) + kIhexEnd,
         {{0x1004, {1, 2}}}},
        {"02 back to segment 0", Ihex(0, 2, {0x01, 0x00}) + Ihex(0, 2, {0, 0}) + Ihex(0x20, 0, {9}) + kIhexEnd,
         {{0x20, {9}}}},
        {"04 extended linear address 0000", Ihex(0, 4, {0, 0}) + Ihex(0xFFF0, 0, std::vector<uint8_t>(16, 0xA5)) + kIhexEnd,
         {{0xFFF0, std::vector<uint8_t>(16, 0xA5)}}},
        {"04 above the space with no data there", Ihex(0, 4, {0, 1}) + Ihex(0, 4, {0, 0}) + Ihex(0, 0, {7}) + kIhexEnd,
         {{0, {7}}}},
        {"05 start linear address", Ihex(0x10, 0, {1}) + Ihex(0, 5, {0, 0, 0x10, 0}) + kIhexEnd, {{0x10, {1}}}},
        {"LF, lower case, no line end at the end", ":0100000011ee\n:00000001ff", {{0, {0x11}}}},
        {"overlap that agrees", Ihex(0, 0, {1, 2, 3}) + Ihex(1, 0, {2, 3}) + kIhexEnd, {{0, {1, 2, 3}}}},
        {"empty lines between records", Ihex(0, 0, {1}) + "\n\r\n" + kIhexEnd, {{0, {1}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectImage(ReadIntelHex(c.text), c.expected);
    }
}

// S5 and S6 count data records only: the case with one S0 and two S1 lines expects 2. A count that
// matches all the data records may stand in for a missing S7, S8 or S9, because it shows that
// nothing was cut off.
TEST(Srec, ReadsEachRecordType) {
    const std::vector<uint8_t> row(16, 0x3C);
    const ValidCase cases[] = {
        {"S0 S1 S9, CR LF (objcopy)", kObjcopyS19, {{0x1000, HelloBytes()}}},
        {"S0 S3 S7 (objcopy)", kObjcopyS37, {{0, HelloBytes()}}},
        {"S2 and S8", Srec(2, 0x00FFF0, 3, row) + Srec(8, 0, 3, {}), {{0xFFF0, row}}},
        {"S5 counts the data records", Srec(0, 0, 2, {'x'}) + Srec(1, 0, 2, {1}) + Srec(1, 0x20, 2, {2}) +
                                           Srec(5, 2, 2, {}) + kS9,
         {{0, {1}}, {0x20, {2}}}},
        {"S6 24-bit count", Srec(1, 0, 2, {1}) + Srec(6, 1, 3, {}) + kS9, {{0, {1}}}},
        {"S5 count of all the data records, no end record", Srec(1, 0, 2, {1}) + Srec(1, 0x20, 2, {2}) + Srec(5, 2, 2, {}),
         {{0, {1}}, {0x20, {2}}}},
        {"lower case digits, no final line end", "S1040000ab50\nS9030000FC", {{0, {0xAB}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectImage(ReadSrec(c.text), c.expected);
    }
}

TEST(Records, ReadsRecordLines) {
    // A record line is 36 characters: a 4-digit address and 32 digits for its 16 data bytes, with
    // no colon, count or checksum.
    const std::string row0 = "0000000102030405060708090A0B0C0D0E0F";
    const std::vector<uint8_t> bytes0 = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    // Row FFF0 is the last one in the space; its 16 bytes reach exactly FFFF. The digit E keeps it
    // apart from the end record, which is 36 times F.
    const std::string rowF = "FFF0" + std::string(32, 'E');
    // The data ends at a line of 36 upper-case F, at an empty line or at the end of the text.
    // Further empty lines after that are accepted, and a repeated row is accepted because its
    // bytes agree.
    const ValidCase cases[] = {
        {"CR LF", row0 + "\r\n", {{0, bytes0}}},
        {"LF, no final line end", row0 + "\n" + rowF, {{0, bytes0}, {0xFFF0, std::vector<uint8_t>(16, 0xEE)}}},
        {"end record ends the data", row0 + "\r\n" + std::string(36, 'F') + "\r\n\r\n", {{0, bytes0}}},
        {"empty line ends the data", row0 + "\r\n\r\n", {{0, bytes0}}},
        {"same record twice", row0 + "\n" + row0 + "\n", {{0, bytes0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectImage(ReadRecords(c.text), c.expected);
    }
}

TEST(Binary, ReadsBytesFromTheBase) {
    ExpectImage(ReadBinary(kHello, 0), {{0, HelloBytes()}});
    ExpectImage(ReadBinary(kHello, 0x8000), {{0x8000, HelloBytes()}});
    // The largest input that fits, 65536 bytes from 0000 to FFFF. FF bytes read from a file count
    // as set, although FF is also the erased value; ExpectImage requires IsSet for each of them.
    ExpectImage(ReadBinary(std::string(0x10000, '\xFF'), 0), {{0, std::vector<uint8_t>(0x10000, 0xFF)}});
    // The upper edge with a base: two bytes at FFFE fill FFFE and FFFF, the last addresses in the
    // space.
    ExpectImage(ReadBinary("\x01\x02", 0xFFFE), {{0xFFFE, {1, 2}}});
}

// One refused input with its full message, so a change to any wording, line number or address in
// the readers' errors has to be made here too.
struct RefusedCase {
    const char* name;
    std::string text;
    std::string error;  // the whole message
};

// A refusal means no image at all, never a partly filled one, together with the exact message.
// Both checks are EXPECTs, so the message is compared even if an image came back.
void ExpectRefused(const ReadResult& r, const std::string& error) {
    EXPECT_FALSE(r.image.has_value());
    EXPECT_EQ(r.error, error);
}

// Columns count from 1 and include the colon, so the G after ":01000000" is at column 10. Where
// data leaves the space, the message names the first address outside, not the record's start: FFF8
// plus 8 bytes is 10000. If a 02 or 04 record moved the base, its line is named as well.
TEST(IntelHex, RefusesWithTheLine) {
    // Records meant to fail on something other than their checksum carry a correct one where they
    // get that far: count 02 with one byte 11 sums to 13 hex, hence ED. In the segment case, 1000
    // + FFF8 = 10FF8 is also outside the space, but the wrap past offset FFFF is what must be
    // reported.
    const RefusedCase cases[] = {
        {"bad checksum", Ihex(0, 0, {1}) + ":0100000011EF\n" + kIhexEnd,
         "line 2: checksum EF is wrong (the line's bytes need EE)"},
        {"no colon", "0100000011EE\n" + kIhexEnd, "line 1: an Intel HEX line starts with ':'"},
        {"not a hex digit", ":01000000G1EE\n" + kIhexEnd, "line 1: \"G\" at column 10 is not a hex digit"},
        {"stray CR inside", ":01000000\r11EE\n" + kIhexEnd, "line 1: \"\\x0D\" at column 10 is not a hex digit"},
        {"odd digit count", ":0100000011E\n" + kIhexEnd, "line 1: odd number of hex digits (11)"},
        {"too short", ":0000\n", "line 1: too short for a record (2 bytes)"},
        {"count disagrees", ":0200000011ED\n" + kIhexEnd, "line 1: byte count 02 hex (2) but 1 data bytes"},
        {"count over 9 in both bases", ":11000000" + std::string(32, '0') + "EF\n" + kIhexEnd,
         "line 1: byte count 11 hex (17) but 16 data bytes"},
        {"unknown type", Ihex(0, 6, {}) + kIhexEnd, "line 1: unknown record type 06"},
        {"malformed 04", Ihex(0, 4, {1}) + kIhexEnd,
         "line 1: a type 04 (extended linear address) record has 2 data bytes and offset 0000"},
        {"data past FFFF", Ihex(0xFFF8, 0, std::vector<uint8_t>(16, 0)) + kIhexEnd,
         "line 1: data at address 10000 is outside the unit's 64 KiB space (0000 to FFFF)"},
        {"04 moves data outside", Ihex(0, 0, {1}) + Ihex(0, 4, {0, 1}) + Ihex(0x0010, 0, {2}) + kIhexEnd,
         "line 3: data at address 10010 is outside the unit's 64 KiB space (0000 to FFFF); the base 10000 was set on line 2"},
        {"02 moves data outside (objcopy)", kObjcopyIhexAbove,
         "line 2: data at address 12340 is outside the unit's 64 KiB space (0000 to FFFF); the base 10000 was set on line 1"},
        {"data wraps within its segment", Ihex(0, 2, {0x01, 0x00}) + Ihex(0xFFF8, 0, std::vector<uint8_t>(16, 0)) + kIhexEnd,
         "line 2: data at offset FFF8 of segment 0100 wraps past FFFF to address 01000 (segment start): "
         "a record that wraps is refused"},
        {"two start addresses", Ihex(0, 0, {1}) + Ihex(0, 5, {0, 0, 0, 1}) + Ihex(0, 5, {0, 0, 0, 2}) + kIhexEnd,
         "line 3: a second start address, other than the one on line 2"},
        {"overlap that disagrees", Ihex(0x10, 0, {1, 2, 3}) + Ihex(0x12, 0, {4}) + kIhexEnd,
         "line 2: address 0012 set to 04, but line 1 set it to 03"},
        {"empty input", "", "empty input: no lines"},
        {"only the end record", kIhexEnd, "empty input: no data records"},
        {"cut short", Ihex(0, 0, {1}) + Ihex(1, 0, {2}), "no end-of-file record (:00000001FF) after line 2: the file may be cut short"},
        {"text after the end", Ihex(0, 0, {1}) + kIhexEnd + Ihex(1, 0, {2}),
         "line 3: text after the end-of-file record on line 2"},
        {"records file given as Intel HEX", "0000" + std::string(32, '0') + "\r\n",
         "line 1: an Intel HEX line starts with ':'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectRefused(ReadIntelHex(c.text), c.error);
    }
}

TEST(Srec, RefusesWithTheLine) {
    // Count 05 is refused because only 4 bytes follow it: 00 00 AB 50. An S3 line needs 4 address
    // bytes, so the one built with 2 is too short. S2 at FFFF with two bytes fits its first and
    // fails on the second, at 10000.
    const RefusedCase cases[] = {
        {"bad checksum", "S1040000AB51\n" + kS9, "line 1: checksum 51 is wrong (the line's bytes need 50)"},
        {"not an S-record", "X1040000AB50\n" + kS9, "line 1: an S-record line starts with S0 to S9"},
        {"not a hex digit", "S10400Z0AB50\n" + kS9, "line 1: \"Z\" at column 7 is not a hex digit"},
        {"reserved S4", "S4030000FC\n" + kS9, "line 1: record type S4 is reserved"},
        {"count disagrees", "S1050000AB50\n" + kS9, "line 1: byte count 05 hex (5) but 4 bytes follow"},
        {"too short for its address", Srec(3, 0, 2, {}) + kS9, "line 1: too short for an S3 record"},
        {"S5 count wrong", Srec(1, 0, 2, {1}) + Srec(5, 2, 2, {}) + kS9,
         "line 2: S5 counts 2 data records, but the file has 1 before it"},
        {"S3 above the space", Srec(1, 0, 2, {1}) + Srec(3, 0x00010000, 4, {1}) + Srec(7, 0, 4, {}),
         "line 2: data at address 10000 is outside the unit's 64 KiB space (0000 to FFFF)"},
        {"S2 running past FFFF", Srec(2, 0x00FFFF, 3, {1, 2}) + Srec(8, 0, 3, {}),
         "line 1: data at address 10000 is outside the unit's 64 KiB space (0000 to FFFF)"},
        {"overlap that disagrees", Srec(1, 0x100, 2, {1}) + Srec(1, 0x100, 2, {2}) + kS9,
         "line 2: address 0100 set to 02, but line 1 set it to 01"},
        {"empty input", "", "empty input: no lines"},
        {"header only", Srec(0, 0, 2, {'h'}) + kS9, "empty input: no data records"},
        {"cut short", Srec(1, 0, 2, {1}),
         "no end record (S7, S8 or S9) and no count (S5, S6) of all its data records after line 1: "
         "the file may be cut short"},
        {"data after the count, no end record", Srec(1, 0, 2, {1}) + Srec(5, 1, 2, {}) + Srec(1, 0x10, 2, {2}),
         "no end record (S7, S8 or S9) and no count (S5, S6) of all its data records after line 3: "
         "the file may be cut short"},
        {"text after the end", Srec(1, 0, 2, {1}) + kS9 + Srec(1, 1, 2, {1}),
         "line 3: text after the end record on line 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectRefused(ReadSrec(c.text), c.error);
    }
}

TEST(Records, RefusesWithTheLine) {
    // Row 0010 with all 16 bytes 11; the cases alter its length, address or data, or put it after
    // the end of the records.
    const std::string row = "0010" + std::string(32, '1');
    // A row address must be a multiple of 16, which 0008 is not. Neither is FFFF, so 36 F in lower
    // or mixed case is read as an ordinary row and refused for its address instead of ending the
    // data.
    const RefusedCase cases[] = {
        {"short line", row + "\r\n0020ABCD\r\n", "line 2: 8 characters; a record line has 36"},
        {"long line", row + "00\r\n", "line 1: 38 characters; a record line has 36"},
        {"not a hex digit", "00X0" + std::string(32, '1') + "\n", "line 1: \"X\" at column 3 is not a hex digit"},
        {"not the start of a row", "0008" + std::string(32, '1') + "\n",
         "line 1: address 0008 is not the start of a 16-byte row (0000, 0010, ...)"},
        {"same address, other data", row + "\n0010" + std::string(32, '2') + "\n",
         "line 2: address 0010 set to 22, but line 1 set it to 11"},
        {"records after the empty line", row + "\r\n\r\n" + row + "\r\n",
         "line 3: a record after the end of the records on line 2 would never be sent"},
        {"records after the end record", std::string(36, 'F') + "\n" + row + "\n",
         "line 2: a record after the end of the records on line 1 would never be sent"},
        // A download sends these as data at FFFF: only upper-case 'F' end the records.
        {"36 lower-case f", row + "\n" + std::string(36, 'f') + "\n",
         "line 2: address FFFF is not the start of a 16-byte row (0000, 0010, ...)"},
        {"F and f mixed", "FfFf" + std::string(32, 'F') + "\n",
         "line 1: address FFFF is not the start of a 16-byte row (0000, 0010, ...)"},
        {"empty input", "", "empty input: no lines"},
        {"only line ends", "\r\n\r\n", "empty input: no records"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectRefused(ReadRecords(c.text), c.error);
    }
}

TEST(Binary, RefusesWhatLeavesTheSpace) {
    ExpectRefused(ReadBinary("", 0), "empty input: the file has no bytes");
    // One byte more than the space holds. Byte positions count from 0, so the first one outside is
    // byte 65536, at address 10000.
    ExpectRefused(ReadBinary(std::string(0x10001, '\0'), 0),
                  "byte 65536: data at address 10000 is outside the unit's 64 KiB space (0000 to FFFF); "
                  "65537 bytes from base 0000: --base sets the address of the file's first byte");
    // FFF0 leaves room for 16 bytes, numbers 0 to 15, so byte 16 of the 30 is the first outside.
    ExpectRefused(ReadBinary(kHello, 0xFFF0),
                  "byte 16: data at address 10000 is outside the unit's 64 KiB space (0000 to FFFF); "
                  "30 bytes from base FFF0: --base sets the address of the file's first byte");
    // The base itself may be out of range; then byte 0 is already the one refused.
    ExpectRefused(ReadBinary("x", 0x10000),
                  "byte 0: data at address 10000 is outside the unit's 64 KiB space (0000 to FFFF); "
                  "1 bytes from base 10000: --base sets the address of the file's first byte");
}

TEST(Writers, FillTheGapsUpToTheLastRowWithData) {
    // Bytes at 0005-0006 and 0031: rows 0000 to 0030, 0010 and 0020 all fill.
    const std::string hex = Ihex(0x05, 0, {0xAB, 0xCD}) + Ihex(0x31, 0, {0x12}) + kIhexEnd;
    const ReadResult r = ReadIntelHex(hex);
    ASSERT_TRUE(r.image) << r.error;
    // Without a fill argument gaps come out as FF. Row 0000 has five fill bytes, AB CD at 0005,
    // then nine more. Rows start at 0000 whatever the first set address is, and the last row is
    // filled to its end.
    EXPECT_EQ(WriteRecords(*r.image),
              "0000FFFFFFFFFFABCDFFFFFFFFFFFFFFFFFF\r\n"
              "0010FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF\r\n"
              "0020FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF\r\n"
              "0030FF12FFFFFFFFFFFFFFFFFFFFFFFFFFFF\r\n");
    EXPECT_EQ(WriteRecords(*r.image, 0x00),
              "00000000000000ABCD000000000000000000\r\n"
              "001000000000000000000000000000000000\r\n"
              "002000000000000000000000000000000000\r\n"
              "003000120000000000000000000000000000\r\n");
    std::string error;
    // The binary stops at the last set byte, 0031, and does not fill up the row: 50 bytes from
    // 0000. The first literal needs its explicit length of 7, since it starts with zero bytes.
    EXPECT_EQ(WriteBinary(*r.image, 0, 0x00, error),
              std::string("\0\0\0\0\0\xAB\xCD", 7) + std::string(0x31 - 7, '\0') + "\x12");
    // From base 0005 to 0031 inclusive, 49 - 5 + 1 = 45 bytes; the base need not be the start of a
    // row.
    EXPECT_EQ(WriteBinary(*r.image, 0x05, 0xFF, error)->size(), 0x31u - 5 + 1);
    // Base 0006 would drop the AB at 0005, so the writer refuses and returns nothing instead of
    // losing data.
    EXPECT_FALSE(WriteBinary(*r.image, 0x06, 0xFF, error).has_value());
    EXPECT_EQ(error, "data at address 0005 (AB) lies below the binary's base 0006 (--base); only erased bytes (FF) "
                     "may stand there");
    // Intel HEX and S-records keep the gaps: only the bytes set are written.
    EXPECT_EQ(WriteIntelHex(*r.image), ":02000500ABCD81\r\n:0100310012BC\r\n:00000001FF\r\n");
    // With no start address given, the end record is S9 with address 0000. The S5 line counts the
    // 2 data records.
    EXPECT_EQ(WriteSrec(*r.image), "S0030000FC\r\nS1050005ABCD7D\r\nS104003112B8\r\nS5030002FA\r\nS9030000FC\r\n");
}

// An upload holds every row from 0000; a binary loaded at a base left the
// rows below it erased.
TEST(Writers, BinaryAtABaseLeavesOutOnlyErasedBytesBelowIt) {
    const std::string erased(16, 'F');
    // An empty optional in binary means the writer must refuse, with error as its message. In the
    // unaligned case, base 0018 leaves 8 bytes of row 0010: seven FF and the C3 at 001F. In the
    // refused one, the 00 at 0011 is not erased and lies below 0020.
    const struct {
        const char* name;
        std::string records;
        uint32_t base;
        std::optional<std::string> binary;
        std::string error;
    } cases[] = {
        {"erased rows below the base", "0000" + std::string(32, 'F') + "\n0010" + std::string(32, 'F') + "\n0020A1B2" +
                                           std::string(28, 'F') + "\n",
         0x20, std::string("\xA1\xB2") + std::string(14, '\xFF'), ""},
        {"an unaligned base inside an erased row", "0000" + std::string(32, 'F') + "\n0010" + std::string(30, 'F') + "C3\n",
         0x18, std::string(7, '\xFF') + "\xC3", ""},
        {"data below the base", "0000" + std::string(32, 'F') + "\n0010FF00" + std::string(28, 'F') + "\n0020" +
                                    std::string(32, 'F') + "\n",
         0x20, std::nullopt,
         "data at address 0011 (00) lies below the binary's base 0020 (--base); only erased bytes (FF) may stand there"},
        {"nothing from the base up", "0000" + std::string(32, 'F') + "\n", 0x8000, std::nullopt,
         "no data at or above the binary's base 8000 (--base)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ReadResult r = ReadRecords(c.records);
        ASSERT_TRUE(r.image) << r.error;
        std::string error;
        // The fill is 00 while the expected bytes are FF: erased bytes read from a record are set
        // and are written as they are, not replaced by the fill. The call must come before the
        // check of error, which stays empty on success.
        EXPECT_EQ(WriteBinary(*r.image, c.base, 0x00, error), c.binary);
        EXPECT_EQ(error, c.error);
    }
}

// The start address of an Intel HEX or S-record file passes to the other.
TEST(Writers, KeepTheStartAddressBetweenIntelHexAndSrec) {
    // Both readers refuse a file without data records, so each case needs at least one data byte
    // beside its start address.
    const std::string data = Ihex(0x10, 0, {1});
    // The S-record end type follows the size of the start address: 1000 fits S9, 012345 needs the
    // 3 bytes of S8, 80000004 the 4 of S7. On the Intel HEX side a type 03 start stays 03, while
    // one read from an S-record is written as type 05.
    const struct {
        const char* name;
        std::string input;
        bool srecInput;
        std::string ihexStart;  // the record before the end, "" for none
        std::string srecEnd;
    } cases[] = {
        {"03 segment start (objcopy)", kObjcopyIhex, false, ":0400000300001000E9\r\n", "S9031000EC\r\n"},
        {"05 linear start", data + Ihex(0, 5, {0, 1, 0x23, 0x45}) + kIhexEnd, false, ":04000005000123458E\r\n",
         "S80401234592\r\n"},
        {"05 above 24 bits", data + Ihex(0, 5, {0x80, 0, 0, 4}) + kIhexEnd, false, ":040000058000000473\r\n",
         "S7058000000476\r\n"},
        {"no start", data + kIhexEnd, false, "", "S9030000FC\r\n"},
        {"S9 start", Srec(1, 0x10, 2, {1}) + Srec(9, 0x0123, 2, {}), true, ":0400000500000123D3\r\n",
         "S9030123D8\r\n"},
        {"S7 start", Srec(1, 0x10, 2, {1}) + Srec(7, 0x12345678, 4, {}), true, ":0400000512345678E3\r\n",
         "S70512345678E6\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both readers return the same ReadResult, so the writers below are handed image and start
        // without knowing which format they came from.
        const ReadResult r = c.srecInput ? ReadSrec(c.input) : ReadIntelHex(c.input);
        ASSERT_TRUE(r.image) << r.error;
        const std::string hex = WriteIntelHex(*r.image, r.start);
        const size_t end = hex.rfind(":00000001FF");
        ASSERT_NE(end, std::string::npos);
        // Searching back from end - 1 skips the end record's own colon and finds that of the
        // record before it.
        const size_t before = hex.rfind(':', end - 1);
        // With no start address the record found here is a data record, so an empty string is
        // compared instead; the has_value check further down covers that case. The text compared
        // includes the record's CR LF.
        EXPECT_EQ(c.ihexStart.empty() ? "" : hex.substr(before, end - before), c.ihexStart) << hex;
        const std::string srec = WriteSrec(*r.image, r.start);
        // S is not a hex digit, so the last S in the text begins the last record, the end record.
        EXPECT_EQ(srec.substr(srec.rfind('S')), c.srecEnd) << srec;
        // Read back, the start is the same.
        const ReadResult again = ReadIntelHex(hex);
        ASSERT_TRUE(again.image) << again.error;
        EXPECT_EQ(again.start.has_value(), r.start.has_value());
        if (r.start) {
            // Comparing linear addresses makes the check independent of whether the start was held
            // as segment and offset or as one 32-bit value.
            EXPECT_EQ(again.start->Linear(), r.start->Linear());
        }
    }
}

TEST(Writers, RunsAreCutAtRowsAndGaps) {
    Image image;
    // Sets 0008 to 0027, 32 bytes that begin and end in the middle of a row.
    for (uint32_t a = 0x0008; a < 0x0028; ++a) image.Set(a, static_cast<uint8_t>(a));
    image.Set(0x0030, 1);
    image.Set(0x0032, 2);
    std::vector<std::string> starts;
    const std::string hex = WriteIntelHex(image);
    // The 8 digits after each colon are count, offset and type. The ++at steps past the colon just
    // found; without it find would return the same one forever.
    for (size_t at = 0; (at = hex.find(':', at)) != std::string::npos; ++at) starts.push_back(hex.substr(at + 1, 8));
    // The run is cut at 0010 and 0020 into 8, 16 and 8 bytes. 0030 and 0032 share a row but get a
    // record each, because 0031 between them is not set. The last entry is the end record.
    EXPECT_EQ(starts, (std::vector<std::string>{"08000800", "10001000", "08002000", "01003000", "01003200",
                                                "00000001"}));
}

// A record file of every row from 0000 to the given row count, data varying.
std::string FullRecords(int rows) {
    std::string text;
    for (int i = 0; i < rows; ++i) {
        char line[16];
        std::snprintf(line, sizeof line, "%04X", i * 16);
        text += line;
        // Byte b of row i is 7i + 13b modulo 256, so row 1 starts 07 14 21. Neighbouring bytes and
        // rows differ, which makes a shifted or swapped byte show up.
        for (int b = 0; b < 16; ++b) text += Hex2((i * 7 + b * 13) & 0xFF);
        text += "\r\n";
    }
    return text;
}

TEST(FormatRoundTrip, RecordsThroughEachFormatAreByteExact) {
    // A single row, a partly filled space and the whole of it: 4096 rows of 16 bytes are 65536.
    for (int rows : {1, 37, 4096}) {
        SCOPED_TRACE(rows);
        const std::string records = FullRecords(rows);
        const ReadResult start = ReadRecords(records);
        ASSERT_TRUE(start.image) << start.error;

        const ReadResult viaIhex = ReadIntelHex(WriteIntelHex(*start.image));
        ASSERT_TRUE(viaIhex.image) << viaIhex.error;
        EXPECT_EQ(WriteRecords(*viaIhex.image), records);

        const ReadResult viaSrec = ReadSrec(WriteSrec(*start.image));
        ASSERT_TRUE(viaSrec.image) << viaSrec.error;
        EXPECT_EQ(WriteRecords(*viaSrec.image), records);

        std::string error;
        // The rows leave no gaps, so the fill never reaches the output and the binary is exactly
        // 16 bytes per row.
        const auto bin = WriteBinary(*start.image, 0, kDefaultFill, error);
        ASSERT_TRUE(bin) << error;
        EXPECT_EQ(bin->size(), static_cast<size_t>(rows) * 16);
        // A binary carries no addresses, so it must be read at the same base it was written from,
        // here 0.
        const ReadResult viaBin = ReadBinary(*bin, 0);
        ASSERT_TRUE(viaBin.image) << viaBin.error;
        EXPECT_EQ(WriteRecords(*viaBin.image), records);
    }
}

TEST(FormatRoundTrip, SparseImagesKeepTheirGapsThroughIhexAndSrec) {
    const ReadResult start = ReadIntelHex(kObjcopyIhex + "");
    ASSERT_TRUE(start.image) << start.error;
    // A copy, as the read result is const and a byte is added to the image next.
    Image image = *start.image;
    // The last address in the space, which leaves a gap from 101E to FFFE that both formats must
    // keep.
    image.Set(0xFFFF, 0x42);
    const ReadResult viaIhex = ReadIntelHex(WriteIntelHex(image));
    ASSERT_TRUE(viaIhex.image) << viaIhex.error;
    // The images are compared directly because WriteRecords would fill the gap and hide whether it
    // was kept.
    EXPECT_TRUE(*viaIhex.image == image);
    const ReadResult viaSrec = ReadSrec(WriteSrec(image));
    ASSERT_TRUE(viaSrec.image) << viaSrec.error;
    EXPECT_TRUE(*viaSrec.image == image);
    EXPECT_EQ(WriteIntelHex(*viaSrec.image), WriteIntelHex(image));
}

// Extensions are matched without regard to case and need a dot in the last part of the path:
// "run.hex/data" and plain "hex" give no format. Guessing from content never settles on binary in
// these cases; content that fits no text format gives nothing.
TEST(FormatNames, ExtensionsAndContent) {
    const struct {
        const char* name;
        std::optional<Format> format;
    } extensions[] = {
        {"fw.hex", Format::IntelHex}, {"FW.HEX", Format::IntelHex}, {"a/b.ihex", Format::IntelHex},
        {"x.srec", Format::Srec},     {"x.S19", Format::Srec},      {"x.s28", Format::Srec},
        {"x.s37", Format::Srec},      {"rom.bin", Format::Binary},  {"data.txt", std::nullopt},
        {"data", std::nullopt},       {"run.hex/data", std::nullopt}, {"hex", std::nullopt},
    };
    for (const auto& e : extensions) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(FormatFromExtension(e.name), e.format);
    }
    // Empty lines before the first record are skipped, and a record line must have its full length
    // to count as one. The ELF literal is split after \x7F because the E would otherwise be read
    // as another digit of the escape.
    const struct {
        const char* name;
        std::string content;
        std::optional<Format> format;
    } contents[] = {
        {"Intel HEX", kObjcopyIhex, Format::IntelHex},
        {"S-record", kObjcopyS19, Format::Srec},
        {"records after an empty line", "\r\n" + FullRecords(2), Format::Records},
        {"a short record line", "0000ABCD\r\n", std::nullopt},
        {"binary", std::string("\x7F" "ELF\x02\x01", 6), std::nullopt},
        {"nothing", "", std::nullopt},
    };
    for (const auto& c : contents) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GuessFormat(c.content), c.format);
    }
    // Each format's name must lead back to that format, so a new one needs its entry in both
    // functions and in this list.
    for (Format f : {Format::Records, Format::IntelHex, Format::Srec, Format::Binary}) {
        EXPECT_EQ(FormatFromName(FormatName(f)), f);
    }
    // "hex" is a known file extension but not a format name; the two lookups accept different
    // words.
    EXPECT_EQ(FormatFromName("hex"), std::nullopt);
}

}  // namespace
