/*
 * Lets tests play either end of a pseudo-terminal line, under COM names that are links in the
 * current directory. TempWorkDir sets that directory, so it comes before a PtyUnit that links its
 * pty there and hides the name again on destruction. LoaderEnd opens the device side in raw mode,
 * while PtyUnit reads and writes the master side. HolderProcess keeps a device occupied from a
 * forked child, with one pipe to report readiness and another to end the hold.
 */
#include "PtyKit.h"

#include "PortTable.h"

#include "PtyLink.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <csignal>
#include <stdexcept>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace korrin::testkit {

bool LoaderEnd::Open(const std::string& path) {
    Close();
    // O_NOCTTY keeps the device from becoming the test's controlling terminal; O_NONBLOCK lets
    // reads return at once, so the deadlines below can work.
    fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    termios t;
    if (tcgetattr(fd, &t) != 0) return false;
    cfmakeraw(&t);
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

void LoaderEnd::Close() {
    if (fd >= 0) close(fd);
    fd = -1;
}

void LoaderEnd::Write(std::string_view bytes) {
    for (char c : bytes) {
        while (write(fd, &c, 1) != 1) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 100);
        }
    }
}

size_t LoaderEnd::Available() const {
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
}

std::string LoaderEnd::Read(size_t n, std::chrono::milliseconds deadline) {
    std::string out;
    WaitUntil(
        [&] {
            char buf[256];
            // Asks only for what is still missing, so bytes beyond the nth stay in the line for
            // the next read.
            const ssize_t got = read(fd, buf, std::min(sizeof buf, n - out.size()));
            if (got > 0) out.append(buf, static_cast<size_t>(got));
            return out.size() >= n;
        },
        deadline);
    return out;
}

std::string LoaderEnd::ReadThrough(char last, std::chrono::milliseconds deadline) {
    std::string out;
    WaitUntil(
        [&] {
            char c;
            // Taken one byte at a time so that nothing after last is consumed.
            while (read(fd, &c, 1) == 1) {
                out.push_back(c);
                if (c == last) return true;
            }
            return false;
        },
        deadline);
    return out;
}

int OpenDescriptors() {
    int count = 0;
    // The count includes the descriptor the iterator itself holds on the directory, so compare two
    // counts rather than rely on one.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

static std::string ComName(int n) { return "COM" + std::to_string(n); }

TempWorkDir::TempWorkDir() {
    previous = fs::current_path().string();
    std::string tmpl = (fs::temp_directory_path() / "korrin-test-XXXXXX").string();
    // mkdtemp fills in the X's in place, so tmpl holds the real directory name afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // The working directory holds only what a test puts there; the port
    // table's device links and state sit beside it.
    base = tmpl;
    path = base + "/work";
    fs::create_directory(path);
    fs::create_directory(DeviceLinks());
    fs::current_path(path);
    // The COM names are relative, so this has to follow the change of directory.
    for (int n = 1; n <= 9; ++n) Hide(n);
    // The port table lists no real device and remembers numbers here only.
    for (const auto& [name, value] : {std::pair<const char*, std::string>{korrin::serial::kDeviceListVariable,
                                                                          DeviceLinks()},
                                      {"XDG_STATE_HOME", base + "/state"},
                                      {korrin::serial::kMachineTableVariable, MachineState()}}) {
        const char* was = std::getenv(name);
        // The old value is copied before setenv, which may invalidate the pointer from getenv. An
        // unset variable is kept as nullopt, so the destructor removes it instead of leaving it
        // empty.
        savedEnvironment.emplace_back(name, was != nullptr ? std::optional<std::string>(was) : std::nullopt);
        setenv(name, value.c_str(), 1);
    }
}

TempWorkDir::~TempWorkDir() {
    for (const auto& [name, value] : savedEnvironment) {
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
    std::error_code ec;
    // The process leaves the directory before it is removed. The error_code forms keep a failure
    // here from throwing out of the destructor.
    fs::current_path(previous, ec);
    fs::remove_all(base, ec);
}

void TempWorkDir::Link(int comNumber, const std::string& target) {
    std::string error;
    if (!korrin::sim::PublishLink(ComName(comNumber), target, error)) throw std::runtime_error(error);
}

void TempWorkDir::Hide(int comNumber) {
    std::string error;
    if (!korrin::sim::HideLink(ComName(comNumber), error)) throw std::runtime_error(error);
}

PtyUnit::PtyUnit(int number) : comNumber(number) {
    std::string error;
    if (!pty.Open(error)) throw std::runtime_error(error);
    // With a number of zero or below the pty gets no COM link, and the destructor has none to
    // hide.
    if (comNumber > 0) TempWorkDir::Link(comNumber, pty.DevicePath());
}

PtyUnit::~PtyUnit() {
    if (comNumber > 0) TempWorkDir::Hide(comNumber);
}

void PtyUnit::Write(std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // A write may take only part of the bytes: if 6 of 10 go out, the next one starts at
        // offset 6 with 4 left.
        ssize_t n = write(Master(), bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            struct pollfd p {Master(), POLLOUT, 0};
            poll(&p, 1, 100);
        } else {
            throw std::runtime_error("pty write failed");
        }
    }
}

size_t PtyUnit::Available() const {
    int waiting = 0;
    // A closed master or a failed query counts as nothing waiting.
    if (Master() < 0 || ioctl(Master(), FIONREAD, &waiting) != 0 || waiting < 0) return 0;
    return static_cast<size_t>(waiting);
}

std::string PtyUnit::Read(size_t n, std::chrono::milliseconds deadline) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (out.size() < n) {
        char buf[512];
        // For n = 600 the first read asks for 512 bytes and, if it gets them, the next for 88.
        const size_t want = std::min(sizeof buf, n - out.size());
        ssize_t got = read(Master(), buf, want);
        if (got > 0) {
            out.append(buf, static_cast<size_t>(got));
            continue;
        }
        // The clock is checked only when a read brings nothing, so bytes already waiting are
        // returned even with a zero deadline. When time runs out the caller gets what came so far,
        // which may be shorter than n.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        struct pollfd p {Master(), POLLIN, 0};
        poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
    }
    return out;
}

