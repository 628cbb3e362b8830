// Fast timing: the tick loop with an injected clock, alone and driving the
// engine through a Session against a scripted unit on a pty. Time is the
// loop's own (virtual) clock: sleeps jump it to their deadline, a reply that
// is complete moves it on by a millisecond. What is compared is how far that
// clock has moved, never how long the test took.
#include "AwaitedReply.h"
#include "DlConfig.h"
#include "DlInterface.h"
#include "EnginePort.h"
#include "PtyKit.h"
#include "Reporter.h"
#include "Session.h"
#include "TickLoop.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

namespace {

using namespace std::chrono_literals;
using korrin::cli::Outcome;
using korrin::cli::Session;
using korrin::cli::TickLoop;
using korrin::cli::Timing;
using Ms = std::chrono::milliseconds;

Ms MsOf(TickLoop::Clock::duration d) { return std::chrono::duration_cast<Ms>(d); }

// ---- the loop alone ----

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

// ---- the loop driving the engine ----

// The loop on a virtual clock, the engine on a real pty whose far end is
// scripted: script runs before every wait of the loop, right after a step,
// with the clock at that step's time.
class Scripted : public ::testing::Test {
protected:
    korrin::testkit::TempWorkDir dir;
    korrin::testkit::PtyUnit unit{3};
    DlInterface engine;
    TickLoop::Clock::time_point origin{std::chrono::hours(1)};
    TickLoop::Clock::time_point now = origin;
    std::function<void()> script;
    const TickLoop* running = nullptr;
    uint64_t scriptedAt = 0;
    size_t written = 0;

    Ms Now() const { return MsOf(now - origin); }

    void Write(std::string_view bytes) {
        unit.Write(bytes);
        written += bytes.size();
    }

    TickLoop Loop(Timing timing) {
        TickLoop loop([this] { return now; },
                      [this](TickLoop::Clock::time_point t) {
                          RunScript();
                          if (t > now) now = t;
                      });
        if (timing == Timing::Fast) {
            loop.SetFast([this](int32_t bytes, TickLoop::Clock::time_point until) {
                RunScript();
                const bool complete = engine.WaitForData(bytes, TickLoop::Clock::now());
                now = complete ? std::min(until, now + 1ms) : until;
                return complete;
            });
        }
        return loop;
    }

    // Once per step; what the script writes has reached the engine's port
    // (a pty delivers a moment later) before the loop goes on.
    void RunScript() {
        if (!script || running == nullptr || running->Ticks() == scriptedAt) return;
        scriptedAt = running->Ticks();
        const int32_t before = engine.ReadDataWaiting();
        written = 0;
        script();
        const auto expected = before + static_cast<int32_t>(written);
        ASSERT_TRUE(korrin::testkit::WaitUntil([&] { return engine.ReadDataWaiting() >= expected; }));
    }

    Outcome Download(TickLoop& loop, const char* file) {
        DlConfig config(DlConfig::Rewrite::No);
        FILE* sink = std::fopen("/dev/null", "w");
        korrin::cli::Reporter reporter(korrin::cli::Display::Lines, true, sink, sink);
        static const volatile std::sig_atomic_t never = 0;
        Session session(engine, config, loop, reporter, nullptr, never);
        loop.Wait();  // anchors the clock, as discovery's first tick does
        const Outcome outcome = session.Download(file, std::nullopt);
        std::fclose(sink);
        return outcome;
    }

