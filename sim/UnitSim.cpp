// The unit's thread is one event loop over absolute deadlines: bytes read from
// the pty are stamped with the time they finish crossing the (simulated) line
// and handed to the machine when that time comes; the machine's replies leave
// when they are due, and the loop sleeps in ppoll until the next deadline or
// the next byte. Line pacing, reply delays and the time-outs of the protocol
// are all deadlines in that one clock, so nothing drifts and input keeps being
// read while a reply waits. The lock guards the machine and the lifecycle
// against the threads that read counters and records.
#include "UnitSim.h"

#include "PtyLink.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>

namespace korrin::sim {

namespace {

using Clock = UnitClock;
using TimePoint = UnitTime;
using namespace std::chrono_literals;

constexpr auto kDeliverySettle = 20ms;  // for written bytes to reach the device side's queue

std::string ReadLink(const std::string& path) {
    char buf[4096];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

struct InByte {
    uint8_t byte;
    TimePoint accept;  // when its last bit has arrived
};

}  // namespace

struct UnitSim::Impl {
    explicit Impl(UnitOptions o) : opt(std::move(o)), machine(opt), byteTime(ByteTime(opt.lineBaud)) {}

    UnitOptions opt;
    Pty pty;
    int wakeFd = -1;
    std::thread thread;
    std::atomic<bool> stopRequested{false};
    bool linked = false;

    mutable std::mutex mu;
    std::condition_variable changed;
    UnitMachine machine;
    bool running = false;   // between Start and Stop
    bool finished = false;  // exitAfter reached and the last reply read
    bool idle = false;

    // Everything below belongs to the unit's thread.
    FILE* trace = nullptr;
    TimePoint start;
    Clock::duration byteTime;
    std::deque<InByte> input;
    TimePoint lastAccept;  // of the last byte taken from the line
    bool writeBlocked = false;
    TimePoint lastSent;  // when the last byte was written to the line

    void Run();
    void ReadInput(TimePoint now, bool& readSomething);
    void ProcessInput(TimePoint now);
    void FlushOutput();
    TimePoint NextDeadline() const;
    bool LastReplyDelivered(TimePoint now) const;
    void WriteStores();
    void Trace(const char* dir, uint8_t b, TimePoint at);
    void ReleaseLink();
};

UnitSim::UnitSim(UnitOptions options) : impl(std::make_unique<Impl>(std::move(options))) {}

UnitSim::~UnitSim() { Stop(); }

bool UnitSim::Start(std::string& error) {
    Impl& m = *impl;
    std::string why;
    auto fail = [&](const std::string& what) {
        m.pty.Close();
        if (m.wakeFd >= 0) close(m.wakeFd);
        if (m.trace) std::fclose(m.trace);
        m.wakeFd = -1;
        m.trace = nullptr;
        error = what;
        return false;
    };
    if (m.thread.joinable() || m.pty.Master() >= 0) return fail("already started");

    if (!m.pty.Open(why)) return fail(why);
    m.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m.wakeFd < 0) return fail("eventfd failed");

    if (!m.opt.traceFile.empty()) {
        m.trace = std::fopen(m.opt.traceFile.c_str(), "w");
        if (m.trace == nullptr) return fail("cannot create trace file " + m.opt.traceFile);
    }
    if (!PublishLink(m.opt.link, m.pty.DevicePath(), why)) return fail(why);
    m.linked = true;

    m.start = Clock::now();
    m.lastAccept = m.start;
    m.stopRequested = false;
    {
        std::lock_guard lock(m.mu);
        m.running = true;
        m.finished = false;
    }
    m.thread = std::thread([&m] { m.Run(); });
    return true;
}

void UnitSim::Impl::ReleaseLink() {
    if (!linked) return;
    linked = false;
    // Someone may have re-pointed the name since: leave theirs alone.
    if (opt.linkOnStop == LinkOnStop::Leave || ReadLink(opt.link) != pty.DevicePath()) return;
    if (opt.linkOnStop == LinkOnStop::Remove) {
        unlink(opt.link.c_str());
    } else {
        std::string ignored;
        HideLink(opt.link, ignored);
    }
}

void UnitSim::Stop() {
    Impl& m = *impl;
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
    m.ReleaseLink();
    m.pty.Close();
    if (m.wakeFd >= 0) close(m.wakeFd);
    m.wakeFd = -1;
    std::lock_guard lock(m.mu);
    m.running = false;
    m.idle = false;
    m.changed.notify_all();
}

void UnitSim::Hangup() {
    // Closing the controlling side and our device copy is what an unplug looks
    // like to a loader that holds the port; the thread must be gone first.
    Stop();
}

const std::string& UnitSim::LinkPath() const { return impl->opt.link; }
const std::string& UnitSim::DevicePath() const { return impl->pty.DevicePath(); }

void UnitSim::SetAnswering(bool answer) {
    {
        std::lock_guard lock(impl->mu);
        impl->machine.SetAnswering(answer);
        impl->changed.notify_all();
    }
    // The thread may be asleep until a reply that is no longer due.
    if (impl->wakeFd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(impl->wakeFd, &one, sizeof one);
    }
}

bool UnitSim::Answering() const {
    std::lock_guard lock(impl->mu);
    return impl->machine.Answering();
}

RecordMap UnitSim::Records() const {
    std::lock_guard lock(impl->mu);
    return impl->machine.Records();
}

void UnitSim::SetRecords(RecordMap records) {
    std::lock_guard lock(impl->mu);
    impl->machine.SetRecords(std::move(records));
}

UnitCounters UnitSim::Counters() const {
    std::lock_guard lock(impl->mu);
    return impl->machine.Counters();
}

UnitState UnitSim::State() const {
    std::lock_guard lock(impl->mu);
    if (impl->finished) return UnitState::Finished;
    return impl->running ? impl->machine.State() : UnitState::Stopped;
}

bool UnitSim::WaitUntil(const std::function<bool(const UnitCounters&)>& pred, std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl->mu);
    return impl->changed.wait_for(lock, timeout, [&] { return pred(impl->machine.Counters()); });
}

