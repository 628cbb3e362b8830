// Record files on disk: the naming rule that turns a typed name into the file
// that is opened, and reading and writing one record line. Shared by the
// download (reads) and the upload (writes). Nothing here allocates.
//
// A record line is 36 hexadecimal characters; on disk every line ends with
// CR LF, on every platform.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int kDlRecordLength = 36;
// The naming rule keeps at most this many characters of a typed name.
constexpr int kDlFileNameLimit = 500;
// Room for a kept name, ".txt" and the terminating NUL.
constexpr int kDlFileNameBufferSize = 505;

// Writes into nameBuffer (kDlFileNameBufferSize bytes) the name to open:
// ".txt" is added to a name shorter than kDlFileNameLimit characters unless a
// '.' follows its last backslash. Returns false, with nameBuffer empty, for an
// empty (or null) name: no file is to be opened.
bool DlTransferFileName(const uint8_t* fileNamePtr, char* nameBuffer);

// The naming rule, then fopen with modePtr; null when the name is empty or the
// open fails.
FILE* DlOpenTransferFile(const uint8_t* fileNamePtr, const char* modePtr);

// Reads the next line of filePtr and removes its last two characters (its
// CR LF). The characters left go to linePtr and their count to lineLengthPtr;
// end of file, a read error or a bare line end give a count of 0, which stands
// for the end record. Returns false, with a count of 0, when more than 36
// characters are left: the file is malformed.
bool DlReadRecordLine(FILE* filePtr, uint8_t* linePtr, uint16_t* lineLengthPtr);

// Completes a line shorter than 36 characters with 'F'; the count becomes 36.
void DlCompleteRecordLine(uint8_t* linePtr, uint16_t* lineLengthPtr);

// Writes the record at recordPtr (36 characters, or up to a NUL among them)
// and CR LF to filePtr, formatted in lineBuffer (at least 39 bytes), and
// flushes the stream. Returns false when the record did not reach the file.
bool DlWriteRecordLine(FILE* filePtr, const uint8_t* recordPtr, uint8_t* lineBuffer);
