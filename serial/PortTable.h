// The machine's port table: which serial device port number n (1 to 9) names
// when the working directory has no ./COM<n> entry.
//
// A built-in UART /dev/ttyS<k> keeps number k+1; a ttyS placeholder without a
// UART gets none. Every other serial device with a parent device (USB serial,
// CDC ACM, ...) gets the lowest number no UART and no remembered device holds,
// remembered by its /dev/serial/by-id name (else by-path) in a small text file,
// so an adapter keeps its number across plugging and restarts. The file is
// the machine's (/var/lib/korrin-dl/, which the package makes), so every user
// of the machine, root through sudo included, sees the same numbers; only
// where that folder does not exist each user keeps a table of their own
// under $XDG_STATE_HOME/korrin-data-loader/. When all nine are taken, the remembered device
// absent longest gives its number up: each entry keeps, to the second, when
// its device was last seen.
//
// Reading the table never opens a device (opening raises DTR, which resets
// many boards): the device list comes from /sys/class/tty and /dev/serial.
// The environment variable KORRIN_DL_SERIAL_DEVICES, when set, names a folder
// of by-id style links that replaces that list (tests and the demo present a
// pseudo-terminal as an adapter through it, and no real device is listed).
//
// No failure here stops a search: a line of the state file that does not
// parse is skipped (and kept as a comment when the file is next written), the
// others hold; an unwritable folder is not written, numbers are then given
// for this run only and the table's note says why.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korrin::files {
class WriteBehind;
}

