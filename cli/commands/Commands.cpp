#include "Commands.h"

#include "PortTable.h"

#include "DlConfig.h"
#include "DlInterface.h"
#include "JobLayer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unistd.h>

namespace korrin::cli {

namespace {

// The end of a run that has no text of the engine's: said here.
int ExitReported(Outcome outcome, Reporter& reporter) {
    if (outcome == Outcome::Interrupted) reporter.Failure(kInterruptedText);
    if (outcome == Outcome::NoUnit) reporter.Failure(kNoUnitText);
    return ExitFor(outcome);
}

// After a search without a unit: each probed port with the reason of its last attempt.
void ReportWhyNoUnit(Session& session, Reporter& reporter) {
    for (const PortReason& reason : session.Driver().WhyNoUnit()) {
        reporter.PortReason(reason.port, reason.device, reason.key, reason.text);
    }
}

// Discovery for a transfer; kExitOk when the unit answered.
int FindUnit(Session& session, Reporter& reporter, int passes) {
    const Outcome outcome = session.Discover(passes);
    if (outcome == Outcome::NoUnit) ReportWhyNoUnit(session, reporter);
    if (outcome != Outcome::Complete) return ExitReported(outcome, reporter);
    return kExitOk;
}

}  // namespace

int RunFind(Session& session, Reporter& reporter, int passes) {
    if (const int code = FindUnit(session, reporter, passes); code != kExitOk) return code;
    DlInterface& engine = session.Engine();
    // stdout holds the port alone: port=$(korrin-dl find) captures just that.
    reporter.Note(session.Status());
    // A device chosen by path is named as the user gave it.
    const auto& chosen = session.ChosenPort();
    if (!chosen || chosen->number != 0) {
        reporter.Note("COM" + std::to_string(engine.portNumber) + ": " + serial::DescribePortNumber(engine.portNumber));
    }
    reporter.Success(chosen ? chosen->Name() : "COM" + std::to_string(engine.portNumber));
    return kExitOk;
}

namespace {

// A job of one port: its files ready before any unit is looked for (a file
// that cannot be sent fails at once and never starts a search that may not
// end), then the unit, then the job to its end.
int RunPortJob(Session& session, Reporter& reporter, const JobSpec& spec, int passes) {
    ScratchFolder scratch;
    JobFiles files;
    const JobResult ready = PrepareJob(spec, scratch, files);
    reporter.Show(ready);
    if (!ready.Ok()) return ExitFor(ready.outcome);
    if (const int code = FindUnit(session, reporter, passes); code != kExitOk) return code;
    reporter.Status(session.Status().c_str());
    PortJob job(session.Driver(), spec, files);
    const JobResult ended = session.RunJob(job);
    reporter.Show(ended);
    return ExitFor(ended.outcome);
}

}  // namespace

int RunDownload(Session& session, Reporter& reporter, const std::string& fileName, int passes,
                const FormatOptions& options, bool verifyAfter) {
    return RunPortJob(session, reporter, JobSpec{JobKind::Download, fileName, options, verifyAfter, {}}, passes);
}

int RunUpload(Session& session, Reporter& reporter, const std::string& fileName, int passes,
              const FormatOptions& options) {
    return RunPortJob(session, reporter, JobSpec{JobKind::Upload, fileName, options, false, {}}, passes);
}

int RunVerify(Session& session, Reporter& reporter, const std::string& fileName, int passes,
              const FormatOptions& options) {
    return RunPortJob(session, reporter, JobSpec{JobKind::Verify, fileName, options, false, {}}, passes);
}

int RunCheck(Reporter& reporter, const std::string& fileName, const FormatOptions& options) {
    if (const auto format = InputFormat(fileName, options)) return RunCheckFormat(reporter, fileName, *format, options);
    // A file that is not records at all has a problem on every line: the
    // first ones say what is wrong, the rest only bury the summary.
    const CheckReport report = CheckRecordFile(fileName, kCheckProblemsListed);
    if (!report.opened) {
        reporter.Failure(kOpenFailedText);
        reporter.Detail(RecordFileReason(fileName, FileUse::Read));
        return kExitFailed;
    }
    auto count = [](int n, const char* word) { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); };
    for (const Finding& finding : report.findings) reporter.Info(finding.text);
    if (report.problems > kCheckProblemsListed) {
        const int more = report.problems - kCheckProblemsListed;
        std::string rest = "... and " + std::to_string(more) + " more " + (more == 1 ? "problem" : "problems");
        if (report.notesNotKept > 0) rest += " and " + count(report.notesNotKept, "note");
        reporter.Info(rest + " not listed");
    }
    std::string counts = count(report.lines, "line") + ", " + count(report.records, "record") + ", " +
                         count(report.problems, "problem");
    if (report.notes > 0) counts += ", " + count(report.notes, "note");
    reporter.Success(report.openedName + ": " + counts);
    // Notes are what the rules do with a file on purpose: not a failure.
    return report.problems == 0 ? kExitOk : kExitDifferent;
}

int RunConfig(DlConfig& config, Reporter& reporter, int32_t baudRate) {
    if (baudRate > 0) {
        if (config.SaveDataLoaderBaudRate(baudRate) == 0) {
            reporter.Failure("Failed to Save Baud Rate to " + std::string(kDlConfigFileName) + " (still " +
                             std::to_string(config.GetDataLoaderBaudRate()) + ")");
            return kExitFailed;
        }
        reporter.Success("Baud Rate Saved: " + std::to_string(config.GetDataLoaderBaudRate()));
        return kExitOk;
    }
    reporter.Info("Settings file: " + std::string(kDlConfigFileName));
    const int32_t rate = config.GetDataLoaderBaudRate();
    reporter.Success("Baud rate: " + std::to_string(rate));
    if (rate <= 0) {
        reporter.Warning("The baud rate " + std::to_string(rate) + " in " + kDlConfigFileName +
                      " cannot be used: no port will open with it (save one with korrin-dl config --baud N)");
    }
    return kExitOk;
}

}  // namespace korrin::cli
