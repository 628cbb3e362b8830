// Several units at once: one engine per port, all stepped by one tick loop,
// each on its own. A port that fails, naks or loses its device ends alone;
// the others go on as if it had never been there.
#pragma once

#include "Convert.h"
#include "PortChoice.h"
#include "Reporter.h"
#include "TickLoop.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

class DlConfig;

namespace korrin::cli {

enum class MultiCommand { Find, Download, Upload, Verify };

struct MultiOptions {
    MultiCommand command = MultiCommand::Find;
    std::string fileName;
    int passes = 1;
    FormatOptions format;
    // Station: each port loads unit after unit until interrupted; every
    // result goes to logFile (when given) as a CSV line.
    bool station = false;
    std::string logFile;
    // --port COM on a station: the ports 1..9 are looked at again every
    // second, and one whose device has appeared is watched from then on.
    bool watchEveryCom = false;
    // Download: each unit's records read back once it is loaded and compared
    // with the file; a difference fails the port (a station's unit counts as failed).
    bool verifyAfter = false;
};

// --port COM: the numbers 1 to 9 whose device is there (./COM<n> leading to a
// device, else /dev/ttyS<n-1> when the machine has such a port).
std::vector<PortChoice> EveryComPort();

// How each port is named in lines, tables, the log and file names: COM<n>,
// or the shortest end of the device path as given that no other port's path
// ends in (ttyUSB0; benchA/COM1 beside benchB/COM1), else the whole path.
std::vector<std::string> PortLabels(const std::vector<PortChoice>& ports);

// An upload's file for one port: the port's label before the extension, a
// slash in it written as "_" ("back.txt" -> "back-COM3.txt"; "back" ->
// "back-COM3"; label "benchA/COM1" -> "back-benchA_COM1.txt").
std::string PortFileName(const std::string& fileName, const std::string& label);

// Two ports whose files are the same (the same name, or names that lead to
// the same file) would mix their units' records; error names them.
bool DistinctFiles(const std::vector<std::string>& files, const std::vector<std::string>& labels, std::string& error);

// Two choices that lead to the same device would fight over it; error names them.
bool DistinctDevices(const std::vector<PortChoice>& ports, std::string& error);

// The run's exit code from the ports' own codes: interrupted first, then a
// failure (1), a verify difference (4), a port without a unit (3), else 0.
int CombinedExit(const std::vector<int>& codes);

// Runs command on every port; returns the exit code. The summary table goes
// to out; status, progress and failures to err as display says. A station
// ends only when stopFlag is set, with exit 0 when no unit failed, else 1.
int RunMulti(const std::vector<PortChoice>& ports, DlConfig& config, TickLoop& loop, const MultiOptions& options,
             Display display, bool quiet, std::FILE* out, std::FILE* err, const volatile std::sig_atomic_t& stopFlag);

}  // namespace korrin::cli
