// How the machine advances: every received byte goes to the state's handler
// at once (idle: commands; receiving: into the block; sending: the loader's
// reply). Tick runs the two time-outs: a partial block dropped after a quiet
// line, and an unanswered sent block sent again. Nothing here reads a clock:
// every time comes from the host.
#include "UnitMachine.h"

#include <algorithm>
#include <utility>

namespace korrin::sim {

namespace {

using namespace std::chrono_literals;

constexpr size_t kReceivedBlockBytes = 38;
constexpr auto kResyncGap = 50ms;    // quiet line that drops a partial block
constexpr auto kReplyWait = 1s;      // silence after a sent block that sends it again
constexpr auto kFinishGrace = 2s;    // longest wait for the loader to read the last reply
constexpr int kMaxSends = 10;        // sends of one block before the unit gives up
// The loader discards what is waiting right after it has read "r" to "U", so
// the first block must not follow the "r" too closely.
constexpr auto kFirstBlockDelay = 100ms;
constexpr int kBitsPerByte = 10;     // 8N1

bool IsCommand(uint8_t b) { return b == 'T' || b == 'D' || b == 'U'; }

}  // namespace

UnitClock::duration ByteTime(int baud) {
    if (baud <= 0) return UnitClock::duration::zero();
    return std::chrono::duration_cast<UnitClock::duration>(
        std::chrono::duration<double>(static_cast<double>(kBitsPerByte) / baud));
}

UnitMachine::UnitMachine(const UnitOptions& options)
    : opt_(options),
      byteTime_(ByteTime(options.lineBaud)),
      replyDelay_(std::chrono::milliseconds(std::max(0, options.replyDelayMs))),
      random_(options.seed),
      records_(options.records) {}

void UnitMachine::Receive(uint8_t b, UnitTime at) {
    ++counters_.bytesReceived;
    lastByteAt_ = at;
    switch (state_) {
    case UnitState::Receiving:
        partial_.push_back(static_cast<char>(b));
        if (partial_.size() == kReceivedBlockBytes) OnBlock(at);
        break;
    case UnitState::Sending:
        if (IsCommand(b)) {
            // Only "A" and "N" belong to an upload: the loader has moved on.
            awaitingReply_ = false;
            EndTransfer(&UnitCounters::transfersAbandoned, at);
            state_ = UnitState::Idle;
            OnCommand(b, at);
        } else if (b == 'A' || b == 'N') {
            OnUploadReply(b, at);
        }
        break;
    default:
        OnCommand(b, at);
        break;
    }
}

void UnitMachine::Tick(UnitTime now, bool lineQuiet) {
    // The gap is measured from the end of the last byte, and only while no byte
    // is on its way: bytes read in this pass continue the block even if the
    // host was late to wake, so scheduling delays never split a block.
    if (!partial_.empty() && lineQuiet && now - lastByteAt_ > kResyncGap) DropPartial(now);
    if (awaitingReply_ && output_.empty() && now >= replyDeadline_) {
        OnUploadReply(0, now);  // silence counts as "N"
    }
}

bool UnitMachine::OutputDue(UnitTime now, uint8_t& byte) const {
    if (output_.empty() || output_.front().due > now) return false;
    byte = output_.front().byte;
    return true;
}

void UnitMachine::PopOutput(bool written) {
    output_.pop_front();
    if (written) ++counters_.bytesSent;
}

UnitTime UnitMachine::NextTimer() const {
    UnitTime next = UnitTime::max();
    if (!partial_.empty()) next = std::min(next, lastByteAt_ + kResyncGap + 1ms);
    if (awaitingReply_) next = std::min(next, replyDeadline_);
    return next;
}

bool UnitMachine::Quiet() const { return state_ == UnitState::Idle && output_.empty() && partial_.empty(); }

int UnitMachine::TakeStoreRequests() { return std::exchange(storeRequests_, 0); }

UnitTime UnitMachine::Enqueue(std::string_view bytes, UnitTime notBefore) {
    for (char c : bytes) {
        lastDue_ = std::max(notBefore, lastDue_) + byteTime_;
        output_.push_back({static_cast<uint8_t>(c), lastDue_});
    }
    return lastDue_;
}

UnitTime UnitMachine::Reply(uint8_t b, UnitTime at) {
    std::string bytes;
    if (opt_.noise) {
        const uint32_t count = 1 + random_.Below(3);
        while (bytes.size() < count) {
            const auto n = static_cast<uint8_t>(random_.Below(256));
            if (n != 'r' && n != 'A' && n != 'N') bytes.push_back(static_cast<char>(n));
        }
        ++counters_.faultsInjected;
    }
    if (replyDelay_.count() > 0) ++counters_.faultsInjected;
    bytes.push_back(static_cast<char>(b));
    return Enqueue(bytes, at + replyDelay_);
}

void UnitMachine::OnCommand(uint8_t b, UnitTime at) {
    if (!IsCommand(b) || finishing_) return;
    if (opt_.silent) {
        ++counters_.commandsIgnored;
        ++counters_.faultsInjected;
        return;
    }
    if (b == 'T') {
        ++counters_.findsAnswered;
        if (opt_.findReply != 'r') ++counters_.faultsInjected;
        Reply(static_cast<uint8_t>(opt_.findReply), at);
    } else if (b == 'D') {
        Reply('r', at);
        partial_.clear();
        state_ = UnitState::Receiving;
    } else {
        const UnitTime readyEnd = Reply('r', at);
        blocks_.clear();
        for (const std::string& row : MemoryRows(records_)) {
            blocks_.push_back(row + static_cast<char>(RecordChecksum(row)));
        }
        blocks_.push_back(EndRecord() + static_cast<char>(RecordChecksum(EndRecord())));
        state_ = UnitState::Sending;
        cursor_ = 0;
        sendsOfCurrent_ = 0;
        SendCurrentBlock(readyEnd + kFirstBlockDelay);
    }
}

void UnitMachine::OnBlock(UnitTime at) {
    const std::string block = std::move(partial_);
    partial_.clear();
    const std::string_view chars(block.data(), kRecordChars);
    const uint64_t index = ++receivedIndex_;
    ++counters_.blocksReceived;
    if (Every(opt_.dropEvery, index)) {
        ++counters_.faultsInjected;
        return;
    }
    const bool good = static_cast<uint8_t>(block[36]) == RecordChecksum(chars) && block[37] == 0;
    if (Every(opt_.nakEvery, index) || !good) {
        if (good) ++counters_.faultsInjected;
        ++counters_.blocksNaked;
        Reply('N', at);
        return;
    }
    ++counters_.blocksAccepted;
    if (chars != EndRecord()) {
        records_[RecordAddress(chars)] = std::string(chars);
        Reply('A', at);
        return;
    }
    ++storeRequests_;
    if (opt_.noEndAck) {
        // Stay receiving: the loader sends the end block again and again.
        ++counters_.faultsInjected;
        return;
    }
    EndTransfer(&UnitCounters::downloadsEnded, at);
    state_ = UnitState::Idle;
    Reply('A', at);
}

void UnitMachine::DropPartial(UnitTime at) {
    const std::string dropped = std::move(partial_);
    partial_.clear();
    ++counters_.partialsDropped;
    const auto b = static_cast<uint8_t>(dropped[0]);
    if (dropped.size() == 1 && IsCommand(b)) {
        // A lone command byte: the loader has given up on this download.
        ++storeRequests_;
        EndTransfer(&UnitCounters::transfersAbandoned, at);
        state_ = UnitState::Idle;
        OnCommand(b, at);
    }
}

void UnitMachine::SendCurrentBlock(UnitTime notBefore) {
    const uint64_t index = ++sentIndex_;
    std::string block = blocks_[cursor_];
    ++counters_.blocksSent;
    if (sendsOfCurrent_ > 0) ++counters_.resends;
    if (Every(opt_.repeatEvery, index) && cursor_ > 0) {
        block = blocks_[cursor_ - 1];
        ++counters_.faultsInjected;
    }
    if (Every(opt_.corruptEvery, index)) {
        block[36] = static_cast<char>(block[36] + 1);
        ++counters_.faultsInjected;
    }
    ++sendsOfCurrent_;
    replyDeadline_ = Enqueue(block, notBefore) + kReplyWait;
    awaitingReply_ = true;
}

// b is "A", "N", or 0 for a second of silence.
void UnitMachine::OnUploadReply(uint8_t b, UnitTime at) {
    if (!awaitingReply_) return;
    if (b == 'A') {
        if (++cursor_ == blocks_.size()) {
            awaitingReply_ = false;
            EndTransfer(&UnitCounters::uploadsEnded, at);
            state_ = UnitState::Idle;
            return;
        }
        sendsOfCurrent_ = 0;
        SendCurrentBlock(at);
        return;
    }
    if (sendsOfCurrent_ >= kMaxSends) {
        awaitingReply_ = false;
        EndTransfer(&UnitCounters::uploadsGivenUp, at);
        state_ = UnitState::Idle;
        return;
    }
    SendCurrentBlock(at);
}

void UnitMachine::EndTransfer(uint64_t UnitCounters::*which, UnitTime at) {
    ++(counters_.*which);
    ++counters_.transfersEnded;
    if (opt_.exitAfter > 0 && counters_.transfersEnded >= static_cast<uint64_t>(opt_.exitAfter) && !finishing_) {
        finishing_ = true;
        finishBy_ = at + kFinishGrace;
    }
}

}  // namespace korrin::sim
