#include "RecordFile.h"

#include "DlInterface.h"

#include <cstring>

namespace {

constexpr char kExtension[] = ".txt";
// fgets keeps at most 99 characters of a line; longer lines are cut there and
// then fail the length check anyway.
constexpr int kLineBufferSize = 100;
constexpr int kLineEndLength = 2;
constexpr uint8_t kFillCharacter = 'F';
// 36 characters, CR LF and the NUL of the formatted line.
constexpr int kWrittenLineSize = kDlRecordLength + 3;

}  // namespace

bool DlTransferFileName(const uint8_t* fileNamePtr, char* nameBuffer) {
    nameBuffer[0] = '\0';
    if (fileNamePtr == nullptr || fileNamePtr[0] == 0) return false;

    // A '.' after the last backslash counts as an extension; the forward slash
    // is left alone, so "C:/run.1/data" keeps the dot of its folder.
    bool extensionFlag = false;
    int length = 0;
    while (length < kDlFileNameLimit && fileNamePtr[length] != 0) {
        const char c = static_cast<char>(fileNamePtr[length]);
        if (c == '.') extensionFlag = true;
        if (c == '\\') extensionFlag = false;
        nameBuffer[length++] = c;
    }
    nameBuffer[length] = '\0';
    if (length < kDlFileNameLimit && !extensionFlag) std::strcat(nameBuffer, kExtension);
    return true;
}

FILE* DlOpenTransferFile(const uint8_t* fileNamePtr, const char* modePtr) {
    char name[kDlFileNameBufferSize];
    if (!DlTransferFileName(fileNamePtr, name)) return nullptr;
    return std::fopen(name, modePtr);
}

bool DlReadRecordLine(FILE* filePtr, uint8_t* linePtr, uint16_t* lineLengthPtr) {
    *lineLengthPtr = 0;
    char line[kLineBufferSize];
    if (filePtr == nullptr || std::fgets(line, kLineBufferSize, filePtr) == nullptr) return true;

    // The last two characters go whatever they are: a line ended by LF alone
    // loses one character of its text, a last line without a line end two.
    size_t length = std::strlen(line);
    if (length >= kLineEndLength) length -= kLineEndLength;
    if (length > kDlRecordLength) return false;
    std::memcpy(linePtr, line, length);
    *lineLengthPtr = static_cast<uint16_t>(length);
    return true;
}

void DlCompleteRecordLine(uint8_t* linePtr, uint16_t* lineLengthPtr) {
    for (uint16_t i = *lineLengthPtr; i < kDlRecordLength; ++i) linePtr[i] = kFillCharacter;
    if (*lineLengthPtr < kDlRecordLength) *lineLengthPtr = kDlRecordLength;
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

void DlInterface::TransferRestart(uint16_t firstState, const uint8_t* fileNamePtr, const char* modePtr) {
    SetStatus("%s", "");
    lastBlockFlag = false;
    interfaceState = firstState;
    tickCounter = 0;
    txLength = 0;
    dataLength = 0;
    retryCount = 0;
    blockAddress = 0;
    // A transfer started anew before its close step still holds its file.
    if (transferFile != nullptr) {
        std::fclose(transferFile);
        transferFile = nullptr;
    }
    transferFile = DlOpenTransferFile(fileNamePtr, modePtr);
    nakCount = 0;
    timeoutCount = 0;
}
