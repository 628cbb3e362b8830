// The unit's thread is one event loop over absolute deadlines: bytes read from
// the pty are stamped with the time they finish crossing the (simulated) line,
// bytes to send are queued with the time they may leave, and the loop sleeps in
// ppoll until the next deadline or the next byte. Line pacing, reply delays and
// the time-outs of the protocol are all deadlines in that one clock, so nothing
// drifts and input keeps being read while a reply waits.
#include "UnitSim.h"

#include "PtyLink.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace korrin::sim {

namespace {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using namespace std::chrono_literals;

constexpr size_t kReceivedBlockBytes = 38;
constexpr size_t kSentBlockBytes = 37;
constexpr auto kResyncGap = 50ms;        // quiet line that drops a partial block
constexpr auto kReplyWait = 1s;          // silence after a sent block that sends it again
constexpr auto kFinishGrace = 2s;        // longest wait for the loader to read the last reply
constexpr auto kDeliverySettle = 20ms;   // for written bytes to reach the device side's queue
constexpr int kMaxSends = 10;            // sends of one block before the unit gives up
// The loader discards what is waiting right after it has read "r" to "U", so
// the first block must not follow the "r" too closely.
constexpr auto kFirstBlockDelay = 100ms;
constexpr int kBitsPerByte = 10;         // 8N1

bool IsCommand(uint8_t b) { return b == 'T' || b == 'D' || b == 'U'; }

std::string ReadLink(const std::string& path) {
    char buf[4096];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

struct InByte {
    uint8_t byte;
    TimePoint accept;  // when its last bit has arrived
};

struct OutByte {
    uint8_t byte;
    TimePoint due;  // when it may be written
};

}  // namespace

struct UnitSim::Impl {
    explicit Impl(UnitOptions o) : opt(std::move(o)), random(opt.seed) {}

    UnitOptions opt;
    std::string devicePath;
    int master = -1;
    int keeper = -1;  // our copy of the device side: keeps the pty alive between opens
    int wakeFd = -1;
    std::thread thread;
    std::atomic<bool> stopRequested{false};
    bool linked = false;

    mutable std::mutex mu;
    std::condition_variable changed;
    RecordMap records;
    UnitCounters counters;
    UnitState state = UnitState::Stopped;
    bool idle = false;

    // Everything below belongs to the unit's thread.
    FILE* trace = nullptr;
    TimePoint start;
    Clock::duration byteTime{0};
    Clock::duration replyDelay{0};
    SeededRandom random;

    std::deque<InByte> input;
    TimePoint lastAccept;  // of the last byte taken from the line
    std::deque<OutByte> output;
    TimePoint lastDue;  // of the last byte queued
    bool writeBlocked = false;

    std::string partial;  // block being received
    uint64_t receivedIndex = 0;
    uint64_t sentIndex = 0;

    std::vector<std::string> blocks;  // 37-byte blocks of the upload
    size_t cursor = 0;
    int sendsOfCurrent = 0;
    bool awaitingReply = false;
    TimePoint replyDeadline;
    uint64_t transfersEnded = 0;
    bool finishing = false;
    TimePoint finishBy;  // latest end when finishing, delivered or not
    TimePoint lastSent;  // when the last byte was written to the line

    void Run();
    void ReadInput(TimePoint now, bool& readSomething);
    void ProcessInput(TimePoint now);
    void CheckTimers(TimePoint now, bool readSomething);
    void FlushOutput();
    TimePoint NextDeadline() const;
    bool LastReplyDelivered(TimePoint now) const;

    void OnByte(uint8_t b, TimePoint at);
    void OnCommand(uint8_t b, TimePoint at);
    void OnBlock(TimePoint at);
    void OnUploadReply(uint8_t b, TimePoint at);
    void SendCurrentBlock(TimePoint notBefore);
    void DropPartial(TimePoint at);
    void EndTransfer(uint64_t UnitCounters::*which);
    void WriteStore();

