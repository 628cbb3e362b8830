#include "Runs.h"

#include "MachineWatch.h"
#include "Process.h"
#include "PtyLink.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace korrin::bench {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using process::Clock;
using process::Command;
using process::ReadFile;

constexpr auto kReadyWait = 10s;
constexpr unsigned long kUnitTimerSlackNs = 1;
// Many simulated units share the loader's cores, which real units never do.
// When a run ends they all store their records and exit at once, tens of
// milliseconds of work in a burst the loader waited its fair share behind
// while it still stepped the last ports. Below the loader's priority they
// still get every core the loader leaves idle, which is nearly all of them.
constexpr int kManyUnitsNiceness = 19;
constexpr auto kWindowWarmUp = 1s;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The number that begins at text[at]; nullopt when there is none.
std::optional<double> NumberAt(const std::string& text, size_t at) {
    if (at >= text.size()) return std::nullopt;
    const char* start = text.c_str() + at;
    char* end = nullptr;
    const double value = std::strtod(start, &end);
    if (end == start) return std::nullopt;
    return value;
}

// The number after "key": in a one-line JSON object; nullopt when absent.
std::optional<double> JsonNumber(const std::string& line, const std::string& key) {
    const std::string tag = "\"" + key + "\":";
    const size_t at = line.find(tag);
    if (at == std::string::npos) return std::nullopt;
    return NumberAt(line, at + tag.size());
}

// The loader's run figures: the last line of its standard error that begins
// with {"ticks":, read line by line, since a long run's progress lines are
// many megabytes that the driver need not hold. With several ports, each
// port's transfer time from its line of success, when asked for.
std::string RunFigures(const fs::path& errFile, std::vector<double>* portTransferSeconds = nullptr) {
    std::ifstream in(errFile);
    std::string summary;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("{\"ticks\":", 0) == 0) summary = line;
        if (portTransferSeconds != nullptr && line.rfind("{\"port\":", 0) == 0 &&
            line.find("\"success\":") != std::string::npos) {
            if (const auto own = JsonNumber(line, "transferSeconds")) portTransferSeconds->push_back(*own);
        }
    }
    return summary;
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

}  // namespace

