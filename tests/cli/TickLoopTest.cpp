// The tick loop on a clock the test moves, alone and told of the engine's
// state: deadlines on the grid, fast timing's early steps, the reply length
// the loop waits for. No port and no process, so the same cases run on
// Windows. Time is the loop's own (virtual) clock: sleeps jump it to their
// deadline, a reply that is complete moves it on by a millisecond.
#include "AwaitedReply.h"
#include "DlInterface.h"
#include "TickLoop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

using namespace std::chrono_literals;
using korrin::cli::TickLoop;
using korrin::cli::Timing;
using Ms = std::chrono::milliseconds;

Ms MsOf(TickLoop::Clock::duration d) { return std::chrono::duration_cast<Ms>(d); }

// ---- the grid ----

// A clock that the test moves: each Wait() may be preceded by work that takes
// some time; sleeps jump the clock to their deadline.
struct FakeClock {
    TickLoop::Clock::time_point now{std::chrono::hours(1)};
    std::vector<std::chrono::milliseconds> sleptTo;  // deadlines, relative to the first tick
    TickLoop::Clock::time_point start{};

    TickLoop Loop() {
        return TickLoop([this] { return now; },
                        [this](TickLoop::Clock::time_point t) {
                            sleptTo.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(t - start));
                            if (t > now) now = t;
                        });
    }
};

struct TickCase {
    const char* name;
    std::vector<std::chrono::milliseconds> work;  // time each step takes
    std::vector<std::chrono::milliseconds> expectedDeadlines;
    uint64_t expectedSkipped;
    std::chrono::milliseconds expectedLongestStep;  // the last step is never ended by a Wait
};

