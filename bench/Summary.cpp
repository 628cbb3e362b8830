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
    s.recordsPerSecond = (c.lines > 0 ? c.lines : records) / s.transferSeconds;
    s.blocksPerSecond = static_cast<double>(b.blocks) / s.transferSeconds;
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

    const CaseVerdict v = JudgeCase({c.baud, c.runs.size(), static_cast<size_t>(c.failures), s.ratioTick,
                                     s.ratioQuantised, s.cpuPercent, s.rssMiB, c.timing, s.ratioLine,
                                     s.blocksPerSecond});
    s.held = v.held;
    s.verdict = v.text;
    return s;
}

bool TargetsHeld(const std::vector<Case>& cases, uint32_t records, const WindowFigures* window) {
    bool held = true;
    for (const Case& c : cases) held = held && Summarise(c, records).held;
    if (window != nullptr) {
        held = held && IdleHeld(Median(window->idlePercent)) && FirstRefreshHeld(Median(window->firstRefreshMs));
    }
    return held;
}

ScaleSummary SummariseScale(const ScaleCase& c) {
    std::vector<double> alone, seconds, process, cpu, cpuPerUnit;
    double skipped = 0;
    double longestStep = NAN;
    for (const ScaleRun& r : c.alone) {
        if (r.ok) alone.push_back(r.seconds);
    }
    for (const ScaleRun& r : c.runs) {
        if (!r.ok) continue;
        seconds.push_back(r.seconds);
        process.push_back(r.processSeconds);
        cpu.push_back(r.cpuSeconds);
        cpuPerUnit.push_back(r.processSeconds > 0 ? r.cpuSeconds / r.processSeconds * 100 / c.units : NAN);
        skipped = std::max(skipped, static_cast<double>(r.skippedTicks));
        if (std::isnan(longestStep) || r.longestStepMs > longestStep) longestStep = r.longestStepMs;
    }
    ScaleSummary s;
    s.aloneSeconds = Median(alone);
    s.seconds = Median(seconds);
    s.processSeconds = Median(process);
    s.cpuSeconds = Median(cpu);
    s.longestStepMs = longestStep;
    s.figures.units = c.units;
    s.figures.runs = c.runs.size();
    s.figures.failures = static_cast<size_t>(c.failures);
    s.figures.ratio = s.seconds / s.aloneSeconds;
    s.figures.cpuPercentPerUnit = Median(cpuPerUnit);
    s.figures.skippedTicks = seconds.empty() ? NAN : skipped;
    s.verdict = JudgeScale(s.figures);
    return s;
}

bool ScaleHeld(const std::vector<ScaleCase>& cases) {
    bool held = true;
    for (const ScaleCase& c : cases) held = held && SummariseScale(c).verdict.held;
    return held;
}

}  // namespace korrin::bench
