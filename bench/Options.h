// What a benchmark run measures, from its command line.
#pragma once

#include "Bounds.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korrin::bench {

// Many units loaded at once by one korrin-dl: how many, with which timing, at
// which line speed (0: unpaced), and for the memory case the lines of the
// file (0: the records).
struct ScaleSpec {
    int units = 0;
    Timing timing = Timing::Ticks;
    uint32_t baud = 0;
    uint32_t lines = 0;
    bool operator==(const ScaleSpec&) const = default;
};

struct Options {
    uint32_t records = 4096;
    int runs = 3;
    std::vector<uint32_t> rates{0, 115200, 57600, 19200, 9600};
    std::vector<Direction> directions{Direction::Download, Direction::Upload};
    std::vector<Timing> timings{Timing::Ticks, Timing::Fast};
    // Lines of the file for the memory case (a fast unpaced download); 0 skips it.
    uint32_t rssLines = 100000;
    double windowSeconds = 10;
    int windowRuns = 0;  // 0: as many as runs
    bool noWindow = false;
    bool noTransfers = false;
    // Units loaded at once by one korrin-dl, each against one unit alone;
    // empty: none. With rssLines, also that file to rssUnits units, fast, unpaced.
    std::vector<ScaleSpec> scale{{8}, {32}, {8, Timing::Fast, 115200}, {8, Timing::Fast, 0}};
    int rssUnits = 8;
    // Line speeds of the download --verify case (beside the same download
    // alone) and of the ideal loader's case (beside korrin-dl, fast); empty: none.
    std::vector<uint32_t> verifyRates{115200};
    std::vector<uint32_t> idealRates{0, 115200};
    bool csv = false;
    std::string csvFile;
    bool keep = false;
    bool requireTargets = false;
    // The programs; the defaults are the ones built beside the benchmark.
    std::string loader;
    std::string unitSim;
    std::string window;
    std::string windowProbe;
};

// Parses the command line into opt, whose fields hold the defaults. nullopt:
// run; otherwise the exit code to end with at once, its message printed: 0
// after --help, CLI11's own code for a malformed command line, 2 for a list
// that is no list of speeds or directions, or a program that cannot be run.
std::optional<int> ParseOptions(int argc, char** argv, Options& opt);

// "unpaced,19200" -> {0, 19200}.
bool ParseRates(const std::string& text, std::vector<uint32_t>& rates, std::string& error);
// "8,32:fast:115200" -> 8 units ticks unpaced, 32 units fast at 115200;
// "none" -> {}.
bool ParseScale(const std::string& text, std::vector<ScaleSpec>& scale, std::string& error);
// "download,upload" -> both directions.
bool ParseDirections(const std::string& text, std::vector<Direction>& directions, std::string& error);
// "ticks,fast" -> both timings.
bool ParseTimings(const std::string& text, std::vector<Timing>& timings, std::string& error);

}  // namespace korrin::bench
