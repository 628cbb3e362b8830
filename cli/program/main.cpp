// korrin-dl: the loader without a window, for scripts, production lines and
// machines without a display. Works in the current directory like the window:
// ./Config.txt is read and rewritten at start (never when it is another
// program's file; config only reads it unless a rate is saved, check does not
// touch it), ports are ./COM<n> or /dev/ttyS<n-1>, or the one device --port names.
#include "CommandTable.h"
#include "Commands.h"
#include "DoubleClick.h"
#include "MultiRun.h"
#include "Options.h"
#include "OutputPump.h"
#include "Ports.h"
#include "DlConfig.h"
#include "DlInterface.h"
#include "FileWrite.h"
#include "JobLayer.h"
#include "Reporter.h"
#include "RunFigures.h"
#include "Session.h"
#include "TickLoop.h"
#include "WireTrace.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

volatile std::sig_atomic_t stopFlag = 0;

extern "C" void OnStopSignal(int) { stopFlag = 1; }

// Ctrl-C, a kill and a closed terminal or ssh session (SIGHUP) all end the
// run the same way: the unit being loaded is logged as interrupted, the
// summary printed, temporary files removed. A closed stdout or stderr
// (SIGPIPE) stops nothing: what is printed there is lost, the loading goes on.
// restart: calls in progress are resumed after the signal rather than failed.
void InstallStopHandler(bool restart = false) {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    action.sa_flags = restart ? SA_RESTART : 0;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
#ifndef _WIN32
    // A parent may have started us with them blocked; one already sent is
    // handled here, before any file is touched.
    sigset_t stops;
    sigemptyset(&stops);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, signal);
    sigprocmask(SIG_UNBLOCK, &stops, nullptr);
#endif
}

int Run(int argc, char** argv);

}  // namespace

int main(int argc, char** argv) {
    // Nothing below should throw; should something still do so, the user gets
    // a line and exit 1, never an abort.
    try {
        if (korrin::cli::ExplainedToDoubleClick(argc)) return korrin::cli::kExitUsage;
        return Run(argc, argv);
    } catch (const std::exception& e) {
        korrin::cli::EarlyError(korrin::cli::JsonAsked(argc, argv),
                                 std::string("korrin-dl: unexpected error: ") + korrin::cli::OneLine(e.what()));
        return korrin::cli::kExitFailed;
    }
}