namespace korrin::serial {

constexpr const char* kDeviceListVariable = "KORRIN_DL_SERIAL_DEVICES";
// Names another folder as the machine's port table folder (tests point it
// at one of their own).
constexpr const char* kMachineTableVariable = "KORRIN_DL_PORT_TABLE_FOLDER";
constexpr const char* kMachineTableFolder = "/var/lib/korrin-dl";

struct SerialDevice {
    std::string devNode;      // /dev/ttyUSB0
    int uartIndex = -1;       // k of a built-in UART /dev/ttyS<k>, else -1
    bool placeholder = false; // a ttyS the kernel made without a UART behind it
    std::string byId;         // its name in /dev/serial/by-id, as udev gives it; adapters alike may share one
    std::string byPath;       // its name in /dev/serial/by-path (the USB port it is plugged into)
    std::string byIdLink;     // the links themselves, full paths, when they lead to devNode ("" otherwise)
    std::string byPathLink;
    std::string identity;     // "by-id/<name>" or "by-path/<name>"; empty when neither exists
    bool byIdShared = false;  // known by by-path because another present device has the same by-id name
    std::string description;  // product and serial number, as far as known
};

// Each device's identity: its by-id name where no other present device has
// the same one (adapters of one make without a serial number all have the
// same), else its by-path name; none for UARTs and placeholders.
void ChooseIdentities(std::vector<SerialDevice>& devices);

struct RememberedPort {
    int number = 0;        // 1 to 9
    int64_t lastSeen = 0;  // seconds since 1970-01-01 (UTC)
    std::string identity;
};

// Which remembered devices this process saw present at its last look, and
// when: a device gone since then was last seen at that moment, which the
// file (written only when something else changes) may not know.
struct Sighting {
    int64_t at = 0;
    std::vector<std::string> identities;
};

// A line of the state file that was not taken, and why.
struct SkippedLine {
    int line = 0;
    std::string text;
    std::string reason;
};

enum class PortOrigin : uint8_t { None, Uart, Remembered, ThisRunOnly };

// Numbers given to a device list, and the remembered list to keep.
struct Assignment {
    std::array<int, 9> device{-1, -1, -1, -1, -1, -1, -1, -1, -1};  // index into the device list per number
    std::array<PortOrigin, 9> origin{};
    // The identity each number is remembered by: a device known by its by-id
    // name still takes the number its USB port was remembered with while its
    // by-id name was shared.
    std::array<std::string, 9> identity;
    std::vector<RememberedPort> remembered;
    bool changed = false;  // remembered differs from what was read in a way worth writing
    // Numbers that now name another device than the file said, for a person.
    std::vector<std::string> givenUp;
    // Devices that got no number: nine others are present.
    std::vector<int> unnumbered;
};

// A present device's time is written when the file is written anyway, or
// when the time in the file is older than this: the file is not rewritten
// every second a device stays plugged in.
constexpr int64_t kSeenRewriteSeconds = 3600;

// The rule itself, without files or clocks. remembered must be valid (see
// ParseRememberedPorts); now is in seconds since 1970-01-01; before is this
// process's previous look (empty for the first).
Assignment AssignPortNumbers(const std::vector<SerialDevice>& devices, const std::vector<RememberedPort>& remembered,
                             int64_t now, const Sighting& before = {});

// The state file's text: every line "<1-9> <when> <identity>" is taken, where
// <when> is YYYY-MM-DDTHH:MM:SSZ or (older files) YYYY-MM-DD; fields are
// separated by spaces or tabs, a line may end in CR LF and in a comment after
// " #". Any other line, or a number or identity given again, is skipped and
// returned.
std::vector<SkippedLine> ParseRememberedPorts(const std::string& text, std::vector<RememberedPort>& ports);
// skipped lines are kept in the text as comments, so nothing the user wrote is lost.
std::string FormatRememberedPorts(const std::vector<RememberedPort>& ports,
                                  const std::vector<SkippedLine>& skipped = {});

struct TablePort {
    PortOrigin origin = PortOrigin::None;
    std::string devNode;
    std::string identity;
    std::string description;
    bool byIdShared = false;
    std::string link;  // the by-id (or by-path) link its identity names, full path
};

struct PortTable {
    std::array<TablePort, 9> ports;  // by number - 1
    std::string stateFile;           // the remembered numbers' file
    bool machineWide = false;        // stateFile is the machine's, every user's
    std::string note;                // why numbers hold for this run only; empty when all is well
    // What a person must hear even when asked to be quiet: a line of the file
    // skipped, a number given to another device.
    std::vector<std::string> changes;
    // Adapters present without a number (nine others hold them), described.
    std::vector<std::string> unnumbered;
};

// The folder of the state file: the machine's when it exists, else this
// user's: $XDG_STATE_HOME (if absolute) or ~/.local/state, then
// korrin-data-loader. Empty when none is known.
std::string PortStateFolder();
// The machine's folder, whether or not it exists.
std::string MachineStateFolder();

// The serial devices the kernel lists (or the seam folder's links), in name
// order, their identities chosen. In the seam folder a link is an adapter
// known by its name as by-id name; a folder holds adapters that share its
// name as by-id name, each link in it named by the adapter's by-path name.
std::vector<SerialDevice> ListTableDevices();

// Under a lock on the state folder: reads the remembered numbers, assigns,
// and writes the file (temporary file and rename) only when it changed.
// With a writer, the numbers come from the file as it stands (it is only
// ever replaced whole) and the write, with its lock, its own reading and
// its fsync, is the writer's job: the caller does not wait for the disk.
PortTable ResolvePortTable(const std::vector<SerialDevice>& devices, const std::string& stateFolder, int64_t now,
                           const Sighting& before = {}, files::WriteBehind* writer = nullptr);

// The writer RefreshPortTable hands its writes to (a loop that must not
// wait for the disk sets one); nullptr: written at once. A write that failed
// there is noted in the next table read.
void SetPortTableWriter(files::WriteBehind* writer);

// Reads the machine's table now and makes it the one port numbers follow in
// this process (Serial::DevicePath). Returns what it read.
PortTable RefreshPortTable();

// The table last made current by RefreshPortTable, or a table of nothing.
const PortTable& CurrentPortTable();

// Frees a remembered number (identity: whose it was). False with error when
// nothing is remembered under it, its adapter is among present (it would take
// the number back at once), or the file cannot be changed.
bool ForgetPortNumber(int number, const std::string& stateFolder, const std::vector<SerialDevice>& present,
                      std::string& identity, std::string& error);

// "/dev/ttyUSB0, FT232R USB UART, serial A10K3ABC": the device and what is
// known of it, for a person.
std::string DescribeTablePort(const TablePort& port);

// What port number n names now, for a person: "./COM3 = /dev/pts/4",
// "/dev/ttyUSB0, FT232R USB UART, serial A10K3ABC" or "/dev/ttyS2".
std::string DescribePortNumber(int32_t number);

// The device the current table gives number n, or nullptr. Fixed storage:
// reading it allocates nothing.
const char* TableDeviceFor(int32_t number);

// Whether path, when it is the device the current table gives number, is
// still the adapter the number was given to: the link of its by-id (or
// by-path) name leads to that very device. A device node freed by a pulled
// adapter may be another adapter's by the time it is opened. Any other path
// (./COM<n>, a UART, a device named by the user) is not the table's to judge:
// true. Allocates nothing.
bool TableAdapterStillAt(int32_t number, const char* path);

// Device names in order, ttyUSB2 before ttyUSB10.
bool NaturalLess(const std::string& a, const std::string& b);

// The folder of the last rule's ttyS<n-1>: /dev, or the seam folder when
// the device list comes from one.
const char* FallbackFolder();

// Days since 1970-01-01 of a UTC calendar date; seconds since then of now.
int64_t DaysFromCivil(int year, unsigned month, unsigned day);
int64_t Now();

}  // namespace korrin::serial