bool UnitSim::WaitForIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl->mu);
    return impl->changed.wait_for(lock, timeout, [&] { return impl->idle; });
}

bool UnitSim::WaitForFinish(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl->mu);
    return impl->changed.wait_for(lock, timeout, [&] { return impl->finished; });
}

bool UnitSim::Finished() const { return State() == UnitState::Finished; }

// ---- the unit's thread ----

void UnitSim::Impl::Run() {
    // A unit's UART answers the moment a byte ends; the kernel's default
    // timer slack (50 us, per thread) would add its own delay to every paced
    // byte and reply, and a loader that reads replies at once would measure it.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    while (!stopRequested) {
        bool readSomething = false;
        ReadInput(Clock::now(), readSomething);
        const TimePoint now = Clock::now();
        ProcessInput(now);
        {
            std::lock_guard lock(mu);
            machine.Tick(now, input.empty() && !readSomething);
        }
        WriteStores();
        FlushOutput();
        if (trace) std::fflush(trace);

        const bool delivered = LastReplyDelivered(Clock::now());
        UnitState current;
        {
            std::lock_guard lock(mu);
            current = machine.State();
            idle = machine.Quiet() && input.empty() && !readSomething;
            if (machine.Finishing() && !machine.HasOutput() && delivered) finished = true;
            changed.notify_all();
            if (finished) break;
        }

        pollfd fds[2] = {{pty.Master(), static_cast<short>(POLLIN | (writeBlocked ? POLLOUT : 0)), 0},
                         {wakeFd, POLLIN, 0}};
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
        const ssize_t n = read(pty.Master(), buf, sizeof buf);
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
            machine.Receive(in.byte, in.accept);
        }
        // Written at once: the file holds what the unit held at the end block.
        WriteStores();
    }
}

void UnitSim::Impl::FlushOutput() {
    writeBlocked = false;
    for (;;) {
        const TimePoint now = Clock::now();
        uint8_t b;
        {
            std::lock_guard lock(mu);
            if (!machine.OutputDue(now, b)) break;
        }
        const ssize_t n = write(pty.Master(), &b, 1);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            writeBlocked = errno == EAGAIN;
            break;
        }
        {
            std::lock_guard lock(mu);
            machine.PopOutput(n == 1);
        }
        if (n == 1) {
            lastSent = now;
            Trace("tx", b, now);
        }
    }
}

TimePoint UnitSim::Impl::NextDeadline() const {
    TimePoint next = TimePoint::max();
    {
        std::lock_guard lock(mu);
        if (machine.HasOutput() && !writeBlocked) next = std::min(next, machine.NextOutputDue());
        next = std::min(next, machine.NextTimer());
        if (machine.Finishing()) next = std::min(next, Clock::now() + 10ms);
    }
    if (!input.empty()) next = std::min(next, input.front().accept);
    return next;
}

void UnitSim::Impl::Trace(const char* dir, uint8_t b, TimePoint at) {
    if (trace == nullptr) return;
    const double t = std::chrono::duration<double>(at - start).count();
    std::fprintf(trace, "%.6f %s %02X %c\n", t, dir, b, (b >= 0x21 && b < 0x7F) ? static_cast<char>(b) : '.');
}

// Closing the line drops what the loader has not read yet, so the unit ends
// only once its last reply has left the pty (or the grace has run out).
// Bytes reach the device side's queue a moment after the write, hence the
// short settle before an empty queue counts.
bool UnitSim::Impl::LastReplyDelivered(TimePoint now) const {
    TimePoint finishBy;
    {
        std::lock_guard lock(mu);
        if (!machine.Finishing()) return false;
        finishBy = machine.FinishBy();
    }
    if (now >= finishBy) return true;
    if (now - lastSent < kDeliverySettle) return false;
    int waiting = 0;
    return ioctl(pty.Keeper(), FIONREAD, &waiting) != 0 || waiting == 0;
}

void UnitSim::Impl::WriteStores() {
    int due;
    RecordMap copy;
    {
        std::lock_guard lock(mu);
        due = machine.TakeStoreRequests();
        if (due == 0) return;
        copy = machine.Records();
    }
    for (; due > 0; --due) {
        if (opt.storeFile.empty()) continue;
        std::string error;
        if (WriteRecordFile(opt.storeFile, copy, error)) {
            std::lock_guard lock(mu);
            machine.StoreWritten();
        } else {
            std::fprintf(stderr, "korrin-unit-sim: %s\n", error.c_str());
        }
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
