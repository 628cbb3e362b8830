// Download: sends a record file to the unit, one data block per line.
//
// How it advances: each call first runs the action of the current state; an
// action may set repeatFlag so that the next state's action runs in the same
// call. Only three transitions do (start armed -> sent, line read -> block
// sent, "A" received -> next line read and sent), and every chain ends in
// PacketSend's transmitting call, which returns ResultPending, so no call
// puts more than one packet on the line. After "r" the machine lets the unit
// settle for a few calls before the first block. The file's lines are read
// one per block; the first empty line, the end of the file or an end record
// in the file is sent as the end block, and its "A" completes the download.
// Every outcome passes through DownloadCloseFile; DownloadFinish then repeats
// the outcome on every call.
#include "DlInterface.h"
#include "RecordFile.h"

namespace {

constexpr uint16_t kStartReplyTicks = 250;
constexpr uint16_t kSettleTicks = 3;

}  // namespace

StepResult DlInterface::DownloadData(bool restartFlag, const uint8_t* fileNamePtr, DlConfig* /*configPtr*/) {
    packetSentFlag = false;
    if (restartFlag) {
        // Read only: a write-protected record file is sent like any other.
        TransferRestart(DownloadOpenFile, fileNamePtr, "rb");
        return ResultPending;
    }

    StepResult result = ResultPending;
    DlLineKind lineKind;
    bool repeatFlag;
    do {
        repeatFlag = false;
        switch (interfaceState) {
        case DownloadOpenFile:
            if (transferFile != nullptr) {
                interfaceState = DownloadSendStart;
            } else {
                SetStatus("Failed to Open File");
                interfaceState = DownloadCloseFile;
            }
            break;

        case DownloadSendStart:
            CreateStringPacket(download, downloadReady, kStartReplyTicks);
            interfaceState = DownloadAwaitStart;
            repeatFlag = true;
            break;

        case DownloadAwaitStart:
            switch (PacketSend()) {
            case ResultComplete:
                interfaceState = DownloadSettle;
                break;
            case ResultFailed:
                SetStatus("Failed to Start Transfer");
                interfaceState = DownloadCloseFile;
                break;
            default:
                break;
            }
            break;

        case DownloadSettle:
            if (++tickCounter >= kSettleTicks) interfaceState = DownloadNextBlock;
            break;

        case DownloadNextBlock:
            // The end block has been acknowledged: nothing after it is read.
            if (lastBlockFlag) {
                interfaceState = DownloadCloseFile;
                break;
            }
            lineKind = DlReadRecordLine(transferFile, dataBuffer, &dataLength);
            if (lineKind != DlLineRecord && lineKind != DlLineEnd) {
                // A read error is not the end of the file: no end block for it.
                SetStatus("%s", lineKind == DlLineReadError ? "Failed to Read File" : "Error Parsing File");
                interfaceState = DownloadCloseFile;
                break;
            }
            DlCompleteRecordLine(dataBuffer, &dataLength);
            // An empty line, the end of the file and an end record of the
            // file's own all go out as the one end block.
            lastBlockFlag = DlIsEndRecord(dataBuffer, dataLength);
            DownloadCreateDataBlockPacket();
            interfaceState = DownloadAwaitAck;
            repeatFlag = true;
            break;

        case DownloadAwaitAck:
            // Shown before the exchange step: the counts are those of earlier calls.
            SetStatus("Address: %c%c%c%c (Naks = %d, Timeouts = %d)", txBuffer[0], txBuffer[1], txBuffer[2],
                      txBuffer[3], nakCount, timeoutCount);
            switch (PacketSend()) {
            case ResultComplete:
                if (!lastBlockFlag) ++recordCount;
                interfaceState = DownloadNextBlock;
                repeatFlag = true;
                break;
            case ResultFailed:
                // An end block the unit never confirmed is a failure too: the
                // unit may not hold the end of the data.
                SetStatus("Failure at Address: %c%c%c%c (Naks = %d, Timeouts = %d)", txBuffer[0], txBuffer[1],
                          txBuffer[2], txBuffer[3], nakCount, timeoutCount);
                lastBlockFlag = false;
                interfaceState = DownloadCloseFile;
                break;
            default:
                break;
            }
            break;

        case DownloadCloseFile:
            if (transferFile != nullptr) {
                std::fclose(transferFile);
                transferFile = nullptr;
            }
            interfaceState = DownloadFinish;
            break;

        default:  // DownloadFinish, and any state that is not the download's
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
