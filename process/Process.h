// A program run as a real child process and measured from outside: wall time,
// rusage, /proc. The benchmark starts the loader, the simulated unit and the
// window with it; the tests start the programs as their users run them.
#pragma once

#include <chrono>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace korrin::process {

using Clock = std::chrono::steady_clock;

struct Command {
    std::string program;
    std::vector<std::string> args;
    std::string dir;                  // working directory of the child; empty: ours
    std::string outFile;              // stdout to this file (relative to dir), or a pipe when empty
    std::string errFile;              // stderr to this file (relative to dir), or a pipe when empty
    std::vector<std::pair<std::string, std::string>> env;  // set in the child only
    unsigned long timerSlackNs = 0;   // > 0: the child's timer slack (kept across exec)
    int niceness = 0;                 // the child's nice value (kept across exec)
};

struct Line {
    Clock::time_point at;  // when the driver read its end
    std::string text;
};

struct Exit {
    bool exited = false;  // false: killed at the deadline
    int code = -1;        // exit code, or 128 + signal
    rusage usage{};
    Clock::time_point at{};

    // The child's own user + system time.
    double CpuSeconds() const;
};

// Standard input is /dev/null. A child that cannot enter its directory or
// open its output files ends with 126, one that cannot be executed with 127.
// Killed and reaped on destruction if still running.
class Child {
public:
    explicit Child(const Command& command);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // False when it could not be started, and once it has been waited for.
    bool Started() const { return pid > 0; }
    pid_t Pid() const { return pid; }
    Clock::time_point StartedAt() const { return startedAt; }

    // Reads the piped stream line by line, stamping each line as it comes,
    // until the child closes it or the deadline passes.
    std::vector<Line> ReadLines(Clock::time_point deadline);
    // Waits for the exit, killing the child at the deadline.
    Exit Wait(Clock::time_point deadline);
    void Signal(int sig);

private:
    pid_t pid = -1;
    int pipeFd = -1;
    Clock::time_point startedAt{};
};

// Seconds a running process has spent on a CPU, all threads; < 0 when unreadable.
double ProcessCpuSeconds(pid_t pid);

std::string ReadFile(const std::string& path);
// Polls the file until it holds text or the deadline passes.
bool WaitForText(const std::string& path, const std::string& text, Clock::time_point deadline);

}  // namespace korrin::process
