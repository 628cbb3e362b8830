// Data blocks: one record line and its 8-bit additive checksum. The PC sends
// 38 bytes (36 characters, checksum, a zero byte); the unit sends 37.
#include "DlInterface.h"
#include "RecordFile.h"

#include <cstring>

namespace {

constexpr uint16_t kSentBlockLength = kDlRecordLength + 2;
constexpr uint8_t kBlockAttempts = 10;
constexpr uint16_t kBlockReplyTicks = 100;

}  // namespace

uint8_t DlChecksum(const uint8_t* bufferPtr, uint16_t bufferLength) {
    if (bufferPtr == nullptr) return 0;
    uint8_t sum = 0;
    for (uint16_t i = 0; i < bufferLength; ++i) sum = static_cast<uint8_t>(sum + bufferPtr[i]);
    return sum;
}

uint16_t DownloadCreateDataBlock(uint8_t* bufferPtr, const uint8_t* dataPtr, uint16_t dataLength) {
    if (bufferPtr == nullptr || dataPtr == nullptr || dataLength != kDlRecordLength) return 0;
    std::memcpy(bufferPtr, dataPtr, kDlRecordLength);
    bufferPtr[kDlRecordLength] = DlChecksum(bufferPtr, kDlRecordLength);
    // Stored rather than relied on: the block on the line must end with 0.
    bufferPtr[kDlRecordLength + 1] = 0;
    return kSentBlockLength;
}

bool DlInterface::DownloadCreateDataBlockPacket() {
    txLength = DownloadCreateDataBlock(txBuffer, dataBuffer, dataLength);
    packetState = PacketTransmit;
    retryCount = 0;
    maxRetries = kBlockAttempts;
    goodResponse = dlAck;
    badResponse = dlNak;
    responseLength = static_cast<uint16_t>(sizeof dlAck - 1);
    responseTimeout = kBlockReplyTicks;
    return true;
}
