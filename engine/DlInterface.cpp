/*
 * Holds what the discovery, download and upload machines share: the engine's start values, its
 * cleanup, the status text and the arming of short string packets. A machine arms an exchange with
 * CreateStringPacket, then calls PacketSend once per step until it reports an outcome. Arming
 * overwrites the one transmit buffer and the exchange fields, so only one exchange can be in
 * progress at a time.
 */
#include "DlInterface.h"

#include <cstdarg>
#include <cstring>

DlInterface::DlInterface()
    : portNumber(0),
      transferFile(nullptr),
      lastBlockFlag(false),
      blockAddress(0),
      dataLength(0),
      interfaceState(InitOpenPort),
      tickCounter(0),
      txLength(0),
      packetState(PacketTransmit),
      retryCount(0),
      maxRetries(1),
      goodResponse(nullptr),
      badResponse(nullptr),
      responseLength(0),
      responseTimeout(0),
      responseTicks(0),
      nakCount(0),
      timeoutCount(0),
      packetSentFlag(false),
      recordCount(0) {
    memset(txBuffer, 0, sizeof txBuffer);
    memset(rxBuffer, 0, sizeof rxBuffer);
    memset(dataBuffer, 0, sizeof dataBuffer);
    memset(statusMessage, 0, sizeof statusMessage);
}

// The Serial part's destructor closes the port after this body has run.
DlInterface::~DlInterface() {
    // A transfer abandoned before its closing state still has its file open here; the download's
    // closing state nulls the pointer, so the file is not closed twice.
    if (transferFile != nullptr) {
        fclose(transferFile);
        transferFile = nullptr;
    }
}

const char* DlStateName(uint16_t state) {
    // No default: the compiler names a state added without its name.
    switch (static_cast<InterfaceState>(state)) {
    case InitNextPort: return "InitNextPort";
    case InitSettle: return "InitSettle";
    case InitOpenPort: return "InitOpenPort";
    case InitSendFind: return "InitSendFind";
    case InitAwaitReady: return "InitAwaitReady";
    case InitReady: return "InitReady";
    case InitFailed: return "InitFailed";
    case PacketTransmit: return "PacketTransmit";
    case PacketAwaitReply: return "PacketAwaitReply";
    case PacketGood: return "PacketGood";
    case PacketFailed: return "PacketFailed";
    case DownloadOpenFile: return "DownloadOpenFile";
    case DownloadSendStart: return "DownloadSendStart";
    case DownloadAwaitStart: return "DownloadAwaitStart";
    case DownloadSettle: return "DownloadSettle";
    case DownloadNextBlock: return "DownloadNextBlock";
    case DownloadAwaitAck: return "DownloadAwaitAck";
    case DownloadCloseFile: return "DownloadCloseFile";
    case DownloadFinish: return "DownloadFinish";
    case UploadOpenFile: return "UploadOpenFile";
    case UploadSendStart: return "UploadSendStart";
    case UploadAwaitStart: return "UploadAwaitStart";
    case UploadReceive: return "UploadReceive";
    case UploadCloseFile: return "UploadCloseFile";
    case UploadFinish: return "UploadFinish";
    }
    return "Unknown";
}

const char* DlInterface::GetStatusMessage() { return statusMessage; }

void DlInterface::SetStatus(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The size counts the terminating zero, so longer text is cut to 80 characters. Arguments must
    // not point into statusMessage, which is being overwritten.
    vsnprintf(statusMessage, kDlStatusLength + 1, format, args);
    va_end(args);
}

// Opens a closed port with the number and rate last set, then drops every
// byte waiting. One byte per read; a read that yields nothing ends the drain,
// so a device that reports bytes it cannot deliver never makes this spin.
void DlInterface::FlushInterface() {
    if (!Open()) return;
    uint8_t scratch = 0;
    while (ReadDataWaiting() > 0) {
        if (ReadData(&scratch, 1) <= 0) break;
    }
}

bool DlInterface::CreateStringPacket(const uint8_t* stringPtr, const uint8_t* goodResponsePtr, uint16_t timeout) {
    // Refused before anything is changed, so a packet armed earlier stays as it was.
    if (stringPtr == nullptr || goodResponsePtr == nullptr) return false;
    txLength = 0;
    // The terminating zero is not counted: "T" gives txLength 1. A string longer than 300 bytes is
    // cut there.
    while (txLength < kDlBufferSize && stringPtr[txLength] != 0) {
        txBuffer[txLength] = stringPtr[txLength];
        ++txLength;
    }
    packetState = PacketTransmit;
    retryCount = 0;
    maxRetries = 1;
    // Only the pointer is kept, so the reply text must outlive the exchange; the machines pass
    // static arrays.
    goodResponse = goodResponsePtr;
    badResponse = nullptr;
    responseLength = static_cast<uint16_t>(strlen(reinterpret_cast<const char*>(goodResponsePtr)));
    responseTimeout = timeout;
    return true;
}
