// The loader's own logic, without processes: the tick grid and the record
// comparison of verify.
#include "RecordScan.h"
#include "TickLoop.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono_literals;
using korrin::cli::TickLoop;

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
};

TEST(TickLoop, DeadlinesStayOnTheGrid) {
    const TickCase cases[] = {
        {"steps that take no time", {0ms, 0ms, 0ms, 0ms}, {10ms, 20ms, 30ms}, 0},
        // A late step does not push the next deadline back.
        {"a step of 7 ms", {7ms, 0ms, 7ms, 0ms}, {10ms, 20ms, 30ms}, 0},
        // Later than a whole tick: the next step starts at once, on the slot
        // now running; the following deadline is on the grid again.
        {"a stall of 35 ms", {0ms, 35ms, 0ms, 0ms}, {10ms, 50ms}, 2},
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
    }
}

std::string Record(const char* address, char fill) { return std::string(address) + std::string(32, fill); }

TEST(FirstDifference, ByAddress) {
    struct Case {
        const char* name;
        std::vector<std::string> file, unit;
        bool found;
        uint32_t address;
    } const cases[] = {
        {"equal", {Record("0000", 'A'), Record("0010", 'B')}, {Record("0000", 'A'), Record("0010", 'B')}, false, 0},
        {"hex digits in either case", {Record("00a0", 'b')}, {Record("00A0", 'B')}, false, 0},
        {"one changed record", {Record("0000", 'A'), Record("0010", 'B'), Record("0020", 'C')},
         {Record("0000", 'A'), Record("0010", '0'), Record("0020", '0')}, true, 0x10},
        {"missing on the unit", {Record("0000", 'A'), Record("0010", 'B')}, {Record("0000", 'A')}, true, 0x10},
        {"extra on the unit", {Record("0000", 'A')}, {Record("0000", 'A'), Record("0010", 'B')}, true, 0x10},
        // A unit stores by address: the file's later record for 0000 is the one it keeps.
        {"a repeated address: the later record counts", {Record("0000", 'A'), Record("0000", 'C')},
         {Record("0000", 'C')}, false, 0},
        {"a row the file does not hold, erased on the unit", {Record("0010", 'A')},
         {Record("0000", 'F'), Record("0010", 'A')}, false, 0},
        {"an erased row is compared where the file holds it", {Record("0000", 'A')}, {Record("0000", 'F')}, true, 0},
        {"a row the file does not hold, written on the unit", {Record("0010", 'A')},
         {Record("0000", 'f'), Record("0010", 'A'), Record("0020", '0')}, true, 0x20},
        {"file order does not matter", {Record("0010", 'B'), Record("0000", 'A')},
         {Record("0000", 'A'), Record("0010", 'B')}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto d = korrin::cli::FirstDifference(c.file, c.unit);
        EXPECT_EQ(d.found, c.found);
        if (c.found) {
            EXPECT_EQ(d.address, c.address);
        }
    }
}

}  // namespace
