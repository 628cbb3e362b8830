// The figures of a run's tick loop, after it: one JSON line with
// --progress json, one line with --verbose.
#pragma once

#include "Reporter.h"
#include "TickLoop.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace korrin::cli {

// A run of one port also counts its search and its transfer apart.
struct OnePortFigures {
    uint64_t discoveryTicks = 0;
    uint64_t transferTicks = 0;
    int failedPasses = 0;
    double transferSeconds = 0;
};

// Nothing for a run that never ticked (a usage error, config). ports: the
// ports of a run of several; onePort: the figures of a run of one.
void ReportRunFigures(Reporter& reporter, const TickLoop& loop, const std::string& timing, bool verbose,
                      const std::optional<OnePortFigures>& onePort, size_t ports);

}  // namespace korrin::cli
