// A program run as a real child process in the current directory, for tests
// of the loader and the simulated unit as their users run them. The test-side
// face of korrin::process::Child: output to files named after a tag.
#pragma once

#include "Files.h"
#include "Process.h"

#include <chrono>
#include <string>
#include <vector>

namespace korrin::testkit {

struct ChildEnding {
    bool ended = false;  // false: the deadline passed and the child was killed
    int code = -1;       // exit code; 128 + signal when killed
    double cpuSeconds = 0;   // the child's own user + system time
    double wallSeconds = 0;  // from start to end
    long peakKiB = 0;        // the most memory the child held at once
    std::string out;
    std::string err;
};

// Standard input is /dev/null; stdout and stderr go to files named after tag.
// Killed and reaped on destruction if still running.
class Child {
public:
    Child(const std::string& program, const std::vector<std::string>& args, const std::string& tag);

    std::string Out() const { return ReadFile(outPath); }
    std::string Err() const { return ReadFile(errPath); }
    void Signal(int sig) { child.Signal(sig); }
    ChildEnding Wait(std::chrono::milliseconds deadline);
    // Waits until the child's standard output holds text.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds deadline = std::chrono::seconds(5)) const;

private:
    std::string outPath;
    std::string errPath;
    korrin::process::Child child;
};

}  // namespace korrin::testkit
