// The transfer engine: owner of the serial port, the packet buffers, the
// status text, the open transfer file and the one state variable shared by
// discovery, download and upload.
//
// Every operation runs one step and returns; the host (window timer or the
// command line's tick loop) calls it once per 10 ms tick. All waits are
// counted in calls, never in clock time. Nothing here allocates or throws.
#pragma once

#include "Serial.h"

#include <cstdint>
#include <cstdio>

class DlConfig;

using StepResult = uint8_t;
enum : StepResult {
    ResultComplete = 0,
    ResultFailed = 1,
    ResultPending = 2,
};

// One numbering for all machines. interfaceState holds 0..6 (discovery),
// 11..18 (download) or 19..24 (upload); packetState holds 7..10.
enum InterfaceState : uint16_t {
    InitNextPort = 0,
    InitSettle = 1,
    InitOpenPort = 2,
    InitSendFind = 3,
    InitAwaitReady = 4,
    InitReady = 5,
    InitFailed = 6,
    PacketTransmit = 7,
    PacketAwaitReply = 8,
    PacketGood = 9,
    PacketFailed = 10,
    DownloadOpenFile = 11,
    DownloadSendStart = 12,
    DownloadAwaitStart = 13,
    DownloadSettle = 14,
    DownloadNextBlock = 15,
    DownloadAwaitAck = 16,
    DownloadCloseFile = 17,
    DownloadFinish = 18,
    UploadOpenFile = 19,
    UploadSendStart = 20,
    UploadAwaitStart = 21,
    UploadReceive = 22,
    UploadCloseFile = 23,
    UploadFinish = 24,
};

// The state's name as written above, for traces and displays; "Unknown" for
// a value that is no state.
const char* DlStateName(uint16_t state);

constexpr int kDlBufferSize = 300;
constexpr int kDlStatusLength = 80;

// Data blocks (shared by download and upload).
uint8_t DlChecksum(const uint8_t* bufferPtr, uint16_t bufferLength);
uint16_t DownloadCreateDataBlock(uint8_t* bufferPtr, const uint8_t* dataPtr, uint16_t dataLength);

class DlInterface : public Serial {
public:
    DlInterface();
    ~DlInterface();
    DlInterface(const DlInterface&) = delete;
    DlInterface& operator=(const DlInterface&) = delete;

    const char* GetStatusMessage();
    void FlushInterface();
    bool CreateStringPacket(const uint8_t* stringPtr, const uint8_t* goodResponsePtr, uint16_t timeout);
    StepResult PacketSend();

    StepResult InitInterface(bool restartFlag, DlConfig* configPtr);
    bool DownloadCreateDataBlockPacket();
    StepResult DownloadData(bool restartFlag, const uint8_t* fileNamePtr, DlConfig* configPtr);
    StepResult UploadData(bool restartFlag, const uint8_t* fileNamePtr, DlConfig* configPtr);

    // The engine record. Public so that the exchange can be armed directly
    // and hosts and tests can observe progress; only the engine writes it.
    uint8_t txBuffer[kDlBufferSize];
    uint8_t rxBuffer[kDlBufferSize];
    uint8_t dataBuffer[kDlBufferSize];
    char statusMessage[kDlStatusLength + 1];
    int32_t portNumber;
    FILE* transferFile;
    bool lastBlockFlag;
    int32_t blockAddress;
    uint16_t dataLength;
    uint16_t interfaceState;
    uint16_t tickCounter;
    uint16_t txLength;
    uint16_t packetState;
    uint8_t retryCount;
    uint8_t maxRetries;
    const uint8_t* goodResponse;
    const uint8_t* badResponse;
    uint16_t responseLength;
    uint16_t responseTimeout;
    uint16_t responseTicks;
    uint16_t nakCount;
    uint16_t timeoutCount;
    // Set by a call of a step operation (or of PacketSend) in which the
    // exchange transmitted its packet; clear after every other call, restarts
    // included. The upload's one-byte answers are not packets of the exchange.
    bool packetSentFlag;
    // Records of the running or last transfer that the other side holds:
    // data blocks the unit acknowledged (download) or blocks written to the
    // file and answered "A" (upload). End blocks are not records.
    uint32_t recordCount;

private:
    // Formats into statusMessage, always bounded to kDlStatusLength characters.
    void SetStatus(const char* format, ...) __attribute__((format(printf, 2, 3)));

    static constexpr uint8_t vemoFind[] = "T";
    static constexpr uint8_t vemoReady[] = "r";
    static constexpr uint8_t download[] = "D";
    static constexpr uint8_t downloadReady[] = "r";
    static constexpr uint8_t upload[] = "U";
    static constexpr uint8_t uploadReady[] = "r";
    static constexpr uint8_t dlAck[] = "A";
    static constexpr uint8_t dlNak[] = "N";

    // Download and upload helpers (declared by the transfer machines).
    // Common restart of both transfers: status and counters cleared, an
    // earlier transfer's file closed, the new record file opened with modePtr.
    void TransferRestart(uint16_t firstState, const uint8_t* fileNamePtr, const char* modePtr);
    // One receive pass of the upload; true when a reply was sent and another
    // pass is to run in the same call.
    bool UploadReceivePass();
    bool UploadAcceptDataBlock();
    bool UploadRejectBlock();
    // Drops what else waits, restarts the silence count and sends reply.
    void UploadAnswerBlock(uint8_t reply);
    // Closes the upload file; after the end block the file is synced and the
    // close checked, and a failure takes back the end.
    void UploadCloseRecordFile();
};
