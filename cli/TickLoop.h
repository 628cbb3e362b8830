// The command line's clock: one engine step per 10 ms tick.
//
// Deadlines lie on a fixed grid, start + k * 10 ms, so a tick that comes late
// does not push the later ones back. After a stall longer than a whole tick
// (machine suspended, heavy load) the missed ticks are skipped rather than run
// back to back: the engine counts its waits in calls, and a burst of calls
// would cut a reply wait short in clock time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace korrin::cli {

class TickLoop {
public:
    using Clock = std::chrono::steady_clock;
    using NowFunction = std::function<Clock::time_point()>;
    using SleepFunction = std::function<void(Clock::time_point)>;

    static constexpr std::chrono::milliseconds kTick{10};

    TickLoop();
    // For tests: a clock and a sleep of their own.
    TickLoop(NowFunction now, SleepFunction sleepUntil);

    // Waits for the next tick; the first call anchors the grid and returns at once.
    void Wait();

    // Ticks begun so far, that is engine steps driven.
    uint64_t Ticks() const { return ticks; }
    // Grid slots passed over after stalls.
    uint64_t Skipped() const { return skipped; }
    Clock::duration Elapsed() const;

private:
    NowFunction now;
    SleepFunction sleepUntil;
    Clock::time_point start{};
    uint64_t slot = 0;
    uint64_t ticks = 0;
    uint64_t skipped = 0;
};

}  // namespace korrin::cli