    TimePoint Enqueue(std::string_view bytes, TimePoint notBefore);
    TimePoint Reply(uint8_t b, TimePoint at);
    void Trace(const char* dir, uint8_t b, TimePoint at);
    void SetState(UnitState s);
    bool Every(int k, uint64_t index) const { return k > 0 && index % static_cast<uint64_t>(k) == 0; }
};

UnitSim::UnitSim(UnitOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
    impl_->records = impl_->opt.records;
}

UnitSim::~UnitSim() { Stop(); }

bool UnitSim::Start(std::string* error) {
    Impl& m = *impl_;
    std::string why;
    auto fail = [&](const std::string& what) {
        if (m.master >= 0) close(m.master);
        if (m.keeper >= 0) close(m.keeper);
        if (m.wakeFd >= 0) close(m.wakeFd);
        if (m.trace) std::fclose(m.trace);
        m.master = m.keeper = m.wakeFd = -1;
        m.trace = nullptr;
        if (error) *error = what;
        return false;
    };
    if (m.thread.joinable() || m.master >= 0) return fail("already started");

    m.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m.master < 0 || grantpt(m.master) != 0 || unlockpt(m.master) != 0) {
        return fail(std::string("cannot create a pseudo-terminal: ") + std::strerror(errno));
    }
    char name[128];
    if (ptsname_r(m.master, name, sizeof name) != 0) return fail("ptsname failed");
    m.devicePath = name;
    m.keeper = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m.keeper < 0) return fail("cannot open " + m.devicePath);
    // Raw both ways: no byte translated, echoed or taken for flow control (0x11, 0x13 pass).
    struct termios t;
    if (tcgetattr(m.keeper, &t) != 0) return fail("tcgetattr failed");
    cfmakeraw(&t);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    if (tcsetattr(m.keeper, TCSANOW, &t) != 0) return fail("tcsetattr failed");
    fcntl(m.master, F_SETFL, fcntl(m.master, F_GETFL) | O_NONBLOCK);
    m.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m.wakeFd < 0) return fail("eventfd failed");

    if (!m.opt.traceFile.empty()) {
        m.trace = std::fopen(m.opt.traceFile.c_str(), "w");
        if (m.trace == nullptr) return fail("cannot create trace file " + m.opt.traceFile);
    }
    if (!PublishLink(m.opt.link, m.devicePath, why)) return fail(why);
    m.linked = true;

    if (m.opt.lineBaud > 0) {
        m.byteTime = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
            static_cast<double>(kBitsPerByte) / m.opt.lineBaud));
    }
    m.replyDelay = std::chrono::milliseconds(std::max(0, m.opt.replyDelayMs));
    m.start = Clock::now();
    m.lastAccept = m.lastDue = m.start;
    m.stopRequested = false;
    {
        std::lock_guard lock(m.mu);
        m.state = UnitState::Idle;
    }
    m.thread = std::thread([&m] { m.Run(); });
    return true;
}

static void ReleaseLink(UnitSim::Impl& m, LinkOnStop what) {
    if (!m.linked) return;
    m.linked = false;
    // Someone may have re-pointed the name since: leave theirs alone.
    if (what == LinkOnStop::Leave || ReadLink(m.opt.link) != m.devicePath) return;
    if (what == LinkOnStop::Remove) {
        unlink(m.opt.link.c_str());
    } else {
        std::string ignored;
        HideLink(m.opt.link, ignored);
    }
}

void UnitSim::Stop() {
    Impl& m = *impl_;
    if (m.thread.joinable()) {
        m.stopRequested = true;
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(m.wakeFd, &one, sizeof one);
        m.thread.join();
    }
    if (m.trace) {
        std::fclose(m.trace);
        m.trace = nullptr;
    }
    ReleaseLink(m, m.opt.linkOnStop);
    for (int* fd : {&m.master, &m.keeper, &m.wakeFd}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    std::lock_guard lock(m.mu);
    if (m.state != UnitState::Finished) m.state = UnitState::Stopped;
    m.idle = false;
    m.changed.notify_all();
}

void UnitSim::Hangup() {
    // Closing the controlling side and our device copy is what an unplug looks
    // like to a loader that holds the port; the thread must be gone first.
    Stop();
}

const std::string& UnitSim::LinkPath() const { return impl_->opt.link; }
const std::string& UnitSim::DevicePath() const { return impl_->devicePath; }

RecordMap UnitSim::Records() const {
    std::lock_guard lock(impl_->mu);
    return impl_->records;
}

void UnitSim::SetRecords(RecordMap records) {
    std::lock_guard lock(impl_->mu);
    impl_->records = std::move(records);
}

UnitCounters UnitSim::Counters() const {
    std::lock_guard lock(impl_->mu);
    return impl_->counters;
}

UnitState UnitSim::State() const {
    std::lock_guard lock(impl_->mu);
    return impl_->state;
}

bool UnitSim::WaitUntil(const std::function<bool(const UnitCounters&)>& pred, std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mu);
    return impl_->changed.wait_for(lock, timeout, [&] { return pred(impl_->counters); });
}

