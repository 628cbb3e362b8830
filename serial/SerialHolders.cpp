#include "SerialHolders.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace korrin::serial {

namespace {

// Device sides of Unix98 pseudo-terminals use majors 136 to 143, 256 per major.
constexpr unsigned kPtyMajorFirst = 136;
constexpr unsigned kPtyMajorLast = 143;
constexpr unsigned kPtmxMajor = 5;
constexpr unsigned kPtmxMinor = 2;

bool ParseNumber(const char* text, long& value) {
    if (*text < '0' || *text > '9') return false;
    char* end = nullptr;
    value = std::strtol(text, &end, 10);
    return *end == 0;
}

// Calls f(number, name) for each entry of dirFd whose name is a decimal
// number, until f returns false. A fixed buffer: no allocation.
template <typename F>
void ForEachNumberedEntry(int dirFd, F f) {
    alignas(struct dirent64) char buffer[4096];
    for (;;) {
        const ssize_t n = getdents64(dirFd, buffer, sizeof buffer);
        if (n <= 0) return;
        for (ssize_t at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
            at += entry->d_reclen;
            long value = 0;
            if (ParseNumber(entry->d_name, value) && !f(value, entry->d_name)) return;
        }
    }
}

// Whether the ptmx descriptor fdName of process pidName controls pty ptyIndex.
bool ControlsPty(int procFd, const char* pidName, const char* fdName, long ptyIndex) {
    char path[96];
    const int length = std::snprintf(path, sizeof path, "%s/fdinfo/%s", pidName, fdName);
    if (length < 0 || static_cast<size_t>(length) >= sizeof path) return false;
    const int info = openat(procFd, path, O_RDONLY | O_CLOEXEC);
    if (info < 0) return false;
    char text[1024];
    const ssize_t n = read(info, text, sizeof text - 1);
    close(info);
    if (n <= 0) return false;
    text[n] = 0;
    const char* index = std::strstr(text, "tty-index:");
    // Older kernels do not say which pty a ptmx descriptor controls; a holder
    // of one is then taken for the peer rather than refuse every simulated unit.
    if (index == nullptr) return true;
    return std::strtol(index + std::strlen("tty-index:"), nullptr, 10) == ptyIndex;
}

// A device as a descriptor leads to it: its number, and the file system of
// its node. A pseudo-terminal's number is only unique within its devpts
// instance: a container's own instance has a /dev/pts/3 of the same number
// that is another line. Other terminals are hardware, the same whichever
// node opened them.
struct DeviceId {
    dev_t rdev = 0;
    dev_t filesystem = 0;
    bool pty = false;

