// Upload: receives record blocks from the unit into a record file.
//
// How it advances: the start command "U" goes through the packet exchange;
// after its "r" the machine reads the port itself, one receive pass per call,
// taking a block only when all 37 bytes are waiting. Each block is answered
// with the single byte "A" or "N"; a pass that answered sets repeatFlag, so
// the same call runs one more pass (and so on while blocks keep coming).
// tickCounter is the silence count: reset by the start's "r" and by every
// reply, counted at the end of every pass. Ten rejections in a row, the
// silence limit, a record that cannot be written and the end block all lead
// through UploadCloseFile; UploadFinish then repeats the outcome.
//
// A record is on disk (written and flushed) before its "A" goes out, so the
// unit is never told a record is safe that the file does not hold. Only a
// block of 36 hex digits is a record: anything else could not be read back.
//
// The file is opened (created if missing) by the restart, so a name that
// cannot be opened fails before the unit is asked; an existing file keeps
// its content until the unit has answered "r", and is emptied only then.
#include "DlInterface.h"
#include "RecordFile.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint16_t kStartReplyTicks = 250;
constexpr int32_t kBlockLength = kDlRecordLength + 1;
constexpr int32_t kEndAddress = 0xFFFF;
constexpr uint8_t kRejectLimit = 10;
constexpr uint16_t kSilenceLimit = 1500;
constexpr uint8_t kAccepted = 'A';
constexpr uint8_t kRejected = 'N';

bool IsHexDigit(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

bool AllHexDigits(const uint8_t* chars, int32_t length) {
    for (int32_t i = 0; i < length; ++i) {
        if (!IsHexDigit(chars[i])) return false;
    }
    return true;
}

// Linux lets writes succeed into a file whose last name has been removed;
// its records are lost at the close. A failed fstat is left to the writes,
// the sync and the close to report.
bool NameRemoved(FILE* filePtr) {
    struct stat st;
    return fstat(fileno(filePtr), &st) == 0 && st.st_nlink == 0;
}

// Empties a regular file. Anything else (a FIFO, /dev/null) has nothing to
// empty and was never emptied by opening it either.
bool EmptyRecordFile(FILE* filePtr) {
    struct stat st;
    if (fstat(fileno(filePtr), &st) != 0) return false;
    if (S_ISREG(st.st_mode) && ftruncate(fileno(filePtr), 0) != 0) return false;
    std::rewind(filePtr);
    return true;
}

}  // namespace

StepResult DlInterface::UploadData(bool restartFlag, const uint8_t* fileNamePtr, DlConfig* /*configPtr*/) {
    packetSentFlag = false;
    if (restartFlag) {
        // "a+" creates a missing file and leaves an existing one as it is;
        // once emptied, appending writes the records from its start.
        TransferRestart(UploadOpenFile, fileNamePtr, "a+");
        return ResultPending;
    }

    StepResult result = ResultPending;
    bool repeatFlag;
    do {
        repeatFlag = false;
        switch (interfaceState) {
        case UploadOpenFile:
            if (transferFile != nullptr) {
                interfaceState = UploadSendStart;
            } else {
                SetStatus("Failed to Open File");
                interfaceState = UploadCloseFile;
            }
            break;

        case UploadSendStart:
            CreateStringPacket(upload, uploadReady, kStartReplyTicks);
            interfaceState = UploadAwaitStart;
            repeatFlag = true;
            break;

        case UploadAwaitStart:
            switch (PacketSend()) {
            case ResultComplete:
                retryCount = 0;
                if (!EmptyRecordFile(transferFile)) {
                    SetStatus("Failed to Write File at Address: %04x", static_cast<unsigned>(blockAddress));
                    interfaceState = UploadCloseFile;
                    break;
                }
                FlushInterface();
                rxBuffer[0] = 0;
                tickCounter = 0;
                interfaceState = UploadReceive;
                repeatFlag = true;
                break;
            case ResultFailed:
                SetStatus("Failed to Start Transfer");
                interfaceState = UploadCloseFile;
                break;
            default:
                break;
            }
            break;

        case UploadReceive:
            repeatFlag = UploadReceivePass();
            break;

        case UploadCloseFile:
            UploadCloseRecordFile();
            interfaceState = UploadFinish;
            break;

        default:  // UploadFinish, and any state that is not the upload's
            if (lastBlockFlag) {
                SetStatus("Transfer Complete");
                result = ResultComplete;
            } else {
                result = ResultFailed;
            }
            break;
        }
    } while (repeatFlag);
    return result;
}

