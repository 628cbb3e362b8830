// korrin-dl: the loader without a window, for scripts, production lines and
// machines without a display. Works in the current directory like the window:
// ./Config.txt is read and rewritten at start (never when it is another
// program's file; config only reads it unless a rate is saved, check does not
// touch it), ports are ./COM<n> or /dev/ttyS<n-1>, or the one device --port names.
#include "Commands.h"
#include "MultiRun.h"
#include "Ports.h"
#include "DlConfig.h"
#include "DlInterface.h"
#include "FileWrite.h"
#include "PortChoice.h"
#include "Reporter.h"
#include "Session.h"
#include "TickLoop.h"
#include "WireTrace.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#ifndef KORRIN_VERSION
#define KORRIN_VERSION "unknown"
#endif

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

// CLI11's messages may span lines; a usage error is reported on one.
std::string OneLine(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// Known before the parser has run, so that a usage error is JSON too.
bool JsonAsked(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--progress=json" || (arg == "--progress" && i + 1 < argc && std::string(argv[i + 1]) == "json")) {
            return true;
        }
    }
    return false;
}

// A line from before the reporter exists, or after it failed.
void EarlyError(bool json, const std::string& text) {
    if (json) {
        korrin::cli::PrintJson(stderr, korrin::cli::JsonValue{{"failure", text}});
    } else {
        std::fprintf(stderr, "%s\n", text.c_str());
    }
}

int Run(int argc, char** argv);

}  // namespace

int main(int argc, char** argv) {
    // Nothing below should throw; should something still do so, the user gets
    // a line and exit 1, never an abort.
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        EarlyError(JsonAsked(argc, argv), std::string("korrin-dl: unexpected error: ") + OneLine(e.what()));
        return korrin::cli::kExitFailed;
    }
}

