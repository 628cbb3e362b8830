// Record files on disk: the naming rule that turns a typed name into the file
// that is opened, and reading and writing one record line. Shared by the
// download (reads), the upload (writes) and the command line's file checks.
// A leaf: nothing here knows the engine. Nothing here allocates.
//
// A record line is 36 hexadecimal characters; the loader ends every line it
// writes with CR LF, and reads lines ended by CR LF or LF alone.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int kDlRecordLength = 36;
// A record holds 16 data bytes, so each record's address is 16 past the
// one before it: 0000, 0010, 0020, ...
constexpr int kDlAddressStep = 16;
// The longest name the naming rule accepts; a longer one is refused, never cut.
constexpr int kDlFileNameLimit = 500;
// Room for a kept name, ".txt" and the terminating NUL.
constexpr int kDlFileNameBufferSize = kDlFileNameLimit + 5;

// Writes into nameBuffer (kDlFileNameBufferSize bytes) the name to open:
// ".txt" is added to a name shorter than kDlFileNameLimit characters unless a
// '.' follows its last folder separator ('/' or '\\'). Returns false, with
// nameBuffer empty, for an empty (or null) name or one longer than
// kDlFileNameLimit: no file is to be opened.
bool DlTransferFileName(const uint8_t* fileNamePtr, char* nameBuffer);

// fopen of a name the rule gave. A file opened for reading only ("r", "rb")
// must be a regular file: a directory, a FIFO or a device is refused, and the
// open never waits for a FIFO's writer.
FILE* DlOpenRecordFile(const char* namePtr, const char* modePtr);

// The naming rule, then DlOpenRecordFile; null when the name is refused or
// the open fails.
FILE* DlOpenTransferFile(const uint8_t* fileNamePtr, const char* modePtr);

// What the next line of a record file is.
enum DlLineKind : uint8_t {
    DlLineRecord = 0,     // 1 to 36 hex digits
    DlLineEnd = 1,        // end of the file, or a line that is only its line end
    DlLineTooLong = 2,    // more than 36 characters before the line end
    DlLineNotHex = 3,     // a character that is not a hex digit
    DlLineReadError = 4,  // the file could not be read
};

// Reads the next line of filePtr and removes exactly its line end (CR LF or
// LF); a last line without one keeps all its characters. For a record (and
// for DlLineNotHex, so a caller can say where) the characters go to linePtr
// and their count to lineLengthPtr; otherwise the count is 0. Writes nothing
// past the characters kept. A too long line is left after its 38th byte, so
// this never reads more than one record's worth per call. A null file reads
// as the end.
DlLineKind DlReadRecordLine(FILE* filePtr, uint8_t* linePtr, uint16_t* lineLengthPtr);

// Completes a line shorter than 36 characters with 'F'; the count becomes 36.
void DlCompleteRecordLine(uint8_t* linePtr, uint16_t* lineLengthPtr);

// True for the 36 'F' of the end record: a line completed to it is sent as
// the end block, and the download ends once the unit has acknowledged it.
bool DlIsEndRecord(const uint8_t* linePtr, uint16_t lineLength);

// Writes the record at recordPtr (36 characters, or up to a NUL among them)
// and CR LF to filePtr, formatted in lineBuffer (at least 39 bytes), and
// flushes the stream. Returns false when the record did not reach the file.
bool DlWriteRecordLine(FILE* filePtr, const uint8_t* recordPtr, uint8_t* lineBuffer);
