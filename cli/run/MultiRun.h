// Several units at once: one engine per port, all stepped by one tick loop,
// each on its own. A port that fails, naks or loses its device ends alone;
// the others go on as if it had never been there.
#pragma once

#include "JobLayer.h"
#include "PortSet.h"
#include "Reporter.h"
#include "TickLoop.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

class DlConfig;

namespace korrin::cli {

// The jobs a run of several ports does: the job layer's.
using MultiCommand = JobKind;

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
    // Station: a unit back under the by-id name of one loaded moments ago is
    // loaded again all the same.
    bool loadAgain = false;
};

// Runs command on every port; returns the exit code. The summary table goes
// to out; status, progress and failures to err as display says. A station
// ends only when stopFlag is set, with exit 0 when no unit failed, else 1.
int RunMulti(const std::vector<PortChoice>& ports, DlConfig& config, TickLoop& loop, const MultiOptions& options,
             Display display, bool quiet, std::FILE* out, std::FILE* err, const volatile std::sig_atomic_t& stopFlag);

}  // namespace korrin::cli
