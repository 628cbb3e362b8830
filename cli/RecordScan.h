// Record files seen from outside a transfer: what a download would send (for
// verify and for the progress total), and a lint of everything in a file that
// would make a download fail, lose characters or leave records unsent.
// Lines are read with the engine's own record-line reader, so the rules here
// are the download's rules.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dlcli {

struct SentRecords {
    bool opened = false;
    // A line the download would stop on with "Error Parsing File".
    bool parseError = false;
    // The records the download sends before its end block, each 36 characters.
    std::vector<std::string> records;
};

// fileName goes through the transfer naming rule, as in a download.
SentRecords ReadSentRecords(const std::string& fileName);

enum class ProblemKind { ParseError, LineEnd, NonHex, OutOfSequence, DuplicateAddress, NeverSent };

struct Problem {
    int line;
    ProblemKind kind;
    std::string text;
};

struct CheckReport {
    bool opened = false;
    std::string openedName;
    int lines = 0;
    int records = 0;
    std::vector<Problem> problems;
};

CheckReport CheckRecordFile(const std::string& fileName);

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
// without regard to case.
Difference FirstDifference(const std::vector<std::string>& fileRecords, const std::vector<std::string>& unitRecords);

// Text safe for any output: control and non-ASCII bytes become \xNN.
std::string Printable(const std::string& text);

}  // namespace dlcli
