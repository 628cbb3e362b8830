/*
 * Writes the benchmark's results as CSV tables, one after another on the same stream. For the
 * transfer, scale and ratio tables each case is first reduced by its summary function, and the row
 * prints those figures with the verdict as ok or miss; the window table takes medians directly.
 * Every table after the first opens with a blank line and its own header, so a reader must split
 * the stream at blank lines, and WriteCsv belongs first. Header and row format are separate
 * strings: a column added to one must be added at the same place in the other and in the
 * arguments.
 */
#include "Report.h"

#include "Statistics.h"
#include "Summary.h"
#include "Verdict.h"

namespace korrin::bench {

// The case header is written even when there are no cases; the window table follows only if window
// is not null.
void WriteCsv(FILE* out, const Options& opt, const std::vector<Case>& cases, const WindowFigures* window) {
    std::fprintf(out, "line,direction,timing,records,runs,completed,wall_s,transfer_s,transfer_spread_s,ticks,skipped_ticks,"
                      "records_per_s,cpu_s,cpu_percent,rss_mib,tick_bound_ticks,tick_bound_s,line_bound_s,"
                      "quantised_bound_ticks,quantised_bound_s,ratio_tick,ratio_line,ratio_quantised,ratio_calls,"
                      "target,blocks_per_s\n");
    for (const Case& c : cases) {
        const Summary s = Summarise(c, opt.records);
        const Bounds& b = c.bounds;
        // The strings from Fixed and RateName are temporaries that live until this call ends, so
        // their c_str pointers hold just long enough. A case with its own line count shows that
        // instead of the common record count. Completed is runs less failures: 5 runs with 1
        // failure print 4. On an unpaced line the line bound is 0 and means nothing, so its two
        // columns are left empty rather than printed as zero, which keeps the column count.
        std::fprintf(out, "%s,%s,%s,%u,%zu,%zu,%s,%s,%s,%s,%s,%s,%s,%s,%s,%llu,%s,%s,%llu,%s,%s,%s,%s,%s,%s,%s\n",
                     RateName(c.baud).c_str(), DirectionName(c.direction), TimingName(c.timing),
                     c.lines > 0 ? c.lines : opt.records, c.runs.size(),
                     c.runs.size() - static_cast<size_t>(c.failures), Fixed(s.processSeconds, 3).c_str(),
                     Fixed(s.transferSeconds, 3).c_str(), Fixed(s.transferSpread, 3).c_str(), Fixed(s.ticks, 0).c_str(),
                     Fixed(s.skipped, 0).c_str(), Fixed(s.recordsPerSecond, 2).c_str(), Fixed(s.cpuSeconds, 3).c_str(),
                     Fixed(s.cpuPercent, 3).c_str(), Fixed(s.rssMiB, 2).c_str(),
                     static_cast<unsigned long long>(b.tickBoundTicks), Fixed(b.TickBoundSeconds(), 3).c_str(),
                     c.baud == 0 ? "" : Fixed(b.lineBoundSeconds, 3).c_str(),
                     static_cast<unsigned long long>(b.quantisedTicks), Fixed(b.QuantisedSeconds(), 3).c_str(),
                     Fixed(s.ratioTick, 4).c_str(), c.baud == 0 ? "" : Fixed(s.ratioLine, 4).c_str(),
                     Fixed(s.ratioQuantised, 4).c_str(), Fixed(s.ratioCalls, 4).c_str(), s.held ? "ok" : "miss",
                     Fixed(s.blocksPerSecond, 1).c_str());
    }
    if (window != nullptr) {
        std::fprintf(out, "\nmeasure,runs,median,spread,unit,limit,target\n");
        const double idle = Median(window->idlePercent);
        const double refresh = Median(window->firstRefreshMs);
        // The target is judged on the unrounded median, so a printed value that looks equal to the
        // limit can still be a miss. Limits print without decimals. Runs is the sample count of
        // this measure and may differ between the two rows.
        std::fprintf(out, "window_idle_cpu,%zu,%s,%s,percent,%.0f,%s\n", window->idlePercent.size(), Fixed(idle, 3).c_str(),
                     Fixed(Spread(window->idlePercent), 3).c_str(), kMaxWindowIdlePercent,
                     IdleHeld(idle) ? "ok" : "miss");
        std::fprintf(out, "window_first_refresh,%zu,%s,%s,ms,%.0f,%s\n", window->firstRefreshMs.size(),
                     Fixed(refresh, 1).c_str(), Fixed(Spread(window->firstRefreshMs), 1).c_str(), kMaxFirstRefreshMs,
                     FirstRefreshHeld(refresh) ? "ok" : "miss");
    }
}

void WriteScaleCsv(FILE* out, const Options& opt, const std::vector<ScaleCase>& cases) {
    // With no cases even the header is left out, so the stream gets no empty table.
    if (cases.empty()) return;
    std::fprintf(out, "\nunits,timing,line,lines,records,runs,completed,alone_s,all_s,ratio,wall_s,cpu_s,"
                      "cpu_percent_per_unit,skipped_ticks,own_skipped_ticks,machine_held_ms,longest_step_ms,line_ratio,"
                      "blocks_per_s,rss_mib,target\n");
    for (const ScaleCase& c : cases) {
        const ScaleSummary s = SummariseScale(c, opt.records);
        // Here lines has a column of its own and records is always the common option, unlike the
        // case table, where one column serves both. The line ratio is printed for unpaced cases as
        // well.
        std::fprintf(out, "%d,%s,%s,%u,%u,%zu,%zu,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s\n", c.spec.units,
                     TimingName(c.spec.timing), RateName(c.spec.baud).c_str(), c.spec.lines, opt.records,
                     c.runs.size(), c.runs.size() - static_cast<size_t>(c.failures),
                     Fixed(s.aloneSeconds, 3).c_str(), Fixed(s.seconds, 3).c_str(), Fixed(s.figures.ratio, 4).c_str(),
                     Fixed(s.processSeconds, 3).c_str(), Fixed(s.cpuSeconds, 3).c_str(),
                     Fixed(s.figures.cpuPercentPerUnit, 3).c_str(), Fixed(s.figures.skippedTicks, 0).c_str(),
                     Fixed(s.figures.ownSkippedTicks, 0).c_str(), Fixed(s.machineHeldMs, 2).c_str(),
                     Fixed(s.longestStepMs, 2).c_str(), Fixed(s.figures.lineRatio, 4).c_str(),
                     Fixed(s.figures.blocksPerSecond, 0).c_str(), Fixed(s.figures.rssMiB, 2).c_str(),
                     s.verdict.held ? "ok" : "miss");
    }
}

void WriteRatioCsv(FILE* out, const Options& opt, const std::vector<VerifyCase>& verify,
                   const std::vector<IdealCase>& ideal) {
    // Both kinds of comparison share one table, so the header is needed as soon as either list has
    // a case.
    if (verify.empty() && ideal.empty()) return;
    std::fprintf(out, "\ncompare,line,records,reference_s,measured_s,ratio,target\n");
    for (const VerifyCase& c : verify) {
        const VerifySummary s = SummariseVerify(c);
        // The reference column holds the time alone and the measured column the time with
        // verifying.
        std::fprintf(out, "verify/download,%s,%u,%s,%s,%s,%s\n", RateName(c.baud).c_str(), opt.records,
                     Fixed(s.aloneSeconds, 3).c_str(), Fixed(s.verifySeconds, 3).c_str(), Fixed(s.ratio, 4).c_str(),
                     s.verdict.held ? "ok" : "miss");
    }
    for (const IdealCase& c : ideal) {
        const IdealSummary s = SummariseIdeal(c, opt.records);
        // Each ideal case gives two rows, whole transfer and blocks only. The first ends in a
        // comma, an empty target, because the verdict is reported once, on the blocks row.
        std::fprintf(out, "minimal/korrin-dl,%s,%u,%s,%s,%s,\n", RateName(c.baud).c_str(), opt.records,
                     Fixed(s.idealSeconds, 3).c_str(), Fixed(s.loaderSeconds, 3).c_str(), Fixed(s.ratio, 4).c_str());
        std::fprintf(out, "minimal/korrin-dl blocks,%s,%u,%s,%s,%s,%s\n", RateName(c.baud).c_str(), opt.records,
                     Fixed(s.idealBlockSeconds, 3).c_str(), Fixed(s.loaderBlockSeconds, 3).c_str(),
                     Fixed(s.blockRatio, 4).c_str(), s.verdict.held ? "ok" : "miss");
    }
}

}  // namespace korrin::bench
