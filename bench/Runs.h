// The runs the benchmark measures. Every transfer is a whole run of korrin-dl
// against korrin-unit-sim on a pseudo-terminal, in a fresh directory where
// COM1..COM9 are links that lead nowhere except COM3, the unit; the loader is
// measured from outside (wall time, rusage) and by its own run figures (ticks,
// seconds). The window is measured idle while discovery runs with no unit,
// and from exec to its first refresh.
#pragma once

#include "Bounds.h"
#include "Options.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korrin::bench {

struct TransferRun {
    bool ok = false;
    std::string error;
    double processSeconds = 0;
    double transferSeconds = 0;
    uint64_t transferTicks = 0;
    uint64_t skippedTicks = 0;
    double cpuSeconds = 0;
    double rssMiB = 0;
    double loaderSeconds = 0;  // the loader's own time, discovery included
    // A download's block exchanges as the unit saw them (UnitBlockSeconds).
    std::optional<double> unitBlockSeconds;
};

// One line speed and direction, with its bound and its runs so far.
struct Case {
    uint32_t baud = 0;
    Direction direction = Direction::Download;
    Bounds bounds;
    std::vector<TransferRun> runs;
    int failures = 0;
    Timing timing = Timing::Ticks;
    uint32_t lines = 0;  // lines of the file sent, when not the records (the memory case)
    bool verify = false;  // download --verify: the unit read back after its load
};

// One transfer in dir; recordFile is what a download sends, expectedRecords
// what either direction must end with.
TransferRun RunTransfer(const Options& opt, const Case& c, const std::filesystem::path& dir,
                        const std::filesystem::path& recordFile, const std::string& expectedRecords);

// One korrin-dl loading units simulated units at once (1: the reference run).
struct ScaleRun {
    bool ok = false;
    std::string error;
    double seconds = 0;        // the loader's own time, discovery included
    double processSeconds = 0;
    double cpuSeconds = 0;
    uint64_t skippedTicks = 0;
    // Of those, skipped in stalls the bench's own sleeper was held in too.
    uint64_t machineSkippedTicks = 0;
    double machineHeldMs = 0;  // the longest the sleeper was held (MachineWatch)
    double longestStepMs = 0;  // the loader's longest tick of its own work
    std::vector<double> unitSeconds;  // each port's transfer, from its start (after discovery) to its end
    double rssMiB = 0;
};

struct ScaleCase {
    ScaleSpec spec;
    std::vector<ScaleRun> alone;  // the same download with one unit
    std::vector<ScaleRun> runs;
    int failures = 0;
};

// Every unit on its own pty, linked as ./unit<k> in dir and named to the
// loader with --port; each must end holding exactly expectedRecords.
ScaleRun RunScale(const Options& opt, const ScaleSpec& spec, const std::filesystem::path& dir,
                  const std::filesystem::path& recordFile, const std::string& expectedRecords);

// download --verify beside the same download alone, fast, at one line speed.
struct VerifyCase {
    uint32_t baud = 0;
    std::vector<TransferRun> alone;
    std::vector<TransferRun> runs;
    int failures = 0;
};

// korrin-dl (fast) beside a minimal loader that sends each block the moment
// the unit's "A" has come: what the simulated unit itself allows.
struct IdealRun {
    bool ok = false;
    std::string error;
    double transferSeconds = 0;  // from "D" to the end block's "A"
    std::optional<double> unitBlockSeconds;
};
struct IdealCase {
    uint32_t baud = 0;
    std::vector<TransferRun> loader;
    std::vector<IdealRun> ideal;
    int failures = 0;
};
// The span the simulated unit reports for its last download, from the first
// byte of the first block to the last byte of the end block; nullopt when its
// output (simOut, read after it ended) holds none.
std::optional<double> UnitBlockSeconds(const std::filesystem::path& simOut);

IdealRun RunIdeal(const Options& opt, uint32_t baud, const std::filesystem::path& dir,
                  const std::filesystem::path& recordFile, const std::string& expectedRecords);

struct WindowFigures {
    std::vector<double> idlePercent;
    std::vector<double> firstRefreshMs;
    std::map<std::string, std::vector<double>> stageMs;  // main, application, constructed, shown
    std::vector<std::string> errors;
};

void RunWindowIdle(const Options& opt, const std::filesystem::path& dir, WindowFigures& w);
void RunWindowStartup(const Options& opt, const std::filesystem::path& dir, WindowFigures& w);

// /proc/loadavg's 1, 5 and 15 minute figures.
std::string LoadAverage();

}  // namespace korrin::bench
