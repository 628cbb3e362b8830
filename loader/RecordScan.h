// Record files seen from outside a transfer: what a download would send (for
// verify and for the progress total), and a check of everything in a file
// that would make a download fail, and of what it sends other than as written
// (short lines completed, lines after the end never sent). Lines are read with
// the download's own record-line reader, so the rules here are its rules.
#pragma once

#include "Formats.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace korrin::loader {

struct SentRecords {
    bool opened = false;
    // A line the download would stop on with "Error Parsing File".
    bool parseError = false;
    // The file failed to read: the download stops with "Failed to Read File".
    bool readError = false;
    // How many records the download sends before its end block.
    uint32_t count = 0;
    // The records themselves, each 36 characters (ReadSentRecords only).
    std::vector<std::string> records;
};

// The records a download would send, one at a time, so that a file of any
// size is read in constant memory. fileName goes through the transfer naming
// rule, as in a download.
class SentRecordReader {
public:
    explicit SentRecordReader(const std::string& fileName);
    ~SentRecordReader();
    SentRecordReader(const SentRecordReader&) = delete;
    SentRecordReader& operator=(const SentRecordReader&) = delete;

    bool Opened() const { return file != nullptr; }
    // The next record; false at the end block, at a line the download stops
    // on, and ever after.
    bool Next(std::string& record);
    bool ParseError() const { return parseError; }
    bool ReadError() const { return readError; }

private:
    std::FILE* file = nullptr;
    bool ended = false;
    bool parseError = false;
    bool readError = false;
};

// Counts the records without keeping them.
SentRecords CountSentRecords(const std::string& fileName);
SentRecords ReadSentRecords(const std::string& fileName);

enum class FindingKind {
    // Problems: the download stops there, or the address is not what a unit
    // that stores by address expects.
    ParseError,
    NonHex,
    ReadError,
    OutOfSequence,
    DuplicateAddress,
    // Notes: sent, but not as written, or not at all.
    ShortLine,
    EndRecord,
    NeverSent,
    NoRecord,
};

bool IsNote(FindingKind kind);

struct Finding {
    int line;  // 0 for the file as a whole
    FindingKind kind;
    std::string text;
};

struct CheckReport {
    bool opened = false;
    std::string openedName;
    int lines = 0;
    int records = 0;
    int problems = 0;
    int notes = 0;
    // In line order, up to the problemsKept-th problem; the rest are only counted.
    std::vector<Finding> findings;
    int notesNotKept = 0;
};

// Lines are read in pieces of bounded size, so a file of any size or shape
// is checked in bounded memory.
CheckReport CheckRecordFile(const std::string& fileName, int problemsKept);

// The numeric address of a record (first four characters; a character that is
// not a hex digit counts as 0, as in the upload).
uint32_t RecordAddress(const std::string& record);

struct Difference {
    bool found = false;
    uint32_t address = 0;
    // Empty when the record is missing on that side.
    std::string fileRecord;
    std::string unitRecord;
};

// Compares by address; where a file holds an address twice the later record
// counts, as a unit that stores by address keeps it. Hex digits compare
// without regard to case. A unit row the file does not hold is no difference
// when it is erased (its data all 'F').
Difference FirstDifference(const std::vector<std::string>& fileRecords, const std::vector<std::string>& unitRecords);

// The same comparison of two record files (the second the unit's upload).
// Where both list their addresses in rising order, as files made by a unit
// or in sequence do, both are read side by side in constant memory; any
// other order is compared as above, in memory.
Difference FirstDifferenceOfFiles(const std::string& fileName, const std::string& unitFileName);

// What verify says of a difference: "Difference at Address: 0050 (file ..., unit ...)".
// The address alone, as DifferenceText gives it (four hex digits).
std::string DifferenceAddress(const Difference& difference);
std::string DifferenceText(const Difference& difference);

}  // namespace korrin::loader