bool DlInterface::UploadReceivePass() {
    bool repeatFlag = false;
    if (ReadDataWaiting() >= kBlockLength) {
        ReadData(rxBuffer, kBlockLength);
        const int32_t address = FromHexAscii(rxBuffer[0], rxBuffer[1]) * 256 + FromHexAscii(rxBuffer[2], rxBuffer[3]);
        const bool acceptFlag = (address == blockAddress || address == kEndAddress) &&
                                rxBuffer[kDlRecordLength] == DlChecksum(rxBuffer, kDlRecordLength) &&
                                AllHexDigits(rxBuffer, kDlRecordLength);
        if (!acceptFlag) {
            repeatFlag = UploadRejectBlock();
        } else if (address == kEndAddress && NameRemoved(transferFile)) {
            SetStatus("Failed to Write File at Address: %04x", static_cast<unsigned>(blockAddress));
            interfaceState = UploadCloseFile;
            return false;
        } else if (address == kEndAddress) {
            lastBlockFlag = true;
            interfaceState = UploadCloseFile;
            SendByte(kAccepted);
        } else if (UploadAcceptDataBlock()) {
            repeatFlag = true;
        } else {
            // The record is not on disk: that is what the user must read, so
            // the silence count does not get to replace the text.
            return false;
        }
    }

    if (++tickCounter >= kSilenceLimit) {
        SetStatus("Transfer Timed Out at Address: %04x", static_cast<unsigned>(blockAddress));
        interfaceState = UploadCloseFile;
    }
    return repeatFlag;
}

bool DlInterface::UploadAcceptDataBlock() {
    rxBuffer[kDlRecordLength] = 0;
    if (!DlWriteRecordLine(transferFile, rxBuffer, dataBuffer) || NameRemoved(transferFile)) {
        SetStatus("Failed to Write File at Address: %04x", static_cast<unsigned>(blockAddress));
        interfaceState = UploadCloseFile;
        return false;
    }
    SetStatus("Address: %04x (Naks = %d)", static_cast<unsigned>(blockAddress), nakCount);
    blockAddress += kDlAddressStep;
    ++recordCount;
    retryCount = 0;
    UploadAnswerBlock(kAccepted);
    return true;
}

bool DlInterface::UploadRejectBlock() {
    // The tenth rejection in a row gets no reply: the upload ends there.
    if (++retryCount >= kRejectLimit) {
        SetStatus("Transfer Failed at Address: %04x", static_cast<unsigned>(blockAddress));
        interfaceState = UploadCloseFile;
        return false;
    }
    ++nakCount;
    UploadAnswerBlock(kRejected);
    return true;
}

void DlInterface::UploadAnswerBlock(uint8_t reply) {
    // Whatever else waits belongs to the block just answered: the unit sends
    // its next block only after this reply.
    FlushInterface();
    rxBuffer[0] = 0;
    tickCounter = 0;
    SendByte(reply);
}

void DlInterface::UploadCloseRecordFile() {
    if (transferFile == nullptr) return;
    bool closedFlag = true;
    if (lastBlockFlag) {
        // Only now is the file complete: make sure it reached the disk. A
        // device that cannot be synced (EINVAL, EROFS) has nothing to sync.
        closedFlag = std::fflush(transferFile) == 0;
        if (fsync(fileno(transferFile)) != 0 && errno != EINVAL && errno != EROFS) closedFlag = false;
        if (NameRemoved(transferFile)) closedFlag = false;
    }
    if (std::fclose(transferFile) != 0) closedFlag = false;
    transferFile = nullptr;
    if (lastBlockFlag && !closedFlag) {
        SetStatus("Failed to Write File at Address: %04x", static_cast<unsigned>(blockAddress));
        lastBlockFlag = false;
    }
}
