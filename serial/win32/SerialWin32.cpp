// The port's device part on the Win32 serial calls: the device opened for
// exclusive, overlapped use, 8N1 with DTR and RTS raised through its DCB,
// reads that complete at once with what has arrived (read interval MAXDWORD),
// one overlapped write per byte waited for at most 1000 ms. The DCB and the
// time-outs the device had are put back when the port is closed.
#include "Serial.h"
#include "SerialDevicePath.h"
#include "Win32Line.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/ioctl.h>  // the modem line bits
#include <windows.h>

using korrin::serial::PortMap;
using korrin::serial::PortOutcome;
using korrin::serial::PortReport;
using korrin::serial::LineOf;
using korrin::serial::Win32Line;

namespace {

constexpr DWORD kQueueSize = 10000;
constexpr DWORD kWriteTotalTimeoutMs = 5000;
constexpr DWORD kReadWaitMs = 2000;

HANDLE AsHandle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// A COM name given by the user ("COM12") needs the \\.\ form above COM9;
// the form serves every number, so it is always used for such a name.
bool IsComName(const char* name) {
    if (_strnicmp(name, "COM", 3) != 0 || name[3] == 0) return false;
    for (const char* c = name + 3; *c != 0; ++c) {
        if (!std::isdigit(static_cast<unsigned char>(*c))) return false;
    }
    return true;
}

// The errno that says the same as a failed open's Windows error.
int ErrnoOf(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: return EBUSY;
    case ERROR_INVALID_NAME: return EINVAL;
    default: return EIO;
    }
}

// A device that has gone (a USB adapter pulled, the far end of a Wine port
// closed) refuses every call with one of these. An abort counts only when
// it is not our own CancelIo's.
bool MeansDeviceGone(DWORD error) {
    return error == ERROR_BAD_COMMAND || error == ERROR_DEVICE_REMOVED || error == ERROR_GEN_FAILURE ||
           error == ERROR_DEVICE_NOT_CONNECTED || error == ERROR_NOT_READY || error == ERROR_OPERATION_ABORTED;
}

}  // namespace

bool Serial::DevicePath(int32_t portValue, char* buffer, size_t bufferSize) {
    if (buffer == nullptr || bufferSize == 0) return false;
    // "COM%d" as the system names COM1 to COM9; higher numbers exist only in the \\.\ form.
    char name[32];
    wsprintfA(name, portValue >= 1 && portValue <= 9 ? "COM%d" : "\\\\.\\COM%d", static_cast<int>(portValue));
    const int n = std::snprintf(buffer, bufferSize, "%s", name);
    return n >= 0 && static_cast<size_t>(n) < bufferSize;
}

// Windows names no device by its adapter's identity.
std::string korrin::serial::ByIdName(const std::string&, const std::string&) { return {}; }

void Serial::SetBaudRate(const int32_t& baudRateValue) {
    baudRate = baudRateValue;
    if (!opened) return;
    DCB state{};
    state.DCBlength = sizeof state;
    GetCommState(AsHandle(handle), &state);
    state.BaudRate = static_cast<DWORD>(baudRate);
    SetCommState(AsHandle(handle), &state);
}

void Serial::SetModemLines(int lines, bool raise) {
    if (!opened || handle == kNoHandle) return;
    DCB state{};
    state.DCBlength = sizeof state;
    GetCommState(AsHandle(handle), &state);
    const DWORD control = raise ? 1 : 0;  // DTR_CONTROL_ENABLE / RTS_CONTROL_ENABLE, or _DISABLE
    if ((lines & TIOCM_DTR) != 0) state.fDtrControl = control;
    if ((lines & TIOCM_RTS) != 0) state.fRtsControl = control;
    SetCommState(AsHandle(handle), &state);
}

bool Serial::Open() {
    if (opened) return true;
    lineLost = false;
    lineLostError = 0;
    awaitingAnswer = false;
    PortReport* report = CurrentReport();
    if (report != nullptr) *report = PortReport{};

    char path[PortMap::kPathCapacity + 4];
    if (!PortDevicePath(port, path, PortMap::kPathCapacity)) {
        if (report != nullptr) {
            const bool left = portMap.ChoiceFor(port) == PortMap::Choice::NotSelected;
            report->outcome = left ? PortOutcome::NotSelected : PortOutcome::OpenFailed;
            report->errorNumber = left ? 0 : ENAMETOOLONG;
        }
        return false;
    }
    if (portMap.ChoiceFor(port) == PortMap::Choice::Device && IsComName(path)) {
        std::memmove(path + 4, path, std::strlen(path) + 1);
        std::memcpy(path, "\\\\.\\", 4);
    }

    // Share mode 0: a port that another program holds does not open.
    const HANDLE device = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OVERLAPPED, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (report != nullptr) {
            report->errorNumber = ErrnoOf(error);
            report->outcome = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? PortOutcome::NoSuchDevice
                              : error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ? PortOutcome::Busy
                                                                                                  : PortOutcome::OpenFailed;
        }
        return false;
    }
    handle = reinterpret_cast<intptr_t>(device);
    Win32Line& line = *new (win32Line) Win32Line{};

    line.foundTimeoutsValid = GetCommTimeouts(device, &line.foundTimeouts) != 0;
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = 0;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = kWriteTotalTimeoutMs;
    SetCommTimeouts(device, &timeouts);

    line.readOverlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    line.writeOverlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);

    DCB state{};
    state.DCBlength = sizeof state;
    line.foundStateValid = GetCommState(device, &state) != 0;
    line.foundState = state;
    state.DCBlength = sizeof state;
    state.BaudRate = static_cast<DWORD>(baudRate);
    state.ByteSize = 8;
    state.Parity = NOPARITY;
    state.StopBits = ONESTOPBIT;
    state.fBinary = 1;
    state.fParity = 1;
    state.fRtsControl = RTS_CONTROL_ENABLE;
    state.fDtrControl = DTR_CONTROL_ENABLE;

    bool ok = SetCommState(device, &state) != 0;
    if (!ok && report != nullptr) {
        report->outcome = PortOutcome::SettingsRefused;
        report->baudRate = baudRate;
    }
    if (ok && !SetupComm(device, kQueueSize, kQueueSize)) {
        ok = false;
        if (report != nullptr) {
            report->outcome = PortOutcome::OpenFailed;
            report->errorNumber = ENOMEM;
        }
    }
    if (ok && (line.readOverlapped.hEvent == nullptr || line.writeOverlapped.hEvent == nullptr)) {
        ok = false;
        if (report != nullptr) {
            report->outcome = PortOutcome::OpenFailed;
            report->errorNumber = EMFILE;
        }
    }
    if (!ok) {
        ReleaseLine();
        return false;
    }
    PortDevicePath(port, openedPath, sizeof openedPath);  // as the user names the port
    opened = true;
    if (report != nullptr) report->outcome = PortOutcome::NoAnswer;
    return true;
}

