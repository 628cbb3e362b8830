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
    : opt(options),
      byteTime(ByteTime(options.lineBaud)),
      replyDelay(std::chrono::milliseconds(std::max(0, options.replyDelayMs))),
      random(options.seed),
      records(options.records) {}

void UnitMachine::Receive(uint8_t b, UnitTime at) {
    ++counters.bytesReceived;
    lastByteAt = at;
    switch (state) {
    case UnitState::Receiving:
        if (downloadFirstByte == UnitTime{}) downloadFirstByte = at;
        partial.push_back(static_cast<char>(b));
        if (partial.size() == kReceivedBlockBytes) OnBlock(at);
        break;
    case UnitState::Sending:
        if (IsCommand(b)) {
            // Only "A" and "N" belong to an upload: the loader has moved on.
            awaitingReply = false;
            EndTransfer(&UnitCounters::transfersAbandoned, at);
            state = UnitState::Idle;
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
    if (!partial.empty() && lineQuiet && now - lastByteAt > kResyncGap) DropPartial(now);
    if (awaitingReply && output.empty() && now >= replyDeadline) {
        OnUploadReply(0, now);  // silence counts as "N"
    }
}

bool UnitMachine::OutputDue(UnitTime now, uint8_t& byte) const {
    if (output.empty() || output.front().due > now) return false;
    byte = output.front().byte;
    return true;
}

void UnitMachine::PopOutput(bool written) {
    output.pop_front();
    if (written) ++counters.bytesSent;
}

UnitTime UnitMachine::NextTimer() const {
    UnitTime next = UnitTime::max();
    if (!partial.empty()) next = std::min(next, lastByteAt + kResyncGap + 1ms);
    if (awaitingReply) next = std::min(next, replyDeadline);
    return next;
}

size_t UnitMachine::BytesBeforeReply() const {
    return state == UnitState::Receiving ? kReceivedBlockBytes - partial.size() : 1;
}

bool UnitMachine::Quiet() const { return state == UnitState::Idle && output.empty() && partial.empty(); }

void UnitMachine::SetAnswering(bool answer) {
    if (answer == answering) return;
    answering = answer;
    if (answer) return;
    // Whatever was under way is gone with the unit's attention: when it
    // answers again it starts from idle, and a block half received then
    // cannot join bytes from before. A cut download leaves the store file
    // as the last download that ended wrote it.
    if (state == UnitState::Receiving || state == UnitState::Sending) ++counters.transfersCut;
    state = UnitState::Idle;
    partial.clear();
    output.clear();
    lastDue = UnitTime{};  // the dropped replies never took the line
    blocks.clear();
    awaitingReply = false;
}

int UnitMachine::TakeStoreRequests() { return std::exchange(storeRequests, 0); }

UnitTime UnitMachine::Enqueue(std::string_view bytes, UnitTime notBefore) {
    for (char c : bytes) {
        lastDue = std::max(notBefore, lastDue) + byteTime;
        output.push_back({static_cast<uint8_t>(c), lastDue});
    }
    return lastDue;
}

UnitTime UnitMachine::Reply(uint8_t b, UnitTime at) {
    std::string bytes;
    if (opt.noise) {
        const uint32_t count = 1 + random.Below(3);
        while (bytes.size() < count) {
            const auto n = static_cast<uint8_t>(random.Below(256));
            if (n != 'r' && n != 'A' && n != 'N') bytes.push_back(static_cast<char>(n));
        }
        ++counters.faultsInjected;
    }
    if (replyDelay.count() > 0) ++counters.faultsInjected;
    bytes.push_back(static_cast<char>(b));
    return Enqueue(bytes, at + replyDelay);
}

void UnitMachine::OnCommand(uint8_t b, UnitTime at) {
    if (!IsCommand(b) || finishing) return;
    if (opt.silent || !answering) {
        ++counters.commandsIgnored;
        ++counters.faultsInjected;
        return;
    }
    if (b == 'T') {
        ++counters.findsAnswered;
        if (opt.findReply != 'r') ++counters.faultsInjected;
        Reply(static_cast<uint8_t>(opt.findReply), at);
    } else if (b == 'D') {
        Reply('r', at);
        partial.clear();
        downloadFirstByte = UnitTime{};
        state = UnitState::Receiving;
    } else {
        const UnitTime readyEnd = Reply('r', at);
        blocks.clear();
        for (const std::string& row : MemoryRows(records)) {
            blocks.push_back(row + static_cast<char>(RecordChecksum(row)));
        }
        blocks.push_back(EndRecord() + static_cast<char>(RecordChecksum(EndRecord())));
        state = UnitState::Sending;
        cursor = 0;
        sendsOfCurrent = 0;
        SendCurrentBlock(readyEnd + kFirstBlockDelay);
    }
}

void UnitMachine::OnBlock(UnitTime at) {
    const std::string block = std::move(partial);
    partial.clear();
    const std::string_view chars(block.data(), kRecordChars);
    const uint64_t index = ++receivedIndex;
    ++counters.blocksReceived;
    if (Every(opt.dropEvery, index)) {
        ++counters.faultsInjected;
        return;
    }
    const bool good = static_cast<uint8_t>(block[36]) == RecordChecksum(chars) && block[37] == 0;
    if (Every(opt.nakEvery, index) || !good) {
        if (good) ++counters.faultsInjected;
        ++counters.blocksNaked;
        Reply('N', at);
        return;
    }
    ++counters.blocksAccepted;
    if (chars != EndRecord()) {
        std::string kept(chars);
        // A unit whose memory does not keep what it acknowledged: only a read-back shows it.
        if (Every(opt.misstoreEvery, ++acceptedDataIndex)) {
            kept.back() = kept.back() == '0' ? '1' : '0';
            ++counters.faultsInjected;
        }
        records[RecordAddress(chars)] = kept;
        Reply('A', at);
        return;
    }
    ++storeRequests;
    if (opt.noEndAck) {
        // Stay receiving: the loader sends the end block again and again.
        ++counters.faultsInjected;
        return;
    }
    EndTransfer(&UnitCounters::downloadsEnded, at);
    counters.lastDownloadBlocks = at - downloadFirstByte;
    state = UnitState::Idle;
    Reply('A', at);
}

void UnitMachine::DropPartial(UnitTime at) {
    const std::string dropped = std::move(partial);
    partial.clear();
    ++counters.partialsDropped;
    const auto b = static_cast<uint8_t>(dropped[0]);
    if (dropped.size() == 1 && IsCommand(b)) {
        // A lone command byte: the loader has given up on this download.
        ++storeRequests;
        EndTransfer(&UnitCounters::transfersAbandoned, at);
        state = UnitState::Idle;
        OnCommand(b, at);
    }
}

void UnitMachine::SendCurrentBlock(UnitTime notBefore) {
    const uint64_t index = ++sentIndex;
    std::string block = blocks[cursor];
    ++counters.blocksSent;
    if (sendsOfCurrent > 0) ++counters.resends;
    if (Every(opt.repeatEvery, index) && cursor > 0) {
        block = blocks[cursor - 1];
        ++counters.faultsInjected;
    }
    if (Every(opt.corruptEvery, index)) {
        block[36] = static_cast<char>(block[36] + 1);
        ++counters.faultsInjected;
    }
    ++sendsOfCurrent;
    replyDeadline = Enqueue(block, notBefore) + kReplyWait;
    awaitingReply = true;
}

// b is "A", "N", or 0 for a second of silence.
void UnitMachine::OnUploadReply(uint8_t b, UnitTime at) {
    if (!awaitingReply) return;
    if (b == 'A') {
        if (++cursor == blocks.size()) {
            awaitingReply = false;
            EndTransfer(&UnitCounters::uploadsEnded, at);
            state = UnitState::Idle;
            return;
        }
        sendsOfCurrent = 0;
        SendCurrentBlock(at);
        return;
    }
    if (sendsOfCurrent >= kMaxSends) {
        awaitingReply = false;
        EndTransfer(&UnitCounters::uploadsGivenUp, at);
        state = UnitState::Idle;
        return;
    }
    SendCurrentBlock(at);
}

void UnitMachine::EndTransfer(uint64_t UnitCounters::*which, UnitTime at) {
    ++(counters.*which);
    ++counters.transfersEnded;
    if (opt.exitAfter > 0 && counters.transfersEnded >= static_cast<uint64_t>(opt.exitAfter) && !finishing) {
        finishing = true;
        finishBy = at + kFinishGrace;
    }
}

}  // namespace korrin::sim