    bool operator==(const DeviceId& other) const {
        return rdev == other.rdev && (!pty || filesystem == other.filesystem);
    }
};

bool IsPtyNumber(dev_t rdev) { return major(rdev) >= kPtyMajorFirst && major(rdev) <= kPtyMajorLast; }

DeviceId IdOf(const struct stat& st) { return DeviceId{st.st_rdev, st.st_dev, IsPtyNumber(st.st_rdev)}; }

// The character device descriptor fdName of fdDir leads to, into id.
// Only device nodes matter, and stat must never reach a file on a network
// file system that may not answer: the link's text is read first.
bool DeviceOf(int fdDir, const char* fdName, DeviceId& id) {
    char target[16];
    const ssize_t n = readlinkat(fdDir, fdName, target, sizeof target);
    if (n < 5 || std::memcmp(target, "/dev/", 5) != 0) return false;
    struct stat st;
    if (fstatat(fdDir, fdName, &st, 0) != 0 || !S_ISCHR(st.st_mode)) return false;
    id = IdOf(st);
    return true;
}

// Whether process pidName holds the device (skipFd aside) without being the
// line's peer.
bool ProcessCompetes(int procFd, const char* pidName, int skipFd, const DeviceId& device, long ptyIndex) {
    char path[64];
    const int length = std::snprintf(path, sizeof path, "%s/fd", pidName);
    if (length < 0 || static_cast<size_t>(length) >= sizeof path) return false;
    const int fdDir = openat(procFd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdDir < 0) return false;  // ended meanwhile, or not ours to see
    const dev_t ptmx = makedev(kPtmxMajor, kPtmxMinor);
    bool holds = false;
    bool holdsPtmx = false;
    ForEachNumberedEntry(fdDir, [&](long fd, const char* fdName) {
        DeviceId id;
        if (fd == skipFd || !DeviceOf(fdDir, fdName, id)) return true;
        holds = holds || id == device;
        holdsPtmx = holdsPtmx || id.rdev == ptmx;
        return true;
    });
    // Which pty a ptmx descriptor controls costs a read of its fdinfo: asked
    // only of a process that holds the device, so opening many ports beside
    // many other pty owners stays cheap.
    bool peer = false;
    if (holds && holdsPtmx && ptyIndex >= 0 && lseek(fdDir, 0, SEEK_SET) == 0) {
        ForEachNumberedEntry(fdDir, [&](long fd, const char* fdName) {
            DeviceId id;
            if (fd == skipFd || !DeviceOf(fdDir, fdName, id) || id.rdev != ptmx) return true;
            peer = ControlsPty(procFd, pidName, fdName, ptyIndex);
            return !peer;
        });
    }
    close(fdDir);
    return holds && !peer;
}

}  // namespace

bool IsTerminalDevice(dev_t device) {
    const unsigned deviceMajor = major(device);
    if (deviceMajor >= kPtyMajorFirst && deviceMajor <= kPtyMajorLast) return true;
    // Other terminals (serial ports, USB adapters, consoles) are the tty class's in sysfs.
    char path[64];
    std::snprintf(path, sizeof path, "/sys/dev/char/%u:%u/subsystem", deviceMajor, minor(device));
    char target[PATH_MAX];
    const ssize_t n = readlink(path, target, sizeof target - 1);
    if (n < 0) return false;
    target[n] = 0;
    const char* name = std::strrchr(target, '/');
    return std::strcmp(name != nullptr ? name + 1 : target, "tty") == 0;
}

namespace {

// The first process (ownFd of this one aside) that competes for device; 0 when none.
pid_t CompetingHolder(const struct stat& device, int ownFd) {
    // /dev/null and its like are open in nearly every process and hold no line.
    if (!S_ISCHR(device.st_mode) || !IsTerminalDevice(device.st_rdev)) return 0;
    const unsigned deviceMajor = major(device.st_rdev);
    const long ptyIndex = deviceMajor >= kPtyMajorFirst && deviceMajor <= kPtyMajorLast
                              ? static_cast<long>(deviceMajor - kPtyMajorFirst) * 256 + minor(device.st_rdev)
                              : -1;
    // Without /proc nothing more can be seen; the lock and the exclusive flag still guard the port.
    const int procFd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (procFd < 0) return 0;
    const long self = getpid();
    pid_t holder = 0;
    ForEachNumberedEntry(procFd, [&](long pid, const char* pidName) {
        if (ProcessCompetes(procFd, pidName, pid == self ? ownFd : -1, IdOf(device), ptyIndex)) {
            holder = static_cast<pid_t>(pid);
        }
        return holder == 0;
    });
    close(procFd);
    return holder;
}

}  // namespace

bool HeldByAnotherProcess(int ownFd, pid_t* holderPid) {
    struct stat own;
    const pid_t holder = fstat(ownFd, &own) == 0 ? CompetingHolder(own, ownFd) : 0;
    if (holderPid != nullptr) *holderPid = holder;
    return holder != 0;
}

pid_t DeviceHolder(const char* path) {
    struct stat device;
    if (path == nullptr || stat(path, &device) != 0) return 0;
    return CompetingHolder(device, -1);
}

}  // namespace korrin::serial
