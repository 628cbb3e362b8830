// The restart shared by both transfers.
#include "DlInterface.h"
#include "RecordFile.h"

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
    recordCount = 0;
}
