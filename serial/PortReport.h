// Why a port did or did not lead to a unit: the outcome of the last attempt
// on one port number, kept by the Serial that made it. Filled in by Open
// (without allocating) and by the first byte read after a sent "T"; turned
// into words only when someone asks.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace korrin::serial {

enum class PortOutcome : uint8_t {
    NotTried,          // no attempt since this Serial was made
    NotSelected,       // the port map leaves this number out
    NoSuchDevice,      // no entry of that name, or no hardware behind it
    DanglingLink,      // a link that leads nowhere (a hidden port)
    AdapterChanged,    // the port table's device is no longer the number's adapter: not opened
    PermissionDenied,  // the user may not open the device
    Busy,              // another program holds it (lock, exclusive flag, open descriptor)
    OpenFailed,        // any other refusal of open(); errorNumber says which
    SettingsRefused,   // opened, but the line settings or the baud rate did not take
    NoAnswer,          // opened; nothing has come back since the "T"
    WrongAnswer,       // the first byte after the "T" was not "r"
    Answered,          // "r" came back
};

struct PortReport {
    PortOutcome outcome = PortOutcome::NotTried;
    int errorNumber = 0;        // OpenFailed, NoSuchDevice
    uid_t ownerId = 0;          // PermissionDenied: the device's owner, group and mode
    gid_t groupId = 0;
    mode_t mode = 0;
    bool deviceKnown = false;   // whether ownerId, groupId and mode were read
    pid_t holderPid = 0;        // Busy: a holder /proc shows, 0 when none is seen
    bool exclusiveFlag = false; // Busy: the device is marked for exclusive use
    int32_t baudRate = 0;       // SettingsRefused
    uint8_t answer = 0;         // WrongAnswer
};

// The command that puts the user in a device's group ("sudo usermod -aG
// dialout $USER"); it takes effect at the next login.
std::string JoinGroupCommand(const std::string& group);

// A short fixed key for machines ("permission-denied", "no-answer", ...).
const char* PortOutcomeKey(PortOutcome outcome);

// The reason in words for a person, with what helps: the link's target, the
// device's group and the command to join it, the holder's PID and name, the
// byte that came back. devicePath is the path the attempt used.
std::string DescribePortReport(const PortReport& report, const char* devicePath);

}  // namespace korrin::serial