// Puts back what the device had, then closes the read event, the write event
// and the device; also the clean-up of a failed Open.
void Serial::ReleaseLine() {
    Win32Line& line = LineOf(win32Line);
    const HANDLE device = AsHandle(handle);
    if (line.foundStateValid) SetCommState(device, &line.foundState);
    if (line.foundTimeoutsValid) SetCommTimeouts(device, &line.foundTimeouts);
    if (line.readOverlapped.hEvent != nullptr) CloseHandle(line.readOverlapped.hEvent);
    if (line.writeOverlapped.hEvent != nullptr) CloseHandle(line.writeOverlapped.hEvent);
    if (line.waitOverlapped.hEvent != nullptr) CloseHandle(line.waitOverlapped.hEvent);
    CloseHandle(device);
    line = Win32Line{};
    handle = kNoHandle;
}

void Serial::Close() {
    if (!opened || handle == kNoHandle) return;
    ReleaseLine();
    opened = false;
}

void Serial::NoteLineFault(int error) {
    lineLost = true;
    lineLostError = error;
}

int32_t Serial::ReadDataWaiting() {
    if (!opened || handle == kNoHandle) return 0;
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(AsHandle(handle), &errors, &status)) {
        if (MeansDeviceGone(GetLastError())) NoteLineFault(ENODEV);
        return 0;
    }
    return static_cast<int32_t>(status.cbInQue);
}

int32_t Serial::ReadData(uint8_t* data, const int32_t& size) {
    if (!opened || handle == kNoHandle || data == nullptr || size <= 0) return 0;
    const int32_t waiting = ReadDataWaiting();
    if (waiting == 0) return 0;
    const DWORD count = static_cast<DWORD>(size < waiting ? size : waiting);
    OVERLAPPED& overlapped = LineOf(win32Line).readOverlapped;
    DWORD got = 0;
    if (!ReadFile(AsHandle(handle), data, count, &got, &overlapped)) {
        const DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) {
            if (MeansDeviceGone(error)) NoteLineFault(ENODEV);
            return 0;
        }
        got = 0;
        bool cancelled = false;
        if (WaitForSingleObject(overlapped.hEvent, kReadWaitMs) != WAIT_OBJECT_0) {
            // Not finished: it must not go on filling data after we return.
            CancelIo(AsHandle(handle));
            cancelled = true;
        }
        if (!GetOverlappedResult(AsHandle(handle), &overlapped, &got, TRUE)) {
            const DWORD failed = GetLastError();
            if (!cancelled && MeansDeviceGone(failed)) NoteLineFault(ENODEV);
            got = 0;
        }
    }
    if (got == 0) return 0;
    NoteBytesRead(data, got);
    return static_cast<int32_t>(got);
}

// Each byte its own overlapped write, waited for at most 1000 ms; a byte
// refused or not taken in time is given up without report.
void Serial::WriteBytes(const uint8_t* bytes, size_t count) {
    if (handle == kNoHandle) return;
    OVERLAPPED& overlapped = LineOf(win32Line).writeOverlapped;
    for (size_t i = 0; i < count && !lineLost; ++i) {
        ++writeCalls;
        DWORD written = 0;
        if (!WriteFile(AsHandle(handle), &bytes[i], 1, &written, &overlapped)) {
            const DWORD error = GetLastError();
            if (error != ERROR_IO_PENDING) {
                if (MeansDeviceGone(error)) NoteLineFault(ENODEV);
                continue;
            }
            bool cancelled = false;
            if (WaitForSingleObject(overlapped.hEvent, kByteWriteTimeoutMs) != WAIT_OBJECT_0) {
                // The byte is the caller's: the write may not outlive this call.
                CancelIo(AsHandle(handle));
                cancelled = true;
            }
            if (!GetOverlappedResult(AsHandle(handle), &overlapped, &written, TRUE)) {
                const DWORD failed = GetLastError();
                if (!cancelled && MeansDeviceGone(failed)) NoteLineFault(ENODEV);
                written = 0;
            }
        }
        if (written == 0) continue;
        if (bytes[i] == 'T') awaitingAnswer = true;
        if (traceSink != nullptr) traceSink(traceContext, true, bytes[i]);
    }
}
