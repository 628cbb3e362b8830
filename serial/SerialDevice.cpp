// The part of Serial that works the device itself: opening and taking the
// line, its settings, reading and writing. A build may link another
// implementation of these methods in its place (the fuzz targets' line in
// memory); everything else of Serial is in Serial.cpp.
#include "PortTable.h"
#include "Serial.h"

#include "SerialHolders.h"
#include "SerialLineSpeed.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <utility>

using korrin::serial::PortMap;
using korrin::serial::PortOutcome;
using korrin::serial::PortReport;
using korrin::serial::DeviceHolder;
using korrin::serial::HeldByAnotherProcess;
using korrin::serial::RestoreLineSettings;
using korrin::serial::SaveLineSettings;
using korrin::serial::SetLineSpeed;

void Serial::SetBaudRate(const int32_t& baudRateValue) {
    baudRate = baudRateValue;
    if (opened) SetLineSpeed(handle, baudRate);  // a refused rate keeps the old one
}

void Serial::SetModemLines(int lines, bool raise) {
    // Pseudo-terminals have no modem lines and refuse these ioctls; that is not a fault.
    if (!opened || handle == kNoHandle) return;
    ioctl(handle, raise ? TIOCMBIS : TIOCMBIC, &lines);
}

bool Serial::ApplyLineSettings() {
    struct termios t;
    if (tcgetattr(handle, &t) != 0) return false;
    t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~(CSIZE | PARENB | CSTOPB);  // CRTSCTS stays as the device has it
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(handle, TCSANOW, &t) != 0) return false;

    // tcsetattr reports success when any one change took; read back what matters.
    struct termios back;
    if (tcgetattr(handle, &back) != 0) return false;
    const bool raw = (back.c_lflag & (ICANON | ECHO | ISIG)) == 0 && (back.c_oflag & OPOST) == 0 &&
                     (back.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP)) == 0 &&
                     (back.c_cflag & CSIZE) == CS8 && (back.c_cflag & (PARENB | CSTOPB)) == 0;
    if (!raw) return false;
    return SetLineSpeed(handle, baudRate);
}

// Why open() refused path, in terms a user can act on.
void Serial::NoteFailedOpen(const char* path, int errorNumber) {
    PortReport* report = CurrentReport();
    if (report == nullptr) return;
    report->errorNumber = errorNumber;
    struct stat st;
    switch (errorNumber) {
    case ENOENT:
        report->outcome = lstat(path, &st) == 0 && S_ISLNK(st.st_mode) ? PortOutcome::DanglingLink
                                                                         : PortOutcome::NoSuchDevice;
        break;
    case ENXIO:
    case ENODEV:
        report->outcome = PortOutcome::NoSuchDevice;
        break;
    case EACCES:
    case EPERM:
        report->outcome = PortOutcome::PermissionDenied;
        if (stat(path, &st) == 0) {
            report->ownerId = st.st_uid;
            report->groupId = st.st_gid;
            report->mode = st.st_mode;
            report->deviceKnown = true;
        }
        break;
    case EBUSY:  // another holder's exclusive flag
        report->outcome = PortOutcome::Busy;
        report->exclusiveFlag = true;
        report->holderPid = DeviceHolder(path);
        break;
    default:
        report->outcome = PortOutcome::OpenFailed;
        break;
    }
}

