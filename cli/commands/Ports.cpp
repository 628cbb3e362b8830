/*
 * Collects what is known about the serial ports and prints it as text columns or as JSON. RunPorts
 * fills one PortsListing from the port table, the COM entries, the device scan and the process's
 * own rights, and a formatter turns it into a single string that is printed at the end. The
 * formatters query nothing themselves, so their result depends on the listing alone. The text form
 * passes device facts through Clean and then Column, while the JSON form keeps them uncut and
 * marks missing ones as null. RunForget stands apart and releases one remembered number.
 */
#include "Ports.h"

#include "Commands.h"
#include "JobLayer.h"
#include "PortReport.h"
#include "PortTable.h"
#include "Reporter.h"
#ifdef _WIN32
#include "PortsWin32.h"
#endif

#include <climits>
#include <unistd.h>

namespace korrin::cli {

namespace {

using serial::ports::Access;
using serial::ports::AccessCheck;

// Widths count characters, and Column adds one space to each. LEADS TO therefore starts after 15 +
// 23 + 19 = 57 characters, and the last device column after 15 + 23 + 10 + 11 + 9 = 68. A text
// longer than its width is cut, so check these when a wording changes.
constexpr size_t kNameWidth = 14;
constexpr size_t kAccessWidth = 22;
constexpr size_t kFromWidth = 18;
constexpr size_t kUsbIdWidth = 9;
constexpr size_t kDriverWidth = 10;
constexpr size_t kLatencyWidth = 8;
constexpr size_t kProductWidth = 40;

// In UTF-8 the bytes after a character's first have the form 10xxxxxx, and the mask keeps just
// those two top bits.
bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Characters, not bytes: a UTF-8 product name keeps its columns.
size_t Width(const std::string& text) {
    size_t n = 0;
    // An e with an acute accent is C3 A9: C3 counts as 1 and A9 as 0, so the width is 1.
    for (unsigned char c : text) n += IsContinuation(c) ? 0 : 1;
    return n;
}

// Device names come from the hardware: no control character reaches the terminal.
std::string Clean(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative, fall
        // below 0x20 and turn into question marks. One byte replaces one byte, so the length
        // stays.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return out;
}

// At most width characters; a longer text is cut and ends in "..".
std::string Cut(const std::string& text, size_t width) {
    // width must be at least 2, as width - 2 below is unsigned and would wrap.
    if (Width(text) <= width) return text;
    std::string out;
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The loop stops only at the first byte of a character, so none is split. With width 8 and
        // ten characters, six are kept, the seventh breaks out, and ".." brings the result to 8.
        if (!IsContinuation(c) && ++n > width - 2) break;
        out += text[i];
    }
    return out + "..";
}

// A fixed column: cut to width, padded to width, one space after.
std::string Column(const std::string& text, size_t width) {
    std::string out = Cut(text, width);
    // Cut has already held the text to width, so the subtraction cannot wrap. "ok" in a column of
    // 22 gets 22 - 2 + 1 = 21 spaces.
    out.append(width - Width(out) + 1, ' ');
    return out;
}

// The wording has to fit kAccessWidth: "leads nowhere (hidden)" fills all 22 characters. The group
// and the PID appear only when known, and a long group name is cut by Column.
std::string AccessText(const AccessCheck& check) {
    switch (check.access) {
    case Access::Ok:
        return "ok";
    case Access::PermissionDenied:
        return check.groupMayOpen ? "denied (group " + check.group + ")" : "permission denied";
    case Access::Busy:
        return check.holderPid != 0 ? "busy (PID " + std::to_string(check.holderPid) + ")" : "busy";
    case Access::LeadsNowhere:
        return "leads nowhere (hidden)";
    case Access::NotADevice:
        return "not a device";
    case Access::NotATerminal:
        return "not a serial port";
    case Access::Unknown:
        break;
    }
    return "cannot check";
}

// An origin not named here falls through to the last text. "remembered adapter" takes all 18
// characters of kFromWidth.
std::string FromText(const std::string& from) {
    if (from == "link") return "link here";
    if (from == "uart") return "built-in UART";
    if (from == "remembered") return "remembered adapter";
    return "adapter, this run";
}

// The reason has no length limit, so callers put it at the end of the line, where it cannot shift
// a column.
std::string WhyUnknown(const AccessCheck& check) {
    return check.access == Access::Unknown && !check.detail.empty() ? " (" + Clean(check.detail) + ")" : "";
}

std::string Details(const serial::ports::DeviceRecord& d) {
    std::string name = d.product;
    // rfind with position 0 is a prefix test. The manufacturer "Maker" is put before "Bridge", but
    // not before "Maker Bridge", which would repeat it.
    if (!d.manufacturer.empty() && d.product.rfind(d.manufacturer, 0) != 0) {
        name = d.product.empty() ? d.manufacturer : d.manufacturer + " " + d.product;
    }
    // Only the name is cut; the serial number and the by-id name follow in full, since they tell
    // two like adapters apart.
    std::string out = Cut(Clean(name), kProductWidth);
    auto add = [&out](const std::string& part) {
        if (!out.empty()) out += ", ";
        out += part;
    };
    if (!d.serialNumber.empty()) add("serial " + Clean(d.serialNumber));
    // Keeps what follows the last slash. Without a slash rfind gives npos, and npos + 1 wraps to
    // 0, which keeps the whole text.
    if (!d.byId.empty()) add("by-id " + Clean(d.byId.substr(d.byId.rfind('/') + 1)));
    return out.empty() ? "-" : out;
}

JsonValue OrNull(const std::string& text) { return text.empty() ? JsonValue(nullptr) : JsonValue(text); }

// Both lists get their access keys here, so COM entries and devices describe access alike. A
// holderPid of 0 means no known holder and becomes null.
void AddAccess(JsonValue& record, const AccessCheck& check) {
    record["access"] = AccessCode(check.access);
    record["group"] = OrNull(check.group);
    record["groupMayOpen"] = check.groupMayOpen;
    record["holderPid"] = check.holderPid != 0 ? JsonValue(check.holderPid) : JsonValue(nullptr);
    record["detail"] = OrNull(check.detail);
}

// A key per line, and each record of a list on a line of its own, for grep and diff.
std::string DocumentText(const JsonValue& document) {
    std::string out = "{";
    // The separator goes before each key: a bare newline for the first, a comma and newline from
    // then on, so no comma trails. An empty list comes out as [].
    const char* between = "\n";
    for (const auto& [key, value] : document.items()) {
        out += between + JsonText(key) + ": ";
        between = ",\n";
        if (!value.is_array()) {
            out += JsonText(value);
            continue;
        }
        out += "[";
        for (size_t i = 0; i < value.size(); ++i) out += (i == 0 ? "\n" : ",\n") + JsonText(value[i]);
        out += "]";
    }
    return out + "\n}\n";
}

}  // namespace

