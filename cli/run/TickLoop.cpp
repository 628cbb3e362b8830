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

void TickGrid::Anchor(Clock::time_point current) {
    first = start = stepBegan = current;
    ticks = 1;
}

TickGrid::Slot TickGrid::Next(Clock::time_point current) {
    ++slot;
    ++ticks;
    longestStep = std::max(longestStep, current - stepBegan);
    // More than a whole tick behind: join the grid at the slot now running.
    if (current >= start + (slot + 1) * kTick) {
        const auto behind = static_cast<uint64_t>((current - start) / kTick);
        if (stallCount < kStallsKept) stalls[stallCount++] = Stall{start + slot * kTick, current, behind - slot};
        skipped += behind - slot;
        slot = behind;
        return Slot{current, current, true};
    }
    return Slot{start + (slot - 1) * kTick, start + slot * kTick, false};
}

void TickGrid::Begin(Clock::time_point current, bool early) {
    if (early) ++earlySteps;
    stepBegan = current;
}

void TickGrid::TookReply(Clock::time_point current) {
    start = current;
    slot = 0;
}

bool TickLoop::Wait(int32_t awaitedBytes) {
    if (!grid.Anchored()) {
        grid.Anchor(now());
        return false;
    }
    const TickGrid::Slot next = grid.Next(now());
    bool early = false;
    if (!next.dueNow) {
        if (replyWait && awaitedBytes > 0) {
            if (now() < next.opens) sleepUntil(next.opens);
            early = replyWait(awaitedBytes, next.deadline);
        }
        if (!early) sleepUntil(next.deadline);
    }
    grid.Begin(now(), early);
    return early;
}

void TickLoop::Merge(const TickGrid& portGrid) {
    mergedTicks = std::max(mergedTicks, portGrid.Ticks());
    mergedEarlySteps += portGrid.EarlySteps();
    mergedSkipped = std::max(mergedSkipped, portGrid.Skipped());
    mergedLongestStep = std::max(mergedLongestStep, portGrid.LongestStep());
    for (size_t i = 0; i < portGrid.StallCount() && mergedStallCount < TickGrid::kStallsKept; ++i) {
        mergedStalls[mergedStallCount++] = portGrid.StallsKept()[i];
    }
}

size_t TickLoop::StallCount() const { return std::min(grid.StallCount() + mergedStallCount, TickGrid::kStallsKept); }

const TickGrid::Stall& TickLoop::StallAt(size_t i) const {
    return i < grid.StallCount() ? grid.StallsKept()[i] : mergedStalls[i - grid.StallCount()];
}

void TickLoop::StepTookReply() { grid.TookReply(now()); }

TickLoop::Clock::duration TickLoop::Elapsed() const {
    return grid.Anchored() ? now() - grid.First() : Clock::duration{};
}

}  // namespace korrin::cli
