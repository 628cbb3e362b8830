#include "TickLoop.h"

#include <thread>

namespace dlcli {

TickLoop::TickLoop()
    : TickLoop([] { return Clock::now(); }, [](Clock::time_point t) { std::this_thread::sleep_until(t); }) {}

TickLoop::TickLoop(NowFunction nowFunction, SleepFunction sleepFunction)
    : now(std::move(nowFunction)), sleepUntil(std::move(sleepFunction)) {}

void TickLoop::Wait() {
    if (ticks == 0) {
        start = now();
        ticks = 1;
        return;
    }
    ++slot;
    const auto current = now();
    // More than a whole tick behind: join the grid at the slot now running.
    if (current >= start + (slot + 1) * kTick) {
        const auto behind = static_cast<uint64_t>((current - start) / kTick);
        skipped += behind - slot;
        slot = behind;
    } else {
        sleepUntil(start + slot * kTick);
    }
    ++ticks;
}

TickLoop::Clock::duration TickLoop::Elapsed() const { return ticks == 0 ? Clock::duration{} : now() - start; }

}  // namespace dlcli
