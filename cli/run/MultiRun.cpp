/*
 * Carries one command out on several ports and turns what came of it into an exit code. What the
 * ports share is prepared once, then each unit gets a copy with its own files added, and run.Go
 * steps the units until they end. A failed preparation returns before run.Go has begun a search.
 * The run keeps pointers to the log and the scratch folder, which are declared ahead of it so that
 * they outlive it. A station ends with its counts, other runs with a table and the combined
 * outcomes.
 */
#include "MultiRun.h"

#include "MultiRunner.h"
#include "Snapshot.h"

#include "PortTable.h"
#include "WriteBehind.h"

#include <cstdio>

namespace korrin::cli {

using multi::MultiDisplay;
using multi::Run;
using multi::Unit;

int RunMulti(const std::vector<PortChoice>& ports, DlConfig& config, TickLoop& loop, const MultiOptions& options,
             Display displayMode, bool quiet, std::FILE* out, std::FILE* err,
             const volatile std::sig_atomic_t& stopFlag) {
    Reporter reporter(displayMode == Display::Bar ? Display::Lines : displayMode, quiet, out, err);
    // An empty list is no failure with watchEveryCom: run.Go then keeps looking for ports until
    // stopFlag is set.
    if (ports.empty() && !options.watchEveryCom) {
        reporter.Failure("No port 1 to 9 leads to a device");
        return kExitNoUnit;
    }
    // Writes that wait on the disk, the port table's (read again while the
    // ports run, a station's once a second) and the log's sync, are this
    // thread's: a slow disk never holds the loop.
    files::WriteBehind writer;
    // Declared after writer, so destroyed before it on every return: the port table never keeps a
    // pointer to a writer that is gone.
    struct TableWriter {
        explicit TableWriter(files::WriteBehind& w) { serial::SetPortTableWriter(&w); }
        ~TableWriter() { serial::SetPortTableWriter(nullptr); }
    } tableWriter(writer);
    ScratchFolder scratch;
    std::string sendSha256;
    // A station replaces only spec.fileName by its snapshot below; the other copy keeps the name
    // as given.
    JobSpec spec{options.command, options.fileName, options.format, options.verifyAfter, options.fileName};
    JobFiles shared;
    if (options.command == MultiCommand::Download || options.command == MultiCommand::Verify) {
        if (options.station) {
            // A station may run for hours while the file is rebuilt beside
            // it: every unit gets the content it started with, whose sum the log gives.
            const std::string given = TransferredFile(options.fileName, false, options.format);
            std::string error;
            const auto snapshot = TakeSnapshot(given, scratch, error);
            if (!snapshot) {
                reporter.Failure(kOpenFailedText);
                reporter.Detail(error);
                return kExitFailed;
            }
            spec.fileName = snapshot->path;
            sendSha256 = snapshot->sha256;
        }
        const JobResult ready = PrepareRecords(spec, scratch, shared);
        reporter.Show(ready);
        if (!ready.Ok()) return kExitFailed;
    }

    StationLog log;
    log.SetWriter(&writer);
    if (options.station && !options.logFile.empty()) {
        std::string error;
        if (!log.Open(options.logFile, error)) {
            reporter.Failure((log.OtherHeader() ? "Will Not Append to the Log " : "Cannot Write the Log ") +
                             options.logFile);
            reporter.Detail(error);
            return kExitFailed;
        }
    }
    MultiDisplay display(displayMode, quiet, err);
    display.ShowCounts(options.station);
    Run run(ports, config, loop, options, display, stopFlag);
    // Without an open log run.log stays null.
    if (log.IsOpen()) run.log = &log;
    for (Unit& unit : run.Units()) {
        // Made before any search: no unit is loaded for a check that cannot run.
        unit.files = shared;
        const JobResult ready = PreparePortFiles(spec, scratch, unit.files);
        if (!ready.Ok()) {
            reporter.Show(ready);
            return kExitFailed;
        }
        // Each port receives into a file of its own: out.hex on the port labelled a/x becomes
        // out-a_x.hex.
        if (options.command == MultiCommand::Upload) unit.files.receive = PortFileName(options.fileName, unit.label);
    }
    // Set before run.Go, because the search builds each unit's job from run.spec as soon as it
    // finds a unit.
    run.spec = spec;
    run.sharedFiles = shared;
    run.scratch = &scratch;
    if (options.command == MultiCommand::Upload) {
        std::vector<std::string> files;
        std::vector<std::string> labels;
        for (const Unit& unit : run.Units()) {
            files.push_back(unit.files.receive);
            labels.push_back(unit.label);
        }
        // Different labels can still give one name, as a/b and a_b both end up as a_b, so the
        // finished names are compared before a port is searched.
        if (std::string error; !DistinctFiles(files, labels, error)) {
            reporter.Failure("korrin-dl: " + error + " (see korrin-dl --help)");
            return kExitUsage;
        }
    }
    run.sendSha256 = sendSha256;
    run.Go();
    if (options.station) {
        display.Draw(run.Units(), loop.Ticks(), true);
        std::fprintf(out, "Units loaded: %d, failed: %d\n", run.Loaded(), run.FailedUnits());
        std::fflush(out);
        return StationExit(run.FailedUnits());
    }
    display.Details(run.Units());
    WriteTable(run.Units(), out);
    std::vector<Outcome> outcomes;
    for (const Unit& unit : run.Units()) outcomes.push_back(unit.outcome);
    return CombinedExit(outcomes);
}

}  // namespace korrin::cli