bool Serial::Open() {
    if (opened) return true;
    lineLost = false;
    lineLostError = 0;
    counted = 0;

    awaitingAnswer = false;
    PortReport* report = CurrentReport();
    if (report != nullptr) *report = PortReport{};

    char path[PortMap::kPathCapacity];
    if (!PortDevicePath(port, path, sizeof path)) {
        if (report != nullptr) {
            const bool left = portMap.ChoiceFor(port) == PortMap::Choice::NotSelected;
            report->outcome = left ? PortOutcome::NotSelected : PortOutcome::OpenFailed;
            report->errorNumber = left ? 0 : ENAMETOOLONG;
        }
        return false;
    }
    // Opening raises DTR: a device the number's adapter has left is not touched.
    if (portMap.ChoiceFor(port) == PortMap::Choice::Usual && !korrin::serial::TableAdapterStillAt(port, path)) {
        if (report != nullptr) report->outcome = PortOutcome::AdapterChanged;
        return false;
    }

    handle = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (handle == kNoHandle) {
        NoteFailedOpen(path, errno);
        return false;
    }
    if (!TakeLine()) {
        ReleaseLine();
        return false;
    }

    int lines = TIOCM_DTR | TIOCM_RTS;
    ioctl(handle, TIOCMBIS, &lines);  // not examined: ptys have no modem lines
    RequestLowLatency();
    std::snprintf(openedPath, sizeof openedPath, "%s", path);
    opened = true;
    if (report != nullptr) report->outcome = PortOutcome::NoAnswer;
    return true;
}

// USB adapters hold received bytes back (16 ms by default) unless asked not
// to, and a one-byte reply would then miss its tick. A refusal is normal
// (ptys and many drivers have no such setting) and changes nothing.
void Serial::RequestLowLatency() {
    ++lowLatencyRequests;
    struct serial_struct info {};
    if (ioctl(handle, TIOCGSERIAL, &info) != 0 || (info.flags & ASYNC_LOW_LATENCY) != 0) return;
    info.flags |= ASYNC_LOW_LATENCY;
    lowLatencySet = ioctl(handle, TIOCSSERIAL, &info) == 0;
}

// Everything that may refuse the port, in the order it is undone by ReleaseLine.
bool Serial::TakeLine() {
    PortReport* report = CurrentReport();
    auto refuse = [&](PortOutcome outcome) {
        if (report != nullptr) {
            report->outcome = outcome;
            report->errorNumber = errno;
            report->baudRate = baudRate;
            if (outcome == PortOutcome::Busy) HeldByAnotherProcess(handle, &report->holderPid);
        }
        return false;
    };
    // TIOCEXCL alone does not stop root, nor a second process that opened
    // before us; the flock makes "held by another program" mean the same for all.
    if (flock(handle, LOCK_EX | LOCK_NB) != 0) return refuse(PortOutcome::Busy);
    // Root opens through another holder's exclusive flag; the flag still says "held".
    int exclusive = 0;
    if (ioctl(handle, TIOCGEXCL, &exclusive) != 0) return refuse(PortOutcome::OpenFailed);
    if (exclusive != 0) {
        if (report != nullptr) report->exclusiveFlag = true;
        return refuse(PortOutcome::Busy);
    }
    if (ioctl(handle, TIOCEXCL) != 0) return refuse(PortOutcome::OpenFailed);
    exclusiveSet = true;
    // Looked for after our flag is up: from now on only root can open the
    // device, so a holder that could stay unseen would have had to be there already.
    pid_t holder = 0;
    if (HeldByAnotherProcess(handle, &holder)) {
        if (report != nullptr) {
            report->outcome = PortOutcome::Busy;
            report->holderPid = holder;
        }
        return false;
    }
    if (!SaveLineSettings(handle, foundSettings)) return refuse(PortOutcome::SettingsRefused);
    if (!ApplyLineSettings()) return refuse(PortOutcome::SettingsRefused);
    return true;
}

// Leaves the device as we found it, then lets it go; also the clean-up of a failed Open.
void Serial::ReleaseLine() {
    if (lowLatencySet) {
        struct serial_struct info {};
        if (ioctl(handle, TIOCGSERIAL, &info) == 0) {
            info.flags &= ~ASYNC_LOW_LATENCY;
            ioctl(handle, TIOCSSERIAL, &info);
        }
        lowLatencySet = false;
    }
    if (foundSettings.valid) {
        // Bytes still queued would leave at the restored speed. Wait for them
        // with the same bound as one written byte, never tcdrain's unbounded wait.
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::milliseconds(kByteWriteTimeoutMs);
        int queued = 0;
        while (ioctl(handle, TIOCOUTQ, &queued) == 0 && queued > 0 && Clock::now() < deadline) {
            poll(nullptr, 0, 1);
        }
        RestoreLineSettings(handle, foundSettings);
        foundSettings.valid = false;
    }
    // The flag outlives our descriptor while any other is open: clear ours, never another holder's.
    if (exclusiveSet) ioctl(handle, TIOCNXCL);
    exclusiveSet = false;
    close(handle);  // also drops the lock
    handle = kNoHandle;
}

