// Fast timing: the tick loop with an injected clock driving the engine
// through a Session against a scripted unit on a pty (the loop alone is in
// TickLoopTest.cpp). Time is the loop's own (virtual) clock: sleeps jump it
// to their deadline, a reply that is complete moves it on by a millisecond.
// What is compared is how far that clock has moved, never how long the test
// took.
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
#ifdef _WIN32
        FILE* sink = std::fopen("NUL", "w");
#else
        FILE* sink = std::fopen("/dev/null", "w");
#endif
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

}  // namespace
