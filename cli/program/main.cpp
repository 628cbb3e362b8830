// korrin-dl: the loader without a window, for scripts, production lines and
// machines without a display. Works in the current directory like the window:
// ./Config.txt is read and rewritten at start (never when it is another
// program's file; config only reads it unless a rate is saved, check does not
// touch it), ports are ./COM<n> or /dev/ttyS<n-1>, or the one device --port names.
#include "Commands.h"
#include "MultiRun.h"
#include "Options.h"
#include "Ports.h"
#include "DlConfig.h"
#include "DlInterface.h"
#include "FileWrite.h"
#include "PortChoice.h"
#include "Reporter.h"
#include "Session.h"
#include "TickLoop.h"
#include "WireTrace.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

volatile std::sig_atomic_t stopFlag = 0;

extern "C" void OnStopSignal(int) { stopFlag = 1; }

void InstallStopHandler() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int Run(int argc, char** argv);

}  // namespace

int main(int argc, char** argv) {
    // Nothing below should throw; should something still do so, the user gets
    // a line and exit 1, never an abort.
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        korrin::cli::EarlyError(korrin::cli::JsonAsked(argc, argv),
                                 std::string("korrin-dl: unexpected error: ") + korrin::cli::OneLine(e.what()));
        return korrin::cli::kExitFailed;
    }
}