namespace {

double LongestStepMs(const korrin::cli::TickLoop& loop) {
    return std::chrono::duration<double, std::milli>(loop.LongestStep()).count();
}

int Run(int argc, char** argv) {
    using namespace korrin::cli;

    CLI::App app{"Korrin Data Loader without a window: find the unit, send and receive record files.", "korrin-dl"};
    app.set_version_flag("--version", KORRIN_VERSION);
    app.require_subcommand(0, 1);
    app.fallthrough();

    bool quiet = false;
    bool verbose = false;
    std::string traceFile;
    std::string progressMode = "auto";
    std::string timing = "ticks";
    int passes = 1;
    std::string fileName;
    int32_t baudRate = 0;

    app.add_flag("-q,--quiet", quiet, "Show only the final line and errors");
    app.add_flag("-v,--verbose", verbose, "Show the ticks used at the end");
    app.add_option("--trace", traceFile, "Write a wire trace to this file")->type_name("FILE");
    app.add_option("--progress", progressMode, "Progress display: auto, or json (one object per line on stderr)")
        ->check(CLI::IsMember({"auto", "json"}))
        ->type_name("MODE");
    app.add_option("--timing", timing,
                   "When steps run: ticks (every 10 ms, the default), or fast (also the moment a reply is complete)")
        ->check(CLI::IsMember({"ticks", "fast"}))
        ->type_name("MODE");

    auto addPasses = [&](CLI::App* command) {
        command->add_option("--passes", passes, "Rounds of COM1..COM9 before giving up (0: keep searching)")
            ->check(CLI::Range(0, 1000000))
            ->type_name("N");
    };
    // The device and rate of this run only; neither is saved.
    std::vector<std::string> portTexts;
    int32_t runBaudRate = 0;
    const CLI::Validator portCheck(
        [](std::string& v) {
            std::string error;
            return ParsePortChoice(v, error) ? std::string() : error;
        },
        "");
    // A rate that is not a number is named so, not as out of range.
    const CLI::Validator baudCheck(
        [](std::string& v) -> std::string {
            const bool digits = !v.empty() && std::all_of(v.begin(), v.end(), [](unsigned char c) {
                return std::isdigit(c) != 0;
            });
            if (!digits) return v + " is not a number (a baud rate, 1 to 4000000)";
            const std::string value = v.substr(std::min(v.find_first_not_of('0'), v.size()));
            if (value.empty() || value.size() > 7 || std::stol(value) > 4000000) {
                return "baud rate " + v + " not in range 1 to 4000000";
            }
            return {};
        },
        "");
    auto addPort = [&](CLI::App* command) {
        command
            ->add_option("--port", portTexts,
                         "Search only this device (path, /dev/serial/by-id/ name, COM<n> link) or port number 1..9; "
                         "again for several units at once; COM: every port 1..9 that leads to a device")
            ->check(portCheck)
            ->allow_extra_args(false)
            ->type_name("DEV");
        command->add_option("--baud", runBaudRate, "Baud rate for this run (not saved)")
            ->check(baudCheck)
            ->type_name("N");
    };
    auto addFile = [&](CLI::App* command, const char* what) {
        command->add_option("FILE", fileName, what)->required();
    };

    CLI::App* find = app.add_subcommand("find", "Find the unit and print its port");
    addPasses(find);
    addPort(find);
    CLI::App* download = app.add_subcommand("download", "Send a record file to the unit");
    addFile(download, "Record file to send");
    addPasses(download);
    addPort(download);
    bool verifyAfter = false;
    const char* const verifyHelp = "Then read the unit's records back and compare them with the file, as verify does";
    download->add_flag("--verify", verifyAfter, verifyHelp);
    CLI::App* upload = app.add_subcommand("upload", "Receive the unit's records into a file");
    addFile(upload, "Record file to write");
    addPasses(upload);
    addPort(upload);
    CLI::App* verify = app.add_subcommand("verify", "Compare the unit's records with a record file");
    addFile(verify, "Record file to compare with");
    addPasses(verify);
    addPort(verify);
    // A station loads unit after unit on every port until interrupted.
    CLI::App* station = app.add_subcommand("station", "Load each unit as it is plugged in, until Ctrl-C");
    station->require_subcommand(1, 1);
    CLI::App* stationDownload = station->add_subcommand("download", "Send a record file to every unit that comes");
    addFile(stationDownload, "Record file to send");
    addPort(stationDownload);
    stationDownload->get_option("--port")->required();
    stationDownload->add_flag("--verify", verifyAfter, verifyHelp);
    // On station itself, so that it may also stand after download's own options.
    station->fallthrough();
    std::string logFile;
    station->add_option("--log", logFile, "Append one CSV line per unit loaded to this file")->type_name("FILE");
    CLI::App* check = app.add_subcommand("check", "Check a record file without a unit");
    addFile(check, "Record file to check");
    // Toolchain formats: where a file is converted, and how.
    std::string fromName;
    std::string toName;
    std::string fillText;
    std::string baseText;
    std::string convertOut;
    const CLI::Validator fillCheck(
        [](std::string& v) { return ParseFill(v) ? std::string() : "a byte in hex, 00 to FF"; }, "");
    const CLI::Validator baseCheck(
        [](std::string& v) { return ParseBase(v) ? std::string() : "an address in hex, 0 to FFFF"; }, "");
    auto addFrom = [&](CLI::App* command) {
        command->add_option("--from", fromName, "Read FILE as records, ihex, srec or bin (default: by its extension)")
            ->check(CLI::IsMember({"records", "ihex", "srec", "bin"}))
            ->type_name("FMT");
    };
    auto addFill = [&](CLI::App* command) {
        command->add_option("--fill", fillText, "Byte (hex) for addresses no input record sets (default FF)")
            ->check(fillCheck)
            ->type_name("XX");
    };
    auto addBase = [&](CLI::App* command) {
        command->add_option("--base", baseText, "Address (hex) of a binary's first byte (default 0)")
            ->check(baseCheck)
            ->type_name("ADDR");
    };
    addFrom(download);
    addFill(download);
    addBase(download);
    addFrom(verify);
    addFill(verify);
    addBase(verify);
    addFrom(stationDownload);
    addFill(stationDownload);
    addBase(stationDownload);
    addFrom(check);
    addBase(check);
    upload->add_option("--to", toName, "Write FILE as ihex, srec or bin instead of records")
        ->check(CLI::IsMember({"records", "ihex", "srec", "bin"}))
        ->type_name("FMT");
    addFill(upload);
    addBase(upload);
    CLI::App* convert = app.add_subcommand("convert", "Convert between records, Intel HEX, S-records and binary");
    convert->add_option("IN", fileName, "File to read")->required();
    convert->add_option("OUT", convertOut, "File to write")->required();
    convert->add_option("--from", fromName, "Format of IN: records, ihex, srec or bin (default: by content; bin by .bin)")
        ->check(CLI::IsMember({"records", "ihex", "srec", "bin"}))
        ->type_name("FMT");
    convert->add_option("--to", toName, "Format of OUT: records, ihex, srec or bin (default: by its extension, else records)")
        ->check(CLI::IsMember({"records", "ihex", "srec", "bin"}))
        ->type_name("FMT");
    addFill(convert);
    addBase(convert);
    CLI::App* portsCommand = app.add_subcommand("ports", "List the serial ports, the COM links here and who can open them");
    bool portsJson = false;
    portsCommand->add_flag("--json", portsJson, "Print one JSON document instead of columns");
    std::string forgetText;
    portsCommand->add_option("--forget", forgetText, "Release the number remembered for an adapter")->type_name("COM<n>");
    CLI::App* config = app.add_subcommand("config", "Show the settings, or save a baud rate");
    config->add_option("--baud", baudRate, "Baud rate to save in " + std::string(kDlConfigFileName))
        ->check(baudCheck)
        ->type_name("N");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        EarlyError(JsonAsked(argc, argv), "korrin-dl: " + OneLine(e.what()) + " (see korrin-dl --help)");
        return kExitUsage;
    }
    if (app.get_subcommands().empty()) {
        EarlyError(progressMode == "json", "korrin-dl: a command is required: find, download, upload, verify, station, "
                                           "check, convert, ports or config (see korrin-dl --help)");
        return kExitUsage;
    }

