// Waiting for a reply to be complete, for hosts that do not step on a fixed
// tick. poll() only says that something is waiting: while a reply is partly
// in, the rest is still crossing the line, so the wait sleeps rather than
// spins. Each sleep is the shorter of a doubling slice and the time the
// missing bytes take at the port's rate: the rate is a fiction on a pseudo-
// terminal (the rest is there in microseconds), and on a real line the last
// sleep ends about when the last byte does.
#include "Serial.h"

#include <algorithm>
#include <poll.h>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kFirstSlice = 100us;
constexpr int64_t kBitsPerByte = 10;  // 8N1

timespec Timeout(Clock::duration left) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(left, Clock::duration::zero())).count();
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

}  // namespace

bool Serial::WaitForData(int32_t count, Clock::time_point until) {
    Clock::duration slice = kFirstSlice;
    bool first = true;
    bool startedPartial = false;
    int partialLooks = 0;
    for (;;) {
        const int32_t waiting = BytesWaiting();
        if (waiting >= count) {
            counted = waiting;
            return true;
        }
        const auto now = Clock::now();
        if (now >= until) return false;
        if (!opened || handle < 0) {
            std::this_thread::sleep_until(until);
            return false;
        }
        if (waiting > 0) {
            if (first) startedPartial = true;
            Clock::duration rest = slice;
            if (baudRate > 0) {
                const Clock::duration byRate =
                    std::chrono::microseconds((count - waiting) * kBitsPerByte * 1000000 / baudRate + 1);
                // A reply partly in when the wait began gets one short look:
                // a pseudo-terminal has delivered the rest by then, while a
                // line still sending it at its pace has its rest slept out.
                rest = startedPartial && partialLooks == 1 ? byRate : std::min(slice, byRate);
            }
            ++partialLooks;
            first = false;
            std::this_thread::sleep_until(std::min(until, now + rest));
            slice *= 2;
            continue;
        }
        first = false;
        pollfd fd{handle, POLLIN, 0};
        const timespec ts = Timeout(until - now);
        const int n = ppoll(&fd, 1, &ts, nullptr);
        // A line that has hung up or failed reads as nothing waiting: it must
        // not turn the wait into a spin. The step at the deadline sees it.
        if (n > 0 && (fd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && ReadDataWaiting() < count) {
            std::this_thread::sleep_until(until);
            return false;
        }
    }
}

void Serial::WaitForAnyData(const DataWatch* watches, size_t watchCount, Clock::time_point until) {
    // A fixed table: nothing allocated. Ports past it are looked at when the
    // wait ends, at the latest a tick on.
    constexpr size_t kMaxPolled = 128;
    pollfd fds[kMaxPolled];
    Serial* polled[kMaxPolled];
    int32_t* polledSeen[kMaxPolled];
    size_t n = 0;
    const auto now = Clock::now();
    auto wake = until;
    // Whatever ends the wait early, every count may have moved.
    auto forgetAll = [&] {
        for (size_t i = 0; i < watchCount; ++i) {
            if (watches[i].seen != nullptr) *watches[i].seen = -1;
        }
    };
    for (size_t i = 0; i < watchCount; ++i) {
        const DataWatch& w = watches[i];
        Serial* port = w.port;
        if (port == nullptr || !port->opened || port->handle < 0 || port->lineLost || w.count <= 0) continue;
        const int32_t waiting = w.seen != nullptr && *w.seen >= 0 ? *w.seen : port->BytesWaiting();
        if (waiting >= w.count) {
            forgetAll();
            return;
        }
        if (port->lineLost) continue;
        if (waiting > 0) {
            const int looks = w.looks != nullptr ? *w.looks : 0;
            Clock::duration rest = kFirstSlice * (int64_t{1} << std::min(looks, 16));
            if (port->baudRate > 0) {
                rest = std::min<Clock::duration>(
                    rest, std::chrono::microseconds((w.count - waiting) * kBitsPerByte * 1000000 / port->baudRate + 1));
            }
            if (w.looks != nullptr) ++*w.looks;
            wake = std::min(wake, now + rest);
            continue;
        }
        if (n == kMaxPolled) {
            wake = std::min(wake, now + kFirstSlice);
            continue;
        }
        fds[n] = pollfd{port->handle, POLLIN, 0};
        polled[n] = port;
        polledSeen[n] = w.seen;
        ++n;
    }
    forgetAll();
    if (wake <= now) return;
    const timespec ts = Timeout(wake - now);
    const int ready = ppoll(fds, n, &ts, nullptr);
    if (ready < 0) return;
    for (size_t i = 0; i < n; ++i) {
        // A port poll found quiet still has nothing waiting: its count stands.
        if (fds[i].revents == 0) {
            if (polledSeen[i] != nullptr) *polledSeen[i] = 0;
            continue;
        }
        // A hung-up line polls as ready for ever: note it, so it is not watched again.
        if ((fds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) polled[i]->NoteLineFault(0);
    }
}