namespace {

// Before anything is opened for writing: a trace or log written over the
// file sent or received would destroy it. The usage text, or nothing.
std::optional<std::string> WritesOverTheTransferredFile(const korrin::cli::Options& o,
                                                        const korrin::cli::FormatOptions& format) {
    using namespace korrin::cli;
    if (!RowFor(o.command).movesFile) return std::nullopt;
    const bool uploading = o.command == Command::Upload;
    const std::string transferred = TransferredFile(o.fileName, uploading, format);
    for (const auto& [option, path] : {std::pair<const char*, const std::string&>{"--trace", o.traceFile},
                                       std::pair<const char*, const std::string&>{"--log", o.logFile}}) {
        if (path.empty() || !korrin::files::SameFile(path, transferred)) continue;
        return std::string("korrin-dl: ") + option + " " + path + " is the file to " +
               (uploading ? "receive" : "send") + " (" + transferred + "): name another file (see korrin-dl --help)";
    }
    return std::nullopt;
}

// Several ports: one engine each on the one tick loop.
int RunSeveral(const korrin::cli::Options& o, const korrin::cli::FormatOptions& format, DlConfig& config,
               korrin::cli::TickLoop& loop, korrin::cli::Reporter& reporter, const korrin::cli::OutputPump& pump) {
    using namespace korrin::cli;
    // Each port keeps its own grid: the run's loop only keeps the clock.
    if (o.timing == "fast") loop.SetFastElsewhere();
    std::vector<PortChoice> ports;
    bool everyCom = false;
    for (const PortArgument& port : o.ports) {
        if (!port.everyCom) {
            ports.push_back(port.choice);
            continue;
        }
        everyCom = true;
        for (const PortChoice& choice : EveryComPort()) ports.push_back(choice);
    }
    if (std::string error; !DistinctDevices(ports, error)) {
        reporter.Failure("korrin-dl: " + error + " (see korrin-dl --help)");
        return kExitUsage;
    }
    MultiOptions multi;
    multi.command = o.command == Command::Find     ? MultiCommand::Find
                    : o.command == Command::Upload ? MultiCommand::Upload
                    : o.command == Command::Verify ? MultiCommand::Verify
                                                   : MultiCommand::Download;
    multi.station = o.command == Command::StationDownload;
    multi.logFile = o.logFile;
    multi.watchEveryCom = multi.station && everyCom;
    multi.verifyAfter = o.verifyAfter;
    multi.loadAgain = o.loadAgain;
    multi.fileName = o.fileName;
    multi.passes = o.passes;
    multi.format = format;
    const int code = RunMulti(ports, config, loop, multi, reporter.GetDisplay(), o.quiet, pump.Out(), pump.Err(), stopFlag);
    ReportRunFigures(reporter, loop, o.timing, o.verbose, std::nullopt, ports.size());
    return code;
}

// One port: the engine searched for the unit, then the command's transfer.
int RunOne(const korrin::cli::Options& o, const korrin::cli::FormatOptions& format, DlInterface& engine,
           DlConfig& config, korrin::cli::TickLoop& loop, korrin::cli::Reporter& reporter,
           korrin::cli::WireTrace* trace) {
    using namespace korrin::cli;
    if (o.timing == "fast") {
        loop.SetFast([&engine](int32_t bytes, TickLoop::Clock::time_point until) {
            return engine.WaitForData(bytes, until);
        });
    }
    Session session(engine, config, loop, reporter, trace, stopFlag);
    if (!o.ports.empty()) session.ChoosePort(o.ports.front().choice);
    int code = kExitOk;
    switch (o.command) {
    case Command::Find: code = RunFind(session, reporter, o.passes); break;
    case Command::Download: code = RunDownload(session, reporter, o.fileName, o.passes, format, o.verifyAfter); break;
    case Command::Upload: code = RunUpload(session, reporter, o.fileName, o.passes, format); break;
    case Command::Verify: code = RunVerify(session, reporter, o.fileName, o.passes, format); break;
    default: break;
    }
    ReportRunFigures(reporter, loop, o.timing, o.verbose,
                     OnePortFigures{session.DiscoveryTicks(), session.TransferTicks(), session.Passes(),
                                    session.TransferSeconds()},
                     1);
    return code;
}

int Run(int argc, char** argv) {
    using namespace korrin::cli;

    Options o;
    if (const auto code = ParseCommandLine(argc, argv, o)) return *code;
    const CommandRow& row = RowFor(o.command);
    // Made first, ended last: whatever the run prints is written before it returns.
    const OutputPump pump;
    Reporter reporter(ChooseDisplay(o.progressMode == "json", isatty(STDERR_FILENO)), o.quiet, pump.Out(),
                      pump.Err());
    const FormatOptions format = FormatOptionsOf(o);

    // Offline and without the port or the settings file. A read of the input
    // resumes after Ctrl-C: the interrupt is then said as such, not as a read error.
    if (o.command == Command::Convert) {
        InstallStopHandler(true);
        return RunConvert(reporter, o.fileName, o.convertOut, format, stopFlag);
    }
    if (o.command == Command::Ports && !o.forgetText.empty()) return RunForget(reporter, o.forgetText);
    if (o.command == Command::Ports) return RunPorts(o.portsJson, pump.Out());

    for (const auto& refusal : {WritesOverTheTransferredFile(o, format),
                                SeveralPorts(o) ? RefusedWithSeveral(o) : std::nullopt}) {
        if (!refusal) continue;
        reporter.Failure(*refusal);
        return kExitUsage;
    }
    std::unique_ptr<WireTrace> trace;
    if (!o.traceFile.empty() && row.traces) {
        trace = std::make_unique<WireTrace>(o.traceFile);
        if (!trace->Ok()) {
            reporter.Failure("Cannot Write Trace File " + o.traceFile);
            return kExitUsage;
        }
    }

    InstallStopHandler();

    if (o.command == Command::Check) return RunCheck(reporter, o.fileName, format);

    // As in the window: the engine first, then the settings, which read and
    // rewrite ./Config.txt; config only reads it and writes just a rate it is
    // asked to save. Both are destroyed on return, which closes an open
    // transfer file and then the port, also after an interrupt.
    DlInterface engine;
    DlConfig config(row.needs == Needs::Settings ? DlConfig::Rewrite::No : DlConfig::Rewrite::Yes);
    // Settings that cannot be read are not known: no rate is guessed, nothing is saved.
    if (config.GetFileState() == DlConfig::FileState::Unreadable) {
        reporter.Failure(std::string("korrin-dl: cannot read the settings: ") + kDlConfigFileName + ": " +
                         std::strerror(config.GetFileError()));
        return kExitFailed;
    }
    if (config.GetFileState() == DlConfig::FileState::Foreign) {
        reporter.Note(std::string(kDlConfigFileName) + " is not a settings file of this loader: left untouched, using " +
                      std::to_string(config.GetDataLoaderBaudRate()) + " baud");
    }
    if (row.needs == Needs::Settings) return RunConfig(config, reporter, o.baudRate);

    if (trace) trace->Attach(engine);
    if (o.runBaudRate > 0) config.SetRunBaudRate(o.runBaudRate);
    RefreshPortTable(reporter);
    TickLoop loop;
    const int code = SeveralPorts(o) ? RunSeveral(o, format, config, loop, reporter, pump)
                                     : RunOne(o, format, engine, config, loop, reporter, trace.get());
    if (trace) engine.SetTraceSink(nullptr, nullptr);
    return code;
}

}  // namespace
