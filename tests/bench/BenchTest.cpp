// The benchmark's bounds against the engine's course of calls worked out by
// hand, the verdict that decides --require-targets, and a short run of
// korrin-bench: the runs complete, the table prints, and the figures are sane.
// Nothing here depends on how fast the machine is.
#include "Bounds.h"
#include "Options.h"
#include "ChildProcess.h"
#include "MachineWatch.h"
#include "PtyKit.h"
#include "Summary.h"
#include "Verdict.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>

namespace {

using namespace korrin::bench;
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

TEST(BenchVerdict, OneCaseAgainstItsTargets) {
    const double nan = NAN;
    const struct {
        const char* name;
        CaseFigures figures;  // baud, runs, failures, /tick, /quant, CPU %, RSS MiB, timing, /line, blocks/s
        const char* verdict;
    } cases[] = {
        {"unpaced, all held", {0, 3, 0, 0.99, 0.5, 2.0, 4.0}, "ok"},
        {"unpaced, exactly the least ratio", {0, 3, 0, 0.97, 0.0, 2.0, 4.0}, "ok"},
        {"unpaced, just short of the tick bound", {0, 3, 0, 0.969, 0.99, 2.0, 4.0}, "MISS:tick"},
        {"paced, judged on the quantised bound only", {19200, 3, 0, 0.33, 0.99, 2.0, 4.0}, "ok"},
        {"paced, short of the quantised bound", {19200, 3, 0, 0.99, 0.96, 2.0, 4.0}, "MISS:quantised"},
        {"CPU at its limit", {0, 3, 0, 1.0, 1.0, 3.0, 4.0}, "MISS:cpu"},
        {"RSS at its limit", {0, 3, 0, 1.0, 1.0, 2.0, 8.0}, "MISS:rss"},
        {"one run of three failed", {9600, 3, 1, 0.2, 1.0, 0.5, 4.0}, "MISS:failed runs"},
        {"no run completed", {0, 2, 2, nan, nan, nan, nan}, "MISS:no run completed,tick,cpu,rss"},
        {"a ratio no run gave", {0, 1, 0, nan, 1.0, 2.0, 4.0}, "MISS:tick"},
        {"every miss named, in order", {57600, 3, 1, 1.0, 0.5, 5.0, 9.0}, "MISS:failed runs,quantised,cpu,rss"},
        // Fast timing: judged on the line bound (paced) or blocks per second
        // (unpaced), never on the tick bounds; CPU only up to 9600 baud.
        {"fast, paced, all held", {115200, 3, 0, 0.1, 0.2, 20.0, 4.0, Timing::Fast, 0.92, 280}, "ok"},
        {"fast, exactly the least line ratio", {19200, 3, 0, 0.1, 0.2, 2.0, 4.0, Timing::Fast, 0.90, 60}, "ok"},
        {"fast, short of the line bound", {57600, 3, 0, 1.0, 1.0, 2.0, 4.0, Timing::Fast, 0.899, 150}, "MISS:line"},
        {"fast at 9600: CPU judged", {9600, 3, 0, 1.0, 1.0, 3.0, 4.0, Timing::Fast, 0.95, 24}, "MISS:cpu"},
        {"fast, unpaced, enough blocks", {0, 3, 0, 0.1, 0.1, 60.0, 4.0, Timing::Fast, nan, 2000}, "ok"},
        {"fast, unpaced, too few blocks", {0, 3, 0, 1.0, 1.0, 1.0, 4.0, Timing::Fast, nan, 1999}, "MISS:blocks/s"},
        {"fast, RSS at its limit", {0, 3, 0, 1.0, 1.0, 1.0, 8.0, Timing::Fast, nan, 3000}, "MISS:rss"},
        {"fast, no run completed", {9600, 2, 2, nan, nan, nan, nan, Timing::Fast, nan, nan},
         "MISS:no run completed,line,cpu,rss"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CaseVerdict v = JudgeCase(c.figures);
        EXPECT_EQ(v.text, c.verdict);
        EXPECT_EQ(v.held, std::string(c.verdict) == "ok");
    }
}

TEST(BenchVerdict, ManyUnitsAgainstTheirTargets) {
    const double nan = NAN;
    const Timing ticks = Timing::Ticks;
    const Timing fast = Timing::Fast;
    const struct {
        const char* name;
        // units, runs, failures, ratio, CPU % per unit, skipped ticks, of those outside the
        // machine's stalls, timing, baud, lines,
        // the slowest unit's line ratio and blocks per second, peak RSS
        ScaleFigures figures;
        const char* verdict;
    } cases[] = {
        {"8 units, all held", {8, 1, 0, 1.01, 0.3, 0, 0}, "ok"},
        {"8 units, exactly the most ratio", {8, 1, 0, 1.05, 0.3, 0, 0}, "ok"},
        {"8 units, slower than one alone", {8, 1, 0, 1.051, 0.3, 0, 0}, "MISS:time"},
        {"32 units, time not judged", {32, 1, 0, 1.4, 0.3, 0, 0}, "ok"},
        {"32 units, a skipped tick", {32, 1, 0, 1.0, 0.3, 1, 1}, "MISS:skipped"},
        {"32 units, skips only in the machine's stalls", {32, 1, 0, 1.0, 0.3, 4, 0}, "ok"},
        {"32 units, one skip of its own beside the machine's", {32, 1, 0, 1.0, 0.3, 4, 1}, "MISS:skipped"},
        {"CPU at its limit", {32, 1, 0, 1.0, 0.5, 0, 0}, "ok"},
        {"CPU over its limit", {8, 1, 0, 1.0, 0.51, 0, 0}, "MISS:cpu"},
        {"no run completed", {8, 1, 1, nan, nan, nan, nan}, "MISS:no run completed,time,cpu,skipped"},
        // Fast timing: paced, each unit near its line and no slower than one
        // alone; unpaced, blocks per second; neither CPU nor skips judged.
        {"fast, paced, held", {8, 1, 0, 1.02, 9.0, 5, 5, fast, 115200, 0, 0.93, 0, 3}, "ok"},
        {"fast, paced, a unit short of its line", {8, 1, 0, 1.02, 0.1, 0, 0, fast, 115200, 0, 0.899, 0, 3}, "MISS:line"},
        {"fast, paced, slower than alone", {8, 1, 0, 1.06, 0.1, 0, 0, fast, 115200, 0, 0.95, 0, 3}, "MISS:time"},
        {"fast, unpaced, held", {8, 1, 0, 3.0, 9.0, 0, 0, fast, 0, 0, nan, 1000, 3}, "ok"},
        {"fast, unpaced, too few blocks", {8, 1, 0, 1.0, 0.1, 0, 0, fast, 0, 0, nan, 999, 3}, "MISS:blocks/s"},
        // The file of many lines: only its peak RSS.
        {"many lines, under 8 MiB", {8, 1, 0, nan, 9.0, 3, 3, fast, 0, 100000, nan, 10, 7.9}, "ok"},
        {"many lines, 8 MiB", {8, 1, 0, 1.0, 0.1, 0, 0, fast, 0, 100000, 1.0, 5000, 8.0}, "MISS:rss"},
        {"ticks is the default", {8, 1, 0, 1.0, 0.1, 0, 0, ticks, 0, 0, nan, nan, nan}, "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CaseVerdict v = JudgeScale(c.figures);
        EXPECT_EQ(v.text, c.verdict);
        EXPECT_EQ(v.held, std::string(c.verdict) == "ok");
    }
    EXPECT_EQ(JudgeRatio(6, 0, true).text, "ok");
    EXPECT_EQ(JudgeRatio(6, 1, true).text, "MISS:failed runs");
    EXPECT_EQ(JudgeRatio(6, 6, false).text, "MISS:no run completed,ratio");

    std::vector<ScaleSpec> scale;
    std::string error;
    EXPECT_TRUE(ParseScale("8,32:fast:115200,8:unpaced:fast", scale, error)) << error;
    EXPECT_EQ(scale, (std::vector<ScaleSpec>{{8}, {32, fast, 115200}, {8, fast, 0}}));
    EXPECT_TRUE(ParseScale("none", scale, error));
    EXPECT_TRUE(scale.empty());
    for (const char* bad : {"", "1", "8,x", "65", "8:quick", "8:fast:-1", "8::fast"}) {
        EXPECT_FALSE(ParseScale(bad, scale, error)) << bad;
    }
}

// A loader stall is the machine's when the bench's own sleeper was held at
// some moment of it; the loader's clock and ours are the same monotonic one.
TEST(BenchMachineWatch, SkipsCountAsTheMachinesOnlyWhereTheSleeperWasHeldToo) {
    const std::string figures =
        R"({"ticks":4100,"skippedTicks":9,"stalls":[)"
        R"({"dueMonotonicSeconds":100.0,"lateMs":35.0,"skipped":2},)"
        R"({"dueMonotonicSeconds":200.0,"lateMs":12.5,"skipped":1},)"
        R"({"dueMonotonicSeconds":300.0,"lateMs":60.0,"skipped":5}]})";
    const std::vector<LoaderStall> stalls = LoaderStalls(figures);
    ASSERT_EQ(stalls.size(), 3u);
    const auto at = [](double seconds) {
        return MachineWatch::Clock::time_point(
            std::chrono::duration_cast<MachineWatch::Clock::duration>(std::chrono::duration<double>(seconds)));
    };
    EXPECT_EQ(stalls[1].noticed - stalls[1].due, std::chrono::microseconds(12500));
    const struct {
        const char* name;
        std::vector<MachineWatch::Late> held;
        uint64_t expected;
    } cases[] = {
        {"never held", {}, 0},
        {"held inside the first stall", {{at(100.010), at(100.030)}}, 2},
        {"held across the start of the last", {{at(299.990), at(300.008)}}, 5},
        {"held just before the first, and just after the second", {{at(99.90), at(100.0)}, {at(200.013), at(200.1)}}, 0},
        {"held in two stalls", {{at(100.0), at(100.006)}, {at(300.05), at(300.07)}}, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SkippedWhileHeld(stalls, c.held), c.expected);
    }
    // No stalls listed, or no figures at all: nothing is the machine's.
    EXPECT_TRUE(LoaderStalls(R"({"ticks":5,"skippedTicks":0})").empty());
    EXPECT_TRUE(LoaderStalls("not json").empty());
}

TEST(BenchVerdict, WindowLimits) {
    const struct {
        double idlePercent;
        bool idleHeld;
        double firstRefreshMs;
        bool refreshHeld;
    } cases[] = {
        {1.99, true, 399.9, true},
        {2.0, false, 400.0, true},  // idle below 2 %, refresh within 400 ms
        {2.01, false, 400.1, false},
        {NAN, false, NAN, false},   // no run gave a figure
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IdleHeld(c.idlePercent), c.idleHeld) << c.idlePercent;
        EXPECT_EQ(FirstRefreshHeld(c.firstRefreshMs), c.refreshHeld) << c.firstRefreshMs;
    }
}

TEST(BenchVerdict, ExitCode) {
    const struct {
        const char* name;
        bool anyRunFailed;
        bool requireTargets;
        bool held;
        int code;
    } cases[] = {
        {"targets missed, not required", false, false, false, 0},
        {"targets missed, required", false, true, false, 3},
        {"targets held, required", false, true, true, 0},
        {"a failed run outranks the targets", true, true, false, 1},
        {"a failed run with every target held", true, false, true, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ExitCode(c.anyRunFailed, c.requireTargets, c.held), c.code) << c.name;
    }
}

// From the runs' own figures to the one answer --require-targets acts on.
TEST(BenchVerdict, TargetsHeldOverCasesAndWindow) {
    constexpr uint32_t kRecords = 64;
    // A run at exactly the tick bound, using cpuPercent of a core over 2 s.
    auto run = [](const Bounds& b, double cpuPercent) {
        TransferRun r;
        r.ok = true;
        r.transferSeconds = b.TickBoundSeconds();
        r.processSeconds = 2;
        r.cpuSeconds = 2 * cpuPercent / 100;
        r.rssMiB = 4;
        return r;
    };
    enum class Window { NotMeasured, Held, IdleHigh, RefreshSlow, NoFigures };
    const struct {
        const char* name;
        double uploadCpuPercent;
        bool uploadRunFailed;
        Window window;
        bool held;
    } cases[] = {
        {"every case held, no window", 1.0, false, Window::NotMeasured, true},
        {"every case and the window held", 1.0, false, Window::Held, true},
        {"one case over its CPU", 3.5, false, Window::Held, false},
        {"one case with a failed run", 1.0, true, Window::Held, false},
        {"the window idles too busily", 1.0, false, Window::IdleHigh, false},
        {"the window refreshes late", 1.0, false, Window::RefreshSlow, false},
        {"the window gave no figures", 1.0, false, Window::NoFigures, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Case> transfers;
        for (Direction d : {Direction::Download, Direction::Upload}) {
            Case tc{0, d, TransferBounds(d, kRecords, 0), {}, 0};
            const bool upload = d == Direction::Upload;
            for (int i = 0; i < 3; ++i) tc.runs.push_back(run(tc.bounds, upload ? c.uploadCpuPercent : 1.0));
            if (upload && c.uploadRunFailed) {
                tc.runs[1] = TransferRun{};
                tc.failures = 1;
            }
            transfers.push_back(tc);
        }
        WindowFigures window;
        if (c.window != Window::NoFigures) {
            // Medians: 0.6 % or 2.5 %; 310 ms or 450 ms.
            const bool idleHigh = c.window == Window::IdleHigh;
            const bool refreshSlow = c.window == Window::RefreshSlow;
            window.idlePercent = {0.5, idleHigh ? 2.5 : 0.6, idleHigh ? 2.6 : 0.7};
            window.firstRefreshMs = {300.0, refreshSlow ? 450.0 : 310.0, refreshSlow ? 460.0 : 320.0};
        }
        EXPECT_EQ(TargetsHeld(transfers, kRecords, c.window == Window::NotMeasured ? nullptr : &window), c.held);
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
    std::vector<std::string> args = {"--records", "64", "--runs", "1", "--rates", "unpaced", "--rss-lines", "300",
                                     "--scale", "2", "--rss-units", "2", "--verify-rates", "unpaced",
                                     "--ideal-rates", "unpaced", "--csv-file", "smoke.csv"};
#ifdef KORRIN_BENCH_WINDOW
    args.insert(args.end(), {"--window-seconds", "1", "--window-runs", "1"});
#else
    args.push_back("--no-window");
#endif
    korrin::testkit::Child bench(KORRIN_BENCH, args, "bench");
    const korrin::testkit::ChildEnding end = bench.Wait(3min);
    const std::string& out = end.out;
    ASSERT_TRUE(end.ended);
    ASSERT_EQ(end.code, 0) << out << end.err;

    // The table: a header and one row per direction and timing, the memory
    // case, then the verdict.
    EXPECT_NE(out.find("xfer s (spread)"), std::string::npos) << out;
    EXPECT_NE(out.find("unpaced  download ticks"), std::string::npos) << out;
    EXPECT_NE(out.find("unpaced  upload   ticks"), std::string::npos) << out;
    EXPECT_NE(out.find("unpaced  download fast"), std::string::npos) << out;
    EXPECT_NE(out.find("unpaced  upload   fast"), std::string::npos) << out;
    EXPECT_NE(out.find("Targets: "), std::string::npos) << out;
    EXPECT_NE(out.find("Many units at once"), std::string::npos) << out;

    const auto lines = Lines(korrin::testkit::ReadFile("smoke.csv"));
    size_t at = 0;
    const auto transfers = CsvRows(lines, at);
    ASSERT_EQ(transfers.size(), 5u);
    EXPECT_EQ(transfers[4].at("records"), "300");
    EXPECT_EQ(transfers[4].at("timing"), "fast");
    EXPECT_EQ(transfers[4].at("completed"), "1");
    for (size_t i = 0; i < 4; ++i) {
        const auto& row = transfers[i];
        SCOPED_TRACE(row.at("direction") + " " + row.at("timing"));
        EXPECT_EQ(row.at("timing"), i % 2 == 0 ? "ticks" : "fast");
        EXPECT_GT(Number(row, "blocks_per_s"), 0);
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
        // A single lost reply would cost 100 calls on its own; replies that
        // a loaded machine delivers a tick late stay well below that.
        EXPECT_LT(ticks, bound + 95);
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
    // Two units at once, beside one alone: both completed, their times measured.
    ASSERT_LT(at, lines.size());
    ++at;
    const auto scale = CsvRows(lines, at);
    ASSERT_EQ(scale.size(), 2u);
    EXPECT_EQ(scale[0].at("units"), "2");
    EXPECT_EQ(scale[0].at("timing"), "ticks");
    EXPECT_EQ(scale[0].at("completed"), "1");
    EXPECT_GT(Number(scale[0], "alone_s"), 0);
    EXPECT_GT(Number(scale[0], "all_s"), 0);
    EXPECT_GT(Number(scale[0], "cpu_s"), 0);
    EXPECT_GT(Number(scale[0], "blocks_per_s"), 0);
    EXPECT_GE(Number(scale[0], "skipped_ticks"), 0);
    // The memory case on two ports: the file of 300 lines, fast.
    EXPECT_EQ(scale[1].at("lines"), "300");
    EXPECT_EQ(scale[1].at("timing"), "fast");
    EXPECT_EQ(scale[1].at("completed"), "1");
    EXPECT_GT(Number(scale[1], "rss_mib"), 0);
    // download --verify beside the download, korrin-dl beside the minimal loader.
    ASSERT_LT(at, lines.size());
    ++at;
    const auto ratios = CsvRows(lines, at);
    ASSERT_EQ(ratios.size(), 3u);
    EXPECT_EQ(ratios[0].at("compare"), "verify/download");
    EXPECT_EQ(ratios[1].at("compare"), "minimal/korrin-dl");
    EXPECT_EQ(ratios[2].at("compare"), "minimal/korrin-dl blocks");
    for (const auto& row : ratios) {
        SCOPED_TRACE(row.at("compare"));
        EXPECT_GT(Number(row, "reference_s"), 0);
        EXPECT_GT(Number(row, "measured_s"), 0);
        // Reading a unit back costs time; both loaders measured.
        EXPECT_GT(Number(row, "ratio"), row.at("compare") == "verify/download" ? 1.0 : 0.0);
    }
    // The unit sees the blocks inside each loader's whole transfer.
    EXPECT_LT(Number(ratios[2], "reference_s"), Number(ratios[1], "reference_s"));
    EXPECT_LT(Number(ratios[2], "measured_s"), Number(ratios[1], "measured_s"));
}

}  // namespace