std::optional<double> UnitBlockSeconds(const fs::path& simOut) {
    static const std::string tag = "last download's blocks ";
    const std::string text = ReadFile(simOut.string());
    const size_t at = text.rfind(tag);
    if (at == std::string::npos) return std::nullopt;
    return NumberAt(text, at + tag.size());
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
    // A read-back is a second transfer for the unit.
    Command unitCommand{opt.unitSim, {"--link", "./COM3", "--exit-after", c.verify ? "2" : "1", "--busy-poll"},
                        dir.string(), "sim.out", "sim.err", {}};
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
    process::Child unit(unitCommand);
    if (!unit.Started() ||
        !process::WaitForText((dir / "sim.out").string(), "ready on", Clock::now() + kReadyWait)) {
        run.error = "the simulated unit did not start: " + ReadFile((dir / "sim.err").string());
        return run;
    }

    const std::string file = download ? recordFile.string() : "received.txt";
    // Progress goes to a file, not to a pipe: a reader woken by every tick's
    // line would compete for the CPU with the unit and the loader.
    std::vector<std::string> loaderArgs{"--timing", TimingName(c.timing), "--progress", "json",
                                        download ? "download" : "upload", file};
    if (c.verify) loaderArgs.push_back("--verify");
    process::Child loader({opt.loader, loaderArgs, dir.string(), "loader.out", "loader.err", {}});
    // Generous: three times the slowest bound (twice over for a read-back), and discovery.
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                           c.bounds.QuantisedSeconds() * (c.verify ? 6 : 3) + 60));
    const process::Exit exit = loader.Wait(deadline);
    unit.Wait(Clock::now() + 5s);

    const std::string summary = RunFigures(dir / "loader.err");
    if (!exit.exited) {
        run.error = "the loader did not end within the deadline";
        return run;
    }
    if (exit.code != 0) {
        const std::string errText = ReadFile((dir / "loader.err").string());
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
    if (c.verify && ReadFile((dir / "loader.out").string()).find("Records Match (") == std::string::npos) {
        run.error = "the read-back did not match: " + ReadFile((dir / "loader.out").string());
        return run;
    }
    run.loaderSeconds = *seconds;
    if (download) run.unitBlockSeconds = UnitBlockSeconds(dir / "sim.out");

    run.transferTicks = static_cast<uint64_t>(*transferTicks);
    run.skippedTicks = static_cast<uint64_t>(JsonNumber(summary, "skippedTicks").value_or(0));
    // The loader's clock starts at its first tick and its ticks lie on a fixed
    // grid, so discovery took its ticks' slots; one tick more covers the last
    // step's own tick. Slots skipped after stalls in discovery count against
    // the transfer.
    run.transferSeconds = *seconds - *discoveryTicks * kTickSeconds + kTickSeconds;
    // Fast timing leaves the grid: its own clock from discovery's last step
    // to the end, which on the grid is the same span as above.
    if (c.timing == Timing::Fast) {
        const auto own = JsonNumber(summary, "transferSeconds");
        if (!own) {
            run.error = "the loader printed no transfer time";
            return run;
        }
        run.transferSeconds = *own;
    }
    run.processSeconds = Seconds(exit.at - loader.StartedAt());
    run.cpuSeconds = exit.CpuSeconds();
    run.rssMiB = static_cast<double>(exit.usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
    run.ok = true;
    return run;
}

ScaleRun RunScale(const Options& opt, const ScaleSpec& spec, const fs::path& dir, const fs::path& recordFile,
                  const std::string& expectedRecords) {
    ScaleRun run;
    if (!MakeRunDir(dir, spec.baud, run.error)) return run;
    // No busy polling here: dozens of units polling would starve the loader
    // of the cores it is measured on.
    std::vector<std::unique_ptr<process::Child>> sims;
    std::vector<std::string> loaderArgs{"--timing", TimingName(spec.timing), "--progress", "json", "download",
                                        recordFile.string()};
    for (int k = 1; k <= spec.units; ++k) {
        const std::string name = "unit" + std::to_string(k);
        Command unitCommand{opt.unitSim,
                            {"--link", "./" + name, "--exit-after", "1", "--store", name + ".store"},
                            dir.string(),
                            name + ".out",
                            name + ".err",
                            {}};
        if (spec.baud > 0) {
            unitCommand.args.push_back("--line-baud");
            unitCommand.args.push_back(std::to_string(spec.baud));
        }
        unitCommand.timerSlackNs = kUnitTimerSlackNs;
        unitCommand.niceness = kManyUnitsNiceness;
        sims.push_back(std::make_unique<process::Child>(unitCommand));
        loaderArgs.push_back("--port");
        loaderArgs.push_back("./" + name);
    }
    for (int k = 1; k <= spec.units; ++k) {
        const std::string name = "unit" + std::to_string(k);
        if (!sims[k - 1]->Started() ||
            !process::WaitForText((dir / (name + ".out")).string(), "ready on", Clock::now() + kReadyWait)) {
            run.error = "simulated unit " + std::to_string(k) + " did not start: " +
                        ReadFile((dir / (name + ".err")).string());
            return run;
        }
    }
    MachineWatch watch;
    process::Child loader({opt.loader, loaderArgs, dir.string(), "loader.out", "loader.err", {}});
    const uint32_t lines = spec.lines > 0 ? spec.lines : opt.records;
    const double bound = std::max(static_cast<double>(lines + 10) * kTickSeconds,
                                  TransferBounds(Direction::Download, lines, spec.baud).lineBoundSeconds);
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(bound * 3 + 60));
    const process::Exit exit = loader.Wait(deadline);
    watch.Stop();
    for (auto& sim : sims) sim->Wait(Clock::now() + 5s);
    if (!exit.exited) {
        run.error = "the loader did not end within the deadline";
        return run;
    }
    if (exit.code != 0) {
        run.error = "the loader ended with code " + std::to_string(exit.code) + ": " +
                    ReadFile((dir / "loader.out").string());
        return run;
    }
    const std::string summary = RunFigures(dir / "loader.err", &run.unitSeconds);
    const auto seconds = JsonNumber(summary, "seconds");
    if (!seconds) {
        run.error = "the loader printed no run figures";
        return run;
    }
    for (int k = 1; k <= spec.units; ++k) {
        if (ReadFile((dir / ("unit" + std::to_string(k) + ".store")).string()) != expectedRecords) {
            run.error = "unit " + std::to_string(k) + "'s records differ from the file sent";
            return run;
        }
    }
    // One port alone gives its transfer time in the run figures; several,
    // each in its line of success.
    if (spec.units == 1) {
        if (const auto own = JsonNumber(summary, "transferSeconds")) run.unitSeconds.push_back(*own);
    }
    if (run.unitSeconds.size() != static_cast<size_t>(spec.units)) {
        run.error = "the loader reported " + std::to_string(run.unitSeconds.size()) + " complete ports of " +
                    std::to_string(spec.units);
        return run;
    }
    run.rssMiB = static_cast<double>(exit.usage.ru_maxrss) / 1024.0;
    run.seconds = *seconds;
    run.skippedTicks = static_cast<uint64_t>(JsonNumber(summary, "skippedTicks").value_or(0));
    run.machineSkippedTicks = std::min(run.skippedTicks, SkippedWhileHeld(LoaderStalls(summary), watch.Record()));
    run.machineHeldMs = std::chrono::duration<double, std::milli>(watch.Longest()).count();
    run.longestStepMs = JsonNumber(summary, "longestStepMs").value_or(NAN);
    run.processSeconds = Seconds(exit.at - loader.StartedAt());
    run.cpuSeconds = exit.CpuSeconds();
    run.ok = true;
    return run;
}

void RunWindowIdle(const Options& opt, const fs::path& dir, WindowFigures& w) {
    std::string error;
    if (!MakeRunDir(dir, 0, error)) {
        w.errors.push_back(error);
        return;
    }
    process::Child window(
        {opt.window, {}, dir.string(), "window.out", "window.err", {{"QT_QPA_PLATFORM", "offscreen"}}});
    if (!window.Started()) {
        w.errors.push_back("cannot start " + opt.window);
        return;
    }
    // Start-up is measured on its own; the idle cost is the steady state after it.
    std::this_thread::sleep_for(kWindowWarmUp);
    const double cpu0 = process::ProcessCpuSeconds(window.Pid());
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(opt.windowSeconds));
    const double cpu1 = process::ProcessCpuSeconds(window.Pid());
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
    process::Child probe(
        {opt.windowProbe, {}, dir.string(), "", "probe.err", {{"QT_QPA_PLATFORM", "offscreen"}}});
    const auto lines = probe.ReadLines(Clock::now() + 30s);
    probe.Wait(Clock::now() + 5s);
    const double started = std::chrono::duration<double, std::milli>(probe.StartedAt().time_since_epoch()).count();
    std::map<std::string, double> at;
    for (const process::Line& line : lines) {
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

std::string LoadAverage() {
    std::string text = ReadFile("/proc/loadavg");
    std::istringstream in(text);
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

}  // namespace korrin::bench
