// Child processes for the command-line tests: the loader and the simulated
// unit run as real programs in the test's working directory, their output
// captured in files there.
#pragma once

#include "ChildProcess.h"
#include "UnitProgram.h"

#include <chrono>
#include <string>
#include <vector>

namespace korrin::clitest {

using namespace std::chrono_literals;

struct RunResult {
    int code = -1;  // exit code; 128 + signal when killed
    std::string out;
    std::string err;
};

using korrin::testkit::ReadFile;
using korrin::testkit::WriteFile;
// Lines of text without their line ends.
std::vector<std::string> Lines(const std::string& text);
// Anything below 0x20 but LF, or DEL: what a log or pipe must never get.
bool HasControlCharacters(const std::string& text);

using korrin::testkit::Child;

// A record line with its CR LF.
constexpr int kRecordLineBytes = 38;
// The record at 0000 + 16 i (36 characters), its data differing per record and per seed.
std::string Record(int i, int seed = 0);
// count such records at 0000, 0010, ..., CR LF after each.
std::string RecordFile(int count, int seed = 0);

// Runs the loader to its end.
RunResult RunLoader(const std::vector<std::string>& args, std::chrono::milliseconds deadline = 30s);

// korrin-unit-sim on ./COM3 with the given options, stopped on destruction.
using SimUnit = korrin::testkit::UnitProgram;

}  // namespace korrin::clitest
