/*
 * Works on record files with no unit attached: it collects the records a download would send,
 * lints a whole file line by line, and finds the lowest address at which two sets of records
 * differ. Both readers open the file through the transfer naming rule and take its lines with
 * DlReadRecordLine; a line that holds a record is then filled out by DlCompleteRecordLine.
 * RecordAddress supplies the key for the lint's sequence check and for the comparison. Results go
 * back by value and nothing is kept between calls.
 */
#include "RecordScan.h"

#include "RecordFile.h"
#include "Serial.h"

#include <cctype>
#include <cstdio>
#include <map>
#include <memory>

namespace dlcli {

namespace {

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// openedName is set before fopen, so the caller has the name that was tried even when the result
// is null. Binary mode keeps the ftell positions plain byte counts, which RawBytes subtracts.
FilePtr OpenRecordFile(const std::string& fileName, std::string* openedName = nullptr) {
    char name[kDlFileNameBufferSize];
    if (!DlTransferFileName(reinterpret_cast<const uint8_t*>(fileName.c_str()), name)) return nullptr;
    if (openedName != nullptr) *openedName = name;
    return FilePtr(std::fopen(name, "rb"));
}

bool IsHex(uint8_t c) { return std::isxdigit(c) != 0; }

std::string Hex4(uint32_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(value & 0xFFFF));
    return text;
}

// The bytes the line reader consumed between two positions of the stream.
std::string RawBytes(FILE* f, long from, long to) {
    // Needs from < to, which the caller's end-of-file test ensures. The closing seek leaves the
    // stream at to however much fread got, so the line reader goes on where it stopped.
    std::string raw(static_cast<size_t>(to - from), '\0');
    std::fseek(f, from, SEEK_SET);
    const size_t got = std::fread(raw.data(), 1, raw.size(), f);
    raw.resize(got);
    std::fseek(f, to, SEEK_SET);
    return raw;
}

std::string LineText(int line, const std::string& what) { return "line " + std::to_string(line) + ": " + what; }

}  // namespace

std::string Printable(const std::string& text) {
    std::string out;
    // The unsigned type matters: byte 0xE9 gives \xE9, while a negative char would widen to
    // FFFFFFE9 and be cut off by esc.
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", c);
            out += esc;
        }
    }
    return out;
}

uint32_t RecordAddress(const std::string& record) {
    if (record.size() < 4) return 0;
    const auto* r = reinterpret_cast<const uint8_t*>(record.data());
    // Two digits per byte, high byte first: "01A0" gives 1 * 256 + 160 = 416.
    return Serial::FromHexAscii(r[0], r[1]) * 256u + Serial::FromHexAscii(r[2], r[3]);
}

SentRecords ReadSentRecords(const std::string& fileName) {
    SentRecords result;
    FilePtr f = OpenRecordFile(fileName);
    if (!f) return result;
    result.opened = true;
    uint8_t line[kDlRecordLength + 1];
    uint16_t length = 0;
    for (;;) {
        if (!DlReadRecordLine(f.get(), line, &length)) {
            // The records read before the bad line stay in the list, so a caller has to look at
            // parseError as well.
            result.parseError = true;
            break;
        }
        if (length == 0) break;  // the end record: nothing after it is sent
        DlCompleteRecordLine(line, &length);
        result.records.emplace_back(reinterpret_cast<const char*>(line), length);
    }
    return result;
}

