// What a benchmark run measures, from its command line.
#pragma once

#include "Bounds.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korrin::bench {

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
    // Units loaded at once by one korrin-dl (unpaced downloads), each size
    // against one unit alone; empty: none.
    std::vector<int> scaleUnits{8, 32};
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
// "8,32" -> {8, 32}; "none" -> {}.
bool ParseScale(const std::string& text, std::vector<int>& units, std::string& error);
// "download,upload" -> both directions.
bool ParseDirections(const std::string& text, std::vector<Direction>& directions, std::string& error);
// "ticks,fast" -> both timings.
bool ParseTimings(const std::string& text, std::vector<Timing>& timings, std::string& error);

}  // namespace korrin::bench
