#include "RecordFile.h"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kExtension[] = ".txt";
// The most a record line can hold before its LF: 36 characters and a CR.
// One byte more and the line is too long, whatever follows.
constexpr int kLineBytesBeforeLf = kDlRecordLength + 1;
constexpr uint8_t kFillCharacter = 'F';
// 36 characters, CR LF and the NUL of the formatted line.
constexpr int kWrittenLineSize = kDlRecordLength + 3;

bool IsFolderSeparator(char c) { return c == '/' || c == '\\'; }

// Not isxdigit: a record's characters must not depend on the locale.
bool IsHexDigit(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

bool OpensForReadingOnly(const char* modePtr) { return modePtr[0] == 'r' && std::strchr(modePtr, '+') == nullptr; }

}  // namespace

bool DlTransferFileName(const uint8_t* fileNamePtr, char* nameBuffer) {
    nameBuffer[0] = '\0';
    if (fileNamePtr == nullptr || fileNamePtr[0] == 0) return false;

    // A '.' after the last folder separator counts as an extension, so the
    // dot of "run.1/data" or "../data" does not keep ".txt" off the file.
    bool extensionFlag = false;
    int length = 0;
    while (fileNamePtr[length] != 0) {
        // Cut short, the name would be that of another file.
        if (length == kDlFileNameLimit) {
            nameBuffer[0] = '\0';
            return false;
        }
        const char c = static_cast<char>(fileNamePtr[length]);
        if (c == '.') extensionFlag = true;
        if (IsFolderSeparator(c)) extensionFlag = false;
        nameBuffer[length++] = c;
    }
    nameBuffer[length] = '\0';
    if (length < kDlFileNameLimit && !extensionFlag) std::strcat(nameBuffer, kExtension);
    return true;
}

FILE* DlOpenRecordFile(const char* namePtr, const char* modePtr) {
    if (namePtr == nullptr || modePtr == nullptr) return nullptr;
    if (!OpensForReadingOnly(modePtr)) return std::fopen(namePtr, modePtr);

    // A directory opens for reading and then fails every read; a FIFO would
    // wait in open for a writer and end the file whenever the writer stops.
    // Neither is a record file. O_NONBLOCK only keeps the open from waiting.
    const int fd = open(namePtr, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat status {};
    const int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || flags < 0 ||
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return nullptr;
    }
    // A download reads its file a line per block, inside the steps of the
    // tick's thread. A page the cache has let go of since the last load is a
    // disk read inside a step, tens of milliseconds on a busy disk: ask for
    // the whole file now, before any step waits on it. A hint only.
    posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
    FILE* filePtr = fdopen(fd, modePtr);
    if (filePtr == nullptr) close(fd);
    return filePtr;
}

FILE* DlOpenTransferFile(const uint8_t* fileNamePtr, const char* modePtr) {
    char name[kDlFileNameBufferSize];
    if (!DlTransferFileName(fileNamePtr, name)) return nullptr;
    return DlOpenRecordFile(name, modePtr);
}

DlLineKind DlReadRecordLine(FILE* filePtr, uint8_t* linePtr, uint16_t* lineLengthPtr) {
    *lineLengthPtr = 0;
    if (filePtr == nullptr) return DlLineEnd;

    // Byte by byte rather than fgets: a NUL in the line must count as a
    // character, and the end of the file must not hide a read error.
    // Unlocked: only the loop's thread reads a record file, and with the
    // output's thread running every locked getc takes the stream's lock.
    uint8_t line[kLineBytesBeforeLf];
    size_t length = 0;
    bool lfFlag = false;
    for (;;) {
        const int c = getc_unlocked(filePtr);
        if (c == EOF) {
            if (std::ferror(filePtr)) return DlLineReadError;
            break;
        }
        if (c == '\n') {
            lfFlag = true;
            break;
        }
        if (length == sizeof line) return DlLineTooLong;
        line[length++] = static_cast<uint8_t>(c);
    }
    // Only the line end that is there goes: a CR counts as one only before LF.
    if (lfFlag && length > 0 && line[length - 1] == '\r') --length;
    if (length == 0) return DlLineEnd;
    if (length > kDlRecordLength) return DlLineTooLong;

    std::memcpy(linePtr, line, length);
    *lineLengthPtr = static_cast<uint16_t>(length);
    for (size_t i = 0; i < length; ++i) {
        if (!IsHexDigit(line[i])) return DlLineNotHex;
    }
    return DlLineRecord;
}

void DlCompleteRecordLine(uint8_t* linePtr, uint16_t* lineLengthPtr) {
    for (uint16_t i = *lineLengthPtr; i < kDlRecordLength; ++i) linePtr[i] = kFillCharacter;
    if (*lineLengthPtr < kDlRecordLength) *lineLengthPtr = kDlRecordLength;
}

bool DlIsEndRecord(const uint8_t* linePtr, uint16_t lineLength) {
    if (lineLength != kDlRecordLength) return false;
    for (int i = 0; i < kDlRecordLength; ++i) {
        if (linePtr[i] != kFillCharacter) return false;
    }
    return true;
}

bool DlWriteRecordLine(FILE* filePtr, const uint8_t* recordPtr, uint8_t* lineBuffer) {
    if (filePtr == nullptr) return false;
    // CR LF written explicitly: the file format needs it and Linux text mode
    // does not translate. Flushed at once so that a full disk shows here,
    // before the unit is told the record is safe.
    char* line = reinterpret_cast<char*>(lineBuffer);
    std::snprintf(line, kWrittenLineSize, "%.*s\r\n", kDlRecordLength, reinterpret_cast<const char*>(recordPtr));
    if (std::fputs(line, filePtr) == EOF) return false;
    return std::fflush(filePtr) == 0;
}
