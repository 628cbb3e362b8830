// Waiting for a reply to be complete, for hosts that do not step on a fixed
// tick. The device's count of received bytes is looked at every millisecond
// (the tick loop has asked for a 1 ms timer period): a reply at 9600 baud
// takes a millisecond a byte, so a look each millisecond finds it as soon as
// a wait on the device would.
#include "Serial.h"

#include <algorithm>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLook = std::chrono::milliseconds(1);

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
        std::this_thread::sleep_until(std::min(until, now + kLook));
    }
}

void Serial::WaitForAnyData(const DataWatch* watches, size_t watchCount, Clock::time_point until) {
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
