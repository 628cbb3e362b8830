// korrin-bench: how close the loader comes to the limits of its tick and of
// its line. Every case is a whole run of korrin-dl against korrin-unit-sim on
// a pseudo-terminal, in a fresh directory where COM1..COM9 are links that lead
// nowhere except COM3, the unit. The loader is measured from outside (wall
// time, rusage) and by its own run figures (ticks, seconds).
// Then the window: idle cost while discovery runs with no unit, and the time
// from exec to its first refresh.
#include "Bounds.h"
#include "Process.h"
#include "PtyLink.h"
#include "Records.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <unistd.h>

#ifndef KORRIN_WINDOW
#define KORRIN_WINDOW ""
#define KORRIN_WINDOW_PROBE ""
#endif

namespace fs = std::filesystem;
using namespace korrin::bench;
using namespace std::chrono_literals;

namespace {

// Targets of the issue that this benchmark answers.
constexpr double kMinRatio = 0.97;
constexpr double kMaxLoaderCpuPercent = 3.0;
constexpr double kMaxLoaderRssMiB = 8.0;
constexpr double kMaxWindowIdlePercent = 2.0;
constexpr double kMaxFirstRefreshMs = 400.0;

constexpr auto kReadyWait = 10s;
constexpr unsigned long kUnitTimerSlackNs = 1;
constexpr auto kWindowWarmUp = 1s;

struct Options {
    uint32_t records = 4096;
    int runs = 3;
    std::vector<uint32_t> rates{0, 115200, 57600, 19200, 9600};
    std::vector<Direction> directions{Direction::Download, Direction::Upload};
    double windowSeconds = 10;
    int windowRuns = 0;  // 0: as many as runs
    bool noWindow = false;
    bool noTransfers = false;
    bool csv = false;
    std::string csvFile;
    bool keep = false;
    bool requireTargets = false;
    std::string loader = KORRIN_DL;
    std::string unitSim = KORRIN_UNIT_SIM;
    std::string window = KORRIN_WINDOW;
    std::string windowProbe = KORRIN_WINDOW_PROBE;
};

struct TransferRun {
    bool ok = false;
    std::string error;
    double processSeconds = 0;
    double transferSeconds = 0;
    uint64_t transferTicks = 0;
    uint64_t skippedTicks = 0;
    double cpuSeconds = 0;
    double rssMiB = 0;
};

struct Case {
    uint32_t baud = 0;
    Direction direction = Direction::Download;
    Bounds bounds;
    std::vector<TransferRun> runs;
    int failures = 0;
};

double Median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Spread(const std::vector<double>& v) {
    if (v.empty()) return NAN;
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return *hi - *lo;
}

template <typename F>
std::vector<double> Collect(const std::vector<TransferRun>& runs, F f) {
    std::vector<double> v;
    for (const auto& r : runs) {
        if (r.ok) v.push_back(f(r));
    }
    return v;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The number after "key": in a one-line JSON object; nullopt when absent.
std::optional<double> JsonNumber(const std::string& line, const std::string& key) {
    const std::string tag = "\"" + key + "\":";
    const size_t at = line.find(tag);
    if (at == std::string::npos) return std::nullopt;
    const char* start = line.c_str() + at + tag.size();
    char* end = nullptr;
    const double value = std::strtod(start, &end);
    if (end == start) return std::nullopt;
    return value;
}

std::string LoadAverage() {
    std::string text = ReadFile("/proc/loadavg");
    std::istringstream in(text);
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// A fresh working directory where only COM3 can ever be the unit.
bool MakeRunDir(const fs::path& dir, uint32_t baud, std::string& error) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        error = "cannot create " + dir.string() + ": " + ec.message();
        return false;
    }
    if (!korrin::sim::HideComPorts(dir.string(), error)) return false;
    if (baud > 0) {
        // The rate the loader sets on the port; a pty ignores it, the unit paces.
        FILE* config = std::fopen((dir / "Config.txt").c_str(), "w");
        if (config == nullptr) {
            error = "cannot write Config.txt in " + dir.string();
            return false;
        }
        std::fprintf(config, "1\n%u\n", static_cast<unsigned>(baud));
        std::fclose(config);
    }
    return true;
}

TransferRun RunTransfer(const Options& opt, const Case& c, const fs::path& dir, const fs::path& recordFile,
                        const std::string& expectedRecords) {
    TransferRun run;
    if (!MakeRunDir(dir, c.baud, run.error)) return run;
    const bool download = c.direction == Direction::Download;

    // The unit stands in for a wire and a unit's UART, which see a byte the
    // moment it ends: it polls the line during transfers instead of sleeping
    // (a sleeping thread wakes tens of microseconds late, twice a round trip,
    // and an upload at 19200 baud has 0.2 ms to spare in its two ticks), and
    // it runs without timer slack. The loader keeps its own scheduling.
    Command unitCommand{opt.unitSim, {"--link", "./COM3", "--exit-after", "1", "--busy-poll"}, dir.string(),
                        "sim.out", "sim.err", {}};
    unitCommand.timerSlackNs = kUnitTimerSlackNs;
    if (c.baud > 0) {
        unitCommand.args.push_back("--line-baud");
        unitCommand.args.push_back(std::to_string(c.baud));
    }
    if (download) {
        unitCommand.args.push_back("--store");
        unitCommand.args.push_back("store.txt");
    } else {
        unitCommand.args.push_back("--generate");
        unitCommand.args.push_back(std::to_string(opt.records));
    }
    Process unit(unitCommand);
    if (!unit.Started() || !WaitForText((dir / "sim.out").string(), "ready on", Clock::now() + kReadyWait)) {
        run.error = "the simulated unit did not start: " + ReadFile((dir / "sim.err").string());
        return run;
    }

    const std::string file = download ? recordFile.string() : "received.txt";
    // Progress goes to a file, not to a pipe: a reader woken by every tick's
    // line would compete for the CPU with the unit and the loader.
    Process loader({opt.loader, {"--progress", "json", download ? "download" : "upload", file}, dir.string(),
                    "loader.out", "loader.err", {}});
    // Generous: three times the slowest bound, and discovery.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(c.bounds.QuantisedSeconds() * 3 + 60));
    const Exit exit = loader.Wait(deadline);
    unit.Wait(Clock::now() + 5s);

    const std::string errText = ReadFile((dir / "loader.err").string());
    std::string summary;
    std::istringstream errLines(errText);
    for (std::string line; std::getline(errLines, line);) {
        if (line.rfind("{\"ticks\":", 0) == 0) summary = line;
    }
    if (!exit.exited) {
        run.error = "the loader did not end within the deadline";
        return run;
    }
    if (exit.code != 0) {
        run.error = "the loader ended with code " + std::to_string(exit.code) + ": " +
                    ReadFile((dir / "loader.out").string()) + errText.substr(errText.size() > 400 ? errText.size() - 400 : 0);
        return run;
    }
    const auto seconds = JsonNumber(summary, "seconds");
    const auto discoveryTicks = JsonNumber(summary, "discoveryTicks");
    const auto transferTicks = JsonNumber(summary, "transferTicks");
    if (!seconds || !discoveryTicks || !transferTicks) {
        run.error = "the loader printed no run figures";
        return run;
    }
    const std::string got = ReadFile((dir / (download ? "store.txt" : "received.txt")).string());
    if (got != expectedRecords) {
        run.error = download ? "the unit's records differ from the file sent" : "the received file differs from the unit's records";
        return run;
    }

    run.transferTicks = static_cast<uint64_t>(*transferTicks);
    run.skippedTicks = static_cast<uint64_t>(JsonNumber(summary, "skippedTicks").value_or(0));
    // The loader's clock starts at its first tick and its ticks lie on a fixed
    // grid, so discovery took its ticks' slots; one tick more covers the last
    // step's own tick. Slots skipped after stalls in discovery count against
    // the transfer.
    run.transferSeconds = *seconds - *discoveryTicks * kTickSeconds + kTickSeconds;
    run.processSeconds = Seconds(exit.at - loader.StartedAt());
    run.cpuSeconds = Seconds(std::chrono::seconds(exit.usage.ru_utime.tv_sec) +
                             std::chrono::microseconds(exit.usage.ru_utime.tv_usec) +
                             std::chrono::seconds(exit.usage.ru_stime.tv_sec) +
                             std::chrono::microseconds(exit.usage.ru_stime.tv_usec));
    run.rssMiB = static_cast<double>(exit.usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
    run.ok = true;
    return run;
}

struct WindowFigures {
    std::vector<double> idlePercent;
    std::vector<double> firstRefreshMs;
    std::map<std::string, std::vector<double>> stageMs;  // main, application, constructed, shown
    std::vector<std::string> errors;
};

void RunWindowIdle(const Options& opt, const fs::path& dir, WindowFigures& w) {
    std::string error;
    if (!MakeRunDir(dir, 0, error)) {
        w.errors.push_back(error);
        return;
    }
    Process window({opt.window, {}, dir.string(), "window.out", "window.err", {{"QT_QPA_PLATFORM", "offscreen"}}});
    if (!window.Started()) {
        w.errors.push_back("cannot start " + opt.window);
        return;
    }
    // Start-up is measured on its own; the idle cost is the steady state after it.
    std::this_thread::sleep_for(kWindowWarmUp);
    const double cpu0 = ProcessCpuSeconds(window.Pid());
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(opt.windowSeconds));
    const double cpu1 = ProcessCpuSeconds(window.Pid());
    const auto t1 = Clock::now();
    if (cpu0 < 0 || cpu1 < 0) {
        w.errors.push_back("the window ended early: " + ReadFile((dir / "window.err").string()));
        return;
    }
    window.Signal(SIGTERM);
    window.Wait(Clock::now() + 5s);
    w.idlePercent.push_back((cpu1 - cpu0) / Seconds(t1 - t0) * 100);
}

void RunWindowStartup(const Options& opt, const fs::path& dir, WindowFigures& w) {
    std::string error;
    if (!MakeRunDir(dir, 0, error)) {
        w.errors.push_back(error);
        return;
    }
    Process probe({opt.windowProbe, {}, dir.string(), "", "probe.err", {{"QT_QPA_PLATFORM", "offscreen"}}});
    const auto lines = probe.ReadLines(Clock::now() + 30s);
    probe.Wait(Clock::now() + 5s);
    const double started = std::chrono::duration<double, std::milli>(probe.StartedAt().time_since_epoch()).count();
    std::map<std::string, double> at;
    for (const Line& line : lines) {
        std::istringstream in(line.text);
        std::string name;
        long long ns = 0;
        if (in >> name >> ns) at[name] = static_cast<double>(ns) / 1e6 - started;
    }
    if (!at.count("refresh")) {
        w.errors.push_back("the window probe reported no refresh: " + ReadFile((dir / "probe.err").string()));
        return;
    }
    w.firstRefreshMs.push_back(at["refresh"]);
    for (const auto& [name, ms] : at) w.stageMs[name].push_back(ms);
}

std::string Fixed(double v, int decimals) {
    if (std::isnan(v)) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

struct Summary {
    double processSeconds, transferSeconds, transferSpread, ticks, skipped, recordsPerSecond, cpuSeconds, cpuPercent,
        rssMiB, ratioTick, ratioLine, ratioQuantised, ratioCalls;
    bool held;
    std::string verdict;
};

Summary Summarise(const Case& c, uint32_t records) {
    Summary s{};
    const auto& r = c.runs;
    const Bounds& b = c.bounds;
    s.processSeconds = Median(Collect(r, [](const TransferRun& x) { return x.processSeconds; }));
    const auto transfer = Collect(r, [](const TransferRun& x) { return x.transferSeconds; });
    s.transferSeconds = Median(transfer);
    s.transferSpread = Spread(transfer);
    s.ticks = Median(Collect(r, [](const TransferRun& x) { return static_cast<double>(x.transferTicks); }));
    const auto skipped = Collect(r, [](const TransferRun& x) { return static_cast<double>(x.skippedTicks); });
    s.skipped = skipped.empty() ? NAN : *std::max_element(skipped.begin(), skipped.end());
    s.recordsPerSecond = records / s.transferSeconds;
    s.cpuSeconds = Median(Collect(r, [](const TransferRun& x) { return x.cpuSeconds; }));
    s.cpuPercent = Median(Collect(r, [](const TransferRun& x) { return x.cpuSeconds / x.processSeconds * 100; }));
    const auto rss = Collect(r, [](const TransferRun& x) { return x.rssMiB; });
    s.rssMiB = rss.empty() ? NAN : *std::max_element(rss.begin(), rss.end());
    s.ratioTick = Median(Collect(r, [&](const TransferRun& x) { return b.TickBoundSeconds() / x.transferSeconds; }));
    s.ratioLine = c.baud == 0 ? NAN
                              : Median(Collect(r, [&](const TransferRun& x) { return b.lineBoundSeconds / x.transferSeconds; }));
    s.ratioQuantised = Median(Collect(r, [&](const TransferRun& x) { return b.QuantisedSeconds() / x.transferSeconds; }));
    const double boundTicks = static_cast<double>(c.baud == 0 ? b.tickBoundTicks : b.quantisedTicks);
    s.ratioCalls = boundTicks / s.ticks;

    std::vector<std::string> missed;
    const double ratio = c.baud == 0 ? s.ratioTick : s.ratioQuantised;
    if (c.runs.size() == static_cast<size_t>(c.failures)) missed.push_back("no run completed");
    if (c.failures > 0 && c.runs.size() != static_cast<size_t>(c.failures)) missed.push_back("failed runs");
    if (!(ratio >= kMinRatio)) missed.push_back(c.baud == 0 ? "tick" : "quantised");
    if (!(s.cpuPercent < kMaxLoaderCpuPercent)) missed.push_back("cpu");
    if (!(s.rssMiB < kMaxLoaderRssMiB)) missed.push_back("rss");
    s.held = missed.empty();
    if (s.held) {
        s.verdict = "ok";
    } else {
        s.verdict = "MISS:";
        for (size_t i = 0; i < missed.size(); ++i) s.verdict += (i ? "," : "") + missed[i];
    }
    return s;
}

void PrintTable(FILE* out, const Options& opt, const std::vector<Case>& cases) {
    std::fprintf(out, "Transfers of %u records through korrin-dl and korrin-unit-sim on a pty; median of %d run%s, "
                      "spread = max - min\n\n",
                 opt.records, opt.runs, opt.runs == 1 ? "" : "s");
    std::fprintf(out, "%-8s %-8s %8s %16s %7s %6s %7s %6s %6s %5s | %9s %9s %9s | %6s %6s %6s %6s | %s\n", "line",
                 "dir", "wall s", "xfer s (spread)", "ticks", "skip", "rec/s", "CPU s", "CPU %", "RSS", "tick bnd",
                 "line bnd", "quant bnd", "/tick", "/line", "/quant", "/calls", "target");
    for (const Case& c : cases) {
        const Summary s = Summarise(c, opt.records);
        const Bounds& b = c.bounds;
        const std::string transfer = Fixed(s.transferSeconds, 2) + " (" + Fixed(s.transferSpread, 2) + ")";
        std::fprintf(out, "%-8s %-8s %8s %16s %7s %6s %7s %6s %6s %5s | %9s %9s %9s | %6s %6s %6s %6s | %s\n",
                     RateName(c.baud).c_str(), DirectionName(c.direction), Fixed(s.processSeconds, 2).c_str(),
                     transfer.c_str(), Fixed(s.ticks, 0).c_str(), Fixed(s.skipped, 0).c_str(),
                     Fixed(s.recordsPerSecond, 1).c_str(), Fixed(s.cpuSeconds, 2).c_str(),
                     Fixed(s.cpuPercent, 2).c_str(), Fixed(s.rssMiB, 1).c_str(), Fixed(b.TickBoundSeconds(), 2).c_str(),
                     c.baud == 0 ? "-" : Fixed(b.lineBoundSeconds, 2).c_str(), Fixed(b.QuantisedSeconds(), 2).c_str(),
                     Fixed(s.ratioTick, 3).c_str(), Fixed(s.ratioLine, 3).c_str(), Fixed(s.ratioQuantised, 3).c_str(),
                     Fixed(s.ratioCalls, 3).c_str(), s.verdict.c_str());
    }
    for (const Case& c : cases) {
        for (size_t i = 0; i < c.runs.size(); ++i) {
            if (!c.runs[i].ok) {
                std::fprintf(out, "  failed: %s %s run %zu: %s\n", RateName(c.baud).c_str(), DirectionName(c.direction),
                             i + 1, c.runs[i].error.c_str());
            }
        }
    }
    std::fprintf(out,
                 "\nwall: the loader process from exec to exit (discovery of COM3 included); xfer: the loader's own\n"
                 "time less discovery; CPU: user + sys of the loader process, %% of one core over its wall time; RSS: peak,\n"
                 "MiB. Bounds in seconds: tick = one block per 10 ms tick plus the fixed calls around the blocks;\n"
                 "line = bytes on the wire x 10 / baud; quant = each round trip rounded up to whole ticks. /x = bound\n"
                 "time over xfer time; /calls = bound ticks over ticks used (blind to stalls). Target: unpaced\n"
                 "/tick >= %.2f, paced /quant >= %.2f, CPU < %.0f %%, RSS < %.0f MiB.\n",
                 kMinRatio, kMinRatio, kMaxLoaderCpuPercent, kMaxLoaderRssMiB);
}

void WriteCsv(FILE* out, const Options& opt, const std::vector<Case>& cases, const WindowFigures* window) {
    std::fprintf(out, "line,direction,records,runs,completed,wall_s,transfer_s,transfer_spread_s,ticks,skipped_ticks,"
                      "records_per_s,cpu_s,cpu_percent,rss_mib,tick_bound_ticks,tick_bound_s,line_bound_s,"
                      "quantised_bound_ticks,quantised_bound_s,ratio_tick,ratio_line,ratio_quantised,ratio_calls,"
                      "target\n");
    for (const Case& c : cases) {
        const Summary s = Summarise(c, opt.records);
        const Bounds& b = c.bounds;
        std::fprintf(out, "%s,%s,%u,%zu,%zu,%s,%s,%s,%s,%s,%s,%s,%s,%s,%llu,%s,%s,%llu,%s,%s,%s,%s,%s,%s\n",
                     RateName(c.baud).c_str(), DirectionName(c.direction), opt.records, c.runs.size(),
                     c.runs.size() - static_cast<size_t>(c.failures), Fixed(s.processSeconds, 3).c_str(),
                     Fixed(s.transferSeconds, 3).c_str(), Fixed(s.transferSpread, 3).c_str(), Fixed(s.ticks, 0).c_str(),
                     Fixed(s.skipped, 0).c_str(), Fixed(s.recordsPerSecond, 2).c_str(), Fixed(s.cpuSeconds, 3).c_str(),
                     Fixed(s.cpuPercent, 3).c_str(), Fixed(s.rssMiB, 2).c_str(),
                     static_cast<unsigned long long>(b.tickBoundTicks), Fixed(b.TickBoundSeconds(), 3).c_str(),
                     c.baud == 0 ? "" : Fixed(b.lineBoundSeconds, 3).c_str(),
                     static_cast<unsigned long long>(b.quantisedTicks), Fixed(b.QuantisedSeconds(), 3).c_str(),
                     Fixed(s.ratioTick, 4).c_str(), c.baud == 0 ? "" : Fixed(s.ratioLine, 4).c_str(),
                     Fixed(s.ratioQuantised, 4).c_str(), Fixed(s.ratioCalls, 4).c_str(), s.held ? "ok" : "miss");
    }
    if (window != nullptr) {
        std::fprintf(out, "\nmeasure,runs,median,spread,unit,limit,target\n");
        const double idle = Median(window->idlePercent);
        const double refresh = Median(window->firstRefreshMs);
        std::fprintf(out, "window_idle_cpu,%zu,%s,%s,percent,%.0f,%s\n", window->idlePercent.size(), Fixed(idle, 3).c_str(),
                     Fixed(Spread(window->idlePercent), 3).c_str(), kMaxWindowIdlePercent,
                     idle < kMaxWindowIdlePercent ? "ok" : "miss");
        std::fprintf(out, "window_first_refresh,%zu,%s,%s,ms,%.0f,%s\n", window->firstRefreshMs.size(),
                     Fixed(refresh, 1).c_str(), Fixed(Spread(window->firstRefreshMs), 1).c_str(), kMaxFirstRefreshMs,
                     refresh <= kMaxFirstRefreshMs ? "ok" : "miss");
    }
}

bool ParseRates(const std::string& text, std::vector<uint32_t>& rates, std::string& error) {
    rates.clear();
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        if (item == "unpaced" || item == "0") {
            rates.push_back(0);
            continue;
        }
        char* end = nullptr;
        const long value = std::strtol(item.c_str(), &end, 10);
        if (item.empty() || *end != 0 || value <= 0 || value > 4000000) {
            error = "not a line speed: \"" + item + "\" (a baud rate, or unpaced)";
            return false;
        }
        rates.push_back(static_cast<uint32_t>(value));
    }
    if (rates.empty()) error = "no line speed given";
    return !rates.empty();
}

bool ParseDirections(const std::string& text, std::vector<Direction>& directions, std::string& error) {
    directions.clear();
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        if (item == "download") {
            directions.push_back(Direction::Download);
        } else if (item == "upload") {
            directions.push_back(Direction::Upload);
        } else {
            error = "not a direction: \"" + item + "\" (download or upload)";
            return false;
        }
    }
    if (directions.empty()) error = "no direction given";
    return !directions.empty();
}

