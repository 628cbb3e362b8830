/*
 * Declares the whole command line to CLI11, lets it parse argv, and leaves the result in one
 * Options. Options are bound by reference to the fields of that structure, so parsing writes
 * straight into it and a field whose option is absent keeps its default. Validators refuse bad
 * values while parsing, and the code that runs later relies on that. Errors found here come before
 * the reporter exists, so they go to stderr through EarlyError, as plain text or as JSON.
 */
#include "Options.h"

#include "Commands.h"
#include "Convert.h"
#include "DlConfig.h"
#include "JobLayer.h"
#include "Reporter.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>

#ifndef KORRIN_VERSION
// Shown by --version when the build defines no version of its own.
#define KORRIN_VERSION "unknown"
#endif

namespace korrin::cli {

namespace {

#ifdef _WIN32
constexpr const char* kPortHelp =
    "Search only this port (COM<n>, also above COM9) or port number 1..9; again for several units at once; "
    "COM: every port COM1..COM9 that leads to a device";
#else
constexpr const char* kPortHelp =
    "Search only this device (path, /dev/serial/by-id/ name, ./COM<n> link) or port number COM1..COM9 (or "
    "1..9) as find and ports show it; "
    "again for several units at once; COM: every port 1..9 that leads to a device";
#endif
#ifdef _WIN32
constexpr const char* kPortsHelp = "List the COM ports Windows has and whether they open";
#else
constexpr const char* kPortsHelp = "List the serial ports, the COM links here and who can open them";
#endif

}  // namespace

// Line breaks become spaces first and trailing spaces are cut afterwards, so a final line break
// disappears too: "a\nb\n" gives "a b". A "\r\n" inside the text leaves two spaces.
std::string OneLine(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// Scans the raw arguments for both spellings, --progress=json and --progress json. The bound on i
// + 1 keeps a trailing --progress from reading past the last argument.
bool JsonAsked(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--progress=json" || (arg == "--progress" && i + 1 < argc && std::string(argv[i + 1]) == "json")) {
            return true;
        }
    }
    return false;
}

// Both forms go to stderr, so stdout carries nothing but a command's own results.
void EarlyError(bool json, const std::string& text) {
    if (json) {
        PrintJson(stderr, JsonValue{{"failure", text}});
    } else {
        std::fprintf(stderr, "%s\n", text.c_str());
    }
}