bool UnitSim::WaitForIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mu);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->idle; });
}

bool UnitSim::WaitForFinish(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mu);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->state == UnitState::Finished; });
}

bool UnitSim::Finished() const { return State() == UnitState::Finished; }

// ---- the unit's thread ----

void UnitSim::Impl::Run() {
    while (!stopRequested) {
        bool readSomething = false;
        ReadInput(Clock::now(), readSomething);
        const TimePoint now = Clock::now();
        ProcessInput(now);
        CheckTimers(now, readSomething);
        FlushOutput();
        if (trace) std::fflush(trace);

        const bool delivered = LastReplyDelivered(Clock::now());
        UnitState current;
        {
            std::lock_guard lock(mu);
            current = state;
            idle = current == UnitState::Idle && input.empty() && output.empty() && partial.empty() && !readSomething;
            if (finishing && output.empty() && delivered) state = UnitState::Finished;
            changed.notify_all();
            if (state == UnitState::Finished) break;
        }

        pollfd fds[2] = {{master, static_cast<short>(POLLIN | (writeBlocked ? POLLOUT : 0)), 0}, {wakeFd, POLLIN, 0}};
        timespec ts{};
        // After a pass that read bytes, look once more at once: only a pass that
        // finds the line empty can report the unit idle.
        // A unit's UART sees a byte the moment it ends; a sleeping thread sees
        // it a scheduler wake-up later. Polling keeps the unit's own latency out
        // of measurements while a transfer runs.
        const bool spin = opt.busyPoll && (current == UnitState::Receiving || current == UnitState::Sending);
        const TimePoint next = readSomething || spin ? Clock::now() : NextDeadline();
        timespec* timeout = nullptr;
        if (next != TimePoint::max()) {
            const auto left = std::max(Clock::duration::zero(), next - Clock::now());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            ts.tv_sec = static_cast<time_t>(ns / 1000000000);
            ts.tv_nsec = static_cast<long>(ns % 1000000000);
            timeout = &ts;
        }
        ppoll(fds, 2, timeout, nullptr);
        if (fds[1].revents & POLLIN) {
            uint64_t v;
            [[maybe_unused]] ssize_t n = read(wakeFd, &v, sizeof v);
        }
    }
}

void UnitSim::Impl::ReadInput(TimePoint now, bool& readSomething) {
    uint8_t buf[512];
    for (;;) {
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        readSomething = true;
        for (ssize_t i = 0; i < n; ++i) {
            // A paced line delivers a byte one byte-time after the previous one ended.
            lastAccept = std::max(now, lastAccept) + byteTime;
            input.push_back({buf[i], lastAccept});
        }
    }
}

void UnitSim::Impl::ProcessInput(TimePoint now) {
    while (!input.empty() && input.front().accept <= now) {
        const InByte in = input.front();
        input.pop_front();
        Trace("rx", in.byte, in.accept);
        {
            std::lock_guard lock(mu);
            ++counters.bytesReceived;
        }
        OnByte(in.byte, in.accept);
    }
}

void UnitSim::Impl::CheckTimers(TimePoint now, bool readSomething) {
    // The gap is measured from the end of the last byte, and only while no byte
    // is on its way: bytes read in this pass continue the block even if the
    // thread was late to wake, so scheduling delays never split a block.
    if (!partial.empty() && input.empty() && !readSomething && now - lastAccept > kResyncGap) {
        DropPartial(now);
    }
    if (awaitingReply && output.empty() && now >= replyDeadline) {
        OnUploadReply(0, now);  // silence counts as "N"
    }
}

void UnitSim::Impl::FlushOutput() {
    writeBlocked = false;
    while (!output.empty()) {
        const TimePoint now = Clock::now();
        if (output.front().due > now) break;
        const uint8_t b = output.front().byte;
        const ssize_t n = write(master, &b, 1);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            writeBlocked = errno == EAGAIN;
            break;
        }
        output.pop_front();
        if (n == 1) {
            lastSent = now;
            Trace("tx", b, now);
            std::lock_guard lock(mu);
            ++counters.bytesSent;
        }
    }
}