bool Executable(const std::string& path) { return !path.empty() && access(path.c_str(), X_OK) == 0; }

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    std::string rates = "unpaced,115200,57600,19200,9600";
    std::string directions = "download,upload";

    CLI::App app{"Transfer benchmark of the Korrin Data Loader: korrin-dl against korrin-unit-sim on a pty, "
                 "and the window's idle cost and start-up",
                 "korrin-bench"};
    app.add_option("--records", opt.records, "Records per transfer, at 0000, 0010, ...")
        ->check(CLI::Range(1, korrin::sim::kMaxGeneratedRecords))
        ->capture_default_str();
    app.add_option("--runs", opt.runs, "Runs of every case")->check(CLI::Range(1, 100))->capture_default_str();
    app.add_option("--rates", rates, "Line speeds, comma-separated: unpaced and baud rates")->capture_default_str();
    app.add_option("--directions", directions, "download, upload or both, comma-separated")->capture_default_str();
    app.add_option("--window-seconds", opt.windowSeconds, "Seconds over which the window's idle CPU is taken")
        ->check(CLI::Range(0.5, 600.0))
        ->capture_default_str();
    app.add_option("--window-runs", opt.windowRuns, "Runs of each window measure (default: --runs)")
        ->check(CLI::Range(1, 100));
    app.add_flag("--no-window", opt.noWindow, "Skip the window's measures");
    app.add_flag("--no-transfers", opt.noTransfers, "Skip the transfers");
    app.add_flag("--csv", opt.csv, "Print CSV instead of the table");
    app.add_option("--csv-file", opt.csvFile, "Also write the CSV to FILE");
    app.add_flag("--keep", opt.keep, "Keep the working directories (printed at the end)");
    app.add_flag("--require-targets", opt.requireTargets, "Exit with 3 when a target is missed");
    app.add_option("--loader", opt.loader, "korrin-dl to measure")->capture_default_str();
    app.add_option("--unit-sim", opt.unitSim, "korrin-unit-sim to run against")->capture_default_str();
    app.add_option("--window", opt.window, "korrin-data-loader to measure")->capture_default_str();
    app.add_option("--window-probe", opt.windowProbe, "korrin-bench-window to time the start-up with")
        ->capture_default_str();
    CLI11_PARSE(app, argc, argv);

    std::string error;
    if (!ParseRates(rates, opt.rates, error) || !ParseDirections(directions, opt.directions, error)) {
        std::fprintf(stderr, "korrin-bench: %s\n", error.c_str());
        return 2;
    }
    if (opt.windowRuns == 0) opt.windowRuns = opt.runs;
    const bool window = !opt.noWindow;
    for (const std::string& program : {opt.loader, opt.unitSim}) {
        if (!Executable(program)) {
            std::fprintf(stderr, "korrin-bench: cannot run \"%s\"\n", program.c_str());
            return 2;
        }
    }
    if (window && (!Executable(opt.window) || !Executable(opt.windowProbe))) {
        std::fprintf(stderr, "korrin-bench: the window programs are not built; use --no-window\n");
        return 2;
    }

    char pattern[] = "/tmp/korrin-bench-XXXXXX";
    const char* rootText = mkdtemp(pattern);
    if (rootText == nullptr) {
        std::fprintf(stderr, "korrin-bench: cannot create a working directory: %s\n", std::strerror(errno));
        return 1;
    }
    const fs::path root = rootText;
    const std::string loadAtStart = LoadAverage();

    // The download's file and what both directions must end with: the unit's
    // generated memory, in the unit's own file format.
    const fs::path recordFile = root / "records.txt";
    if (!korrin::sim::WriteRecordFile(recordFile.string(), korrin::sim::GenerateRecords(static_cast<int>(opt.records), 1),
                                      error)) {
        std::fprintf(stderr, "korrin-bench: %s\n", error.c_str());
        return 1;
    }
    const std::string expected = ReadFile(recordFile.string());

    std::vector<Case> cases;
    if (!opt.noTransfers) {
        for (uint32_t baud : opt.rates) {
            for (Direction d : opt.directions) cases.push_back({baud, d, TransferBounds(d, opt.records, baud), {}, 0});
        }
    }
    // Runs go round all cases in turn, so a busy spell on the machine touches
    // one run of many cases rather than every run of one.
    for (int run = 1; run <= opt.runs; ++run) {
        for (Case& c : cases) {
            const fs::path dir =
                root / (RateName(c.baud) + "-" + DirectionName(c.direction) + "-" + std::to_string(run));
            std::fprintf(stderr, "korrin-bench: run %d/%d %s %s (bound %.1f s) ... ", run, opt.runs,
                         RateName(c.baud).c_str(), DirectionName(c.direction),
                         c.baud == 0 ? c.bounds.TickBoundSeconds() : c.bounds.QuantisedSeconds());
            std::fflush(stderr);
            TransferRun r = RunTransfer(opt, c, dir, recordFile, expected);
            if (r.ok) {
                std::fprintf(stderr, "%.2f s, %llu ticks\n", r.transferSeconds,
                             static_cast<unsigned long long>(r.transferTicks));
            } else {
                ++c.failures;
                std::fprintf(stderr, "failed: %s\n", r.error.c_str());
            }
            c.runs.push_back(std::move(r));
            if (!opt.keep) fs::remove_all(dir);
        }
    }

    WindowFigures figures;
    if (window) {
        for (int run = 1; run <= opt.windowRuns; ++run) {
            std::fprintf(stderr, "korrin-bench: window run %d/%d: start-up, then %.1f s idle\n", run, opt.windowRuns,
                         opt.windowSeconds);
            const fs::path startDir = root / ("window-start-" + std::to_string(run));
            const fs::path idleDir = root / ("window-idle-" + std::to_string(run));
            RunWindowStartup(opt, startDir, figures);
            RunWindowIdle(opt, idleDir, figures);
            if (!opt.keep) {
                fs::remove_all(startDir);
                fs::remove_all(idleDir);
            }
        }
    }
    const std::string loadAtEnd = LoadAverage();

    bool held = true;
    for (const Case& c : cases) held = held && Summarise(c, opt.records).held;
    const double idle = Median(figures.idlePercent);
    const double refresh = Median(figures.firstRefreshMs);
    if (window) held = held && idle < kMaxWindowIdlePercent && refresh <= kMaxFirstRefreshMs;

    FILE* out = stdout;
    if (opt.csv) {
        WriteCsv(out, opt, cases, window ? &figures : nullptr);
    } else {
        if (!cases.empty()) PrintTable(out, opt, cases);
        if (window) {
            std::fprintf(out,
                         "\nWindow, offscreen, discovery running with no unit (%d run%s):\n"
                         "  idle CPU     %s %% of one core over %.0f s (spread %s)   target < %.0f %%\n"
                         "  first refresh %s ms after exec (spread %s)   target <= %.0f ms\n"
                         "    of which: main entered at %s ms, application built at %s, window built at %s, shown at %s;\n"
                         "    the refresh timer starts with the window and first fires 250 ms later\n",
                         opt.windowRuns, opt.windowRuns == 1 ? "" : "s", Fixed(idle, 2).c_str(), opt.windowSeconds,
                         Fixed(Spread(figures.idlePercent), 2).c_str(), kMaxWindowIdlePercent, Fixed(refresh, 0).c_str(),
                         Fixed(Spread(figures.firstRefreshMs), 0).c_str(), kMaxFirstRefreshMs,
                         Fixed(Median(figures.stageMs["main"]), 0).c_str(),
                         Fixed(Median(figures.stageMs["application"]), 0).c_str(),
                         Fixed(Median(figures.stageMs["constructed"]), 0).c_str(),
                         Fixed(Median(figures.stageMs["shown"]), 0).c_str());
            for (const std::string& e : figures.errors) std::fprintf(out, "  failed: %s\n", e.c_str());
        }
        std::fprintf(out, "\nTargets: %s\nLoad average (1, 5, 15 min) at start %s, at end %s; %ld cores\n",
                     held ? "all held" : "MISSED (see above)", loadAtStart.c_str(), loadAtEnd.c_str(),
                     sysconf(_SC_NPROCESSORS_ONLN));
    }
    if (!opt.csvFile.empty()) {
        FILE* file = std::fopen(opt.csvFile.c_str(), "w");
        if (file == nullptr) {
            std::fprintf(stderr, "korrin-bench: cannot write %s\n", opt.csvFile.c_str());
            return 1;
        }
        WriteCsv(file, opt, cases, window ? &figures : nullptr);
        std::fclose(file);
    }

    if (opt.keep) {
        std::fprintf(stderr, "korrin-bench: working directories kept in %s\n", root.c_str());
    } else {
        fs::remove_all(root);
    }
    bool failed = !figures.errors.empty();
    for (const Case& c : cases) failed = failed || c.failures > 0;
    if (failed) return 1;
    if (opt.requireTargets && !held) return 3;
    return 0;
}
