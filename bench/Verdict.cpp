/*
 * Turns measured figures into verdicts. Each judge gathers the names of the missed targets in a
 * list, and one helper makes "ok" of an empty list and a "MISS:" text of a filled one. Failed runs
 * are named ahead of the figures: when runs and failures are equal, which includes no runs at all,
 * the text is "no run completed", and when only some failed it is "failed runs", never both. No
 * state is kept between calls.
 */
#include "Verdict.h"

#include <vector>

namespace korrin::bench {

namespace {

CaseVerdict Verdict(const std::vector<std::string>& missed) {
    CaseVerdict v;
    v.held = missed.empty();
    if (v.held) {
        v.text = "ok";
    } else {
        v.text = "MISS:";
        // The comma is put before every name but the first: "blocks/s" and "rss" give
        // "MISS:blocks/s,rss".
        for (size_t i = 0; i < missed.size(); ++i) v.text += (i ? "," : "") + missed[i];
    }
    return v;
}

}  // namespace

// Every comparison is written so that a NaN figure misses its target.
CaseVerdict JudgeCase(const CaseFigures& f) {
    std::vector<std::string> missed;
    const double ratio = f.baud == 0 ? f.ratioTick : f.ratioQuantised;
    if (f.runs == f.failures) missed.push_back("no run completed");
    if (f.failures > 0 && f.runs != f.failures) missed.push_back("failed runs");
    if (f.timing == Timing::Fast) {
        if (f.baud == 0 && !(f.blocksPerSecond >= kMinFastBlocksPerSecond)) missed.push_back("blocks/s");
        if (f.baud > 0 && !(f.ratioLine >= kMinFastLineRatio)) missed.push_back("line");
        // The limit is inclusive: CPU is judged at 9600 baud but not at 19200, nor on an unpaced
        // line.
        const bool cpuJudged = f.baud > 0 && f.baud <= kFastCpuJudgedUpToBaud;
        if (cpuJudged && !(f.cpuPercent < kMaxLoaderCpuPercent)) missed.push_back("cpu");
    } else {
        if (!(ratio >= kMinRatio)) missed.push_back(f.baud == 0 ? "tick" : "quantised");
        if (!(f.cpuPercent < kMaxLoaderCpuPercent)) missed.push_back("cpu");
    }
    if (!(f.rssMiB < kMaxLoaderRssMiB)) missed.push_back("rss");
    return Verdict(missed);
}

CaseVerdict JudgeScale(const ScaleFigures& f) {
    std::vector<std::string> missed;
    if (f.runs == f.failures) missed.push_back("no run completed");
    if (f.failures > 0 && f.runs != f.failures) missed.push_back("failed runs");
    if (f.lines > 0) {
        if (!(f.rssMiB < kMaxLoaderRssMiB)) missed.push_back("rss");
    } else if (f.timing == Timing::Ticks) {
        // Eight units with a ratio of 1.06 miss "time"; with nine the ratio is not looked at, and
        // the benchmark then makes no run alone on ticks to divide by.
        if (f.units <= kScaleRatioUnits && !(f.ratio <= kMaxScaleRatio)) missed.push_back("time");
        if (!(f.cpuPercentPerUnit <= kMaxScaleCpuPercentPerUnit)) missed.push_back("cpu");
        if (!(f.ownSkippedTicks == 0)) missed.push_back("skipped");
    } else if (f.baud > 0) {
        if (!(f.ratio <= kMaxScaleRatio)) missed.push_back("time");
        if (!(f.lineRatio >= kMinFastLineRatio)) missed.push_back("line");
    } else if (!(f.blocksPerSecond >= kMinScaleFastBlocksPerSecond)) {
        missed.push_back("blocks/s");
    }
    return Verdict(missed);
}

CaseVerdict JudgeRatio(size_t runs, size_t failures, bool held) {
    std::vector<std::string> missed;
    if (runs == failures) missed.push_back("no run completed");
    if (failures > 0 && runs != failures) missed.push_back("failed runs");
    if (!held) missed.push_back("ratio");
    return Verdict(missed);
}

// Exactly 2.0 misses here, while the refresh bound below still accepts exactly 400.0. NaN compares
// false and so misses both.
bool IdleHeld(double idlePercent) { return idlePercent < kMaxWindowIdlePercent; }

bool FirstRefreshHeld(double firstRefreshMs) { return firstRefreshMs <= kMaxFirstRefreshMs; }

int ExitCode(bool anyRunFailed, bool requireTargets, bool targetsHeld) {
    if (anyRunFailed) return 1;
    if (requireTargets && !targetsHeld) return 3;
    return 0;
}

}  // namespace korrin::bench