TEST(TickLoop, DeadlinesStayOnTheGrid) {
    const TickCase cases[] = {
        {"steps that take no time", {0ms, 0ms, 0ms, 0ms}, {10ms, 20ms, 30ms}, 0, 0ms},
        // A late step does not push the next deadline back.
        {"a step of 7 ms", {7ms, 0ms, 7ms, 40ms}, {10ms, 20ms, 30ms}, 0, 7ms},
        // Later than a whole tick: the next step starts at once, on the slot
        // now running; the following deadline is on the grid again.
        {"a stall of 35 ms", {0ms, 35ms, 0ms, 0ms}, {10ms, 50ms}, 2, 35ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        TickLoop loop = clock.Loop();
        clock.start = clock.now;
        for (auto w : c.work) {
            loop.Wait();
            clock.now += w;
        }
        EXPECT_EQ(clock.sleptTo, c.expectedDeadlines);
        EXPECT_EQ(loop.Ticks(), c.work.size());
        EXPECT_EQ(loop.Skipped(), c.expectedSkipped);
        EXPECT_EQ(loop.LongestStep(), c.expectedLongestStep);
    }
}

// Each stall is kept with the deadline it missed and when it was seen, the
// first kStallsKept of them; the count of skipped slots goes on past them.
TEST(TickLoop, StallsAreKeptWithTheirMomentsUpToTheLimit) {
    FakeClock clock;
    TickLoop loop = clock.Loop();
    clock.start = clock.now;
    loop.Wait();
    clock.now += 35ms;  // due at 10 ms, seen at 35: slots 1 and 2 skipped
    loop.Wait();
    ASSERT_EQ(loop.StallCount(), 1u);
    EXPECT_EQ(MsOf(loop.StallAt(0).due - clock.start), 10ms);
    EXPECT_EQ(MsOf(loop.StallAt(0).noticed - clock.start), 35ms);
    EXPECT_EQ(loop.StallAt(0).skipped, 2u);

    const size_t more = korrin::cli::TickGrid::kStallsKept + 3;
    loop.Wait();  // back on the grid
    for (size_t i = 0; i < more; ++i) {
        clock.now += 25ms;  // from a step on the grid: one slot skipped
        loop.Wait();
        loop.Wait();
    }
    EXPECT_EQ(loop.StallCount(), korrin::cli::TickGrid::kStallsKept);
    EXPECT_EQ(loop.Skipped(), 2u + more);

    // A port's grid merged in adds its stalls after the loop's own, within the limit.
    TickLoop merged = FakeClock{}.Loop();
    korrin::cli::TickGrid port;
    port.Anchor(clock.start);
    port.Next(clock.start + 45ms);
    merged.Merge(port);
    ASSERT_EQ(merged.StallCount(), 1u);
    EXPECT_EQ(merged.StallAt(0).skipped, 3u);
}

// ---- fast timing ----

// A clock the test moves, and a port whose replies arrive when the test says.
struct FakeLine {
    TickLoop::Clock::time_point origin{std::chrono::hours(1)};
    TickLoop::Clock::time_point now = origin;
    // When a reply of the awaited length is complete, relative to origin.
    std::vector<Ms> replyAt;
    std::vector<Ms> sleptTo;
    std::vector<Ms> replyWaits;  // the `until` of every port wait

    TickLoop Loop(bool fast) {
        TickLoop loop([this] { return now; },
                      [this](TickLoop::Clock::time_point t) {
                          sleptTo.push_back(MsOf(t - origin));
                          if (t > now) now = t;
                      });
        if (fast) {
            loop.SetFast([this](int32_t, TickLoop::Clock::time_point until) {
                replyWaits.push_back(MsOf(until - origin));
                // A reply stays waiting until a step reads it.
                if (!replyAt.empty() && origin + replyAt.front() < until) {
                    now = std::max(now, origin + replyAt.front());
                    replyAt.erase(replyAt.begin());
                    return true;
                }
                now = until;
                return false;
            });
        }
        return loop;
    }
};

struct FastCase {
    const char* name;
    bool fast;
    std::vector<Ms> replyAt;
    // Per step after the first: the reply length awaited, and whether an early
    // step took its reply.
    std::vector<int32_t> awaited;
    std::vector<bool> took;
    std::vector<Ms> expectedStepAt;  // of those steps, on the loop's clock
    uint64_t expectedEarly;
};

TEST(TickLoopFast, StepsRunAtOnceForACompleteReplyAndWaitsKeepTheirLength) {
    const FastCase cases[] = {
        {"ticks timing never looks at the port", false, {3ms}, {1, 1, 1}, {true, true, true}, {10ms, 20ms, 30ms}, 0},
        // The reply at 13 ms runs the second step then; the grid starts again there.
        {"a reply starts the grid again", true, {13ms}, {1, 1, 1}, {true, true, true}, {10ms, 13ms, 23ms}, 1},
        // Waits on time (awaited 0) are not shortened by bytes on the line.
        {"bytes during a settle change nothing", true, {3ms, 12ms, 25ms}, {0, 0, 0}, {true, true, true},
         {10ms, 20ms, 30ms}, 0},
        // Noise that is no reply: the early step at 12 ms used up the slot
        // ending at 20 ms, so the next may not run before 20 ms although more
        // noise is waiting, and that one uses up the slot ending at 30 ms.
        {"noise uses up its slot", true, {12ms, 14ms, 16ms}, {1, 1, 1, 1}, {false, false, false, false},
         {10ms, 12ms, 20ms, 30ms}, 3},
        {"one early step per slot under constant noise", true, {1ms, 11ms, 21ms, 31ms}, {1, 1, 1}, {false, false, false},
         {1ms, 11ms, 21ms}, 3},
    };
    for (const FastCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLine line;
        line.replyAt = c.replyAt;
        TickLoop loop = line.Loop(c.fast);
        EXPECT_EQ(loop.GetTiming(), c.fast ? Timing::Fast : Timing::Ticks);
        loop.Wait();
        std::vector<Ms> stepAt;
        for (size_t i = 0; i < c.awaited.size(); ++i) {
            const bool early = loop.Wait(c.awaited[i]);
            stepAt.push_back(MsOf(line.now - line.origin));
            if (early && c.took[i]) loop.StepTookReply();
        }
        EXPECT_EQ(stepAt, c.expectedStepAt);
        EXPECT_EQ(loop.EarlySteps(), c.expectedEarly);
        EXPECT_EQ(loop.Ticks(), c.awaited.size() + 1);
        EXPECT_EQ(MsOf(loop.Elapsed()), stepAt.back());
    }
}

TEST(TickLoopFast, APortWaitNeverReachesPastTheTickNorStartsBeforeItsSlot) {
    FakeLine line;
    line.replyAt = {5ms};
    TickLoop loop = line.Loop(true);
    loop.Wait();
    EXPECT_TRUE(loop.Wait(1));  // noise at 5 ms, not taken: slot 1 used
    EXPECT_FALSE(loop.Wait(1));
    EXPECT_FALSE(loop.Wait(1));
    // The second wait first sleeps out slot 1 (to 10 ms), then watches the port until 20 ms.
    EXPECT_EQ(line.replyWaits, (std::vector<Ms>{10ms, 20ms, 30ms}));
    EXPECT_EQ(line.sleptTo, (std::vector<Ms>{10ms, 20ms, 30ms}));
}

TEST(TickLoopFast, AStallIsSkippedAsWithTicks) {
    FakeLine line;
    TickLoop loop = line.Loop(true);
    loop.Wait();
    line.now += 35ms;
    EXPECT_FALSE(loop.Wait(1));
    EXPECT_EQ(loop.Skipped(), 2u);
    EXPECT_FALSE(loop.Wait(1));
    EXPECT_EQ(MsOf(line.now - line.origin), 40ms);
}

// ---- what the loop is told of the engine ----

TEST(AwaitedReply, TheReplyLengthOnlyWhileAReplyIsAwaited) {
    DlInterface engine;
    struct Row {
        uint16_t interfaceState;
        uint16_t packetState;
        uint16_t responseLength;
        uint16_t responseTicks;  // of a time-out of 100
        int32_t expected;
    };
    const Row rows[] = {
        {InitSettle, PacketAwaitReply, 1, 0, 0},       {InitAwaitReady, PacketAwaitReply, 1, 0, 1},
        {InitAwaitReady, PacketGood, 1, 0, 0},         {DownloadAwaitAck, PacketAwaitReply, 1, 98, 1},
        {DownloadAwaitAck, PacketAwaitReply, 1, 99, 0},  // the call that times out keeps its deadline
        {DownloadSettle, PacketAwaitReply, 1, 0, 0},   {DownloadAwaitStart, PacketTransmit, 1, 0, 0},
        {UploadAwaitStart, PacketAwaitReply, 1, 0, 1}, {UploadReceive, PacketGood, 1, 0, 37},
        {UploadCloseFile, PacketGood, 1, 0, 0},
    };
    for (const Row& r : rows) {
        engine.interfaceState = r.interfaceState;
        engine.packetState = r.packetState;
        engine.responseLength = r.responseLength;
        engine.responseTimeout = 100;
        engine.responseTicks = r.responseTicks;
        EXPECT_EQ(korrin::cli::AwaitedReplyBytes(engine), r.expected) << DlStateName(r.interfaceState);
    }
}

TEST(AwaitedReply, OnlyAStepThatCountedItsWaitOnTookNoReply) {
    DlInterface engine;
    engine.interfaceState = DownloadAwaitAck;
    engine.packetState = PacketAwaitReply;
    engine.responseTicks = 5;
    engine.packetSentFlag = false;
    const korrin::cli::StepMark mark = korrin::cli::MarkStep(engine);

    engine.responseTicks = 6;  // noise: read, matched nothing, counted
    EXPECT_FALSE(korrin::cli::StepTookReply(mark, engine));
    engine.packetSentFlag = true;  // a nak: the block went out again
    engine.responseTicks = 0;
    EXPECT_TRUE(korrin::cli::StepTookReply(mark, engine));
    engine.packetSentFlag = false;
    engine.interfaceState = DownloadNextBlock;  // acknowledged
    EXPECT_TRUE(korrin::cli::StepTookReply(mark, engine));

    engine.interfaceState = UploadReceive;
    engine.tickCounter = 7;
    const korrin::cli::StepMark receiving = korrin::cli::MarkStep(engine);
    engine.tickCounter = 1;  // a block answered, the silence count started again
    EXPECT_TRUE(korrin::cli::StepTookReply(receiving, engine));
    engine.tickCounter = 8;
    EXPECT_FALSE(korrin::cli::StepTookReply(receiving, engine));
}

}  // namespace
