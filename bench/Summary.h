// One case's runs summed up: medians, spreads, the ratios to its bounds and
// its verdict.
#pragma once

#include "Runs.h"
#include "Verdict.h"

#include <cstdint>
#include <string>

namespace korrin::bench {

struct Summary {
    double processSeconds, transferSeconds, transferSpread, ticks, skipped, recordsPerSecond, cpuSeconds, cpuPercent,
        rssMiB, ratioTick, ratioLine, ratioQuantised, ratioCalls, blocksPerSecond;
    bool held;
    std::string verdict;
};

Summary Summarise(const Case& c, uint32_t records);

struct ScaleSummary {
    ScaleFigures figures;
    double aloneSeconds, seconds, processSeconds, cpuSeconds;
    double longestStepMs;  // the longest of any run, shown beside the skips
    double machineHeldMs;  // the longest the machine held the bench's own sleeper in any run
    CaseVerdict verdict;
};

ScaleSummary SummariseScale(const ScaleCase& c, uint32_t records);
bool ScaleHeld(const std::vector<ScaleCase>& cases, uint32_t records);

// Medians of the loader's own seconds: with --verify and alone; ratio = verify / alone.
struct VerifySummary {
    double aloneSeconds, verifySeconds, ratio;
    CaseVerdict verdict;
};
VerifySummary SummariseVerify(const VerifyCase& c);

// Medians of the transfer's seconds: korrin-dl's and the minimal loader's;
// ratio = minimal / korrin-dl (1 would be no cost at all).
// Whole transfers and, what the target judges, the block exchanges alone as
// the unit saw them: the loader's fixed steps around them (a tick before "D",
// the settle's ticks, closing the file) are its design's, not a block's cost.
struct IdealSummary {
    double loaderSeconds, idealSeconds, ratio;
    double loaderBlockSeconds, idealBlockSeconds, blockRatio, extraUsPerBlock;
    CaseVerdict verdict;
};
IdealSummary SummariseIdeal(const IdealCase& c, uint32_t records);

bool RatiosHeld(const std::vector<VerifyCase>& verify, const std::vector<IdealCase>& ideal, uint32_t records);

// Every case held its targets, and the window too when it was measured
// (window not nullptr): what --require-targets asks for.
bool TargetsHeld(const std::vector<Case>& cases, uint32_t records, const WindowFigures* window);

}  // namespace korrin::bench