TimePoint UnitSim::Impl::NextDeadline() const {
    TimePoint next = TimePoint::max();
    if (!output.empty() && !writeBlocked) next = std::min(next, output.front().due);
    if (!input.empty()) next = std::min(next, input.front().accept);
    if (!partial.empty()) next = std::min(next, lastAccept + kResyncGap + 1ms);
    if (awaitingReply) next = std::min(next, replyDeadline);
    if (finishing) next = std::min(next, Clock::now() + 10ms);
    return next;
}

void UnitSim::Impl::SetState(UnitState s) {
    std::lock_guard lock(mu);
    state = s;
}

void UnitSim::Impl::Trace(const char* dir, uint8_t b, TimePoint at) {
    if (trace == nullptr) return;
    const double t = std::chrono::duration<double>(at - start).count();
    std::fprintf(trace, "%.6f %s %02X %c\n", t, dir, b, (b >= 0x21 && b < 0x7F) ? static_cast<char>(b) : '.');
}

TimePoint UnitSim::Impl::Enqueue(std::string_view bytes, TimePoint notBefore) {
    for (char c : bytes) {
        lastDue = std::max(notBefore, lastDue) + byteTime;
        output.push_back({static_cast<uint8_t>(c), lastDue});
    }
    return lastDue;
}

