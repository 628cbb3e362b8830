// The kit on Windows: the unit played on the far end of a linked pair of
// ports through the Win32 serial calls (see PtyKit.h).
#include "PtyKit.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace korrin::testkit {

TempWorkDir::TempWorkDir() {
    previous = fs::current_path().string();
    // mkdtemp replaces the X's inside tmpl itself, so afterwards tmpl holds the name of the folder
    // really made.
    std::string tmpl = (fs::temp_directory_path() / "korrin-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    base = tmpl;
    path = (fs::path(base) / "work").string();
    fs::create_directory(path);
    fs::current_path(path);
}

TempWorkDir::~TempWorkDir() {
    std::error_code ec;
    // Windows does not remove a process's current directory, so the old one is entered again
    // before the tree goes. The error_code overloads keep a failure here from throwing out of the
    // destructor.
    fs::current_path(previous, ec);
    fs::remove_all(base, ec);
}

namespace {

// The pair is linked as COM3 and COM4: the engine's COM3 is played on COM4.
int FarEnd(int comNumber) {
    // This also refuses 0, the unlinked pty of the Linux kit.
    if (comNumber != 3) {
        throw std::runtime_error("only COM3 has a far end here, COM" + std::to_string(comNumber) + " asked for");
    }
    return 4;
}

HANDLE Handle(void* port) { return static_cast<HANDLE>(port); }

}  // namespace

PtyUnit::PtyUnit(int number) : comNumber(number) {
    const std::string name = "\\\\.\\COM" + std::to_string(FarEnd(number));
    // Share mode 0 makes the handle exclusive: a second PtyUnit(3) throws while this one lives.
    const HANDLE handle =
        CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        throw std::runtime_error(name + ": cannot open (error " + std::to_string(GetLastError()) +
                                 "); is the pair of ports linked?");
    }
    port = handle;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    // Fills in the driver's current settings first, so the fields not assigned below keep their
    // values.
    GetCommState(handle, &dcb);
    dcb.BaudRate = CBR_9600;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    // With XON/XOFF off, the bytes 0x11 and 0x13 travel as plain data in both directions.
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    SetCommState(handle, &dcb);
    // Reads return at once with what is there.
    COMMTIMEOUTS timeouts{};
    // MAXDWORD has this effect only together with the zero read totals left by the braces. Read
    // needs it to keep its deadline, and Drain to end on an empty queue.
    timeouts.ReadIntervalTimeout = MAXDWORD;
    SetCommTimeouts(handle, &timeouts);
    // Nothing of an earlier test's run is left on the line.
    PurgeComm(handle, PURGE_RXCLEAR | PURGE_TXCLEAR);
}

PtyUnit::~PtyUnit() { CloseHandle(Handle(port)); }

void PtyUnit::Write(std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        DWORD wrote = 0;
        if (!WriteFile(Handle(port), bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &wrote, nullptr)) {
            throw std::runtime_error("far end write failed (error " + std::to_string(GetLastError()) + ")");
        }
        done += wrote;
        if (wrote == 0) std::this_thread::sleep_for(1ms);
    }
}

size_t PtyUnit::Available() const {
    COMSTAT status{};
    DWORD errors = 0;
    if (!ClearCommError(Handle(port), &errors, &status)) return 0;
    return status.cbInQue;
}

std::string PtyUnit::Read(size_t n, std::chrono::milliseconds deadline) {
    std::string out;
    WaitUntil(
        [&] {
            char buf[512];
            DWORD got = 0;
            // Never asks for more than is still missing, so bytes after the n-th stay queued for
            // the next call. For n = 600 with all of them waiting, the first poll takes 512 and
            // the second 88. The subtraction cannot wrap, as WaitUntil stops calling once out
            // holds n bytes.
            const DWORD want = static_cast<DWORD>(std::min(sizeof buf, n - out.size()));
            if (ReadFile(Handle(port), buf, want, &got, nullptr) && got > 0) out.append(buf, got);
            return out.size() >= n;
        },
        deadline);
    return out;
}

std::string PtyUnit::Drain() {
    std::string out;
    char buf[512];
    DWORD got = 0;
    while (ReadFile(Handle(port), buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
    return out;
}

}  // namespace korrin::testkit
