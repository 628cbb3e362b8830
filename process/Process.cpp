/*
 * Starts a program with fork and execv, collects its piped output and waits for its exit and
 * resource usage. The constructor sets pid and, when stdout or stderr has no file, keeps the read
 * end of a pipe. ReadLines drains that pipe, and Wait reaps the child and sets pid back to -1,
 * after which Signal and the destructor send nothing. A piped child has to be read before it is
 * waited for: one that blocks on a full pipe does not exit and is killed at the deadline.
 */
#include "Process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace korrin::process {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The copy dup2 makes has no close-on-exec flag, so target survives execv while fd itself is
// closed there. Returns a negative value when either step fails.
int RedirectTo(const std::string& path, int target) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    return dup2(fd, target);
}

}  // namespace

Child::Child(const Command& command) {
    int fds[2] = {-1, -1};
    // One pipe serves both streams: with neither file given, stdout and stderr arrive mixed. If
    // pipe2 fails, pid is still -1 and Started() is false.
    const bool piped = command.outFile.empty() || command.errFile.empty();
    if (piped && pipe2(fds, O_CLOEXEC) != 0) return;

    // Built before the fork, so the child need not allocate for it. The pointers borrow from
    // command, and the null pointer ends the list for execv.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // Taken before the trim and the fork, so a wall time counted from here includes both.
    startedAt = Clock::now();
    // A child's peak RSS (ru_maxrss) starts from what it holds at the fork,
    // our memory that exec then drops: hand freed heap back first, so that
    // a program measured after a big case is not charged for the driver.
    malloc_trim(0);
    pid = fork();
    if (pid == 0) {
        // The directory comes first because the relative paths opened and executed below are
        // resolved in it. _exit leaves without running the exit handlers and stdio flushes copied
        // from the parent.
        if (!command.dir.empty() && chdir(command.dir.c_str()) != 0) _exit(126);
        const int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        if (command.outFile.empty() ? dup2(fds[1], 1) < 0 : RedirectTo(command.outFile, 1) < 0) _exit(126);
        if (command.errFile.empty() ? dup2(fds[1], 2) < 0 : RedirectTo(command.errFile, 2) < 0) _exit(126);
        for (const auto& [name, value] : command.env) setenv(name.c_str(), value.c_str(), 1);
        if (command.timerSlackNs > 0) prctl(PR_SET_TIMERSLACK, command.timerSlackNs, 0, 0, 0);
        // A child that cannot get its nice value, such as a negative one without the privilege,
        // also ends with 126.
        if (command.niceness != 0 && setpriority(PRIO_PROCESS, 0, command.niceness) != 0) _exit(126);
        execv(command.program.c_str(), argv.data());
        _exit(127);
    }
    if (piped) {
        // The parent has to drop its write end: read reports end of file only once no writer is
        // left.
        close(fds[1]);
        pipeFd = fds[0];
        if (pid < 0) {
            close(pipeFd);
            pipeFd = -1;
        }
    }
}

Child::~Child() {
    if (pipeFd >= 0) close(pipeFd);
    // SIGKILL cannot be caught or ignored, so the blocking waitpid does not depend on the child's
    // cooperation.
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

void Child::Signal(int sig) {
    // Without the guard, kill with -1 would signal every process this user may signal.
    if (pid > 0) kill(pid, sig);
}

// An unfinished line waits in partial for the next read: chunks "ab" and "c\nd" give "abc" and, at
// the end, "d". Partial text is also handed out at the deadline, so a later call may start in the
// middle of a line.
std::vector<Line> Child::ReadLines(Clock::time_point deadline) {
    std::vector<Line> lines;
    if (pipeFd < 0) return lines;
    std::string partial;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd p{pipeFd, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        const ssize_t n = read(pipeFd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the child closed its end
        // Lines completed by the same read share one time stamp.
        const auto at = Clock::now();
        partial.append(buffer, static_cast<size_t>(n));
        for (size_t end; (end = partial.find('\n')) != std::string::npos;) {
            lines.push_back({at, partial.substr(0, end)});
            partial.erase(0, end + 1);
        }
    }
    if (!partial.empty()) lines.push_back({Clock::now(), partial});
    return lines;
}

Exit Child::Wait(Clock::time_point deadline) {
    Exit e;
    if (pid <= 0) return e;
    int status = 0;
    // Sleep on a pidfd until the exit: a driver that woke every millisecond to
    // look would compete for the CPU with the processes it measures.
    const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        // Asked before the clock is looked at, so a child that has already ended is reaped
        // normally even when the deadline has passed.
        const pid_t r = wait4(pid, &status, WNOHANG, &e.usage);
        if (r == pid) {
            e.exited = true;
            break;
        }
        if (r < 0 && errno != EINTR) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            // The blocking wait4 still fills in usage and status, but exited stays false. A child
            // ended by this signal gets code 128 + 9 = 137.
            kill(pid, SIGKILL);
            wait4(pid, &status, 0, &e.usage);
            break;
        }
        if (pidFd >= 0) {
            pollfd p{pidFd, POLLIN, 0};
            // A wait lasts at most 1000 ms before wait4 is asked again; without a pidfd the loop
            // looks every 20 ms instead.
            poll(&p, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1000)));
        } else {
            std::this_thread::sleep_for(20ms);
        }
    }
    if (pidFd >= 0) close(pidFd);
    e.at = Clock::now();
    e.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Once reaped, the number may be given to another process, so it must not be signalled again.
    pid = -1;
    return e;
}

double Exit::CpuSeconds() const {
    return std::chrono::duration<double>(std::chrono::seconds(usage.ru_utime.tv_sec) +
                                         std::chrono::microseconds(usage.ru_utime.tv_usec) +
                                         std::chrono::seconds(usage.ru_stime.tv_sec) +
                                         std::chrono::microseconds(usage.ru_stime.tv_usec))
        .count();
}

double ProcessCpuSeconds(pid_t pid) {
    // Each thread's schedstat holds its time on a CPU in nanoseconds; /proc/<pid>/stat
    // has only clock ticks, too coarse for a process that is idle most of the time.
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    // With ec, a process that is gone gives an empty loop instead of an exception, and the result
    // is -1.
    std::error_code ec;
    double total = 0;
    bool any = false;
    for (const auto& task : fs::directory_iterator(tasks, ec)) {
        // A thread that ended after it was listed gives no number and is skipped. any tells a
        // total of zero from nothing readable.
        std::istringstream in(ReadFile((task.path() / "schedstat").string()));
        unsigned long long ns = 0;
        if (in >> ns) {
            total += static_cast<double>(ns) / 1e9;
            any = true;
        }
    }
    return any ? total : -1;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool WaitForText(const std::string& path, const std::string& text, Clock::time_point deadline) {
    for (;;) {
        // Looks before it checks the clock, so text already present counts even after the
        // deadline. A file not yet created is simply read again.
        if (ReadFile(path).find(text) != std::string::npos) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
}

}  // namespace korrin::process