void Serial::Close() {
    if (!opened || handle == kNoHandle) return;
    ReleaseLine();
    opened = false;
}

int32_t Serial::BytesWaiting() {
    if (!opened || handle == kNoHandle) return 0;
    int waiting = 0;
    if (ioctl(handle, FIONREAD, &waiting) != 0 || waiting < 0) {
        NoteLineFault(errno);
        return 0;
    }
    return waiting;
}

int32_t Serial::ReadDataWaiting() {
    if (!opened || handle == kNoHandle) return 0;
    if (counted > 0) return std::exchange(counted, 0);
    // Nothing waiting is the usual answer between replies: one poll says so
    // (a hang-up would show there too). Only a line with something to read
    // is counted.
    struct pollfd p {handle, POLLIN, 0};
    if (poll(&p, 1, 0) == 0) return 0;
    const int32_t waiting = BytesWaiting();
    if (waiting == 0) NoteLineFault(0);  // a hang-up shows only to poll
    return waiting;
}

// The descriptor does not block: a read takes what is waiting, up to size,
// without asking for the count first.
int32_t Serial::ReadData(uint8_t* data, const int32_t& size) {
    counted = 0;
    if (!opened || handle == kNoHandle || data == nullptr || size <= 0) return 0;
    ssize_t got;
    do {
        got = read(handle, data, static_cast<size_t>(size));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        // Nothing waiting, or the end a hung-up line reads as.
        NoteLineFault(got < 0 && errno != EAGAIN && errno != EWOULDBLOCK ? errno : 0);
        return 0;
    }
    NoteBytesRead(data, static_cast<size_t>(got));
    return static_cast<int32_t>(got);
}

// As much as the kernel takes in each write, a wait for room between them.
// The bound is per byte, as it was when each byte was its own write: a byte
// the device takes nothing of for 1000 ms is dropped without report and the
// next one gets its own 1000 ms. A device gone drops the rest.
void Serial::WriteBytes(const uint8_t* bytes, size_t count) {
    if (handle == kNoHandle) return;
    using Clock = std::chrono::steady_clock;
    size_t done = 0;
    auto deadline = Clock::now() + std::chrono::milliseconds(kByteWriteTimeoutMs);
    while (done < count) {
        ++writeCalls;
        const ssize_t n = write(handle, bytes + done, count - done);
        if (n > 0) {
            const size_t taken = static_cast<size_t>(n);
            for (size_t i = done; i < done + taken; ++i) {
                if (bytes[i] == 'T') awaitingAnswer = true;
                if (traceSink != nullptr) traceSink(traceContext, true, bytes[i]);
            }
            done += taken;
            deadline = Clock::now() + std::chrono::milliseconds(kByteWriteTimeoutMs);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Gone (EIO after a hang-up) or refused: the rest is dropped without report.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            NoteLineFault(errno);
            return;
        }
        // Wait for room, counting the time left so signals cannot stretch the bound.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            ++done;
            deadline = Clock::now() + std::chrono::milliseconds(kByteWriteTimeoutMs);
            continue;
        }
        struct pollfd p {handle, POLLOUT, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            NoteLineFault(0);
            if (lineLost) return;
        }
    }
}

void Serial::NoteLineFault(int error) {
    if (error == EIO || error == ENODEV || error == ENXIO) {
        lineLost = true;
        lineLostError = error;
        return;
    }
    if (error != 0 || handle == kNoHandle) return;
    struct pollfd p {handle, POLLIN, 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        lineLost = true;
        lineLostError = 0;
    }
}
