// The command line, parsed once into one structure: the command given and
// every option's value, for main to follow.
#pragma once

#include "JobLayer.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korrin::cli {

// One --port: a device or port number, or "COM" for every port number
// that leads to a device.
struct PortArgument {
    bool everyCom = false;
    PortChoice choice;
};

enum class Command { None, Find, Download, Upload, Verify, StationDownload, Check, Convert, Ports, Config };

struct Options {
    Command command = Command::None;
    bool quiet = false;
    bool verbose = false;
    std::string traceFile;
    std::string progressMode = "auto";
    std::string timing = "ticks";
    int passes = 1;
    std::string fileName;
    int32_t baudRate = 0;  // config --baud: the rate to save
    // The device and rate of this run only; neither is saved. Each --port
    // as given, and as parsed, in the same order.
    std::vector<std::string> portTexts;
    std::vector<PortArgument> ports;
    int32_t runBaudRate = 0;
    bool verifyAfter = false;
    bool loadAgain = false;  // station: a unit back under a name just loaded is loaded again
    std::string logFile;
    // Toolchain formats: where a file is converted, and how.
    std::string fromName;
    std::string toName;
    std::string fillText;
    std::string baseText;
    std::string convertOut;
    bool portsJson = false;
    std::string forgetText;
};

// nullopt: go on with o filled in. Otherwise the exit code to end with at
// once, its text printed: 0 after --help or --version, 2 for a usage error
// (one line, JSON when --progress json was asked for).
std::optional<int> ParseCommandLine(int argc, char** argv, Options& o);

// CLI11's messages may span lines; a usage error is reported on one.
std::string OneLine(std::string text);
// Known before the parser has run, so that a usage error is JSON too.
bool JsonAsked(int argc, char** argv);
// A line from before the reporter exists, or after it failed.
void EarlyError(bool json, const std::string& text);

}  // namespace korrin::cli
