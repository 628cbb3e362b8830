/*
 * Reads record files line by line to tell which records a download sends, what is wrong with a
 * file, and where two files first differ. SentRecordReader and CheckRecordFile both read a line,
 * complete it and then test it for the end record, and that order has to stay the same in both.
 * The reader stops at the first end or bad line, while the check reads on to report later lines as
 * well. Comparisons merge two readers when both files rise by address, which keeps one record of
 * each in memory, and otherwise sort all records in a map.
 */
#include "RecordScan.h"

#include "Printable.h"
#include "RecordFile.h"
#include "Serial.h"

#include <cctype>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace korrin::loader {

using formats::Printable;

namespace {

struct FileCloser {
    // unique_ptr calls this for a non-null pointer alone, so fclose is not handed a null from a
    // failed open.
    void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

FilePtr OpenRecordFile(const std::string& fileName, std::string* openedName = nullptr) {
    char name[kDlFileNameBufferSize];
    // A name that is refused and a file that does not open both give null. openedName is filled
    // before the open, so a caller can still show the name that was tried.
    if (!DlTransferFileName(reinterpret_cast<const uint8_t*>(fileName.c_str()), name)) return nullptr;
    if (openedName != nullptr) *openedName = name;
    return FilePtr(DlOpenRecordFile(name, "rb"));
}

// Taking uint8_t matters: isxdigit is undefined for negative values, which a plain char above 0x7F
// can have.
bool IsHex(uint8_t c) { return std::isxdigit(c) != 0; }

std::string Hex4(uint32_t value) {
    char text[8];
    // The mask keeps the text at four digits, which fit the buffer with their NUL: 0x12345 would
    // show as 2345.
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(value & 0xFFFF));
    return text;
}

// The characters of a line that are not hex digits: how many, and the first.
struct NonHex {
    long long count = 0;
    size_t first = 0;  // index in the line
    char firstChar = 0;

