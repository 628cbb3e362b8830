/*
 * Runs a step function against deadlines on a steady clock, counting calls until a result or the
 * limit.
 */
#include "HardeningKit.h"

#include <thread>

namespace korrin::hardening {

Drive DriveEngine(const std::function<StepResult()>& step, int maxCalls, const std::function<void(int)>& afterCall) {
    Drive drive;
    auto next = std::chrono::steady_clock::now();
    while (drive.calls < maxCalls && drive.result == ResultPending) {
        // Advances from the previous deadline, not from now, so late calls catch up without
        // sleeping.
        next += kTestTick;
        std::this_thread::sleep_until(next);
        drive.result = step();
        ++drive.calls;
        if (afterCall) afterCall(drive.calls);
    }
    // Still ResultPending here means maxCalls ran out.
    return drive;
}

}  // namespace korrin::hardening