// Codes for programs to match, kept apart from the wording of AccessText. The group and the PID
// are not folded in, as AddAccess gives them keys of their own.
const char* AccessCode(Access access) {
    switch (access) {
    case Access::Ok:
        return "ok";
    case Access::PermissionDenied:
        return "permission-denied";
    case Access::Busy:
        return "busy";
    case Access::LeadsNowhere:
        return "leads-nowhere";
    case Access::NotADevice:
        return "not-a-device";
    case Access::NotATerminal:
        return "not-a-serial-port";
    case Access::Unknown:
        break;
    }
    return "unknown";
}

std::string FormatPortsText(const PortsListing& listing) {
    const std::string directory = Clean(listing.directory);
    std::string out;
    const std::string mapHint =
        "A USB serial adapter gets a port number when it is plugged in; a link here overrides or hides a number,\n"
        "such as: ln -s /dev/ttyUSB0 COM3, ln -s /nonexistent COM1\n";
    // A failed scan does not count as finding no devices: its error has to reach the listing below
    // instead of the short "nothing found" answer.
    const bool noDevices = listing.devices.empty() && listing.devicesError.empty();
    if (listing.comEntries.empty() && noDevices) {
        return "No serial port found: no COM1..COM9 entry in " + directory + " and no serial device.\n" + mapHint;
    }

    if (listing.comEntries.empty()) {
        out += "No port number names a device: no COM1..COM9 entry in " + directory +
               " and none in the port table; port n is /dev/ttyS<n-1>.\n" + mapHint;
    } else {
        out += "Port numbers (COM<n> entries in " + directory +
               ", else the port table; the others are /dev/ttyS<n-1>):\n";
        out += Column("PORT", kNameWidth) + Column("ACCESS", kAccessWidth) + Column("FROM", kFromWidth) + "LEADS TO\n";
        for (const serial::ports::ComEntry& e : listing.comEntries) {
            std::string target = "(not a link)";
            // Only an entry that comes from a link has a link text to show; the others show their
            // description. A COM entry of the directory with no link text keeps "(not a link)".
            if (e.from != "link") {
                target = Clean(e.description);
            } else if (!e.linkText.empty()) {
                target = Clean(e.linkText);
                // A link through by-id names or a relative one: where it ends.
                if (!e.device.empty() && e.device != e.linkText) target += " = " + Clean(e.device);
            }
            out += Column(e.name, kNameWidth) + Column(AccessText(e.check), kAccessWidth) +
                   Column(FromText(e.from), kFromWidth) + target + WhyUnknown(e.check) + "\n";
        }
    }
    if (!listing.tableNote.empty()) out += "Port table: " + Clean(listing.tableNote) + ".\n";
    for (const std::string& change : listing.tableChanges) out += "Port table: " + Clean(change) + ".\n";

    out += "\n";
    if (!listing.devicesError.empty()) {
        out += "Serial devices: not listed (" + Clean(listing.devicesError) + ").\n";
    } else if (listing.devices.empty()) {
        out += "Serial devices: none found.\n";
    } else {
        out += "Serial devices:\n";
        out += Column("DEVICE", kNameWidth) + Column("ACCESS", kAccessWidth) + Column("USB ID", kUsbIdWidth) +
               Column("DRIVER", kDriverWidth) + Column("LATENCY", kLatencyWidth) + "PRODUCT, SERIAL, BY-ID\n";
        for (const serial::ports::DeviceRecord& d : listing.devices) {
            // The dash stands only when both ids are missing; with just one known, the colon still
            // shows which of the two it is.
            const std::string usbId =
                d.vendorId.empty() && d.productId.empty() ? "-" : Clean(d.vendorId) + ":" + Clean(d.productId);
            // The pointer-like test asks whether a value exists, so a timer of 0 prints "0 ms" and
            // only an unknown one prints a dash.
            const std::string latency = d.latencyTimerMs ? std::to_string(*d.latencyTimerMs) + " ms" : "-";
            out += Column(Clean(d.devNode), kNameWidth) + Column(AccessText(d.check), kAccessWidth) +
                   Column(usbId, kUsbIdWidth) + Column(d.driver.empty() ? "-" : Clean(d.driver), kDriverWidth) +
                   Column(latency, kLatencyWidth) + Details(d) + WhyUnknown(d.check) + "\n";
        }
    }

    if (listing.tableMachineWide) {
        // With neither a machine-wide table nor a file name, no line is printed about where the
        // numbers are kept.
        out += "Adapters' numbers are the machine's, the same for every user: " + Clean(listing.tableFile) + "\n";
    } else if (!listing.tableFile.empty()) {
        out += "Adapters' numbers are this user's own (" + Clean(listing.tableFile) + "): the machine's table " +
               Clean(listing.machineFolder) + " is not set up\n";
    }

    if (!listing.otherUsersSeen) {
        out += "Holders of other users cannot be seen: a port another user's program holds shows ok here "
               "(root sees them all).\n";
    }

    // The first group that would let this user in.
    std::string group;
    auto note = [&group](const AccessCheck& check) {
        // A denial that group membership would not cure is passed over, as the advice below would
        // not help there. COM entries are noted before devices, so theirs wins.
        if (group.empty() && check.access == Access::PermissionDenied && check.groupMayOpen) group = check.group;
    };
    for (const serial::ports::ComEntry& e : listing.comEntries) note(e.check);
    for (const serial::ports::DeviceRecord& d : listing.devices) note(d.check);
    if (!group.empty()) {
        out += "Permission denied: join the device's group (" + serial::JoinGroupCommand(Clean(group)) +
               ") and log in again.\n";
    }
    return out;
}

