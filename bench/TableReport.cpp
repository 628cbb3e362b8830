/*
 * Prints the benchmark's results as fixed-width text tables on the stream it is given. Each
 * printer passes the raw runs through the matching summary function, writes a row per case, names
 * the failed runs with their errors, and ends with a legend where the columns need one. Thresholds
 * in the target texts are filled in from named constants, so they follow a change of those. The
 * printers share no state; the order of the sections is the order in which the caller calls them.
 */
#include "Report.h"

#include "Statistics.h"
#include "Summary.h"
#include "Verdict.h"

#include <unistd.h>

namespace korrin::bench {

// Figures are turned into strings before they reach the format, so a cell can hold a number, a
// dash or a pair such as "12.34 (0.05)" and still be padded like its neighbours.
void PrintTable(FILE* out, const Options& opt, const std::vector<Case>& cases) {
    std::fprintf(out, "Transfers of %u records through korrin-dl and korrin-unit-sim on a pty; median of %d run%s, "
                      "spread = max - min\n\n",
                 opt.records, opt.runs, opt.runs == 1 ? "" : "s");
    // The widths here repeat those of the row format below, and a column changed in one must be
    // changed in the other. They are minimum widths: a longer cell is not cut but pushes the rest
    // of its row to the right.
    std::fprintf(out, "%-8s %-8s %-6s %7s %8s %16s %7s %6s %7s %7s %6s %6s %5s | %9s %9s %9s | %6s %6s %6s %6s | %s\n",
                 "line", "dir", "timing", "lines", "wall s", "xfer s (spread)", "ticks", "skip", "rec/s", "blk/s", "CPU s", "CPU %", "RSS", "tick bnd",
                 "line bnd", "quant bnd", "/tick", "/line", "/quant", "/calls", "target");
    // The summary covers completed runs only, so a case with some failures still gets its row; the
    // failures themselves are listed after the table.
    for (const Case& c : cases) {
        const Summary s = Summarise(c, opt.records);
        const Bounds& b = c.bounds;
        const std::string transfer = Fixed(s.transferSeconds, 2) + " (" + Fixed(s.transferSpread, 2) + ")";
        // The c_str() pointers come from temporaries that live until the end of this whole call,
        // including the one inside the conditional for the line bound. Storing such a pointer in a
        // variable first would leave it dangling.
        std::fprintf(out, "%-8s %-8s %-6s %7u %8s %16s %7s %6s %7s %7s %6s %6s %5s | %9s %9s %9s | %6s %6s %6s %6s | %s\n",
                     RateName(c.baud).c_str(), DirectionName(c.direction), TimingName(c.timing),
                     c.lines > 0 ? c.lines : opt.records, Fixed(s.processSeconds, 2).c_str(), transfer.c_str(),
                     Fixed(s.ticks, 0).c_str(), Fixed(s.skipped, 0).c_str(), Fixed(s.recordsPerSecond, 1).c_str(),
                     Fixed(s.blocksPerSecond, 0).c_str(), Fixed(s.cpuSeconds, 2).c_str(),
                     Fixed(s.cpuPercent, 2).c_str(), Fixed(s.rssMiB, 1).c_str(), Fixed(b.TickBoundSeconds(), 2).c_str(),
                     c.baud == 0 ? "-" : Fixed(b.lineBoundSeconds, 2).c_str(), Fixed(b.QuantisedSeconds(), 2).c_str(),
                     Fixed(s.ratioTick, 3).c_str(), Fixed(s.ratioLine, 3).c_str(), Fixed(s.ratioQuantised, 3).c_str(),
                     Fixed(s.ratioCalls, 3).c_str(), s.verdict.c_str());
    }
    // A second pass keeps the rows of the table together. Runs are numbered from 1 in the order
    // they were made, failed ones counted: with the second of three failed, the line says run 2.
    for (const Case& c : cases) {
        for (size_t i = 0; i < c.runs.size(); ++i) {
            if (!c.runs[i].ok) {
                std::fprintf(out, "  failed: %s %s %s run %zu: %s\n", RateName(c.baud).c_str(),
                             DirectionName(c.direction), TimingName(c.timing), i + 1, c.runs[i].error.c_str());
            }
        }
    }
    // A literal percent sign is written %% because the text is a format. The arguments follow the
    // order of the targets in it, and kMinRatio and kMaxLoaderCpuPercent are each passed twice
    // because two targets use them. The baud limit is cast since a variadic call does not convert
    // it to what %u expects.
    std::fprintf(out,
                 "\nwall: the loader process from exec to exit (discovery of COM3 included); xfer: the loader's own\n"
                 "time less discovery; CPU: user + sys of the loader process, %% of one core over its wall time; RSS: peak,\n"
                 "MiB. Bounds in seconds: tick = one block per 10 ms tick plus the fixed calls around the blocks;\n"
                 "line = bytes on the wire x 10 / baud; quant = each round trip rounded up to whole ticks. /x = bound\n"
                 "time over xfer time; /calls = bound ticks over ticks used (blind to stalls); blk/s: blocks (records\n"
                 "and the end block) per second. timing: korrin-dl --timing; fast xfer is the loader's own clock from\n"
                 "discovery's last step. Targets, ticks: unpaced /tick >= %.2f, paced /quant >= %.2f, CPU < %.0f %%;\n"
                 "fast: unpaced blk/s >= %.0f, paced /line >= %.2f, CPU < %.0f %% up to %u baud (shown at all);\n"
                 "RSS < %.0f MiB everywhere (the row of more lines is the memory case).\n",
                 kMinRatio, kMinRatio, kMaxLoaderCpuPercent, kMinFastBlocksPerSecond, kMinFastLineRatio,
                 kMaxLoaderCpuPercent, static_cast<unsigned>(kFastCpuJudgedUpToBaud), kMaxLoaderRssMiB);
}

namespace {
// Puts timing and rate in one cell, and appends the line count only when the case has its own:
// 50000 lines add " 50000L", 0 adds nothing. The suffix tells such a row from one that sends the
// usual records at the same rate.
std::string ScaleName(const ScaleSpec& spec) {
    return std::string(TimingName(spec.timing)) + " " + RateName(spec.baud) +
           (spec.lines > 0 ? " " + std::to_string(spec.lines) + "L" : "");
}
}  // namespace

// The heading gives the usual record count; a row whose name ends in L sends its own number of
// lines instead.
void PrintScaleTable(FILE* out, const Options& opt, const std::vector<ScaleCase>& cases) {
    std::fprintf(out, "\nMany units at once: one korrin-dl downloading %u records to N simulated units on N ptys\n\n",
                 opt.records);
    std::fprintf(out, "%6s %-20s %8s %8s %7s %8s %6s %9s %5s %5s %7s %8s %6s %7s %6s | %s\n", "units",
                 "timing, line", "alone s", "all s", "ratio", "wall s", "CPU s", "CPU %/unit", "skip", "own", "held ms",
                 "step ms", "/line", "blk/s", "RSS", "target");
    // Failures are printed straight under their row here, unlike in the transfer table, so each
    // one stands beside the number of units it belongs to.
    for (const ScaleCase& c : cases) {
        const ScaleSummary s = SummariseScale(c, opt.records);
        // The line ratio is replaced by a dash at baud 0, where there is no line rate to hold it
        // against. The skip and own columns stand side by side so that a run disturbed by the
        // machine can be told from a loader that fell behind: 12 and 0 mean that every skip fell
        // within the machine's stalls.
        std::fprintf(out, "%6d %-20s %8s %8s %7s %8s %6s %9s %5s %5s %7s %8s %6s %7s %6s | %s\n", c.spec.units,
                     ScaleName(c.spec).c_str(), Fixed(s.aloneSeconds, 2).c_str(), Fixed(s.seconds, 2).c_str(),
                     Fixed(s.figures.ratio, 3).c_str(), Fixed(s.processSeconds, 2).c_str(),
                     Fixed(s.cpuSeconds, 2).c_str(), Fixed(s.figures.cpuPercentPerUnit, 2).c_str(),
                     Fixed(s.figures.skippedTicks, 0).c_str(), Fixed(s.figures.ownSkippedTicks, 0).c_str(),
                     Fixed(s.machineHeldMs, 1).c_str(), Fixed(s.longestStepMs, 1).c_str(),
                     c.spec.baud > 0 ? Fixed(s.figures.lineRatio, 3).c_str() : "-",
                     Fixed(s.figures.blocksPerSecond, 0).c_str(), Fixed(s.figures.rssMiB, 1).c_str(),
                     s.verdict.text.c_str());
        // The list holds pointers, which spares copying the vectors and lets the address tell
        // below which of the two groups is being printed.
        for (const auto* runs : {&c.alone, &c.runs}) {
            // Numbering starts again at 1 in each group, so run 1 can appear twice under a row;
            // the "(one alone)" mark tells them apart.
            for (size_t i = 0; i < runs->size(); ++i) {
                if (!(*runs)[i].ok) {
                    std::fprintf(out, "  failed: %d units %s run %zu: %s\n", c.spec.units,
                                 runs == &c.alone ? "(one alone)" : "", i + 1, (*runs)[i].error.c_str());
                }
            }
        }
    }
    // The 5, 10 and 20 ms in this text are written out, not taken from constants, so a change to
    // the sleeper's limit or to the loader's tick has to be made here by hand as well.
    std::fprintf(out,
                 "\nalone/all: the loader's own seconds (discovery of its ports included) with one unit and with N;\n"
                 "ratio = all / alone; CPU %%/unit: user + sys of the loader over its wall time, per unit; skip: the most\n"
                 "ticks any run skipped; own: the most any run skipped outside the machine's stalls, moments when a\n"
                 "sleeper of the bench's own, waking every millisecond, was held more than 5 ms too (held ms: the\n"
                 "longest it was held in any run); step ms: the longest tick of the loader's own work in any run (over\n"
                 "10 ms the next step starts late; it skips only beyond 20 ms, so skips beside shorter steps are the\n"
                 "loader not being run on time); /line and blk/s: the slowest unit's line bound over its transfer\n"
                 "time (from its discovery's last step, as xfer above), and its blocks per second; RSS: the loader's\n"
                 "peak in MiB (NL: a file of N lines).\n"
                 "Targets: ticks: ratio <= %.2f up to %d units, CPU <= %.1f %% per unit, 0 own skipped; fast, paced:\n"
                 "ratio <= %.2f and /line >= %.2f; fast, unpaced: blk/s >= %.0f; the file of N lines: RSS < %.0f MiB.\n",
                 kMaxScaleRatio, kScaleRatioUnits, kMaxScaleCpuPercentPerUnit, kMaxScaleRatio, kMinFastLineRatio,
                 kMinScaleFastBlocksPerSecond, kMaxLoaderRssMiB);
}

// The two tables are independent: an empty vector leaves out its heading, rows and target line
// together, and with both empty nothing is printed.
void PrintRatioTables(FILE* out, const Options& opt, const std::vector<VerifyCase>& verify,
                      const std::vector<IdealCase>& ideal) {
    if (!verify.empty()) {
        std::fprintf(out, "\ndownload --verify, fast, %u records, beside the same download alone (loader's own seconds)\n\n",
                     opt.records);
        std::fprintf(out, "%-8s %9s %9s %7s | %s\n", "line", "alone s", "verify s", "ratio", "target");
        for (const VerifyCase& c : verify) {
            const VerifySummary s = SummariseVerify(c);
            // The ratio is verify over alone, so higher is worse: 10 s alone and 18 s with the
            // read-back print 1.800.
            std::fprintf(out, "%-8s %9s %9s %7s | %s\n", RateName(c.baud).c_str(), Fixed(s.aloneSeconds, 2).c_str(),
                         Fixed(s.verifySeconds, 2).c_str(), Fixed(s.ratio, 3).c_str(), s.verdict.text.c_str());
            // Failures of the plain downloads are listed first, then those with --verify. Either
            // kind matters to the row, as the ratio needs both medians.
            for (const auto* runs : {&c.alone, &c.runs}) {
                for (const TransferRun& r : *runs) {
                    if (!r.ok) std::fprintf(out, "  failed: %s\n", r.error.c_str());
                }
            }
        }
        std::fprintf(out, "Target: ratio <= %.1f (the read-back is the only extra).\n", kMaxVerifyRatio);
    }
    if (!ideal.empty()) {
        // The quotes around A are escaped because they belong to the printed text.
        std::fprintf(out, "\nkorrin-dl --timing fast beside a minimal loader (each block sent as the \"A\" arrives), "
                          "%u records\n\n",
                     opt.records);
        std::fprintf(out, "%-8s %11s %11s %7s | %11s %11s %7s %11s | %s\n", "line", "korrin-dl s", "minimal s", "ratio",
                     "blocks k s", "blocks m s", "ratio", "extra us/blk", "target");
        // Here the ratio is minimal over korrin-dl, so lower is worse, the reverse of the table
        // above. The first ratio covers whole transfers and is only shown; the second covers the
        // blocks and is the one judged.
        for (const IdealCase& c : ideal) {
            const IdealSummary s = SummariseIdeal(c, opt.records);
            // Seconds carry three decimals because the two loaders can lie close together: 12.341
            // and 12.344 would both print as 12.34 with two.
            std::fprintf(out, "%-8s %11s %11s %7s | %11s %11s %7s %11s | %s\n", RateName(c.baud).c_str(),
                         Fixed(s.loaderSeconds, 3).c_str(), Fixed(s.idealSeconds, 3).c_str(), Fixed(s.ratio, 3).c_str(),
                         Fixed(s.loaderBlockSeconds, 3).c_str(), Fixed(s.idealBlockSeconds, 3).c_str(),
                         Fixed(s.blockRatio, 3).c_str(), Fixed(s.extraUsPerBlock, 1).c_str(), s.verdict.text.c_str());
            // Each failure names its loader, since the two groups of runs share one row.
            for (const TransferRun& r : c.loader) {
                if (!r.ok) std::fprintf(out, "  failed: korrin-dl: %s\n", r.error.c_str());
            }
            for (const IdealRun& r : c.ideal) {
                if (!r.ok) std::fprintf(out, "  failed: minimal loader: %s\n", r.error.c_str());
            }
        }
        // Explains why the two ratios of a row can differ: the fixed steps count in the first and
        // not in the second.
        std::fprintf(out,
                     "korrin-dl s, minimal s: whole transfers, each loader's own clock (korrin-dl's holds the design's\n"
                     "fixed steps: a tick before \"D\", the settle's ticks, closing the file). blocks k s, blocks m s: from\n"
                     "the first byte of the first block to the last byte of the end block, as the unit saw them.\n"
                     "Target: blocks ratio = minimal / korrin-dl >= %.2f.\n",
                     kMinIdealRatio);
    }
}

// Takes the figures by non-const reference because looking up a stage with [] inserts an empty
// entry when the stage was never recorded. Its median is then NaN, and the line is still printed.
void PrintWindowTable(FILE* out, const Options& opt, WindowFigures& figures) {
    const double idle = Median(figures.idlePercent);
    const double refresh = Median(figures.firstRefreshMs);
    // The number of runs is the one asked for, not the number that gave figures. Each stage has
    // its own median, so the four times need not come from the same run and their differences are
    // only approximate durations. The 250 ms is part of the text and must follow the window's
    // timer.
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
    // Errors come last, so the medians above may rest on fewer runs than the heading says.
    for (const std::string& e : figures.errors) std::fprintf(out, "  failed: %s\n", e.c_str());
}

// Prints a result it does not work out: held has to combine the checks of all the sections the
// caller measured. The two load figures let a reader judge whether other work on the machine
// disturbed the runs, and the core count gives them scale: a load of 4 fills 4 cores but is light
// on 32.
void PrintTargets(FILE* out, bool held, const std::string& loadAtStart, const std::string& loadAtEnd) {
    // sysconf returns a long, hence %ld; it counts the processors online at the moment of
    // printing.
    std::fprintf(out, "\nTargets: %s\nLoad average (1, 5, 15 min) at start %s, at end %s; %ld cores\n",
                 held ? "all held" : "MISSED (see above)", loadAtStart.c_str(), loadAtEnd.c_str(),
                 sysconf(_SC_NPROCESSORS_ONLN));
}

}  // namespace korrin::bench
