// The unit's thread is one event loop over absolute deadlines: bytes read from
// the pty are stamped with the time they finish crossing the (simulated) line
// and handed to the machine when that time comes; the machine's replies leave
// when they are due, and the loop sleeps in ppoll until the next deadline or
// the next byte. Line pacing, reply delays and the time-outs of the protocol
// are all deadlines in that one clock, so nothing drifts and input keeps being
// read while a reply waits. The lock guards the machine and the lifecycle
// against the threads that read counters and records.
#include "UnitSimImpl.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace korrin::sim {

namespace {

using namespace std::chrono_literals;

constexpr auto kDeliverySettle = 20ms;  // for written bytes to reach the device side's queue

}  // namespace

void UnitSim::Impl::Run() {
    // A unit's UART answers the moment a byte ends; the kernel's default
    // timer slack (50 us, per thread) would add its own delay to every paced
    // byte and reply, and a loader that reads replies at once would measure it.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    while (!stopRequested) {
        ++passes;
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
    size_t take;
    {
        std::lock_guard lock(mu);
        if (machine.HasOutput() && !writeBlocked) next = std::min(next, machine.NextOutputDue());
        next = std::min(next, machine.NextTimer());
        if (machine.Finishing()) next = std::min(next, Clock::now() + 10ms);
        take = machine.BytesBeforeReply();
    }
    // Bytes inside a block change nothing on the line: wake when the block
    // ends (or the last byte read has arrived), not once per byte. Each byte
    // still reaches the machine with its own time.
    if (!input.empty()) next = std::min(next, input[std::min(take, input.size()) - 1].accept);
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

}  // namespace korrin::sim
