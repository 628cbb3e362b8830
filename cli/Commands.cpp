/*
 * Carries out the loader's commands and turns each ending into an exit code. A transfer command
 * gets its record file ready first, then has the Session find the unit, and only then moves
 * records, so a file that cannot be converted ends the command before the line is used. Outcomes
 * come back from the Session, while the engine's status message supplies much of the text sent to
 * the Reporter. Temporary files belong to objects local to a command, which have to outlive the
 * transfer that uses them.
 */
#include "Commands.h"

#include "DlConfig.h"
#include "DlInterface.h"
#include "RecordScan.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace korrin::cli {

namespace {

// Failed gets no text here, because RunTransfer and RunVerify report the engine's own message
// before they call this. Adding one would make them report the failure twice.
int ExitFor(Outcome outcome, Reporter& reporter) {
    switch (outcome) {
    case Outcome::Complete:
        return kExitOk;
    case Outcome::Interrupted:
        reporter.Failure("Interrupted");
        return kExitInterrupted;
    case Outcome::NoUnit:
        reporter.Failure("No Remote Unit Found");
        return kExitNoUnit;
    case Outcome::Failed:
        break;
    }
    return kExitFailed;
}

// Discovery for a transfer; kExitOk when the unit answered.
int FindUnit(Session& session, Reporter& reporter, int passes) {
    const Outcome outcome = session.Discover(passes);
    if (outcome != Outcome::Complete) return ExitFor(outcome, reporter);
    return kExitOk;
}

// A record file name for the upload of verify, removed again when done. It
// ends in ".txt" so the naming rule opens it as it stands.
class TempRecordFile {
public:
    // mkstemps creates the file, which reserves the name, and the descriptor is closed because the
    // upload is given a name to open. The 4 is the length of ".txt", which has to stay behind the
    // replaced X. On failure path stays empty, and the caller must check for that.
    TempRecordFile() {
        std::string pattern = (std::filesystem::temp_directory_path() / "korrin-dl-verify-XXXXXX.txt").string();
        const int fd = mkstemps(pattern.data(), 4);
        if (fd >= 0) {
            close(fd);
            path = pattern;
        }
    }
    ~TempRecordFile() {
        if (!path.empty()) std::remove(path.c_str());
    }
    // A copy would hold the same path, and the first of the two to be destroyed would remove the
    // file under the other.
    TempRecordFile(const TempRecordFile&) = delete;
    TempRecordFile& operator=(const TempRecordFile&) = delete;

    std::string path;
};

// Four digits are the least, not the most: 0x1F gives "001F" and 0x10000 gives "10000".
std::string Hex4(uint32_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(value));
    return text;
}

}  // namespace

int RunFind(Session& session, Reporter& reporter, int passes) {
    const Outcome outcome = session.Discover(passes);
    if (outcome != Outcome::Complete) return ExitFor(outcome, reporter);
    DlInterface& engine = session.Engine();
    // When quiet, the port line below is the only success text, so the output is just "COM" and
    // the number.
    if (!reporter.Quiet()) reporter.Success(engine.GetStatusMessage());
    reporter.Success("COM" + std::to_string(engine.portNumber));
    return kExitOk;
}

namespace {

int RunTransfer(Session& session, Reporter& reporter, const std::string& fileName, int passes, bool download) {
    // Stays empty for an upload and for a file that cannot be opened. Neither is an error at this
    // point: the download is still tried, only without a total.
    std::optional<uint32_t> total;
    if (download) {
        const SentRecords sent = CountSentRecords(fileName);
        if (sent.opened) total = sent.count;
    }
    if (const int code = FindUnit(session, reporter, passes); code != kExitOk) return code;
    DlInterface& engine = session.Engine();
    reporter.Status(engine.GetStatusMessage());
    const Outcome outcome = download ? session.Download(fileName, total) : session.Upload(fileName);
    if (outcome == Outcome::Complete) {
        reporter.Success(engine.GetStatusMessage());
        return kExitOk;
    }
    if (outcome == Outcome::Failed) reporter.Failure(engine.GetStatusMessage());
    return ExitFor(outcome, reporter);
}

}  // namespace

int RunDownload(Session& session, Reporter& reporter, const std::string& fileName, int passes,
                const FormatOptions& options) {
    // Declared before the conversion so that it lives until the transfer returns, since the file
    // being sent may lie in it.
    ScratchFolder scratch;
    const auto recordFile = RecordFileToSend(reporter, fileName, options, scratch);
    if (!recordFile) return kExitFailed;
    return RunTransfer(session, reporter, *recordFile, passes, true);
}