    void Add(size_t index, char c) {
        if (IsHex(static_cast<uint8_t>(c))) return;
        // The index and character are stored for the first hit alone; later ones just raise the
        // count.
        if (count++ == 0) {
            first = index;
            firstChar = c;
        }
    }
};

// A file saved by Notepad in another encoding than plain text shows it in
// its first bytes: named, with what to save it as.
std::string TextEncoding(FILE* f) {
    // Only a file that can be read again: a FIFO's bytes are read once.
    if (std::ftell(f) != 0) return "";
    unsigned char first[3] = {};
    const size_t got = std::fread(first, 1, sizeof first, f);
    // Puts the file back at its first byte for the line reader, and clears the end-of-file mark
    // that a file shorter than three bytes has set.
    std::rewind(f);
    if (got == 3 && first[0] == 0xEF && first[1] == 0xBB && first[2] == 0xBF) {
        return " (a UTF-8 byte order mark: save the file as UTF-8 without it)";
    }
    // Two bytes are enough here, in either byte order, so a file of just those two is recognised
    // too.
    if (got >= 2 && ((first[0] == 0xFF && first[1] == 0xFE) || (first[0] == 0xFE && first[1] == 0xFF))) {
        return " (UTF-16 text, Notepad's \"Unicode\": save the file as UTF-8 or ANSI)";
    }
    return "";
}

// The whole of a line from where it starts, without its line end, looked at
// a character at a time and kept nowhere: a line may be of any length. The
// reader stops a too long line after its first bytes. False on a read error.
bool ScanWholeLine(FILE* f, long start, NonHex& nonHex) {
    // Goes back to the start of the line, because the line reader has already consumed part of it.
    // On success the file stands after the line end, where the next line is read from.
    if (std::fseek(f, start, SEEK_SET) != 0) return false;
    size_t index = 0;
    bool pendingCr = false;  // a CR counts only when no LF follows
    for (int c = std::getc(f); c != EOF; c = std::getc(f)) {
        if (c == '\n') return true;
        // A held CR turns out to be part of the line once something other than LF follows. In "A",
        // CR, "B" the CR is counted at index 1 and B is looked at as index 2; in "A", CR, LF the
        // CR is dropped.
        if (pendingCr) nonHex.Add(index++, '\r');
        pendingCr = c == '\r';
        if (!pendingCr) nonHex.Add(index++, static_cast<char>(c));
    }
    // A CR as the last byte of the file has no LF after it, so it counts.
    if (pendingCr) nonHex.Add(index, '\r');
    // getc returns EOF both at the end and on an error, and ferror tells which it was.
    return std::ferror(f) == 0;
}

std::string Plural(long long count, const std::string& word) {
    return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

std::string LineText(int line, const std::string& what) { return "line " + std::to_string(line) + ": " + what; }

}  // namespace

uint32_t RecordAddress(const std::string& record) {
    // A record too short to hold an address is given 0 rather than read past its end.
    if (record.size() < 4) return 0;
    const auto* r = reinterpret_cast<const uint8_t*>(record.data());
    // The first four characters are the address, high byte first: "0120" gives 1 * 256 + 32 = 288.
    return Serial::FromHexAscii(r[0], r[1]) * 256u + Serial::FromHexAscii(r[2], r[3]);
}

bool IsNote(FindingKind kind) {
    // Kinds answering false are counted as problems, which the limit in CheckRecordFile applies
    // to. A new kind has to be placed in one of the two groups, or it falls through to the last
    // return and counts as a problem.
    switch (kind) {
    case FindingKind::ParseError:
    case FindingKind::NonHex:
    case FindingKind::ReadError:
    case FindingKind::OutOfSequence:
    case FindingKind::DuplicateAddress:
        return false;
    case FindingKind::ShortLine:
    case FindingKind::EndRecord:
    case FindingKind::NeverSent:
    case FindingKind::NoRecord:
        return true;
    }
    return false;
}

// release hands the open file to the plain pointer, which the destructor then closes. It is null
// when the file did not open, and Next then returns false at once.
SentRecordReader::SentRecordReader(const std::string& fileName) : file(OpenRecordFile(fileName).release()) {}

SentRecordReader::~SentRecordReader() {
    if (file != nullptr) std::fclose(file);
}

bool SentRecordReader::Next(std::string& record) {
    if (file == nullptr || ended) return false;
    uint8_t line[kDlRecordLength];
    uint16_t length = 0;
    const DlLineKind kind = DlReadRecordLine(file, line, &length);
    // DlLineEnd is no error and goes on to the end test below. Any other kind that is neither a
    // record nor a read error is a parse error.
    if (kind == DlLineReadError || (kind != DlLineRecord && kind != DlLineEnd)) {
        (kind == DlLineReadError ? readError : parseError) = true;
        ended = true;
        return false;
    }
    // Completion comes before the end test and before the copy, so callers get a short line in its
    // completed form and compare it as such.
    DlCompleteRecordLine(line, &length);
    // The end block: nothing after it is sent.
    if (DlIsEndRecord(line, length)) {
        ended = true;
        return false;
    }
    // The length is given explicitly, as the buffer is not taken to end in a NUL.
    record.assign(reinterpret_cast<const char*>(line), length);
    return true;
}

namespace {

// With keep null the records are counted without being stored, so a long file takes no more memory
// than a short one. After an error, count still holds the records before the bad line.
SentRecords ScanSentRecords(const std::string& fileName, std::vector<std::string>* keep) {
    SentRecords result;
    SentRecordReader reader(fileName);
    result.opened = reader.Opened();
    std::string record;
    while (reader.Next(record)) {
        ++result.count;
        if (keep != nullptr) keep->push_back(record);
    }
    result.parseError = reader.ParseError();
    result.readError = reader.ReadError();
    return result;
}

// Whether a file's records rise strictly by address (duplicates excluded).
bool RisingAddresses(const std::string& fileName) {
    SentRecordReader reader(fileName);
    std::string record;
    bool first = true;
    uint32_t previous = 0;
    while (reader.Next(record)) {
        const uint32_t address = RecordAddress(record);
        // Equal addresses fail as well: 0000, 0020, 0020 is not rising. The first record is
        // exempt, or address 0000 would fail against the initial previous of 0. A file without
        // records passes.
        if (!first && address <= previous) return false;
        first = false;
        previous = address;
    }
    return true;
}

}  // namespace

SentRecords CountSentRecords(const std::string& fileName) { return ScanSentRecords(fileName, nullptr); }

SentRecords ReadSentRecords(const std::string& fileName) {
    SentRecords result;
    std::vector<std::string> records;
    result = ScanSentRecords(fileName, &records);
    result.records = std::move(records);
    return result;
}

CheckReport CheckRecordFile(const std::string& fileName, int problemsKept) {
    CheckReport report;
    FilePtr f = OpenRecordFile(fileName, &report.openedName);
    if (!f) return report;
    report.opened = true;
    // Has to come before the first line is read, since the encoding is looked for only while the
    // file is at its start.
    const std::string encoding = TextEncoding(f.get());

    int kept = 0;  // problems among the findings
    auto add = [&](int line, FindingKind kind, const std::string& what) {
        const bool note = IsNote(kind);
        (note ? report.notes : report.problems) += 1;
        // Once problemsKept problems are kept, nothing more is added. With a limit of 2 the third
        // problem still raises report.problems, and a note after the second problem raises notes
        // and notesNotKept. Notes before that point are kept without using up the limit.
        if (kept == problemsKept) {
            if (note) ++report.notesNotKept;
            return;
        }
        if (!note) ++kept;
        const std::string where = line > 0 ? LineText(line, "") : "";
        report.findings.push_back({line, kind, where + (note ? "note: " : "") + what});
    };

    uint8_t buffer[kDlRecordLength];
    uint16_t length = 0;
    int line = 0;
    int endLine = 0;  // the line the download sends as its end block
    std::string endWhat;
    bool stopped = false;  // a line before the end stops the download
    uint32_t expected = 0;
    std::map<uint32_t, int> firstLineOf;

    for (;;) {
        // Remembered for ScanWholeLine, which needs the start of a line that was too long for the
        // buffer.
        const long start = std::ftell(f.get());
        DlLineKind kind = DlReadRecordLine(f.get(), buffer, &length);
        // DlLineEnd stands for an empty line and for the end of the file, and feof separates them.
        // The test precedes the count, so the end of the file is not numbered as a line.
        if (kind == DlLineEnd && std::feof(f.get())) break;  // end of file, not an empty line
        ++line;
        report.lines = line;
        // Copied before DlCompleteRecordLine changes the buffer and length; the ShortLine test
        // below needs the length as it was in the file.
        const std::string text(reinterpret_cast<const char*>(buffer), length);
        NonHex nonHex;
        // The whole of a too long line, so that a byte order mark or UTF-16
        // is named as what it is rather than as length.
        if (kind == DlLineTooLong && !ScanWholeLine(f.get(), start, nonHex)) kind = DlLineReadError;
        if (kind != DlLineTooLong) {
            // A too long line has been counted by ScanWholeLine already, and counting it here too
            // would double its leading characters.
            for (size_t i = 0; i < text.size(); ++i) nonHex.Add(i, text[i]);
        }
        if (kind == DlLineReadError) {
            add(line, FindingKind::ReadError, "cannot be read: \"Failed to Read File\"");
            return report;
        }

        // A non-zero endLine means the end block has been met. Reading goes on to note lines that
        // will not be sent; further empty lines pass without a note.
        if (endLine != 0) {
            if (kind != DlLineEnd) add(line, FindingKind::NeverSent, "not sent: " + endWhat + " ends the file");
            continue;
        }
        if (kind == DlLineEnd) {
            endLine = line;
            endWhat = "the empty line " + std::to_string(line);
            continue;
        }
        // Tested before the length, so a line that is both too long and not hex is reported for
        // its characters. Columns count from 1, one more than the index.
        if (nonHex.count > 0) {
            add(line, FindingKind::NonHex,
                Plural(nonHex.count, "non-hex character") + ", first \"" +
                    Printable(std::string_view(&nonHex.firstChar, 1)) + "\" at column " +
                    std::to_string(nonHex.first + 1) + (line == 1 ? encoding : "") + ": \"Error Parsing File\"");
            stopped = true;
            // A bad line leaves expected as it was, so the next record is still measured against
            // the address that was due here.
            continue;
        }
        if (kind == DlLineTooLong) {
            add(line, FindingKind::ParseError, "longer than 36 characters: \"Error Parsing File\"");
            stopped = true;
            continue;
        }

        DlCompleteRecordLine(buffer, &length);
        if (DlIsEndRecord(buffer, length)) {
            endLine = line;
            endWhat = "the end record on line " + std::to_string(line);
            add(line, FindingKind::EndRecord, "the end record: sent as the end block, it ends the file");
            continue;
        }
        if (text.size() < static_cast<size_t>(kDlRecordLength)) {
            add(line, FindingKind::ShortLine, "shorter than 36 characters: completed with 'F'");
        }
        const std::string record(reinterpret_cast<const char*>(buffer), length);
        ++report.records;
        const uint32_t address = RecordAddress(record);
        // A repeated address is reported as a duplicate and not also as out of sequence. The map
        // keeps the line of its first use, so a third use names that same line.
        const auto seen = firstLineOf.find(address);
        if (seen != firstLineOf.end()) {
            add(line, FindingKind::DuplicateAddress,
                "duplicate address " + Hex4(address) + " (first on line " + std::to_string(seen->second) + ")");
        } else {
            firstLineOf[address] = line;
            if (address != expected) {
                add(line, FindingKind::OutOfSequence,
                    "address " + Hex4(address) + " out of sequence, expected " + Hex4(expected));
            }
        }
        // Follows the address actually read, so a single jump gives one finding and the records
        // that continue from it give none.
        expected = address + kDlAddressStep;
    }
    // After a bad line the download stops rather than sending just an end block, so the note is
    // left out then.
    if (report.records == 0 && !stopped) add(0, FindingKind::NoRecord, "no record: only the end block is sent");
    return report;
}

namespace {

bool SameRecord(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Case is ignored: "00ab" and "00AB" are the same record.
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

// A unit sends every row up to its highest; a row the file does not hold
// reads as erased memory (all 'F'), which is no difference.
bool ErasedRecord(const std::string& record) {
    // The search starts at index 4, past the address, whose digits need not be 'F'.
    return record.size() == 36 && record.find_first_not_of("Ff", 4) == std::string::npos;
}

// One address of the comparison; an empty record is missing on that side.
std::optional<Difference> CompareAt(uint32_t address, const std::string& file, const std::string& unit) {
    // This works one way: an erased row missing from the file is passed over, but a row of the
    // file that the unit lacks is a difference even when it is all 'F'.
    if (file.empty() && ErasedRecord(unit)) return std::nullopt;
    if (!SameRecord(file, unit)) return Difference{true, address, file, unit};
    return std::nullopt;
}

using NextRecord = std::function<bool(std::string&)>;

// Both sides in strictly rising address order: merged as they come.
Difference MergeDifference(const NextRecord& nextFile, const NextRecord& nextUnit) {
    std::string file, unit;
    bool haveFile = nextFile(file);
    bool haveUnit = nextUnit(unit);
    while (haveFile || haveUnit) {
        // An exhausted side gets UINT32_MAX, above any four-digit address, so the minimum comes
        // from the side that still has records.
        const uint32_t fileAddress = haveFile ? RecordAddress(file) : UINT32_MAX;
        const uint32_t unitAddress = haveUnit ? RecordAddress(unit) : UINT32_MAX;
        const uint32_t address = std::min(fileAddress, unitAddress);
        static const std::string missing;
        // With 0000, 0020 in the file and 0000, 0010, 0020 from the unit, the second round takes
        // 0010 from the unit and a missing file record. The file's 0020 waits and meets the unit's
        // 0020 in the third round.
        const auto d = CompareAt(address, fileAddress == address ? file : missing, unitAddress == address ? unit : missing);
        if (d) return *d;
        // A side moves on only when its record was used; both do when the addresses are equal.
        if (fileAddress == address) haveFile = nextFile(file);
        if (unitAddress == address) haveUnit = nextUnit(unit);
    }
    return {};
}

bool Rising(const std::vector<std::string>& records) {
    for (size_t i = 1; i < records.size(); ++i) {
        if (RecordAddress(records[i]) <= RecordAddress(records[i - 1])) return false;
    }
    return true;
}

NextRecord FromVector(const std::vector<std::string>& records) {
    // The vector is held by reference and must outlive the returned function. mutable lets the
    // index advance from call to call.
    return [&records, i = size_t{0}](std::string& out) mutable {
        if (i >= records.size()) return false;
        out = records[i++];
        return true;
    };
}

}  // namespace

Difference FirstDifference(const std::vector<std::string>& fileRecords, const std::vector<std::string>& unitRecords) {
    if (Rising(fileRecords) && Rising(unitRecords)) return MergeDifference(FromVector(fileRecords), FromVector(unitRecords));
    std::map<uint32_t, std::pair<std::string, std::string>> byAddress;
    // Where one side repeats an address its last record replaces the earlier ones. The map is
    // ordered, so the difference returned is the one at the lowest address.
    for (const auto& r : fileRecords) byAddress[RecordAddress(r)].first = r;
    for (const auto& r : unitRecords) byAddress[RecordAddress(r)].second = r;
    for (const auto& [address, pair] : byAddress) {
        if (const auto d = CompareAt(address, pair.first, pair.second)) return *d;
    }
    return {};
}

Difference FirstDifferenceOfFiles(const std::string& fileName, const std::string& unitFileName) {
    // Each file may be read through once to test its order and then again to compare it. The
    // fallback holds all records of both files in memory.
    if (!RisingAddresses(fileName) || !RisingAddresses(unitFileName)) {
        return FirstDifference(ReadSentRecords(fileName).records, ReadSentRecords(unitFileName).records);
    }
    SentRecordReader file(fileName);
    SentRecordReader unit(unitFileName);
    return MergeDifference([&file](std::string& r) { return file.Next(r); },
                           [&unit](std::string& r) { return unit.Next(r); });
}

std::string DifferenceAddress(const Difference& difference) { return Hex4(difference.address); }

std::string DifferenceText(const Difference& difference) {
    std::string detail;
    // An empty record marks the side that has none at this address; with both present, both are
    // shown in full.
    if (difference.unitRecord.empty()) {
        detail = " (missing on the unit)";
    } else if (difference.fileRecord.empty()) {
        detail = " (not in the file)";
    } else {
        detail = " (file " + difference.fileRecord + ", unit " + difference.unitRecord + ")";
    }
    return "Difference at Address: " + Hex4(difference.address) + detail;
}

}  // namespace korrin::loader
