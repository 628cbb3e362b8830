/*
 * Turns the raw runs of a case into one set of figures and hands them to the verdict functions.
 * Only completed runs enter the medians and maxima; the number of attempts and of failures goes to
 * the verdict separately, so a failed run is counted without bending a median. With no completed
 * run the figures are NaN, which carries on into the ratios built from them. The functions that
 * answer held or not summarise the runs afresh and keep no state.
 */
#include "Summary.h"

#include "Statistics.h"
#include "Verdict.h"

#include <algorithm>
#include <cmath>

namespace korrin::bench {

namespace {

// One figure of every completed run.
template <typename F>
std::vector<double> Collect(const std::vector<TransferRun>& runs, F f) {
    std::vector<double> v;
    for (const auto& r : runs) {
        if (r.ok) v.push_back(f(r));
    }
    return v;
}

}  // namespace

// Times and CPU are medians, but skipped ticks and RSS take the worst completed run, so one bad
// run in five still shows. The CPU share and the ratios to time bounds are formed within each run
// before the median is taken, so both terms come from the same run.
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
    // A case with its own line count is rated by that count: 5000 lines in 50 s are 100 per
    // second, whatever records says.
    s.recordsPerSecond = (c.lines > 0 ? c.lines : records) / s.transferSeconds;
    s.blocksPerSecond = static_cast<double>(b.blocks) / s.transferSeconds;
    s.cpuSeconds = Median(Collect(r, [](const TransferRun& x) { return x.cpuSeconds; }));
    s.cpuPercent = Median(Collect(r, [](const TransferRun& x) { return x.cpuSeconds / x.processSeconds * 100; }));
    const auto rss = Collect(r, [](const TransferRun& x) { return x.rssMiB; });
    s.rssMiB = rss.empty() ? NAN : *std::max_element(rss.begin(), rss.end());
    s.ratioTick = Median(Collect(r, [&](const TransferRun& x) { return b.TickBoundSeconds() / x.transferSeconds; }));
    // Baud 0 has no line rate to compare with, so the ratio is NaN instead of a misleading number.
    s.ratioLine = c.baud == 0 ? NAN
                              : Median(Collect(r, [&](const TransferRun& x) { return b.lineBoundSeconds / x.transferSeconds; }));
    s.ratioQuantised = Median(Collect(r, [&](const TransferRun& x) { return b.QuantisedSeconds() / x.transferSeconds; }));
    // Compares ticks with ticks: 900 bound ticks over a median of 1000 used give 0.9. Baud 0 takes
    // the plain tick bound, other rates the quantised one.
    const double boundTicks = static_cast<double>(c.baud == 0 ? b.tickBoundTicks : b.quantisedTicks);
    s.ratioCalls = boundTicks / s.ticks;

    // The braces fill by position, so this order must follow the declaration. The second value
    // counts all attempts, failed ones included.
    const CaseVerdict v = JudgeCase({c.baud, c.runs.size(), static_cast<size_t>(c.failures), s.ratioTick,
                                     s.ratioQuantised, s.cpuPercent, s.rssMiB, c.timing, s.ratioLine,
                                     s.blocksPerSecond});
    s.held = v.held;
    s.verdict = v.text;
    return s;
}

// No cases and no window give true. The && stops the summarising at the first miss.
bool TargetsHeld(const std::vector<Case>& cases, uint32_t records, const WindowFigures* window) {
    bool held = true;
    for (const Case& c : cases) held = held && Summarise(c, records).held;
    if (window != nullptr) {
        held = held && IdleHeld(Median(window->idlePercent)) && FirstRefreshHeld(Median(window->firstRefreshMs));
    }
    return held;
}