// Stops at the first read that gives nothing or fails, so an empty result does not tell a quiet
// line from a closed one.
std::string PtyUnit::Drain() {
    std::string out;
    char buf[512];
    ssize_t got;
    while ((got = read(Master(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(got));
    return out;
}

void PtyUnit::Hangup() { pty.Close(); }

// exclusiveFd receives a descriptor whose exclusive flag the child set.
static bool HoldInChild(HolderProcess::Holds what, const std::string& devicePath, int comNumber, int& exclusiveFd) {
    if (what == HolderProcess::Holds::NewPtyAsPeer) {
        // Held until the child ends.
        static korrin::sim::Pty held;
        std::string error;
        if (!held.Open(error)) return false;
        TempWorkDir::Link(comNumber, held.DevicePath());
        return true;
    }
    // On success the descriptor is left open on purpose: it is the hold, and it lasts until the
    // child exits.
    const int fd = open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    if (what == HolderProcess::Holds::DeviceExclusive) {
        // Takes both kinds of claim, the advisory lock and the terminal's exclusive flag. LOCK_NB
        // makes a lock held elsewhere fail at once instead of blocking the child.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0 || ioctl(fd, TIOCEXCL) != 0) return false;
        exclusiveFd = fd;
    }
    return true;
}

HolderProcess::HolderProcess(Holds what, const std::string& devicePath, int comNumber) {
    int release[2];
    int readyPipe[2];
    if (pipe2(release, O_CLOEXEC) != 0 || pipe2(readyPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Only the two pipe ends survive, as standard input and output.
        dup2(release[0], 0);
        dup2(readyPipe[1], 1);
        // This also closes the child's copy of the release pipe's write end. If that stayed open,
        // the read below would never see end of file and the child would not exit when released.
        close_range(3, ~0U, 0);
        bool held = false;
        int exclusiveFd = -1;
        // An exception must not unwind into the child's copy of the test's stack; held stays false
        // and the child exits with 1.
        try {
            held = HoldInChild(what, devicePath, comNumber, exclusiveFd);
        } catch (...) {
        }
        // _exit skips the exit handlers and stdio buffers copied from the parent, which would
        // otherwise run or be flushed twice.
        if (!held || write(1, "r", 1) != 1) _exit(1);
        char c;
        // Blocks until the parent's write end closes, which happens on Release and also if the
        // parent dies.
        while (read(0, &c, 1) > 0) {
        }
        // A tidy holder clears its flag: it would outlive this descriptor
        // while the pty's far end keeps the device open.
        if (exclusiveFd >= 0) ioctl(exclusiveFd, TIOCNXCL);
        _exit(0);
    }
    close(release[0]);
    // With the parent's copy closed, a child that exits early ends the pipe, and the poll below
    // wakes at once instead of waiting out the deadline.
    close(readyPipe[1]);
    releaseFd = release[1];
    struct pollfd p {readyPipe[0], POLLIN, 0};
    char c = 0;
    // Only the child's 'r' makes this true. A child that failed to get its hold closes the pipe
    // without writing, so the read returns 0 and ready is false.
    ready = poll(&p, 1, static_cast<int>(kDeadline.count())) == 1 && read(readyPipe[0], &c, 1) == 1 && c == 'r';
    close(readyPipe[0]);
}

HolderProcess::~HolderProcess() { Release(); }

void HolderProcess::Release() {
    // Makes a second call do nothing, as when the destructor follows an explicit Release.
    if (pid <= 0) return;
    close(releaseFd);  // the child's read ends: it exits, closing all it held
    releaseFd = -1;
    int status = 0;
    // waitpid also reaps the child, so none is left as a zombie. One that has not ended in time is
    // killed, and the blocking wait then collects it.
    if (!WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    pid = -1;
}

}  // namespace korrin::testkit
