// Waiting for a reply to be complete, for hosts that do not step on a fixed
// tick. One port waits on the device itself: WaitCommEvent for the next
// received byte, then a look at the count. Several ports, or a device that
// cannot wait so, are looked at every millisecond (the tick loop has asked
// for a 1 ms timer period): a byte at 9600 baud takes about a millisecond.
#include "Serial.h"
#include "Win32Line.h"

#include <algorithm>
#include <thread>

using korrin::serial::LineOf;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLook = std::chrono::milliseconds(1);
// Bounds the wait for a cancelled WaitCommEvent to end.
constexpr DWORD kCancelWaitMs = 1000;

DWORD MillisecondsUntil(Clock::time_point until) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, 0x7FFFFFFF));
}

}  // namespace

bool Serial::WaitForData(int32_t count, Clock::time_point until) {
    for (;;) {
        if (ReadDataWaiting() >= count) return true;
        const auto now = Clock::now();
        if (now >= until) return false;
        if (!opened || handle == kNoHandle) {
            std::this_thread::sleep_until(until);
            return false;
        }
        const HANDLE device = reinterpret_cast<HANDLE>(handle);
        OVERLAPPED& wait = LineOf(win32Line).waitOverlapped;
        if (wait.hEvent == nullptr) wait.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        DWORD events = 0;
        if (wait.hEvent == nullptr || !SetCommMask(device, EV_RXCHAR)) {
            std::this_thread::sleep_until(std::min(until, now + kLook));
            continue;
        }
        if (WaitCommEvent(device, &events, &wait)) continue;
        if (GetLastError() != ERROR_IO_PENDING) {
            std::this_thread::sleep_until(std::min(until, now + kLook));
            continue;
        }
        // A byte that arrived before the wait was armed raises no event: look once more.
        if (ReadDataWaiting() < count) WaitForSingleObject(wait.hEvent, MillisecondsUntil(until));
        // A mask of nothing ends a wait still pending.
        SetCommMask(device, 0);
        if (WaitForSingleObject(wait.hEvent, kCancelWaitMs) != WAIT_OBJECT_0) CancelIo(device);
        DWORD ignored = 0;
        GetOverlappedResult(device, &wait, &ignored, TRUE);
    }
}

void Serial::WaitForAnyData(const DataWatch* watches, size_t watchCount, Clock::time_point until) {
    // No readiness per port here: every count is looked at again after the wait.
    struct ForgetSeen {
        const DataWatch* watches;
        size_t count;
        ~ForgetSeen() {
            for (size_t i = 0; i < count; ++i) {
                if (watches[i].seen != nullptr) *watches[i].seen = -1;
            }
        }
    } forget{watches, watchCount};
    for (;;) {
        bool watched = false;
        for (size_t i = 0; i < watchCount; ++i) {
            Serial* port = watches[i].port;
            if (port == nullptr || !port->opened || port->handle == kNoHandle || port->lineLost || watches[i].count <= 0) {
                continue;
            }
            watched = true;
            if (port->ReadDataWaiting() >= watches[i].count) return;
        }
        const auto now = Clock::now();
        if (now >= until) return;
        std::this_thread::sleep_until(watched ? std::min(until, now + kLook) : until);
    }
}
