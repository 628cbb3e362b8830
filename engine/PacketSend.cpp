// The packet exchange: send a packet, then wait for a reply of a fixed
// length, counting waiting calls instead of time.
//
// Each call dispatches on packetState. PacketTransmit drains the input, sends
// and ends the call, so no call sends twice and the call that sends never
// looks at a reply. PacketAwaitReply examines at most one whole reply per
// call; a bad reply or a time-out counts one failed attempt and re-dispatches
// at once, either into PacketTransmit (attempts left) or into PacketFailed.
// PacketGood and PacketFailed are final: they repeat their result without
// touching the port until the exchange is armed again.
#include "DlInterface.h"

#include <cstring>

namespace {

// A reply matches a text when strncmp over the reply length finds them equal.
bool ReplyMatches(const uint8_t* replyPtr, const uint8_t* textPtr, uint16_t length) {
    return textPtr != nullptr &&
           strncmp(reinterpret_cast<const char*>(replyPtr), reinterpret_cast<const char*>(textPtr), length) == 0;
}

// Counts a failed attempt and picks the state the same call continues in.
uint16_t NextAfterFailedAttempt(DlInterface& engine) {
    ++engine.retryCount;
    return engine.retryCount < engine.maxRetries ? PacketTransmit : PacketFailed;
}

}  // namespace

StepResult DlInterface::PacketSend() {
    // Callers keep both lengths within the buffers; holding them there here
    // as well means a wrong arming can never read or write past a buffer.
    const uint16_t sendLength = txLength < kDlBufferSize ? txLength : kDlBufferSize;
    const uint16_t replyLength = responseLength < kDlBufferSize ? responseLength : kDlBufferSize;

    packetSentFlag = false;
    StepResult result = ResultPending;
    bool redispatch;
    do {
        redispatch = false;
        switch (packetState) {
        case PacketTransmit:
            responseTicks = 0;
            FlushInterface();
            rxBuffer[0] = 0;
            SendData(txBuffer, sendLength);
            packetSentFlag = true;
            packetState = PacketAwaitReply;
            break;

        case PacketAwaitReply:
            if (ReadDataWaiting() >= replyLength) {
                ReadData(rxBuffer, replyLength);
                if (goodResponse != nullptr && ReplyMatches(rxBuffer, goodResponse, replyLength)) {
                    packetState = PacketGood;
                    redispatch = true;
                    break;
                }
                // Without a good reply nothing is compared, the bad reply neither:
                // only the time-out ends such an exchange.
                if (goodResponse != nullptr && ReplyMatches(rxBuffer, badResponse, replyLength)) {
                    ++nakCount;
                    packetState = NextAfterFailedAttempt(*this);
                    redispatch = true;
                    break;
                }
                // Without a good reply text the bytes stay for the caller to read.
                if (goodResponse != nullptr) rxBuffer[0] = 0;
            }
            if (++responseTicks >= responseTimeout) {
                ++timeoutCount;
                packetState = NextAfterFailedAttempt(*this);
                redispatch = true;
            }
            break;

        case PacketGood:
            result = ResultComplete;
            break;

        default:  // PacketFailed, and any value that is no exchange state
            result = ResultFailed;
            break;
        }
    } while (redispatch);
    return result;
}