int RunUpload(Session& session, Reporter& reporter, const std::string& fileName, int passes,
              const FormatOptions& options) {
    // With no format given the upload goes straight into the named file. For another format it
    // goes into a scratch file first, so a failed or interrupted upload never gets as far as
    // writing fileName.
    if (options.to.value_or(formats::Format::Records) == formats::Format::Records) {
        return RunTransfer(session, reporter, fileName, passes, false);
    }
    // The upload writes and checks records as always; only a complete upload is converted.
    ScratchFolder scratch;
    const std::string recordFile = scratch.RecordFile();
    if (recordFile.empty()) {
        reporter.Failure("Failed to Create a Temporary File");
        return kExitFailed;
    }
    if (const int code = RunTransfer(session, reporter, recordFile, passes, false); code != kExitOk) return code;
    return WriteUploadAs(reporter, recordFile, fileName, options) ? kExitOk : kExitFailed;
}

int RunVerify(Session& session, Reporter& reporter, const std::string& originalName, int passes,
              const FormatOptions& options) {
    ScratchFolder scratch;
    const auto converted = RecordFileToSend(reporter, originalName, options, scratch);
    if (!converted) return kExitFailed;
    const std::string& fileName = *converted;
    // The file is read first: there is no point in asking the unit for records
    // to compare with a file that cannot be read.
    const SentRecords expected = CountSentRecords(fileName);
    if (!expected.opened) {
        reporter.Failure("Failed to Open File");
        return kExitFailed;
    }
    if (expected.readError) {
        reporter.Failure("Failed to Read File");
        return kExitFailed;
    }
    // Verify refuses a file with a parse error, while RunDownload takes only the count from the
    // same scan and goes on.
    if (expected.parseError) {
        reporter.Failure("Error Parsing File");
        return kExitFailed;
    }
    // Made before the unit is looked for, so that a full or missing temporary folder is noticed
    // before a long upload. Every return below removes the file again.
    TempRecordFile received;
    if (received.path.empty()) {
        reporter.Failure("Failed to Create a Temporary File");
        return kExitFailed;
    }

    if (const int code = FindUnit(session, reporter, passes); code != kExitOk) return code;
    DlInterface& engine = session.Engine();
    reporter.Status(engine.GetStatusMessage());
    const Outcome outcome = session.Upload(received.path);
    if (outcome == Outcome::Failed) reporter.Failure(engine.GetStatusMessage());
    if (outcome != Outcome::Complete) return ExitFor(outcome, reporter);

    const Difference difference = FirstDifferenceOfFiles(fileName, received.path);
    if (!difference.found) {
        reporter.Success("Records Match (" + std::to_string(expected.count) + " records)");
        return kExitOk;
    }
    // An empty record on one side means that side has nothing at the address, which gives texts
    // such as "Difference at Address: 001F (missing on the unit)".
    std::string detail;
    if (difference.unitRecord.empty()) {
        detail = " (missing on the unit)";
    } else if (difference.fileRecord.empty()) {
        detail = " (not in the file)";
    } else {
        detail = " (file " + difference.fileRecord + ", unit " + difference.unitRecord + ")";
    }
    reporter.Failure("Difference at Address: " + Hex4(difference.address) + detail);
    // A code of its own keeps differing records (4) apart from a transfer that failed (1).
    return kExitDifferent;
}

int RunCheck(Reporter& reporter, const std::string& fileName, const FormatOptions& options) {
    if (const auto format = InputFormat(fileName, options)) return RunCheckFormat(reporter, fileName, *format, options);
    const CheckReport report = CheckRecordFile(fileName);
    if (!report.opened) {
        reporter.Failure("Failed to Open File");
        return kExitFailed;
    }
    for (const Finding& finding : report.findings) reporter.Info(finding.text);
    // Adds the plural s except for exactly one: "1 line, 2 records, 0 problems". Notes are named
    // only when there are some.
    auto count = [](int n, const char* word) { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); };
    std::string counts = count(report.lines, "line") + ", " + count(report.records, "record") + ", " +
                         count(report.problems, "problem");
    if (report.notes > 0) counts += ", " + count(report.notes, "note");
    // The summary goes out as a success even when problems were found, because the check itself
    // was completed; the exit code tells the two apart.
    reporter.Success(report.openedName + ": " + counts);
    // Notes are what the rules do with a file on purpose: not a failure.
    return report.problems == 0 ? kExitOk : kExitDifferent;
}

int RunConfig(DlConfig& config, Reporter& reporter, int32_t baudRate) {
    if (baudRate > 0) {
        // A result of 0 means the rate was not saved. Both messages ask config for the rate
        // instead of repeating the argument, so they show the one that is in force.
        if (config.SaveDataLoaderBaudRate(baudRate) == 0) {
            reporter.Failure("Failed to Save Baud Rate to " + std::string(kDlConfigFileName) + " (still " +
                             std::to_string(config.GetDataLoaderBaudRate()) + ")");
            return kExitFailed;
        }
        reporter.Success("Baud Rate Saved: " + std::to_string(config.GetDataLoaderBaudRate()));
        return kExitOk;
    }
    reporter.Info("Settings file: " + std::string(kDlConfigFileName));
    reporter.Success("Baud rate: " + std::to_string(config.GetDataLoaderBaudRate()));
    return kExitOk;
}

}  // namespace korrin::cli