TimePoint UnitSim::Impl::Reply(uint8_t b, TimePoint at) {
    std::string bytes;
    std::lock_guard lock(mu);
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

void UnitSim::Impl::OnByte(uint8_t b, TimePoint at) {
    UnitState s;
    {
        std::lock_guard lock(mu);
        s = state;
    }
    switch (s) {
    case UnitState::Receiving:
        partial.push_back(static_cast<char>(b));
        if (partial.size() == kReceivedBlockBytes) OnBlock(at);
        break;
    case UnitState::Sending:
        if (IsCommand(b)) {
            // Only "A" and "N" belong to an upload: the loader has moved on.
            awaitingReply = false;
            EndTransfer(&UnitCounters::transfersAbandoned);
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

void UnitSim::Impl::OnCommand(uint8_t b, TimePoint at) {
    if (!IsCommand(b) || finishing) return;
    if (opt.silent) {
        std::lock_guard lock(mu);
        ++counters.commandsIgnored;
        ++counters.faultsInjected;
        return;
    }
    if (b == 'T') {
        {
            std::lock_guard lock(mu);
            ++counters.findsAnswered;
            if (opt.findReply != 'r') ++counters.faultsInjected;
        }
        Reply(static_cast<uint8_t>(opt.findReply), at);
    } else if (b == 'D') {
        Reply('r', at);
        partial.clear();
        SetState(UnitState::Receiving);
    } else {
        const TimePoint readyEnd = Reply('r', at);
        {
            std::lock_guard lock(mu);
            blocks.clear();
            for (const std::string& row : MemoryRows(records)) {
                blocks.push_back(row + static_cast<char>(RecordChecksum(row)));
            }
            state = UnitState::Sending;
        }
        blocks.push_back(EndRecord() + static_cast<char>(RecordChecksum(EndRecord())));
        cursor = 0;
        sendsOfCurrent = 0;
        SendCurrentBlock(readyEnd + kFirstBlockDelay);
    }
}

void UnitSim::Impl::OnBlock(TimePoint at) {
    const std::string block = std::move(partial);
    partial.clear();
    const std::string_view chars(block.data(), kRecordChars);
    const uint64_t index = ++receivedIndex;
    std::unique_lock lock(mu);
    ++counters.blocksReceived;
    if (Every(opt.dropEvery, index)) {
        ++counters.faultsInjected;
        return;
    }
    const bool good = static_cast<uint8_t>(block[36]) == RecordChecksum(chars) && block[37] == 0;
    if (Every(opt.nakEvery, index) || !good) {
        if (good) ++counters.faultsInjected;
        ++counters.blocksNaked;
        lock.unlock();
        Reply('N', at);
        return;
    }
    ++counters.blocksAccepted;
    if (chars != EndRecord()) {
        records[RecordAddress(chars)] = std::string(chars);
        lock.unlock();
        Reply('A', at);
        return;
    }
    lock.unlock();
    WriteStore();
    if (opt.noEndAck) {
        // Stay receiving: the loader sends the end block again and again.
        std::lock_guard again(mu);
        ++counters.faultsInjected;
        return;
    }
    EndTransfer(&UnitCounters::downloadsEnded);
    SetState(UnitState::Idle);
    Reply('A', at);
}

void UnitSim::Impl::DropPartial(TimePoint at) {
    const std::string dropped = std::move(partial);
    partial.clear();
    {
        std::lock_guard lock(mu);
        ++counters.partialsDropped;
    }
    const auto b = static_cast<uint8_t>(dropped[0]);
    if (dropped.size() == 1 && IsCommand(b)) {
        // A lone command byte: the loader has given up on this download.
        WriteStore();
        EndTransfer(&UnitCounters::transfersAbandoned);
        SetState(UnitState::Idle);
        OnCommand(b, at);
    }
}

void UnitSim::Impl::SendCurrentBlock(TimePoint notBefore) {
    const uint64_t index = ++sentIndex;
    std::string block = blocks[cursor];
    {
        std::lock_guard lock(mu);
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
    }
    ++sendsOfCurrent;
    replyDeadline = Enqueue(block, notBefore) + kReplyWait;
    awaitingReply = true;
}

// b is "A", "N", or 0 for a second of silence.
void UnitSim::Impl::OnUploadReply(uint8_t b, TimePoint at) {
    if (!awaitingReply) return;
    if (b == 'A') {
        if (++cursor == blocks.size()) {
            awaitingReply = false;
            EndTransfer(&UnitCounters::uploadsEnded);
            SetState(UnitState::Idle);
            return;
        }
        sendsOfCurrent = 0;
        SendCurrentBlock(at);
        return;
    }
    if (sendsOfCurrent >= kMaxSends) {
        awaitingReply = false;
        EndTransfer(&UnitCounters::uploadsGivenUp);
        SetState(UnitState::Idle);
        return;
    }
    SendCurrentBlock(at);
}

void UnitSim::Impl::EndTransfer(uint64_t UnitCounters::*which) {
    std::lock_guard lock(mu);
    ++(counters.*which);
    ++counters.transfersEnded;
    if (opt.exitAfter > 0 && counters.transfersEnded >= static_cast<uint64_t>(opt.exitAfter) && !finishing) {
        finishing = true;
        finishBy = Clock::now() + kFinishGrace;
    }
}

// Closing the line drops what the loader has not read yet, so the unit ends
// only once its last reply has left the pty (or the grace has run out).
// Bytes reach the device side's queue a moment after the write, hence the
// short settle before an empty queue counts.
bool UnitSim::Impl::LastReplyDelivered(TimePoint now) const {
    if (!finishing) return false;
    if (now >= finishBy) return true;
    if (now - lastSent < kDeliverySettle) return false;
    int waiting = 0;
    return ioctl(keeper, FIONREAD, &waiting) != 0 || waiting == 0;
}

void UnitSim::Impl::WriteStore() {
    if (opt.storeFile.empty()) return;
    RecordMap copy;
    {
        std::lock_guard lock(mu);
        copy = records;
    }
    std::string error;
    if (WriteRecordFile(opt.storeFile, copy, error)) {
        std::lock_guard lock(mu);
        ++counters.storeWrites;
    } else {
        std::fprintf(stderr, "korrin-unit-sim: %s\n", error.c_str());
    }
}

std::string Summary(const UnitCounters& c, size_t recordCount) {
    char line[512];
    std::snprintf(line, sizeof line,
                  "finds %llu, blocks received %llu (accepted %llu, naked %llu, dropped partials %llu), "
                  "blocks sent %llu (resends %llu), transfers %llu, faults %llu, records %zu",
                  static_cast<unsigned long long>(c.findsAnswered), static_cast<unsigned long long>(c.blocksReceived),
                  static_cast<unsigned long long>(c.blocksAccepted), static_cast<unsigned long long>(c.blocksNaked),
                  static_cast<unsigned long long>(c.partialsDropped), static_cast<unsigned long long>(c.blocksSent),
                  static_cast<unsigned long long>(c.resends), static_cast<unsigned long long>(c.transfersEnded),
                  static_cast<unsigned long long>(c.faultsInjected), recordCount);
    return line;
}

}  // namespace korrin::sim