// Builds the same facts as the text form, but without Clean or Cut, so a program gets names as
// they were gathered. The port is a number here and its name a separate key.
std::string FormatPortsJson(const PortsListing& listing) {
    JsonValue document{{"directory", listing.directory}, {"comEntries", JsonValue::array()}, {"devices", JsonValue::array()}};
    for (const serial::ports::ComEntry& e : listing.comEntries) {
        JsonValue record{{"port", e.number},           {"name", e.name},
                    {"from", e.from},             {"link", OrNull(e.linkText)},
                    {"device", OrNull(e.device)}, {"description", OrNull(e.description)}};
        AddAccess(record, e.check);
        document["comEntries"].push_back(record);
    }
    for (const serial::ports::DeviceRecord& d : listing.devices) {
        JsonValue record{{"device", d.devNode},
                    {"byId", OrNull(d.byId)},
                    {"vendorId", OrNull(d.vendorId)},
                    {"productId", OrNull(d.productId)},
                    {"manufacturer", OrNull(d.manufacturer)},
                    {"product", OrNull(d.product)},
                    {"serialNumber", OrNull(d.serialNumber)},
                    {"driver", OrNull(d.driver)},
                    {"latencyTimerMs", d.latencyTimerMs ? JsonValue(*d.latencyTimerMs) : JsonValue(nullptr)}};
        AddAccess(record, d.check);
        document["devices"].push_back(record);
    }
    document["devicesError"] = OrNull(listing.devicesError);
    document["otherUsersHoldersSeen"] = listing.otherUsersSeen;
    document["portTableNote"] = OrNull(listing.tableNote);
    document["portTableChanges"] = listing.tableChanges;
    document["portTableFile"] = OrNull(listing.tableFile);
    document["portTableMachineWide"] = listing.tableMachineWide;
#ifdef _WIN32
    // What Windows has none of: links, by-id names, a latency timer, other users' holders.
    for (auto& record : document["comEntries"]) record.erase("link");
    for (auto& record : document["devices"]) {
        record.erase("byId");
        record.erase("latencyTimerMs");
    }
    document.erase("otherUsersHoldersSeen");
#endif
    return DocumentText(document);
}