CheckReport CheckRecordFile(const std::string& fileName) {
    CheckReport report;
    FilePtr f = OpenRecordFile(fileName, &report.openedName);
    if (!f) return report;
    report.opened = true;

    auto add = [&report](int line, ProblemKind kind, const std::string& what) {
        report.problems.push_back({line, kind, LineText(line, what)});
    };

    uint8_t buffer[kDlRecordLength + 1];
    uint16_t length = 0;
    int line = 0;
    int emptyLine = 0;  // the line at which the download would send its end block
    bool continuation = false;
    uint32_t expected = 0;
    std::map<uint32_t, int> firstLineOf;

    for (;;) {
        const long before = std::ftell(f.get());
        const bool parsed = DlReadRecordLine(f.get(), buffer, &length);
        const long after = std::ftell(f.get());
        // The position tells the end of the file, not the parse result: an empty line still moves
        // it by its line end.
        if (after <= before) break;  // end of file
        const std::string raw = RawBytes(f.get(), before, after);
        const bool endsWithLf = !raw.empty() && raw.back() == '\n';

        // The reader takes at most 99 characters at a time: the rest of a
        // longer line is not a line of its own.
        if (continuation) {
            // A line of 250 characters plus CR LF arrives as 99, 99 and 54: the first piece is
            // judged and counted, the second keeps the flag set, the third holds the LF and clears
            // it.
            continuation = !endsWithLf;
            continue;
        }
        continuation = !endsWithLf && !std::feof(f.get());
        ++line;
        report.lines = line;

        // From here on lines are still counted but records are not, and further empty lines pass
        // without a finding.
        if (emptyLine != 0) {
            if (!parsed || length > 0) {
                add(line, ProblemKind::NeverSent,
                    "record after the empty line " + std::to_string(emptyLine) + " is never sent");
            }
            continue;
        }
        if (!parsed) {
            add(line, ProblemKind::ParseError, "longer than 36 characters: \"Error Parsing File\"");
            continue;
        }
        // The reader drops the last two characters whatever they are.
        if (raw.size() >= 2 && raw.compare(raw.size() - 2, 2, "\r\n") != 0) {
            // For "AB12" with a bare LF the reader drops the "2" and the LF, so "2" is named; with
            // no line end at all it drops "12".
            add(line, ProblemKind::LineEnd,
                endsWithLf ? "ends in LF without CR: its last character \"" + Printable(raw.substr(raw.size() - 2, 1)) +
                                 "\" is dropped"
                           : "no line end: its last two characters \"" + Printable(raw.substr(raw.size() - 2)) +
                                 "\" are dropped");
        }
        if (length == 0) {
            emptyLine = line;
            continue;
        }

        std::string text(reinterpret_cast<const char*>(buffer), length);
        int nonHex = 0;
        size_t firstBad = 0;
        for (size_t i = 0; i < text.size(); ++i) {
            // Runs before the line is completed, so only characters that stand in the file are
            // counted. The counter moves on non-hex characters alone, and firstBad is set at the
            // first of them.
            if (!IsHex(static_cast<uint8_t>(text[i])) && nonHex++ == 0) firstBad = i;
        }
        if (nonHex > 0) {
            add(line, ProblemKind::NonHex,
                std::to_string(nonHex) + " non-hex character" + (nonHex > 1 ? "s" : "") + ", first \"" +
                    Printable(text.substr(firstBad, 1)) + "\" at column " + std::to_string(firstBad + 1));
        }

        DlCompleteRecordLine(buffer, &length);
        const std::string record(reinterpret_cast<const char*>(buffer), length);
        ++report.records;
        const bool addressIsHex = IsHex(buffer[0]) && IsHex(buffer[1]) && IsHex(buffer[2]) && IsHex(buffer[3]);
        // expected stays as it was: after 0000 and 00G0, a record at 0020 is reported as out of
        // sequence, expected 0010.
        if (!addressIsHex) continue;
        const uint32_t address = RecordAddress(record);
        const auto seen = firstLineOf.find(address);
        // A repeated address gets this one finding and no sequence finding, and the map keeps the
        // line where it first stood.
        if (seen != firstLineOf.end()) {
            add(line, ProblemKind::DuplicateAddress,
                "duplicate address " + Hex4(address) + " (first on line " + std::to_string(seen->second) + ")");
        } else {
            firstLineOf[address] = line;
            if (address != expected) {
                add(line, ProblemKind::OutOfSequence,
                    "address " + Hex4(address) + " out of sequence, expected " + Hex4(expected));
            }
        }
        // Follows the address actually read, so one gap gives one finding: in 0000, 0010, 0040,
        // 0050 only 0040 is reported.
        expected = address + 16;
    }
    return report;
}

Difference FirstDifference(const std::vector<std::string>& fileRecords, const std::vector<std::string>& unitRecords) {
    // Both sides share one map, so an address held by only one of them leaves the other string
    // empty, and the size test in same() then tells them apart.
    std::map<uint32_t, std::pair<std::string, std::string>> byAddress;
    for (const auto& r : fileRecords) byAddress[RecordAddress(r)].first = r;
    for (const auto& r : unitRecords) byAddress[RecordAddress(r)].second = r;

    auto same = [](const std::string& a, const std::string& b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i) {
            if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
                return false;
        }
        return true;
    };
    // The map is ordered, so the first mismatch is the one at the lowest address, whatever the
    // order of the records in either list.
    for (const auto& [address, pair] : byAddress) {
        if (!same(pair.first, pair.second)) return {true, address, pair.first, pair.second};
    }
    return {};
}

}  // namespace dlcli