namespace {

double LongestStepMs(const korrin::cli::TickLoop& loop) {
    return std::chrono::duration<double, std::milli>(loop.LongestStep()).count();
}

int Run(int argc, char** argv) {
    using namespace korrin::cli;

    Options o;
    if (const auto code = ParseCommandLine(argc, argv, o)) return *code;
    const Command command = o.command;
    const std::string& fileName = o.fileName;
    const std::string& traceFile = o.traceFile;
    const std::string& timing = o.timing;
    const std::vector<std::string>& portTexts = o.portTexts;
    const bool quiet = o.quiet;
    const bool verbose = o.verbose;
    const int passes = o.passes;

    const Display display = ChooseDisplay(o.progressMode == "json", isatty(STDERR_FILENO));
    Reporter reporter(display, quiet, stdout, stderr);

    FormatOptions formatOptions;
    formatOptions.from = korrin::formats::FormatFromName(o.fromName);
    formatOptions.to = korrin::formats::FormatFromName(o.toName);
    if (!o.fillText.empty()) formatOptions.fill = *ParseFill(o.fillText);
    formatOptions.fillGiven = !o.fillText.empty();
    if (!o.baseText.empty()) formatOptions.base = *ParseBase(o.baseText);

    // Offline and without the port or the settings file.
    if (command == Command::Convert) return RunConvert(reporter, fileName, o.convertOut, formatOptions);
    if (command == Command::Ports && !o.forgetText.empty()) return RunForget(reporter, o.forgetText);
    if (command == Command::Ports) return RunPorts(o.portsJson, stdout);

    // Before anything is opened for writing: a trace or log written over the
    // file sent or received would destroy it.
    const bool uploading = command == Command::Upload;
    if (command == Command::Download || uploading || command == Command::Verify ||
        command == Command::StationDownload) {
        const std::string transferred = TransferredFile(fileName, uploading, formatOptions);
        for (const auto& [option, path] : {std::pair<const char*, const std::string&>{"--trace", traceFile},
                                           std::pair<const char*, const std::string&>{"--log", o.logFile}}) {
            if (path.empty() || !korrin::files::SameFile(path, transferred)) continue;
            reporter.Failure(std::string("korrin-dl: ") + option + " " + path + " is the file to " +
                             (uploading ? "receive" : "send") + " (" + transferred +
                             "): name another file (see korrin-dl --help)");
            return kExitUsage;
        }
    }
    std::unique_ptr<WireTrace> trace;
    if (!traceFile.empty() && command != Command::Check) {
        trace = std::make_unique<WireTrace>(traceFile);
        if (!trace->Ok()) {
            reporter.Failure("Cannot Write Trace File " + traceFile);
            return kExitUsage;
        }
    }

    InstallStopHandler();

    // Offline: no port, no settings.
    if (command == Command::Check) return RunCheck(reporter, fileName, formatOptions);

    // As in the window: the engine first, then the settings, which read and
    // rewrite ./Config.txt; config only reads it and writes just a rate it is
    // asked to save. Both are destroyed on return, which closes an open
    // transfer file and then the port, also after an interrupt.
    DlInterface engine;
    const bool config = command == Command::Config;
    DlConfig dlConfig(config ? DlConfig::Rewrite::No : DlConfig::Rewrite::Yes);
    if (dlConfig.GetFileState() == DlConfig::FileState::Foreign) {
        reporter.Note("./Config.txt is not a settings file of this loader: left untouched, using " +
                      std::to_string(dlConfig.GetDataLoaderBaudRate()) + " baud");
    }
    if (trace) trace->Attach(engine);
    if (o.runBaudRate > 0) dlConfig.SetRunBaudRate(o.runBaudRate);

    if (!config) RefreshPortTable(reporter);
    TickLoop loop;
    // Several ports: one engine each on the one tick loop.
    const bool everyCom = std::find(portTexts.begin(), portTexts.end(), "COM") != portTexts.end();
    const bool station = command == Command::StationDownload;
    if ((portTexts.size() > 1 || everyCom || station) && !config) {
        // Said as it is: a station refuses these also with one port.
        const std::string scope = station ? "does not work with station" : "works with one --port only";
        if (trace) {
            reporter.Failure("korrin-dl: --trace " + scope + " (see korrin-dl --help)");
            return kExitUsage;
        }
        // Each port keeps its own grid: the run's loop only keeps the clock.
        if (timing == "fast") loop.SetFastElsewhere();
        std::vector<PortChoice> ports;
        for (const std::string& text : portTexts) {
            std::string error;
            if (text == "COM") {
                for (const PortChoice& choice : EveryComPort()) ports.push_back(choice);
            } else if (const auto choice = ParsePortChoice(text, error)) {
                ports.push_back(*choice);
            }
        }
        if (std::string error; !DistinctDevices(ports, error)) {
            reporter.Failure("korrin-dl: " + error + " (see korrin-dl --help)");
            return kExitUsage;
        }
        MultiOptions multi;
        multi.command = command == Command::Find     ? MultiCommand::Find
                        : command == Command::Upload ? MultiCommand::Upload
                        : command == Command::Verify ? MultiCommand::Verify
                                                     : MultiCommand::Download;
        multi.station = station;
        multi.logFile = o.logFile;
        multi.watchEveryCom = multi.station && everyCom;
        multi.verifyAfter = o.verifyAfter;
        multi.fileName = fileName;
        multi.passes = passes;
        multi.format = formatOptions;
        const int code = RunMulti(ports, dlConfig, loop, multi, display, quiet, stdout, stderr, stopFlag);
        if (verbose && display != Display::Json && loop.Ticks() > 0) {
            char longest[32];
            std::snprintf(longest, sizeof longest, "%.1f", LongestStepMs(loop));
            reporter.Note("Ticks: " + std::to_string(loop.Ticks()) + " (skipped after stalls " +
                          std::to_string(loop.Skipped()) + ", longest step " + longest + " ms) for " +
                          std::to_string(ports.size()) + " ports");
        }
        if (display == Display::Json && loop.Ticks() > 0) {
            reporter.Summary(JsonText(JsonValue{{"ticks", loop.Ticks()},
                                           {"skippedTicks", loop.Skipped()},
                                           {"longestStepMs", Decimals(LongestStepMs(loop), 3)},
                                           {"ports", ports.size()},
                                           {"seconds", Decimals(std::chrono::duration<double>(loop.Elapsed()).count(), 3)},
                                           {"timing", timing},
                                           {"earlySteps", loop.EarlySteps()}}));
        }
        return code;
    }
    if (timing == "fast") {
        loop.SetFast([&engine](int32_t bytes, TickLoop::Clock::time_point until) {
            return engine.WaitForData(bytes, until);
        });
    }
    Session session(engine, dlConfig, loop, reporter, trace.get(), stopFlag);
    if (!portTexts.empty()) {
        std::string error;
        if (const auto choice = ParsePortChoice(portTexts.front(), error)) session.ChoosePort(*choice);
    }

    int code = kExitOk;
    if (command == Command::Find) {
        code = RunFind(session, reporter, passes);
    } else if (command == Command::Download) {
        code = RunDownload(session, reporter, fileName, passes, formatOptions, o.verifyAfter);
    } else if (command == Command::Upload) {
        code = RunUpload(session, reporter, fileName, passes, formatOptions);
    } else if (command == Command::Verify) {
        code = RunVerify(session, reporter, fileName, passes, formatOptions);
    } else if (config) {
        code = RunConfig(dlConfig, reporter, o.baudRate);
    }

    if (loop.Ticks() > 0) {
        const double seconds = std::chrono::duration<double>(loop.Elapsed()).count();
        reporter.Summary(JsonText(JsonValue{{"ticks", loop.Ticks()},
                                       {"discoveryTicks", session.DiscoveryTicks()},
                                       {"transferTicks", session.TransferTicks()},
                                       {"skippedTicks", loop.Skipped()},
                                       {"failedPasses", session.Passes()},
                                       {"seconds", Decimals(seconds, 3)},
                                       {"timing", timing},
                                       {"earlySteps", loop.EarlySteps()},
                                       {"transferSeconds", Decimals(session.TransferSeconds(), 4)}}));
        if (verbose && display != Display::Json) {
            char figures[300];
            std::snprintf(figures, sizeof figures,
                          "Ticks: %llu (discovery %llu, transfer %llu, skipped after stalls %llu) in %.3f s",
                          static_cast<unsigned long long>(loop.Ticks()),
                          static_cast<unsigned long long>(session.DiscoveryTicks()),
                          static_cast<unsigned long long>(session.TransferTicks()),
                          static_cast<unsigned long long>(loop.Skipped()), seconds);
            reporter.Note(figures);
        }
    }
    if (trace) engine.SetTraceSink(nullptr, nullptr);
    return code;
}

}  // namespace