std::optional<int> ParseCommandLine(int argc, char** argv, Options& o) {
    CLI::App app{"Korrin Data Loader without a window: find the unit, send and receive record files.", "korrin-dl"};
    app.set_version_flag("--version", KORRIN_VERSION);
    // No command at all is let through here, so that the check after parsing can answer with a
    // line naming the commands. Two commands are refused.
    app.require_subcommand(0, 1);
    // Lets global options stand after the command too, as in "find --quiet". Subcommands take this
    // setting over when they are created, so it must come before the first add_subcommand.
    app.fallthrough();

    // These are references into o, not copies: CLI11 stores through them during parse, and the
    // caller's structure is filled without a copying step at the end.
    bool& quiet = o.quiet;
    bool& verbose = o.verbose;
    std::string& traceFile = o.traceFile;
    std::string& progressMode = o.progressMode;
    std::string& timing = o.timing;
    int& passes = o.passes;
    std::string& fileName = o.fileName;
    int32_t& baudRate = o.baudRate;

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

    // The helpers below bind several commands to the same field. That is sound because one run
    // accepts only one command, so two of them never write it.
    auto addPasses = [&](CLI::App* command) {
        command->add_option("--passes", passes, "Rounds of COM1..COM9 before giving up (0: keep searching)")
            ->check(CLI::Range(0, 1000000))
            ->type_name("N");
    };
    // The device and rate of this run only; neither is saved.
    std::vector<std::string>& portTexts = o.portTexts;
    // Zero means not given: baudCheck refuses 0, and main sets a run rate only when this is above
    // 0.
    int32_t& runBaudRate = o.runBaudRate;
    // Parsed here, once: the run takes o.ports as they are.
    const CLI::Validator portCheck(
        [&o](std::string& v) {
            // Only the exact text COM means every port; COM3 goes on to ParsePortChoice. To CLI11
            // an empty result means accepted, and other text is the error message.
            if (v == "COM") {
                o.ports.push_back(PortArgument{true, {}});
                return std::string();
            }
            std::string error;
            const auto choice = ParsePortChoice(v, error);
            // Appending from within the check keeps o.ports in the order of the --port options.
            // RunOne takes the first entry, so the order counts.
            if (choice) o.ports.push_back(PortArgument{false, *choice});
            return choice ? std::string() : error;
        },
        "");
    // A rate that is not a number is named so, not as out of range.
    const CLI::Validator baudCheck(
        [](std::string& v) -> std::string {
            // Taken as unsigned char because isdigit is undefined for negative values, which a
            // plain char can hold for non-ASCII input.
            const bool digits = !v.empty() && std::all_of(v.begin(), v.end(), [](unsigned char c) {
                return std::isdigit(c) != 0;
            });
            if (!digits) return v + " is not a number (a baud rate, 1 to 4000000)";
            // Leading zeros are dropped before the length is judged: "009600" becomes "9600". For
            // "000" nothing but zeros is found, min turns npos into the size, and the empty rest
            // is refused below as zero.
            const std::string value = v.substr(std::min(v.find_first_not_of('0'), v.size()));
            // The length test must come before stol: at most seven digits, up to 9999999, fit any
            // long, so a very long number is reported as out of range instead of throwing. 4000001
            // passes the length test and fails the comparison.
            if (value.empty() || value.size() > 7 || std::stol(value) > 4000000) {
                return "baud rate " + v + " not in range 1 to 4000000";
            }
            return {};
        },
        "");
    // Each --port takes exactly one value, though it may be repeated. Otherwise the list option
    // would also swallow what follows, such as the file in "download --port 3 data.txt".
    auto addPort = [&](CLI::App* command) {
        command
            ->add_option("--port", portTexts, kPortHelp)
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
    bool& verifyAfter = o.verifyAfter;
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
    // A bare "station" is a usage error from the parser, so the table of commands at the end needs
    // no entry for it.
    station->require_subcommand(1, 1);
    CLI::App* stationDownload = station->add_subcommand("download", "Send a record file to every unit that comes");
    addFile(stationDownload, "Record file to send");
    addPort(stationDownload);
    // Elsewhere --port may be left out and the unit is searched for; a station must be told its
    // ports. It has no --passes either, so passes keeps its default there.
    stationDownload->get_option("--port")->required();
    stationDownload->add_flag("--verify", verifyAfter, verifyHelp);
    // On station itself, so that it may also stand after download's own options.
    station->fallthrough();
    std::string& logFile = o.logFile;
    station->add_option("--log", logFile, "Append one CSV line per unit loaded to this file")->type_name("FILE");
    station->add_flag("--load-again", o.loadAgain,
                      "Load a unit again when it comes back under the USB serial of one loaded moments ago "
                      "(by default it is taken for that unit, re-enumerated)");
    CLI::App* check = app.add_subcommand("check", "Check a record file without a unit");
    addFile(check, "Record file to check");
    // Toolchain formats: where a file is converted, and how.
    std::string& fromName = o.fromName;
    std::string& toName = o.toName;
    std::string& fillText = o.fillText;
    std::string& baseText = o.baseText;
    std::string& convertOut = o.convertOut;
    // FormatOptionsOf dereferences the results of ParseFill and ParseBase without testing them.
    // These two checks, made with the same functions, are what makes that valid, so an option that
    // writes fillText or baseText needs its check as well.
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
    // The check command takes no --fill, so fillText stays empty and the default fill applies.
    addFrom(check);
    addBase(check);
    // For an upload FILE is the output, hence --to where the sending commands have --from. Without
    // it toName stays empty, which RefusedWithSeveral treats as records.
    upload->add_option("--to", toName, "Write FILE as ihex, srec or bin instead of records")
        ->check(CLI::IsMember({"records", "ihex", "srec", "bin"}))
        ->type_name("FMT");
    addFill(upload);
    addBase(upload);
    CLI::App* convert = app.add_subcommand("convert", "Convert between records, Intel HEX, S-records and binary");
    // IN shares fileName with the other commands' FILE; only the output has a field of its own.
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
    CLI::App* portsCommand = app.add_subcommand("ports", kPortsHelp);
    bool& portsJson = o.portsJson;
    portsCommand->add_flag("--json", portsJson, "Print one JSON document instead of columns");
    std::string& forgetText = o.forgetText;
#ifndef _WIN32  // Windows numbers its ports itself: nothing is remembered here
    // Where this option is not declared, forgetText stays empty and main goes on to list the
    // ports.
    portsCommand->add_option("--forget", forgetText, "Release the number remembered for an adapter")->type_name("COM<n>");
#else
    (void)forgetText;
#endif
    CLI::App* config = app.add_subcommand("config", "Show the settings, or save a baud rate");
    // Bound to baudRate, the rate to save, and not to runBaudRate as --baud is on the other
    // commands. The same check applies, so 0 again means that none was given.
    config->add_option("--baud", baudRate, "Baud rate to save in " + std::string(kDlConfigFileName))
        ->check(baudCheck)
        ->type_name("N");

    // The help and version requests are exceptions derived from ParseError, so their handlers must
    // stand before it; otherwise --help would end as a usage error.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // The parse may have stopped before --progress was stored, so progressMode cannot be
        // relied on here and the raw arguments are searched instead.
        EarlyError(JsonAsked(argc, argv), "korrin-dl: " + OneLine(e.what()) + " (see korrin-dl --help)");
        return kExitUsage;
    }
    if (app.get_subcommands().empty()) {
        // Parsing has succeeded by now, so progressMode holds the final value.
        EarlyError(progressMode == "json", "korrin-dl: a command is required: find, download, upload, verify, station, "
                                           "check, convert, ports or config (see korrin-dl --help)");
        return kExitUsage;
    }

    // One command, from the subcommand given (a station's download is its own).
    const std::pair<CLI::App*, Command> commands[] = {
        {find, Command::Find},     {download, Command::Download}, {upload, Command::Upload},
        {verify, Command::Verify}, {stationDownload, Command::StationDownload}, {check, Command::Check},
        {convert, Command::Convert}, {portsCommand, Command::Ports}, {config, Command::Config},
    };
    // At most one entry matches. For "station download" it is the station's own subcommand, while
    // the top-level download stays unparsed, so the two are not confused.
    for (const auto& [sub, command] : commands) {
        if (sub->parsed()) o.command = command;
    }
    return std::nullopt;
}

}  // namespace korrin::cli
