// What `korrin-dl ports` lists: the working directory's COM<n> entries and the
// serial devices the system knows, as plain records. Nothing here opens a
// device: opening a tty raises DTR, which resets many boards. Whether a port
// would open is judged from access rights and the /proc scan for holders.
//
// Only korrin-dl links this (it brings libudev); the window does not.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace korrin::serial::ports {

enum class Access {
    Ok,                // this user may open it and no other program is seen holding it
    PermissionDenied,  // no read and write access for this user
    Busy,              // another program holds it open
    LeadsNowhere,      // a link to nothing: the port is hidden
    NotADevice,        // a regular file, a directory, ...
    NotATerminal,      // a device that is no serial line (/dev/null, a disk)
    Unknown,           // the check itself failed (detail says why)
};

struct AccessCheck {
    Access access = Access::Unknown;
    std::string group;   // the device's group, empty when unknown
    bool groupMayOpen = false;  // its members may read and write it: joining helps
    long holderPid = 0;  // for Busy: the holder, 0 when /proc does not show it
    std::string detail;  // for Unknown: the system's reason
};

struct ComEntry {
    int number = 0;          // 1 to 9
    std::string name;        // "COM3"
    // Where the number comes from: "link" (an entry here), else the port
    // table's "uart", "remembered" (an adapter) or "this-run" (an adapter
    // whose number could not be remembered).
    std::string from = "link";
    std::string linkText;    // what the link says; empty when the entry is not a link
    std::string device;      // the path it resolves to; empty when it leads nowhere
    std::string description; // for a port table entry: the device and what is known of it
    AccessCheck check;
};

struct DeviceRecord {
    std::string devNode;     // /dev/ttyUSB0
    std::string byId;        // /dev/serial/by-id/... or empty
    std::string vendorId;    // USB vendor, 4 hex digits, or empty
    std::string productId;   // USB product, 4 hex digits, or empty
    std::string manufacturer;
    std::string product;
    std::string serialNumber;
    std::string driver;
    std::optional<int> latencyTimerMs;  // USB adapters that have one (FTDI)
    AccessCheck check;
};

// Whether this user could open path for reading and writing now, and whether
// another program holds it. path may be a link.
AccessCheck CheckAccess(const std::string& path);

// Every port number that names something: the working directory's COM1..COM9
// entries that exist (links that lead nowhere included), else what the current
// port table gives the number, in order.
std::vector<ComEntry> ListComEntries();

// The serial devices that have hardware behind them, by device name; the
// links of the stand-in folder instead when KORRIN_DL_SERIAL_DEVICES is set.
// False with error set when the system's device list cannot be read.
bool ListSerialDevices(std::vector<DeviceRecord>& devices, std::string& error);

}  // namespace korrin::serial::ports
