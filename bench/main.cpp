// korrin-bench: how close the loader comes to the limits of its tick and of
// its line (Bounds.h), and what the window costs idle and at start. Each run
// is made as Runs.h says, summed up in Summary.h, judged against the targets
// in Verdict.h and printed as a table or CSV (Report.h).
#include "Bounds.h"
#include "Options.h"
#include "Process.h"
#include "Records.h"
#include "Report.h"
#include "Runs.h"
#include "Summary.h"
#include "Verdict.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <filesystem>
#include <vector>

#ifndef KORRIN_WINDOW
// Only KORRIN_WINDOW is tested, so a build that defines it must define KORRIN_WINDOW_PROBE as
// well: main uses both.
#define KORRIN_WINDOW ""
#define KORRIN_WINDOW_PROBE ""
#endif

namespace fs = std::filesystem;
using namespace korrin::bench;
using korrin::process::ReadFile;

// The groups of runs follow one another in a single working directory: transfers, many units at
// once, the verify and minimal loader pairs, then the window. A failed run is counted and the rest
// go on, while a failure to set up the directory or the record files ends the program with 1.
// Progress goes to stderr, so stdout carries only the results.
int main(int argc, char** argv) {
    Options opt;
    opt.loader = KORRIN_DL;
    opt.unitSim = KORRIN_UNIT_SIM;
    opt.window = KORRIN_WINDOW;
    opt.windowProbe = KORRIN_WINDOW_PROBE;
    // The built-in paths are set before parsing. When ParseOptions hands back a code, the program
    // ends with it before any directory has been made.
    if (const auto code = ParseOptions(argc, argv, opt)) return *code;
    const bool window = !opt.noWindow;

    // TMPDIR as everywhere: the runs' logs grow to hundreds of megabytes,
    // and where they go is the machine's choice (a tmpfs keeps them off the disk).
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp needs the six X at the very end and writes the
    // chosen name over them, so the pattern has to be a string of its own that can be changed.
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/korrin-bench-XXXXXX";
    const char* rootText = mkdtemp(pattern.data());
    if (rootText == nullptr) {
        std::fprintf(stderr, "korrin-bench: cannot create a working directory: %s\n", std::strerror(errno));
        return 1;
    }
    const fs::path root = rootText;
    // Read before the first run and again after the last one, so that the printed targets can show
    // how busy the machine was around the measurements.
    const std::string loadAtStart = LoadAverage();

    // The download's file and what both directions must end with: the unit's
    // generated memory, in the unit's own file format.
    const fs::path recordFile = root / "records.txt";
    std::string error;
    if (!korrin::sim::WriteRecordFile(recordFile.string(), korrin::sim::GenerateRecords(static_cast<int>(opt.records), 1),
                                      error)) {
        std::fprintf(stderr, "korrin-bench: %s\n", error.c_str());
        return 1;
    }
    // Read back from the file just written instead of being built separately, so the text each run
    // is checked against has the same format as the file that is sent.
    const std::string expected = ReadFile(recordFile.string());

    std::vector<Case> cases;
    if (!opt.noTransfers) {
        // Each rate is combined with each direction and each timing: two of each make eight cases,
        // and each case is run opt.runs times. The last 0 is the line count, which marks an
        // ordinary case and not the memory case.
        for (uint32_t baud : opt.rates) {
            for (Direction d : opt.directions) {
                for (Timing t : opt.timings) cases.push_back({baud, d, TransferBounds(d, opt.records, baud), {}, 0, t, 0});
            }
        }
    }
    // The memory case: the same records over and over, as many lines as
    // asked; the unit, storing by address, ends with the records once.
    const fs::path bigFile = root / "lines.txt";
    std::string bigExpected;
    // The single transfer and the many-unit run share one large file, and either is enough to have
    // it written. noTransfers drops only the first; the second needs units and at least one scale
    // size.
    const bool bigCase = !opt.noTransfers && opt.rssLines > 0;
    const bool bigScale = opt.rssLines > 0 && opt.rssUnits > 0 && !opt.scale.empty();
    if (bigCase || bigScale) {
        // No more records are generated than lines will be sent, so that each expected record
        // really occurs in the file: with 1000 records and 300 lines only 300 are made.
        const auto lines = korrin::sim::GenerateRecords(static_cast<int>(std::min(opt.records, opt.rssLines)), 1);
        // The file is written twice. First it holds each record once, and that text is read into
        // bigExpected; then opening it with "wb" empties it for the repeated lines. Reading it
        // after the second writing would give the repeats instead of what the unit ends with.
        if (!korrin::sim::WriteRecordFile(bigFile.string(), lines, error)) {
            std::fprintf(stderr, "korrin-bench: %s\n", error.c_str());
            return 1;
        }
        bigExpected = ReadFile(bigFile.string());
        FILE* big = std::fopen(bigFile.c_str(), "wb");
        for (uint32_t written = 0; big != nullptr && written < opt.rssLines;) {
            for (const auto& entry : lines) {
                // The break leaves only the inner loop, but written has then gone one past
                // rssLines, so the outer loop ends too. With 1000 records and 2500 lines the list
                // is written twice in full, then its first 500 records.
                if (written++ == opt.rssLines) break;
                std::fprintf(big, "%s\r\n", entry.second.c_str());
            }
        }
        // fclose writes out what is still buffered, so a full disk may show up only here. An
        // incomplete file must not be measured.
        if (big == nullptr || std::fclose(big) != 0) {
            std::fprintf(stderr, "korrin-bench: cannot write %s\n", bigFile.c_str());
            return 1;
        }
        if (bigCase) {
            cases.push_back({0, Direction::Download, TransferBounds(Direction::Download, opt.rssLines, 0), {}, 0,
                             Timing::Fast, opt.rssLines});
        }
    }
    // Runs go round all cases in turn, so a busy spell on the machine touches
    // one run of many cases rather than every run of one.
    for (int run = 1; run <= opt.runs; ++run) {
        for (Case& c : cases) {
            // The line count belongs in the name: without it the memory case and an ordinary
            // unpaced fast download would use the same directory in the same run.
            const fs::path dir = root / (RateName(c.baud) + "-" + DirectionName(c.direction) + "-" +
                                         TimingName(c.timing) + "-" + std::to_string(c.lines) + "-" + std::to_string(run));
            const bool fast = c.timing == Timing::Fast;
            // The bound shown depends on the case. Unpaced fast timing has no line to limit it, so
            // the time at the target rate stands in: 10000 blocks at 2000 blocks per second show
            // 5.0 s. The temporary strings behind the c_str() calls live until the whole call has
            // ended, so they must stay inside it.
            std::fprintf(stderr, "korrin-bench: run %d/%d %s %s %s%s (bound %.1f s) ... ", run, opt.runs,
                         RateName(c.baud).c_str(), DirectionName(c.direction), TimingName(c.timing),
                         c.lines > 0 ? (" " + std::to_string(c.lines) + " lines").c_str() : "",
                         fast ? (c.baud == 0 ? c.bounds.blocks / kMinFastBlocksPerSecond : c.bounds.lineBoundSeconds)
                              : (c.baud == 0 ? c.bounds.TickBoundSeconds() : c.bounds.QuantisedSeconds()));
            std::fflush(stderr);
            TransferRun r = c.lines > 0 ? RunTransfer(opt, c, dir, bigFile, bigExpected)
                                        : RunTransfer(opt, c, dir, recordFile, expected);
            if (r.ok) {
                std::fprintf(stderr, "%.2f s, %llu ticks\n", r.transferSeconds,
                             static_cast<unsigned long long>(r.transferTicks));
            } else {
                ++c.failures;
                std::fprintf(stderr, "failed: %s\n", r.error.c_str());
            }
            // A failed run is stored as well, so the length of the list is the number of runs
            // tried, and failures counts a part of them.
            c.runs.push_back(std::move(r));
            // Removed after each run and not at the end, so that without keep the logs of only one
            // run take up space at a time.
            if (!opt.keep) fs::remove_all(dir);
        }
    }

    // Many units at once, each size beside the same download to one unit alone.
    std::vector<ScaleCase> scaleCases;
    for (const ScaleSpec& spec : opt.scale) scaleCases.push_back({spec, {}, {}, 0});
    if (bigScale) {
        scaleCases.push_back({{opt.rssUnits, Timing::Fast, 0, opt.rssLines}, {}, {}, 0});
    }
    for (int run = 1; run <= opt.runs; ++run) {
        for (ScaleCase& c : scaleCases) {
            const bool big = c.spec.lines > 0;
            // The memory case needs no run alone: it is judged on its peak RSS;
            // nor many units on ticks beyond those whose time is judged.
            const bool alone = !big && (c.spec.timing == Timing::Fast || c.spec.units <= kScaleRatioUnits);
            // The run alone comes right before the run of many units, in the same round, so both
            // meet much the same load on the machine. Eight units on ticks run as 1 and then 8;
            // sixteen on ticks run only as 16.
            for (const int units : alone ? std::vector<int>{1, c.spec.units} : std::vector<int>{c.spec.units}) {
                // Only the copy gets the changed unit count. c.spec must keep the size of the
                // case, which the directory name and later rounds still use.
                ScaleSpec spec = c.spec;
                spec.units = units;
                // Both the size of the case and the number of units in this run are in the name,
                // since the runs alone of a 4-unit and an 8-unit case would otherwise share a
                // directory.
                const fs::path dir = root / ("scale-" + std::to_string(c.spec.units) + "-" +
                                             TimingName(spec.timing) + "-" + RateName(spec.baud) + "-" +
                                             std::to_string(spec.lines) + "-" + std::to_string(units) + "-" +
                                             std::to_string(run));
                std::fprintf(stderr, "korrin-bench: run %d/%d %d unit%s at once, %s %s%s ... ", run, opt.runs, units,
                             units == 1 ? "" : "s", TimingName(spec.timing), RateName(spec.baud).c_str(),
                             big ? (" " + std::to_string(spec.lines) + " lines").c_str() : "");
                std::fflush(stderr);
                ScaleRun r = big ? RunScale(opt, spec, dir, bigFile, bigExpected)
                                 : RunScale(opt, spec, dir, recordFile, expected);
                if (r.ok) {
                    std::fprintf(stderr, "%.2f s, %llu skipped ticks (%llu in the machine's stalls), %.1f MiB\n",
                                 r.seconds, static_cast<unsigned long long>(r.skippedTicks),
                                 static_cast<unsigned long long>(r.machineSkippedTicks), r.rssMiB);
                } else {
                    // One count covers the run alone and the run of many units, so a failure of
                    // either marks the case.
                    ++c.failures;
                    std::fprintf(stderr, "failed: %s\n", r.error.c_str());
                }
                (units == 1 && alone ? c.alone : c.runs).push_back(std::move(r));
                if (!opt.keep) fs::remove_all(dir);
            }
        }
    }

    // download --verify beside the download alone, and korrin-dl beside the
    // minimal loader; each pair measured in turn, run after run.
    std::vector<VerifyCase> verifyCases;
    std::vector<IdealCase> idealCases;
    // noTransfers leaves these pairs out too, while the scale cases above run whenever they are
    // asked for.
    if (!opt.noTransfers) {
        for (uint32_t baud : opt.verifyRates) verifyCases.push_back({baud, {}, {}, 0});
        for (uint32_t baud : opt.idealRates) idealCases.push_back({baud, {}, {}, 0});
    }
    // Makes one fast download with a Case built for this call only, and returns the run even when
    // it failed: the caller counts the failure and stores the run. The name becomes part of the
    // directory, so each kind of run needs its own.
    auto runFast = [&](uint32_t baud, bool verify, const std::string& name, int run) {
        Case c{baud, Direction::Download, TransferBounds(Direction::Download, opt.records, baud), {}, 0, Timing::Fast, 0,
               verify};
        const fs::path dir = root / (name + "-" + RateName(baud) + "-" + std::to_string(run));
        std::fprintf(stderr, "korrin-bench: run %d/%d %s %s ... ", run, opt.runs, name.c_str(), RateName(baud).c_str());
        std::fflush(stderr);
        TransferRun r = RunTransfer(opt, c, dir, recordFile, expected);
        if (r.ok) {
            std::fprintf(stderr, "%.2f s (transfer %.3f s)\n", r.loaderSeconds, r.transferSeconds);
        } else {
            std::fprintf(stderr, "failed: %s\n", r.error.c_str());
        }
        if (!opt.keep) fs::remove_all(dir);
        return r;
    };
    for (int run = 1; run <= opt.runs; ++run) {
        for (VerifyCase& c : verifyCases) {
            for (const bool verify : {false, true}) {
                TransferRun r = runFast(c.baud, verify, verify ? "download --verify" : "download", run);
                if (!r.ok) ++c.failures;
                (verify ? c.runs : c.alone).push_back(std::move(r));
            }
        }
        for (IdealCase& c : idealCases) {
            TransferRun r = runFast(c.baud, false, "korrin-dl fast", run);
            if (!r.ok) ++c.failures;
            c.loader.push_back(std::move(r));
            const fs::path dir = root / ("minimal-" + RateName(c.baud) + "-" + std::to_string(run));
            std::fprintf(stderr, "korrin-bench: run %d/%d minimal loader %s ... ", run, opt.runs, RateName(c.baud).c_str());
            std::fflush(stderr);
            IdealRun ideal = RunIdeal(opt, c.baud, dir, recordFile, expected);
            if (ideal.ok) {
                std::fprintf(stderr, "transfer %.3f s\n", ideal.transferSeconds);
            } else {
                // The loader and the minimal loader share this count, so one round can add two
                // failures.
                ++c.failures;
                std::fprintf(stderr, "failed: %s\n", ideal.error.c_str());
            }
            c.ideal.push_back(std::move(ideal));
            if (!opt.keep) fs::remove_all(dir);
        }
    }

    // Declared outside the condition because the exit code looks at its errors in any case;
    // without window runs the list stays empty and fails nothing.
    WindowFigures figures;
    if (window) {
        for (int run = 1; run <= opt.windowRuns; ++run) {
            std::fprintf(stderr, "korrin-bench: window run %d/%d: start-up, then %.1f s idle\n", run, opt.windowRuns,
                         opt.windowSeconds);
            const fs::path startDir = root / ("window-start-" + std::to_string(run));
            const fs::path idleDir = root / ("window-idle-" + std::to_string(run));
            // Both measurements add to the same figures over all the window runs. Nothing is
            // returned here: what went wrong is found in figures.errors at the end.
            RunWindowStartup(opt, startDir, figures);
            RunWindowIdle(opt, idleDir, figures);
            if (!opt.keep) {
                fs::remove_all(startDir);
                fs::remove_all(idleDir);
            }
        }
    }
    const std::string loadAtEnd = LoadAverage();

    // Checking stops at the first group that misses, which is enough as only a yes or no is
    // needed. A null pointer tells TargetsHeld that no window was measured.
    const bool held = TargetsHeld(cases, opt.records, window ? &figures : nullptr) &&
                      ScaleHeld(scaleCases, opt.records) && RatiosHeld(verifyCases, idealCases, opt.records);

    FILE* out = stdout;
    // The CSV form leaves out the targets and the load averages, so only the three CSV writers put
    // anything on stdout. Whether the targets held can then still be seen from the exit code, if
    // they are required.
    if (opt.csv) {
        WriteCsv(out, opt, cases, window ? &figures : nullptr);
        WriteScaleCsv(out, opt, scaleCases);
        WriteRatioCsv(out, opt, verifyCases, idealCases);
    } else {
        if (!cases.empty()) PrintTable(out, opt, cases);
        if (!scaleCases.empty()) PrintScaleTable(out, opt, scaleCases);
        PrintRatioTables(out, opt, verifyCases, idealCases);
        if (window) PrintWindowTable(out, opt, figures);
        PrintTargets(out, held, loadAtStart, loadAtEnd);
    }
    // This file comes in addition to stdout, whichever form was printed there. If it cannot be
    // opened the program ends with 1, even when all targets held.
    if (!opt.csvFile.empty()) {
        FILE* file = std::fopen(opt.csvFile.c_str(), "w");
        if (file == nullptr) {
            std::fprintf(stderr, "korrin-bench: cannot write %s\n", opt.csvFile.c_str());
            return 1;
        }
        WriteCsv(file, opt, cases, window ? &figures : nullptr);
        WriteScaleCsv(file, opt, scaleCases);
        WriteRatioCsv(file, opt, verifyCases, idealCases);
        std::fclose(file);
    }

    if (opt.keep) {
        std::fprintf(stderr, "korrin-bench: working directories kept in %s\n", root.c_str());
    } else {
        fs::remove_all(root);
    }
    // One failed run in any group, or one window error, is enough for exit code 1, which ExitCode
    // puts ahead of the 3 for a missed target.
    bool failed = !figures.errors.empty();
    for (const Case& c : cases) failed = failed || c.failures > 0;
    for (const ScaleCase& c : scaleCases) failed = failed || c.failures > 0;
    for (const VerifyCase& c : verifyCases) failed = failed || c.failures > 0;
    for (const IdealCase& c : idealCases) failed = failed || c.failures > 0;
    return ExitCode(failed, opt.requireTargets, held);
}
