// The targets the benchmark answers, and whether a run held them: the verdict
// that --require-targets turns into the exit code.
#pragma once

#include "Bounds.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace korrin::bench {

constexpr double kMinRatio = 0.97;
// Fast timing: of the line bound on a paced line, blocks per second unpaced,
// and the rates up to which its CPU is judged (reported at all).
constexpr double kMinFastLineRatio = 0.90;
constexpr double kMinFastBlocksPerSecond = 2000;
constexpr uint32_t kFastCpuJudgedUpToBaud = 9600;
constexpr double kMaxLoaderCpuPercent = 3.0;
constexpr double kMaxLoaderRssMiB = 8.0;
constexpr double kMaxWindowIdlePercent = 2.0;
constexpr double kMaxFirstRefreshMs = 400.0;

struct CaseVerdict {
    bool held = false;
    std::string text;  // "ok", or "MISS:" and what was missed, comma-separated
};

// What the verdict on one case looks at: medians over the completed runs
// (NaN when none completed), the peak RSS.
struct CaseFigures {
    uint32_t baud = 0;  // 0: unpaced, judged against the tick bound; else the quantised bound
    size_t runs = 0;
    size_t failures = 0;
    double ratioTick = 0;
    double ratioQuantised = 0;
    double cpuPercent = 0;
    double rssMiB = 0;
    Timing timing = Timing::Ticks;
    double ratioLine = 0;
    double blocksPerSecond = 0;
};

// Many units at once: time against one unit alone, and the loader's CPU per
// unit on the tick grid; fast timing: each unit's share of its line.
constexpr double kMaxScaleRatio = 1.05;
constexpr int kScaleRatioUnits = 8;  // the time target holds up to this many units
constexpr double kMaxScaleCpuPercentPerUnit = 0.5;
constexpr double kMinScaleFastBlocksPerSecond = 1000;
struct ScaleFigures {
    int units = 0;
    size_t runs = 0;
    size_t failures = 0;
    double ratio = 0;  // median seconds of all units over median seconds of one alone
    double cpuPercentPerUnit = 0;
    double skippedTicks = 0;  // the most any run skipped
    // The most any run skipped outside stalls the machine held the bench's
    // own sleeper in too (MachineWatch): what the target is judged on.
    double ownSkippedTicks = 0;
    Timing timing = Timing::Ticks;
    uint32_t baud = 0;
    uint32_t lines = 0;  // the memory case: judged on its peak RSS only
    double lineRatio = 0;       // the slowest unit's line bound over its time (median of runs)
    double blocksPerSecond = 0; // the slowest unit's (median of runs)
    double rssMiB = 0;          // the highest of any run
};

// download --verify against the download alone, and korrin-dl against the
// minimal loader, both fast: medians over the completed runs.
constexpr double kMaxVerifyRatio = 2.1;
constexpr double kMinIdealRatio = 0.97;
CaseVerdict JudgeRatio(size_t runs, size_t failures, bool held);


CaseVerdict JudgeCase(const CaseFigures& f);

// Ticks: up to kScaleRatioUnits units time, always CPU and no tick skipped
// but in the machine's own stalls.
// Fast: on a paced line every unit near its line bound and no slower than one
// alone; unpaced, every unit's blocks per second. The memory case: RSS.
// Always: every run completed.
CaseVerdict JudgeScale(const ScaleFigures& f);

bool IdleHeld(double idlePercent);
bool FirstRefreshHeld(double firstRefreshMs);

// 1 when a run failed, whatever the targets; 3 when targets are required and
// one was missed; else 0.
int ExitCode(bool anyRunFailed, bool requireTargets, bool targetsHeld);

}  // namespace korrin::bench
