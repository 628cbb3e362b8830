// How a run of a port ended, in one vocabulary for the displays, the table
// of several ports, the station's log and the exit code.
#pragma once

#include "Texts.h"

#include <vector>

namespace korrin::loader {

enum ExitCode : int {
    kExitOk = 0,
    kExitFailed = 1,
    kExitUsage = 2,
    kExitNoUnit = 3,
    kExitDifferent = 4,
    kExitInterrupted = 130,
};

// Found: a find's unit answered. Match and Different: a verify's (or a
// download's read-back) comparison. LineLost: the device went away mid-transfer.
enum class Outcome { Complete, Found, Match, Different, Failed, LineLost, NoUnit, Interrupted };

// The fixed word of the table and the log: complete, found, match,
// different, failed, line-lost, no-unit, interrupted.
const char* OutcomeWord(Outcome outcome);

// The exit code of a run of one port that ended so.
int ExitFor(Outcome outcome);

// Whether a port that ended so did its job (exit 0).
bool Succeeded(Outcome outcome);

// Several ports: an interrupt first, then a failure (1), a difference (4), a
// port without a unit (3), else 0; no port at all is no unit.
int CombinedExit(const std::vector<Outcome>& outcomes);

// A station runs until it is stopped: 0 when no unit failed, else 1.
int StationExit(int failedUnits);


}  // namespace korrin::loader