// The bounds are those of a single unit's transfer, since each unit has its own pty; the number of
// units enters only the CPU share and the verdict.
ScaleSummary SummariseScale(const ScaleCase& c, uint32_t records) {
    std::vector<double> alone, seconds, process, cpu, cpuPerUnit, lineRatio, blocksPerSecond;
    double skipped = 0;
    double ownSkipped = 0;
    double machineHeld = 0;
    double longestStep = NAN;
    double rss = NAN;
    const uint32_t lines = c.spec.lines > 0 ? c.spec.lines : records;
    const Bounds bounds = TransferBounds(Direction::Download, lines, c.spec.baud);
    for (const ScaleRun& r : c.alone) {
        if (r.ok) alone.push_back(r.seconds);
    }
    for (const ScaleRun& r : c.runs) {
        if (!r.ok) continue;
        seconds.push_back(r.seconds);
        process.push_back(r.processSeconds);
        cpu.push_back(r.cpuSeconds);
        // One process serves all units, so its share is divided among them: 2 s of CPU in 10 s
        // with 4 units is 5 % each.
        cpuPerUnit.push_back(r.processSeconds > 0 ? r.cpuSeconds / r.processSeconds * 100 / c.spec.units : NAN);
        skipped = std::max(skipped, static_cast<double>(r.skippedTicks));
        // Both counts are unsigned, so this relies on the machine's skips being a part of the
        // run's skips. The maximum is taken of the differences: runs of 10 less 10 and 3 less 1
        // give 2.
        ownSkipped = std::max(ownSkipped, static_cast<double>(r.skippedTicks - r.machineSkippedTicks));
        machineHeld = std::max(machineHeld, r.machineHeldMs);
        // Starting from NaN, the first completed run is taken as it is; without the isnan test the
        // comparison would stay false for ever.
        if (std::isnan(longestStep) || r.longestStepMs > longestStep) longestStep = r.longestStepMs;
        if (std::isnan(rss) || r.rssMiB > rss) rss = r.rssMiB;
        // The slowest unit stands for the run: a bound of 9 s against units at 9.5 s and 10 s
        // gives 0.9.
        const double slowest = r.unitSeconds.empty() ? NAN : *std::max_element(r.unitSeconds.begin(), r.unitSeconds.end());
        lineRatio.push_back(bounds.lineBoundSeconds / slowest);
        blocksPerSecond.push_back(static_cast<double>(bounds.blocks) / slowest);
    }
    ScaleSummary s;
    s.aloneSeconds = Median(alone);
    s.seconds = Median(seconds);
    s.processSeconds = Median(process);
    s.cpuSeconds = Median(cpu);
    s.longestStepMs = longestStep;
    // The maxima start at 0, which would read as a perfect result when no run completed, hence NaN
    // in that case.
    s.machineHeldMs = seconds.empty() ? NAN : machineHeld;
    s.figures.units = c.spec.units;
    s.figures.runs = c.runs.size();
    s.figures.failures = static_cast<size_t>(c.failures);
    // NaN when either side has no completed run, since there is then nothing to compare.
    s.figures.ratio = s.seconds / s.aloneSeconds;
    s.figures.cpuPercentPerUnit = Median(cpuPerUnit);
    s.figures.skippedTicks = seconds.empty() ? NAN : skipped;
    s.figures.ownSkippedTicks = seconds.empty() ? NAN : ownSkipped;
    s.figures.timing = c.spec.timing;
    s.figures.baud = c.spec.baud;
    s.figures.lines = c.spec.lines;
    s.figures.lineRatio = Median(lineRatio);
    s.figures.blocksPerSecond = Median(blocksPerSecond);
    s.figures.rssMiB = rss;
    // Must come last, as the judge reads the figures filled in above.
    s.verdict = JudgeScale(s.figures);
    return s;
}

bool ScaleHeld(const std::vector<ScaleCase>& cases, uint32_t records) {
    bool held = true;
    for (const ScaleCase& c : cases) held = held && SummariseScale(c, records).verdict.held;
    return held;
}

// Uses the loader's own seconds, discovery included, on both sides. A missing side makes the ratio
// NaN, and a comparison with NaN is false, so the target cannot pass by absence.
VerifySummary SummariseVerify(const VerifyCase& c) {
    std::vector<double> alone, verify;
    for (const TransferRun& r : c.alone) {
        if (r.ok) alone.push_back(r.loaderSeconds);
    }
    for (const TransferRun& r : c.runs) {
        if (r.ok) verify.push_back(r.loaderSeconds);
    }
    VerifySummary s;
    s.aloneSeconds = Median(alone);
    s.verifySeconds = Median(verify);
    s.ratio = s.verifySeconds / s.aloneSeconds;
    s.verdict = JudgeRatio(c.runs.size() + c.alone.size(), static_cast<size_t>(c.failures), s.ratio <= kMaxVerifyRatio);
    return s;
}

// Spans are gathered beside the transfer times because a completed run may still lack one; the
// differing counts reveal that below.
IdealSummary SummariseIdeal(const IdealCase& c, uint32_t records) {
    std::vector<double> loader, ideal, loaderBlocks, idealBlocks;
    for (const TransferRun& r : c.loader) {
        if (!r.ok) continue;
        loader.push_back(r.transferSeconds);
        if (r.unitBlockSeconds) loaderBlocks.push_back(*r.unitBlockSeconds);
    }
    for (const IdealRun& r : c.ideal) {
        if (!r.ok) continue;
        ideal.push_back(r.transferSeconds);
        if (r.unitBlockSeconds) idealBlocks.push_back(*r.unitBlockSeconds);
    }
    IdealSummary s;
    s.loaderSeconds = Median(loader);
    s.idealSeconds = Median(ideal);
    s.ratio = s.idealSeconds / s.loaderSeconds;
    // A run whose unit reported no span leaves the figure out, and the case fails.
    const bool allSpans = loaderBlocks.size() == loader.size() && idealBlocks.size() == ideal.size();
    s.loaderBlockSeconds = allSpans ? Median(loaderBlocks) : NAN;
    s.idealBlockSeconds = allSpans ? Median(idealBlocks) : NAN;
    s.blockRatio = s.idealBlockSeconds / s.loaderBlockSeconds;
    // Spreads the difference over the blocks: 1.05 s against 1.00 s over 500 blocks is 100 us
    // each.
    s.extraUsPerBlock = (s.loaderBlockSeconds - s.idealBlockSeconds) * 1e6 /
                        static_cast<double>(TransferBounds(Direction::Download, records, c.baud).blocks);
    s.verdict = JudgeRatio(c.loader.size() + c.ideal.size(), static_cast<size_t>(c.failures),
                           s.blockRatio >= kMinIdealRatio);
    return s;
}

bool RatiosHeld(const std::vector<VerifyCase>& verify, const std::vector<IdealCase>& ideal, uint32_t records) {
    bool held = true;
    for (const VerifyCase& c : verify) held = held && SummariseVerify(c).verdict.held;
    for (const IdealCase& c : ideal) held = held && SummariseIdeal(c, records).verdict.held;
    return held;
}

}  // namespace korrin::bench
