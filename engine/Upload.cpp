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
// unit is never told a record is safe that the file does not hold.
#include "DlInterface.h"
#include "RecordFile.h"

#include <cerrno>
#include <unistd.h>

namespace {

constexpr uint16_t kStartReplyTicks = 250;
constexpr int32_t kBlockLength = kDlRecordLength + 1;
constexpr int32_t kAddressStep = 16;
constexpr int32_t kEndAddress = 0xFFFF;
constexpr uint8_t kRejectLimit = 10;
constexpr uint16_t kSilenceLimit = 1500;
constexpr uint8_t kAccepted = 'A';
constexpr uint8_t kRejected = 'N';

}  // namespace

StepResult DlInterface::UploadData(bool restartFlag, const uint8_t* fileNamePtr, DlConfig* /*configPtr*/) {
    if (restartFlag) {
        // The file is created (or emptied) at once, before the unit is asked.
        TransferRestart(UploadOpenFile, fileNamePtr, "w+");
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
                                rxBuffer[kDlRecordLength] == DlChecksum(rxBuffer, kDlRecordLength);
        if (!acceptFlag) {
            repeatFlag = UploadRejectBlock();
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
    if (!DlWriteRecordLine(transferFile, rxBuffer, dataBuffer)) {
        SetStatus("Failed to Write File at Address: %04x", static_cast<unsigned>(blockAddress));
        interfaceState = UploadCloseFile;
        return false;
    }
    SetStatus("Address: %04x (Naks = %d)", static_cast<unsigned>(blockAddress), nakCount);
    blockAddress += kAddressStep;
    retryCount = 0;
    FlushInterface();
    rxBuffer[0] = 0;
    tickCounter = 0;
    SendByte(kAccepted);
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
    FlushInterface();
    rxBuffer[0] = 0;
    tickCounter = 0;
    SendByte(kRejected);
    return true;
}

void DlInterface::UploadCloseRecordFile() {
    if (transferFile == nullptr) return;
    bool closedFlag = true;
    if (lastBlockFlag) {
        // Only now is the file complete: make sure it reached the disk. A
        // device that cannot be synced (EINVAL, EROFS) has nothing to sync.
        closedFlag = std::fflush(transferFile) == 0;
        if (fsync(fileno(transferFile)) != 0 && errno != EINVAL && errno != EROFS) closedFlag = false;
    }
    if (std::fclose(transferFile) != 0) closedFlag = false;
    transferFile = nullptr;
    if (lastBlockFlag && !closedFlag) {
        SetStatus("Failed to Write File at Address: %04x", static_cast<unsigned>(blockAddress));
        lastBlockFlag = false;
    }
}