    const Display display = ChooseDisplay(progressMode == "json", isatty(STDERR_FILENO));
    Reporter reporter(display, quiet, stdout, stderr);

    FormatOptions formatOptions;
    formatOptions.from = korrin::formats::FormatFromName(fromName);
    formatOptions.to = korrin::formats::FormatFromName(toName);
    if (!fillText.empty()) formatOptions.fill = *ParseFill(fillText);
    formatOptions.fillGiven = !fillText.empty();
    if (!baseText.empty()) formatOptions.base = *ParseBase(baseText);

    // Offline and without the port or the settings file.
    if (convert->parsed()) return RunConvert(reporter, fileName, convertOut, formatOptions);
    if (portsCommand->parsed() && !forgetText.empty()) return RunForget(reporter, forgetText);
    if (portsCommand->parsed()) return RunPorts(portsJson, stdout);

    // Before anything is opened for writing: a trace or log written over the
    // file sent or received would destroy it.
    const bool uploading = upload->parsed();
    if (download->parsed() || uploading || verify->parsed() || stationDownload->parsed()) {
        const std::string transferred = TransferredFile(fileName, uploading, formatOptions);
        for (const auto& [option, path] : {std::pair<const char*, const std::string&>{"--trace", traceFile},
                                           std::pair<const char*, const std::string&>{"--log", logFile}}) {
            if (path.empty() || !korrin::files::SameFile(path, transferred)) continue;
            reporter.Failure(std::string("korrin-dl: ") + option + " " + path + " is the file to " +
                             (uploading ? "receive" : "send") + " (" + transferred +
                             "): name another file (see korrin-dl --help)");
            return kExitUsage;
        }
    }
    std::unique_ptr<WireTrace> trace;
    if (!traceFile.empty() && !check->parsed()) {
        trace = std::make_unique<WireTrace>(traceFile);
        if (!trace->Ok()) {
            reporter.Failure("Cannot Write Trace File " + traceFile);
            return kExitUsage;
        }
    }

    InstallStopHandler();

    // Offline: no port, no settings.
    if (check->parsed()) return RunCheck(reporter, fileName, formatOptions);

    // As in the window: the engine first, then the settings, which read and
    // rewrite ./Config.txt; config only reads it and writes just a rate it is
    // asked to save. Both are destroyed on return, which closes an open
    // transfer file and then the port, also after an interrupt.
    DlInterface engine;
    DlConfig dlConfig(config->parsed() ? DlConfig::Rewrite::No : DlConfig::Rewrite::Yes);
    if (dlConfig.GetFileState() == DlConfig::FileState::Foreign) {
        reporter.Note("./Config.txt is not a settings file of this loader: left untouched, using " +
                      std::to_string(dlConfig.GetDataLoaderBaudRate()) + " baud");
    }
    if (trace) trace->Attach(engine);
    if (runBaudRate > 0) dlConfig.SetRunBaudRate(runBaudRate);

    if (!config->parsed()) RefreshPortTable(reporter);
    TickLoop loop;
    // Several ports: one engine each on the one tick loop.
    const bool everyCom = std::find(portTexts.begin(), portTexts.end(), "COM") != portTexts.end();
    if ((portTexts.size() > 1 || everyCom || station->parsed()) && !config->parsed()) {
        // Said as it is: a station refuses these also with one port.
        const std::string scope = station->parsed() ? "does not work with station" : "works with one --port only";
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
        multi.command = find->parsed()       ? MultiCommand::Find
                        : download->parsed() ? MultiCommand::Download
                        : upload->parsed()   ? MultiCommand::Upload
                                             : MultiCommand::Verify;
        multi.station = station->parsed();
        multi.logFile = logFile;
        multi.watchEveryCom = multi.station && everyCom;
        multi.verifyAfter = verifyAfter;
        if (multi.station) multi.command = MultiCommand::Download;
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
    if (find->parsed()) {
        code = RunFind(session, reporter, passes);
    } else if (download->parsed()) {
        code = RunDownload(session, reporter, fileName, passes, formatOptions, verifyAfter);
    } else if (upload->parsed()) {
        code = RunUpload(session, reporter, fileName, passes, formatOptions);
    } else if (verify->parsed()) {
        code = RunVerify(session, reporter, fileName, passes, formatOptions);
    } else if (config->parsed()) {
        code = RunConfig(dlConfig, reporter, baudRate);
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
