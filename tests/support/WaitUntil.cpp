// Shared by the Linux and the Windows kit.
#include "PtyKit.h"

#include <thread>

namespace korrin::testkit {

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() >= end) return cond();
        std::this_thread::sleep_for(1ms);
    }
}

}  // namespace korrin::testkit
