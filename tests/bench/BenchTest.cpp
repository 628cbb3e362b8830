// The benchmark's bounds against the engine's course of calls worked out by
// hand, and a short run of korrin-bench: the runs complete, the table prints,
// and the figures are sane. Nothing here depends on how fast the machine is.
#include "Bounds.h"
#include "Process.h"
#include "PtyKit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>

namespace {

using korrin::bench::Direction;
using korrin::bench::RoundTripTicks;
using korrin::bench::TransferBounds;
using namespace std::chrono_literals;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(BenchBounds, CallsOfAWholeTransfer) {
    // blocks = records + 1 (the end block). Download: open, "D", "r", three
    // settle calls, the first block's call, one call per block's "A", close,
    // finish. Upload: open, "U", "r", one call per block, close, finish.
    const struct {
        const char* name;
        Direction direction;
        uint32_t records;
        uint32_t baud;
        uint64_t tickBound;
        uint64_t quantised;
        double lineSeconds;
    } cases[] = {
        {"empty download", Direction::Download, 0, 0, 1 + 9, 1 + 9, 0},
        {"unpaced download", Direction::Download, 4096, 0, 4097 + 9, 4097 + 9, 0},
        {"unpaced upload", Direction::Upload, 4096, 0, 4097 + 5, 4097 + 5, 0},
        // 39 bytes a block at 115200 take 3.4 ms: still one tick.
        {"115200 download", Direction::Download, 4096, 115200, 4106, 4106, (2 + 4097 * 39) * 10 / 115200.0},
        // 39 bytes take 20.3 ms (3 ticks); 38 take 19.8 ms (2 ticks).
        {"19200 download", Direction::Download, 4096, 19200, 4106, 4097 * 3 + 9, (2 + 4097 * 39) * 10 / 19200.0},
        {"19200 upload", Direction::Upload, 4096, 19200, 4102, 2 + 4096 * 2 + 5, (2 + 4097 * 38) * 10 / 19200.0},
        // 39 bytes take 40.6 ms (5 ticks); 38 take 39.6 ms, 37 take 38.5 ms (4 ticks).
        {"9600 download", Direction::Download, 4096, 9600, 4106, 4097 * 5 + 9, (2 + 4097 * 39) * 10 / 9600.0},
        {"9600 upload", Direction::Upload, 4096, 9600, 4102, 4 + 4096 * 4 + 5, (2 + 4097 * 38) * 10 / 9600.0},
        // At 300 baud even the start's "r" (2 bytes, 66.7 ms) costs 7 ticks.
        {"300 upload", Direction::Upload, 1, 300, 2 + 5, 124 + 127 + 7 - 1 + 5, (2 + 2 * 38) * 10 / 300.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto b = TransferBounds(c.direction, c.records, c.baud);
        EXPECT_EQ(b.tickBoundTicks, c.tickBound);
        EXPECT_EQ(b.quantisedTicks, c.quantised);
        EXPECT_NEAR(b.lineBoundSeconds, c.lineSeconds, 1e-9);
    }
}

TEST(BenchBounds, RoundTripRoundsUpToWholeTicks) {
    const struct {
        uint64_t bytes;
        uint32_t baud;
        uint64_t ticks;
    } cases[] = {
        {38, 0, 1},      // unpaced: the next call
        {1, 9600, 1},    // well within one tick, still the next call
        {10, 10000, 1},  // exactly 10 ms
        {11, 10000, 2},  // just over
        {39, 9600, 5},
        {38, 9600, 4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RoundTripTicks(c.bytes, c.baud), c.ticks) << c.bytes << " bytes at " << c.baud;
    }
}

// A CSV section as rows of named fields.
std::vector<std::map<std::string, std::string>> CsvRows(const std::vector<std::string>& lines, size_t& at) {
    std::vector<std::map<std::string, std::string>> rows;
    auto split = [](const std::string& line) {
        std::vector<std::string> fields;
        std::istringstream in(line);
        for (std::string f; std::getline(in, f, ',');) fields.push_back(f);
        if (!line.empty() && line.back() == ',') fields.push_back("");
        return fields;
    };
    if (at >= lines.size()) return rows;
    const auto header = split(lines[at++]);
    for (; at < lines.size() && !lines[at].empty(); ++at) {
        const auto fields = split(lines[at]);
        std::map<std::string, std::string> row;
        for (size_t i = 0; i < header.size() && i < fields.size(); ++i) row[header[i]] = fields[i];
        rows.push_back(row);
    }
    return rows;
}

double Number(const std::map<std::string, std::string>& row, const std::string& key) {
    const auto it = row.find(key);
    if (it == row.end() || it->second.empty()) return NAN;
    return std::strtod(it->second.c_str(), nullptr);
}

TEST(BenchSmoke, ShortUnpacedRunPrintsSaneFigures) {
    korrin::testkit::TempWorkDir dir;
    std::vector<std::string> args = {"--records", "64", "--runs", "1", "--rates", "unpaced", "--csv-file", "smoke.csv"};
#ifdef KORRIN_BENCH_WINDOW
    args.insert(args.end(), {"--window-seconds", "1", "--window-runs", "1"});
#else
    args.push_back("--no-window");
#endif
    korrin::bench::Process bench({KORRIN_BENCH, args, "", "bench.out", "bench.err", {}});
    const auto exit = bench.Wait(korrin::bench::Clock::now() + 3min);
    const std::string out = korrin::bench::ReadFile("bench.out");
    ASSERT_TRUE(exit.exited);
    ASSERT_EQ(exit.code, 0) << out << korrin::bench::ReadFile("bench.err");

    // The table: a header and one row per direction, then the verdict.
    EXPECT_NE(out.find("xfer s (spread)"), std::string::npos) << out;
    EXPECT_NE(out.find("unpaced  download"), std::string::npos) << out;
    EXPECT_NE(out.find("unpaced  upload"), std::string::npos) << out;
    EXPECT_NE(out.find("Targets: "), std::string::npos) << out;

    const auto lines = Lines(korrin::bench::ReadFile("smoke.csv"));
    size_t at = 0;
    const auto transfers = CsvRows(lines, at);
    ASSERT_EQ(transfers.size(), 2u);
    for (const auto& row : transfers) {
        SCOPED_TRACE(row.at("direction"));
        EXPECT_EQ(row.at("records"), "64");
        EXPECT_EQ(row.at("completed"), "1");
        const double ticks = Number(row, "ticks");
        const double bound = Number(row, "tick_bound_ticks");
        // A download sends one block per call at most, so it cannot beat the
        // bound. An upload may: a block that arrives within the call that
        // answered the one before is taken by that call's next pass.
        if (row.at("direction") == "download") {
            EXPECT_GE(ticks, bound);
        }
        // A single lost reply would cost 100 calls on its own.
        EXPECT_LT(ticks, bound + 50);
        EXPECT_GT(Number(row, "transfer_s"), 0);
        EXPECT_GE(Number(row, "wall_s"), Number(row, "transfer_s"));
        EXPECT_GT(Number(row, "records_per_s"), 0);
        EXPECT_GT(Number(row, "cpu_s"), 0);
        EXPECT_GT(Number(row, "rss_mib"), 0);
        EXPECT_LT(Number(row, "rss_mib"), 1024);
        EXPECT_GT(Number(row, "ratio_calls"), 0);
    }
#ifdef KORRIN_BENCH_WINDOW
    ASSERT_LT(at, lines.size());
    ++at;  // the blank line between the sections
    const auto window = CsvRows(lines, at);
    ASSERT_EQ(window.size(), 2u);
    EXPECT_EQ(window[0].at("measure"), "window_idle_cpu");
    EXPECT_GE(Number(window[0], "median"), 0);
    EXPECT_EQ(window[1].at("measure"), "window_first_refresh");
    EXPECT_GT(Number(window[1], "median"), 0);
#endif
}

}  // namespace
