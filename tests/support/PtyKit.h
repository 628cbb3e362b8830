// Test kit for serial code on real pseudo-terminals.
//
// TempWorkDir makes a fresh working directory, enters it, and hides COM1..COM9
// behind links that lead nowhere, so no test ever reaches the machine's own
// /dev/ttyS ports; it also points the port table's device list at an empty
// folder and its state at a folder of its own (both undone on destruction),
// so no real adapter is listed and no real state file is touched (the
// machine's table folder too). PtyUnit is the far end of a line: it owns the controlling
// side of a pty and links the device side as ./COM<n>. Both use the pty/link
// helper the simulated unit uses (PtyLink).
//
// Bytes written to one side of a pty reach the other a moment later, so every
// read here waits for its bytes with a deadline instead of expecting them at once.
//
// On Windows (under Wine) the test cannot make ptys itself: the ctest setup
// links a pair of them into the prefix as COM3 and COM4 (tests/windows/com-pair.sh),
// so PtyUnit(3) plays the unit on COM4 through the Win32 calls while the
// engine opens COM3, and TempWorkDir is only the fresh working directory.
#pragma once

#ifndef _WIN32
#include "PtyLink.h"
#endif

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korrin::testkit {

using namespace std::chrono_literals;
constexpr std::chrono::milliseconds kDeadline = 5s;

// Polls cond until it holds or the deadline passes; returns its last value.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds deadline = kDeadline);

#ifndef _WIN32
// Descriptors this process holds: a failed open or a close must leave none behind.
int OpenDescriptors();
#endif

class TempWorkDir {
public:
    TempWorkDir();
    ~TempWorkDir();
    TempWorkDir(const TempWorkDir&) = delete;
    TempWorkDir& operator=(const TempWorkDir&) = delete;

    const std::string& Path() const { return path; }
#ifndef _WIN32
    // Replaces ./COM<n> with a link that leads nowhere.
    static void Hide(int comNumber);
    // Points ./COM<n> at target (replacing what was there).
    static void Link(int comNumber, const std::string& target);

    // The folder the port table reads its device links from.
    std::string DeviceLinks() const { return base + "/device-links"; }
    // The folder XDG_STATE_HOME names while this lives.
    std::string StateHome() const { return base + "/state"; }
    // The machine's port table folder while this lives; not made, so the
    // table is the user's until a test makes it.
    std::string MachineState() const { return base + "/machine-state"; }
#endif

private:
    std::string base;  // holds the working directory, the device links and the state
    std::string path;
    std::string previous;
    std::vector<std::pair<std::string, std::optional<std::string>>> savedEnvironment;
};

class PtyUnit {
public:
    // number 0 creates the pty without linking it (Linux only).
    explicit PtyUnit(int number);
    ~PtyUnit();
    PtyUnit(const PtyUnit&) = delete;
    PtyUnit& operator=(const PtyUnit&) = delete;

#ifndef _WIN32
    int Master() const { return pty.Master(); }
    const std::string& DevicePath() const { return pty.DevicePath(); }
#endif

    void Write(std::string_view bytes);
    // Bytes the loader has sent that are waiting here.
    size_t Available() const;
    // Waits until n bytes have arrived from the loader and returns them (fewer on time-out).
    std::string Read(size_t n, std::chrono::milliseconds deadline = kDeadline);
    // Everything waiting now, without waiting.
    std::string Drain();
#ifndef _WIN32
    // Closes the controlling side: the line goes dead as if unplugged.
    void Hangup();
#endif

private:
    int comNumber;
#ifdef _WIN32
    void* port;  // the far end's handle
#else
    korrin::sim::Pty pty;
#endif
};

#ifndef _WIN32

// The loader's end of a line, for tests that play the loader against the
// simulated unit: the device side opened by name, raw and non-blocking.
class LoaderEnd {
public:
    LoaderEnd() = default;
    ~LoaderEnd() { Close(); }
    LoaderEnd(const LoaderEnd&) = delete;
    LoaderEnd& operator=(const LoaderEnd&) = delete;

    // False when the device cannot be opened or made raw.
    bool Open(const std::string& path);
    void Close();
    int Fd() const { return fd; }
    void Write(std::string_view bytes);
    size_t Available() const;
    // Waits for n bytes (fewer on time-out).
    std::string Read(size_t n, std::chrono::milliseconds deadline = kDeadline);
    // Reads until byte `last` has arrived (or the deadline), `last` included.
    std::string ReadThrough(char last, std::chrono::milliseconds deadline = kDeadline);

private:
    int fd = -1;
};

// A forked child that holds a tty, for tests of ports held by another program.
// It keeps none of the test's descriptors (so it never holds the controlling
// side of the test's ptys) and holds what it opened until released. Fork
// without exec: for single-threaded test programs only.
class HolderProcess {
public:
    enum class Holds {
        Device,           // the device open, nothing more (cat, a terminal program)
        DeviceExclusive,  // open, locked and marked exclusive
        NewPtyAsPeer,     // a new pty's controlling side and its own copy of the device side, linked as ./COM<n>
    };
    // devicePath for Device*, comNumber for NewPtyAsPeer.
    HolderProcess(Holds what, const std::string& devicePath, int comNumber = 0);
    ~HolderProcess();
    HolderProcess(const HolderProcess&) = delete;
    HolderProcess& operator=(const HolderProcess&) = delete;

    // The child holds what it was asked to.
    bool Ready() const { return ready; }
    // The child's process id (what /proc shows as the holder).
    int Pid() const { return pid; }
    // The child lets go of everything and ends; waited for.
    void Release();

private:
    int pid = -1;
    int releaseFd = -1;
    bool ready = false;
};

#endif

}  // namespace korrin::testkit
