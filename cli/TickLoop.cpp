#include "TickLoop.h"

#include <algorithm>
#include <sys/prctl.h>
#include <thread>

namespace korrin::cli {

TickLoop::TickLoop()
    : TickLoop([] { return Clock::now(); }, [](Clock::time_point t) { std::this_thread::sleep_until(t); }) {
    // The kernel may defer a sleeper's wake-up by its timer slack, 50 us by
    // default, and by a different amount each tick. A reply that arrives just
    // inside its last tick (an upload block at 19200 baud has 0.2 ms to spare)
    // is then missed by the call that should have read it.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

TickLoop::TickLoop(NowFunction nowFunction, SleepFunction sleepFunction)
    : now(std::move(nowFunction)), sleepUntil(std::move(sleepFunction)) {}

void TickLoop::SetFast(ReplyWaitFunction replyWaitFunction) { replyWait = std::move(replyWaitFunction); }

bool TickLoop::Wait(int32_t awaitedBytes) {
    if (ticks == 0) {
        first = start = stepBegan = now();
        ticks = 1;
        return false;
    }
    ++slot;
    ++ticks;
    const auto current = now();
    longestStep = std::max(longestStep, current - stepBegan);
    const bool early = WaitForSlot(current, awaitedBytes);
    stepBegan = now();
    return early;
}

bool TickLoop::WaitForSlot(Clock::time_point current, int32_t awaitedBytes) {
    // More than a whole tick behind: join the grid at the slot now running.
    if (current >= start + (slot + 1) * kTick) {
        const auto behind = static_cast<uint64_t>((current - start) / kTick);
        skipped += behind - slot;
        slot = behind;
        return false;
    }
    const auto deadline = start + slot * kTick;
    if (replyWait && awaitedBytes > 0) {
        // Only after the previous slot's deadline: an early step that took no
        // reply has used that slot.
        const auto opens = start + (slot - 1) * kTick;
        if (current < opens) sleepUntil(opens);
        if (replyWait(awaitedBytes, deadline)) {
            ++earlySteps;
            return true;
        }
    }
    sleepUntil(deadline);
    return false;
}

void TickLoop::StepTookReply() {
    start = now();
    slot = 0;
}

TickLoop::Clock::duration TickLoop::Elapsed() const { return ticks == 0 ? Clock::duration{} : now() - first; }

}  // namespace korrin::cli