int RunPorts(bool json, std::FILE* out) {
    PortsListing listing;
    char cwd[PATH_MAX];
    // getcwd fails when the path does not fit the buffer or the directory has been removed; the
    // listing then shows a dot.
    listing.directory = getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
    const serial::PortTable table = serial::RefreshPortTable();
    listing.tableNote = table.note;
    listing.tableChanges = table.changes;
    listing.tableFile = table.stateFile;
    listing.tableMachineWide = table.machineWide;
    listing.machineFolder = serial::MachineStateFolder();
    // Adapters left without a number join the changes, so both formatters show them with no field
    // of their own.
    listing.tableChanges.insert(listing.tableChanges.end(), table.unnumbered.begin(), table.unnumbered.end());
    listing.comEntries = serial::ports::ListComEntries();
    listing.otherUsersSeen = geteuid() == 0;
    // The formatters read an empty devicesError as a scan that worked. A failure that brings no
    // text must be given one, or it would be shown as "none found".
    if (!serial::ports::ListSerialDevices(listing.devices, listing.devicesError) && listing.devicesError.empty()) {
        listing.devicesError = "unknown failure";
    }
#ifdef _WIN32
    const std::string text = json ? FormatPortsJson(listing) : FormatWindowsPortsText(listing);
#else
    const std::string text = json ? FormatPortsJson(listing) : FormatPortsText(listing);
#endif
    std::fputs(text.c_str(), out);
    return 0;
}

}  // namespace korrin::cli

namespace korrin::cli {

int RunForget(Reporter& reporter, const std::string& portText) {
    // Zero stands for text that names no port, so it can never be a number to release. The typed
    // text goes through Clean before it is echoed.
    const int32_t number = ComNumber(portText);
    if (number == 0) {
        reporter.Failure("korrin-dl: --forget takes a port COM1 to COM9, not \"" + Clean(portText) + "\"");
        return kExitUsage;
    }
    std::string identity;
    std::string error;
    // On success identity names the adapter that held the number; on failure error holds the
    // reason. Each is used only in its own branch.
    if (!serial::ForgetPortNumber(number, serial::PortStateFolder(), serial::ListTableDevices(), identity, error)) {
        reporter.Failure("korrin-dl: " + error);
        return kExitFailed;
    }
    reporter.Success("COM" + std::to_string(number) + " is free again (it was " + identity + ")");
    return kExitOk;
}

}  // namespace korrin::cli
