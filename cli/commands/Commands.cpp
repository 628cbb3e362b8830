#include "Commands.h"

#include "PortTable.h"

#include "DlConfig.h"
#include "DlInterface.h"
#include "FileReason.h"
#include "RecordScan.h"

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

// A failure text, and after one about the record file the path tried and why.
void ReportFailure(Reporter& reporter, const std::string& text, const std::string& fileName, FileUse use) {
    reporter.Failure(text);
    if (IsFileFailure(text)) reporter.Detail(RecordFileReason(fileName, use));
}

// The end of a transfer that did not complete.
int TransferFailed(Session& session, Reporter& reporter, Outcome outcome) {
    if (outcome == Outcome::Failed) {
        reporter.Failure(session.Engine().GetStatusMessage());
        if (const std::string reason = session.Driver().FileReason(); !reason.empty()) reporter.Detail(reason);
    }
    if (outcome == Outcome::LineLost) reporter.Failure(session.Driver().LostLineText());
    return ExitReported(outcome, reporter);
}

// download and verify: the record file must read before the unit is looked
// for, so a missing file fails at once and never starts a search that may not end.
bool CheckReadable(Reporter& reporter, const SentRecords& records, const std::string& fileName) {
    if (!records.opened) {
        ReportFailure(reporter, "Failed to Open File", fileName, FileUse::Read);
        return false;
    }
    if (records.readError) {
        ReportFailure(reporter, "Failed to Read File", fileName, FileUse::Read);
        return false;
    }
    return true;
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

std::optional<RecordsToSend> PrepareRecordsToSend(Reporter& reporter, const std::string& fileName,
                                                  const FormatOptions& options, ScratchFolder& scratch,
                                                  bool forVerify, const std::string& shownName) {
    const auto file = RecordFileToSend(reporter, fileName, options, scratch, shownName);
    if (!file) return std::nullopt;
    const SentRecords sent = CountSentRecords(*file);
    if (!CheckReadable(reporter, sent, *file)) return std::nullopt;
    if (forVerify && sent.parseError) {
        reporter.Failure("Error Parsing File");
        return std::nullopt;
    }
    return RecordsToSend{*file, sent.count};
}

int RunFind(Session& session, Reporter& reporter, int passes) {
    const Outcome outcome = session.Discover(passes);
    if (outcome == Outcome::NoUnit) ReportWhyNoUnit(session, reporter);
    if (outcome != Outcome::Complete) return ExitReported(outcome, reporter);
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

// sayComplete false: the caller says "Transfer Complete" once its own part
// is done. total: the records a download sends.
int RunTransfer(Session& session, Reporter& reporter, const std::string& fileName, int passes,
                std::optional<uint32_t> total, bool sayComplete = true) {
    if (const int code = FindUnit(session, reporter, passes); code != kExitOk) return code;
    DlInterface& engine = session.Engine();
    reporter.Status(session.Status().c_str());
    const Outcome outcome = total ? session.Download(fileName, total) : session.Upload(fileName);
    if (outcome == Outcome::Complete) {
        if (sayComplete) reporter.Success(engine.GetStatusMessage());
        return kExitOk;
    }
    return TransferFailed(session, reporter, outcome);
}

}  // namespace

namespace {

// The unit found, its records read back into received and compared with
// fileName's count records: "Records Match (N records)" or the first difference.
int CompareWithUnit(Session& session, Reporter& reporter, const std::string& fileName, uint32_t count,
                    const std::string& received) {
    const Outcome outcome = session.Upload(received);
    if (outcome != Outcome::Complete) return TransferFailed(session, reporter, outcome);
    const ReadBackVerdict verdict = CompareReadBack(fileName, count, received);
    if (verdict.outcome == Outcome::Match) {
        reporter.Success(verdict.text);
    } else {
        reporter.Failure(verdict.text);
    }
    return ExitFor(verdict.outcome);
}

}  // namespace

int RunDownload(Session& session, Reporter& reporter, const std::string& fileName, int passes,
                const FormatOptions& options, bool verifyAfter) {
    ScratchFolder scratch;
    const auto records = PrepareRecordsToSend(reporter, fileName, options, scratch, false);
    if (!records) return kExitFailed;
    if (!verifyAfter) return RunTransfer(session, reporter, records->file, passes, records->count);
    // Made before the search, as verify's: no unit is loaded for a check that cannot run.
    const auto received = scratch.NewRecordFile(reporter);
    if (!received) return kExitFailed;
    if (const int code = RunTransfer(session, reporter, records->file, passes, records->count); code != kExitOk) {
        return code;
    }
    return CompareWithUnit(session, reporter, records->file, records->count, *received);
}

int RunUpload(Session& session, Reporter& reporter, const std::string& fileName, int passes,
              const FormatOptions& options) {
    if (options.to.value_or(formats::Format::Records) == formats::Format::Records) {
        return RunTransfer(session, reporter, fileName, passes, std::nullopt);
    }
    // The upload writes and checks records as always; only a complete upload is converted.
    ScratchFolder scratch;
    const auto made = scratch.NewRecordFile(reporter);
    if (!made) return kExitFailed;
    const std::string& recordFile = *made;
    if (const int code = RunTransfer(session, reporter, recordFile, passes, std::nullopt, false); code != kExitOk) {
        return code;
    }
    if (WriteUploadAs(reporter, recordFile, fileName, options)) return kExitOk;
    // The records are what a failed upload must not lose.
    scratch.Keep();
    reporter.Detail("The records received are kept in " + recordFile);
    return kExitFailed;
}

int RunVerify(Session& session, Reporter& reporter, const std::string& fileName, int passes,
              const FormatOptions& options) {
    // The file is read first: there is no point in asking the unit for records
    // to compare with a file that cannot be read.
    ScratchFolder scratch;
    const auto expected = PrepareRecordsToSend(reporter, fileName, options, scratch, true);
    if (!expected) return kExitFailed;
    const auto received = scratch.NewRecordFile(reporter);
    if (!received) return kExitFailed;

    if (const int code = FindUnit(session, reporter, passes); code != kExitOk) return code;
    reporter.Status(session.Status().c_str());
    return CompareWithUnit(session, reporter, expected->file, expected->count, *received);
}

int RunCheck(Reporter& reporter, const std::string& fileName, const FormatOptions& options) {
    if (const auto format = InputFormat(fileName, options)) return RunCheckFormat(reporter, fileName, *format, options);
    // A file that is not records at all has a problem on every line: the
    // first ones say what is wrong, the rest only bury the summary.
    const CheckReport report = CheckRecordFile(fileName, kCheckProblemsListed);
    if (!report.opened) {
        ReportFailure(reporter, "Failed to Open File", fileName, FileUse::Read);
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
