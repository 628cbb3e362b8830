// The command line's clock: one engine step per 10 ms tick.
//
// Deadlines lie on a fixed grid, start + k * 10 ms, so a tick that comes late
// does not push the later ones back. After a stall longer than a whole tick
// (machine suspended, heavy load) the missed ticks are skipped rather than run
// back to back: the engine counts its waits in calls, and a burst of calls
// would cut a reply wait short in clock time.
//
// Fast timing: when the host names a reply it waits for, the loop watches the
// port between deadlines and returns early once that reply is complete. If
// the step took the reply (StepTookReply) the grid starts again from that
// moment. If it did not (noise that only looked like a reply), that early step
// used up its slot: the next one waits for the slot's deadline before it may
// run early in turn, so a wait counted in calls still lasts as long in time,
// less at most one tick (none when the host names no reply for the call
// that ends the wait, as Session does).
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace korrin::cli {

enum class Timing { Ticks, Fast };

// The grid of one stream of steps, without waiting: when the next step is due,
// from when it may run early, and the counts. TickLoop waits on one grid; a
// run of several ports with fast timing keeps one grid per port and waits on
// them all at once.
class TickGrid {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kTick{10};

    struct Slot {
        // A step may run early for a complete reply from here on: an early
        // step that took no reply has used up the slot before.
        Clock::time_point opens;
        // The step runs at the latest here.
        Clock::time_point deadline;
        // After a stall: the step is due at once, never early.
        bool dueNow = false;
    };

    // A stall that skipped slots: the step due at `due` ran no earlier than
    // `noticed`. Kept so that a stall can be laid beside the machine's own
    // record of that moment (the clock is CLOCK_MONOTONIC, as journalctl's).
    struct Stall {
        Clock::time_point due;
        Clock::time_point noticed;
        uint64_t skipped = 0;
    };
    static constexpr size_t kStallsKept = 16;
    using Stalls = std::array<Stall, kStallsKept>;

    bool Anchored() const { return ticks > 0; }
    // The first step: the grid starts at current.
    void Anchor(Clock::time_point current);
    // The next step's slot, asked for at current, when the last step ended.
    Slot Next(Clock::time_point current);
    // The step about to run begins at current, early (a reply is complete) or on its deadline.
    void Begin(Clock::time_point current, bool early);
    // After an early step that took its reply: the next tick is a whole tick from current.
    void TookReply(Clock::time_point current);

    uint64_t Ticks() const { return ticks; }
    uint64_t EarlySteps() const { return earlySteps; }
    uint64_t Skipped() const { return skipped; }
    Clock::duration LongestStep() const { return longestStep; }
    Clock::time_point First() const { return first; }
    // The first kStallsKept stalls; Skipped() counts those past them too.
    const Stalls& StallsKept() const { return stalls; }
    size_t StallCount() const { return stallCount; }

private:
    Clock::time_point first{};
    Clock::time_point start{};
    uint64_t slot = 0;
    uint64_t ticks = 0;
    uint64_t earlySteps = 0;
    uint64_t skipped = 0;
    Clock::time_point stepBegan{};
    Clock::duration longestStep{};
    Stalls stalls{};
    size_t stallCount = 0;
};

class TickLoop {
public:
    using Clock = std::chrono::steady_clock;
    using NowFunction = std::function<Clock::time_point()>;
    using SleepFunction = std::function<void(Clock::time_point)>;
    // Waits until `bytes` are waiting on the port (true) or until the time
    // given (false).
    using ReplyWaitFunction = std::function<bool(int32_t bytes, Clock::time_point until)>;

    static constexpr std::chrono::milliseconds kTick = TickGrid::kTick;

    TickLoop();
    // For tests: a clock and a sleep of their own.
    TickLoop(NowFunction now, SleepFunction sleepUntil);

    // From now on, watch the port through replyWait between deadlines.
    void SetFast(ReplyWaitFunction replyWait);
    // Fast timing without a port to watch here: a run of several ports
    // watches each on its own grid (see TickGrid) and uses this loop for its
    // clock alone.
    void SetFastElsewhere() { fastElsewhere = true; }
    Timing GetTiming() const { return replyWait || fastElsewhere ? Timing::Fast : Timing::Ticks; }

    // Waits for the next tick; the first call anchors the grid and returns at
    // once. awaitedBytes > 0 names the length of the reply the next step
    // waits for; with fast timing the wait ends as soon as it is complete, and
    // then returns true.
    bool Wait(int32_t awaitedBytes = 0);
    // After an early step that took its reply: the next tick is a whole tick
    // from now.
    void StepTookReply();

    // Ticks begun so far, that is engine steps driven, early ones included.
    uint64_t Ticks() const { return std::max(grid.Ticks(), mergedTicks); }
    // Steps run early for a complete reply.
    uint64_t EarlySteps() const { return grid.EarlySteps() + mergedEarlySteps; }
    // Grid slots passed over after stalls.
    uint64_t Skipped() const { return std::max(grid.Skipped(), mergedSkipped); }
    // The longest time from a tick's start to the next Wait: the host's own
    // work in one tick. Longer than a tick, the next step starts late; it
    // skips slots only beyond two ticks, so skips beside shorter steps mean
    // the process was not run on time.
    Clock::duration LongestStep() const { return std::max(grid.LongestStep(), mergedLongestStep); }
    // Time since the first tick.
    Clock::duration Elapsed() const;
    Clock::time_point Now() const { return now(); }
    // A port's own grid, ended, in the figures: the most ticks, skips and
    // longest step of any, and every early step and stall (as many as kept).
    void Merge(const TickGrid& portGrid);
    // This loop's stalls, then those merged, up to kStallsKept.
    size_t StallCount() const;
    const TickGrid::Stall& StallAt(size_t i) const;
    void SleepUntil(Clock::time_point t) const { sleepUntil(t); }

private:
    NowFunction now;
    SleepFunction sleepUntil;
    ReplyWaitFunction replyWait;
    bool fastElsewhere = false;
    TickGrid grid;
    uint64_t mergedTicks = 0;
    uint64_t mergedEarlySteps = 0;
    uint64_t mergedSkipped = 0;
    Clock::duration mergedLongestStep{};
    TickGrid::Stalls mergedStalls{};
    size_t mergedStallCount = 0;
};

}  // namespace korrin::cli
