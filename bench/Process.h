// Child processes of the benchmark: the loader, the simulated unit and the
// window, each started in a working directory of its own and measured from
// outside (wall time, rusage, /proc).
#pragma once

#include <chrono>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace korrin::bench {

using Clock = std::chrono::steady_clock;

struct Command {
    std::string program;
    std::vector<std::string> args;
    std::string dir;                  // working directory of the child
    std::string outFile;              // stdout to this file, or a pipe when empty
    std::string errFile;              // stderr to this file, or a pipe when empty
    std::vector<std::pair<std::string, std::string>> env;  // set in the child only
    unsigned long timerSlackNs = 0;   // > 0: the child's timer slack (kept across exec)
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
};

class Process {
public:
    explicit Process(const Command& command);
    ~Process();  // kills a child still running
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool Started() const { return pid > 0; }
    pid_t Pid() const { return pid; }
    Clock::time_point StartedAt() const { return startedAt; }

    // Reads the piped stream line by line, stamping each line as it comes,
    // until the child closes it or the deadline passes.
    std::vector<Line> ReadLines(Clock::time_point deadline);
    // Waits for the exit (polling), killing the child at the deadline.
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
bool WaitForText(const std::string& path, const std::string& text, Clock::time_point deadline);

}  // namespace korrin::bench