    static void WriteFile(const char* name, const char* text) {
        FILE* f = std::fopen(name, "wb");
        ASSERT_NE(f, nullptr);
        std::fputs(text, f);
        std::fclose(f);
    }
};

const char kOneRecord[] = "000000112233445566778899AABBCCDDEEFF\r\n";

// A block the unit never acknowledges, with noise on the line all the while:
// every attempt still waits 100 ticks' worth of the loop's clock before it is
// sent again (noise runs steps early, but never the one that times out), and
// the download fails on its time-outs alone.
TEST_F(Scripted, ATimeOutLastsAHundredTicksUnderNoise) {
    WriteFile("one.txt", kOneRecord);
    for (Timing timing : {Timing::Ticks, Timing::Fast}) {
        SCOPED_TRACE(timing == Timing::Fast ? "fast" : "ticks");
        ASSERT_TRUE(korrin::testkit::OpenPort(engine, 3));
        std::vector<Ms> blockSentAt;
        script = [&] {
            if (engine.packetSentFlag && engine.interfaceState == DownloadAwaitStart) Write("r");
            if (engine.packetSentFlag && engine.interfaceState == DownloadAwaitAck) blockSentAt.push_back(Now());
            if (engine.interfaceState == DownloadAwaitAck) Write("x");
        };
        TickLoop loop = Loop(timing);
        running = &loop;
        scriptedAt = 0;
        EXPECT_EQ(Download(loop, "one.txt"), Outcome::Failed);
        script = nullptr;
        running = nullptr;
        EXPECT_STREQ(engine.GetStatusMessage(), "Failure at Address: 0000 (Naks = 0, Timeouts = 10)");
        ASSERT_EQ(blockSentAt.size(), 10u);
        for (size_t i = 1; i < blockSentAt.size(); ++i) {
            const Ms waited = blockSentAt[i] - blockSentAt[i - 1];
            EXPECT_EQ(waited, 100 * TickLoop::kTick) << "attempt " << i;
        }
        // The noise did reach the fast loop: it ran a step early for it.
        if (timing == Timing::Fast) {
            EXPECT_GT(loop.EarlySteps(), 900u);
        } else {
            EXPECT_EQ(loop.EarlySteps(), 0u);
        }
        unit.Drain();
    }
}

// Noise while the engine settles after "r": the first block still goes out
// four ticks after the step that took the "r" (three settle calls, then the
// call that sends), and each acknowledged block's successor goes out at once.
TEST_F(Scripted, NoiseDuringTheSettleDoesNotShortenIt) {
    WriteFile("two.txt", "000000112233445566778899AABBCCDDEEFF\r\n001000112233445566778899AABBCCDDEEFF\r\n");
    for (Timing timing : {Timing::Ticks, Timing::Fast}) {
        SCOPED_TRACE(timing == Timing::Fast ? "fast" : "ticks");
        ASSERT_TRUE(korrin::testkit::OpenPort(engine, 3));
        std::optional<Ms> readyAt;
        std::vector<Ms> blockSentAt;
        script = [&] {
            if (engine.packetSentFlag && engine.interfaceState == DownloadAwaitStart) Write("r");
            if (engine.interfaceState == DownloadSettle) {
                if (!readyAt) readyAt = Now();
                Write("zz");
            }
            if (engine.packetSentFlag && engine.interfaceState == DownloadAwaitAck) {
                blockSentAt.push_back(Now());
                Write("A");
            }
        };
        TickLoop loop = Loop(timing);
        running = &loop;
        scriptedAt = 0;
        EXPECT_EQ(Download(loop, "two.txt"), Outcome::Complete);
        script = nullptr;
        running = nullptr;
        ASSERT_TRUE(readyAt.has_value());
        ASSERT_EQ(blockSentAt.size(), 3u);  // two records and the end block
        EXPECT_EQ(blockSentAt[0] - *readyAt, 4 * TickLoop::kTick);
        if (timing == Timing::Fast) {
            // The "A" is read the moment it is complete, and the next block sent in that step.
            EXPECT_LT(blockSentAt[1] - blockSentAt[0], TickLoop::kTick);
            EXPECT_LT(blockSentAt[2] - blockSentAt[1], TickLoop::kTick);
        } else {
            EXPECT_EQ(blockSentAt[1] - blockSentAt[0], TickLoop::kTick);
        }
        EXPECT_EQ(engine.recordCount, 2u);
        unit.Drain();
    }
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
