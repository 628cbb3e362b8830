// korrin-dl ports: the text and JSON forms from a table of device records,
// and the COM<n> entries and access checks on real pseudo-terminals.
#include "Ports.h"
#include "PortList.h"
#include "PtyKit.h"
#include "SerialHolders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using korrin::cli::FormatPortsJson;
using korrin::cli::FormatPortsText;
using korrin::cli::PortsListing;
using korrin::serial::DeviceHolder;
using korrin::serial::IsTerminalDevice;
using korrin::serial::ports::Access;
using korrin::serial::ports::AccessCheck;
using korrin::serial::ports::ComEntry;
using korrin::serial::ports::DeviceRecord;
using nlohmann::json;

// A newline at the very end adds no empty last line, while empty lines in between are kept:
// "a\n\nb\n" gives "a", "" and "b". The tests index rows relative to the header, so the empty ones
// have to count.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Cuts trailing spaces only. Leading ones stay, so a value that begins a character too far right
// fails its comparison. A string of nothing but spaces, or an empty one, gives "".
std::string Trim(const std::string& text) {
    const size_t end = text.find_last_not_of(' ');
    return end == std::string::npos ? "" : text.substr(0, end + 1);
}

// Members of group may open the device unless said otherwise.
AccessCheck Checked(Access access, const std::string& group = "dialout", long pid = 0, const std::string& detail = "",
                    bool groupMayOpen = true) {
    // An empty group forces groupMayOpen to false whatever the caller passed, since there is no
    // group whose members could open the device. The initializer follows the member order of
    // AccessCheck, which differs from the parameter order here.
    return AccessCheck{access, group, groupMayOpen && !group.empty(), pid, detail};
}

// Eight strings stand side by side, so the compiler cannot catch two that are swapped. product is
// the USB product ID such as "6001", productName the readable name. An empty string or nullopt
// means the fact is not known.
DeviceRecord Device(const std::string& node, const std::string& byId, const std::string& vendor,
                    const std::string& product, const std::string& manufacturerName, const std::string& productName,
                    const std::string& serial, const std::string& driver, std::optional<int> latency,
                    AccessCheck check) {
    DeviceRecord d;
    d.devNode = node;
    d.byId = byId;
    d.vendorId = vendor;
    d.productId = product;
    d.manufacturer = manufacturerName;
    d.product = productName;
    d.serialNumber = serial;
    d.driver = driver;
    d.latencyTimerMs = latency;
    d.check = check;
    return d;
}

// With "Prolific " in front this is 9 + 66 = 75 characters, well over the 40 at which the text
// form cuts a name: 38 characters and "..".
const std::string kLongProduct = "Multi-Protocol Industrial Serial Converter With Galvanic Isolation";

// One of each kind a user meets, with what its text row must show.
struct DeviceCase {
    const char* name;
    // What goes into the listing; the fields after it are what must come out, with "-" for a fact
    // the record lacks.
    DeviceRecord record;
    const char* access;
    const char* usbId;
    const char* driver;
    const char* latency;
    // The rest of the row from the PRODUCT column on. A std::string, not a const char*, because
    // one case computes it from a temporary that would be gone before the test reads it.
    std::string details;
};

// Other tests pick cases by index (0, 1, 2, 4 and 6), and the JSON test keeps a list of access
// codes in this same order, so add new cases at the end and extend that list too. The values show
// the cuts: "denied (group serial-port-users)" is 32 characters and becomes 20 plus "..", and
// "pl2303-long-driver" becomes 8 plus "..". Only the maker and product name are cut in the last
// column; serial and by-id follow whole. A tab or escape character turns into "?".
std::vector<DeviceCase> DeviceCases() {
    return {
        {"USB adapter with every fact",
         Device("/dev/ttyUSB0", "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "0403", "6001",
                "FTDI", "FT232R USB UART", "A50285BI", "ftdi_sio", 16, Checked(Access::Ok)),
         "ok", "0403:6001", "ftdi_sio", "16 ms",
         "FTDI FT232R USB UART, serial A50285BI, by-id usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"},
        {"ACM board held by another program",
         Device("/dev/ttyACM0", "/dev/serial/by-id/usb-Arduino__www.arduino.cc__0043_75735323-if00", "2341", "0043",
                "Arduino (www.arduino.cc)", "", "75735323", "cdc_acm", std::nullopt,
                Checked(Access::Busy, "dialout", 4321)),
         "busy (PID 4321)", "2341:0043", "cdc_acm", "-",
         "Arduino (www.arduino.cc), serial 75735323, by-id usb-Arduino__www.arduino.cc__0043_75735323-if00"},
        {"ttyS with nothing known, not ours to open",
         Device("/dev/ttyS0", "", "", "", "", "", "", "", std::nullopt, Checked(Access::PermissionDenied)),
         "denied (group dialout)", "-", "-", "-", "-"},
        {"long product name, holder not visible, long driver name",
         Device("/dev/ttyUSB10", "", "067b", "2303", "Prolific", kLongProduct, "", "pl2303-long-driver", 1,
                Checked(Access::Busy, "uucp", 0)),
         "busy", "067b:2303", "pl2303-l..", "1 ms", ("Prolific " + kLongProduct).substr(0, 38) + ".."},
        {"product that starts with its maker, group with a long name",
         Device("/dev/ttyXRUSB0", "", "04e2", "1410", "Exar", "Exar USB UART", "", "xr_serial", std::nullopt,
                Checked(Access::PermissionDenied, "serial-port-users")),
         "denied (group serial..", "04e2:1410", "xr_serial", "-", "Exar USB UART"},
        {"control characters from the hardware",
         Device("/dev/ttyUSB1", "", "1a86", "7523", "QinHeng\tElectronics", "USB\x1b[2JSerial", "", "ch341", 255,
                Checked(Access::Unknown, "", 0, "Input/output error")),
         "cannot check", "1a86:7523", "ch341", "255 ms", "QinHeng?Electronics USB?[2JSerial (Input/output error)"},
        {"only its owner may open it: no group to join",
         Device("/dev/ttyS1", "", "", "", "", "", "", "serial8250", std::nullopt,
                Checked(Access::PermissionDenied, "root", 0, "", false)),
         "permission denied", "-", "serial8250", "-", "-"},
    };
}

// Where each column of the device table starts, from its header line.
struct Columns {
    // Zero-based character offsets. The device name needs none, as it starts at 0.
    size_t access, usbId, driver, latency, details;
};

// Leaves the index of the header in headerAt, or lines.size() if there is none. Check headerAt
// before using the result: without a header all offsets are 0, and the at - 1 in the row checks
// would wrap around.
Columns DeviceColumns(const std::vector<std::string>& lines, size_t& headerAt) {
    for (headerAt = 0; headerAt < lines.size(); ++headerAt) {
        // rfind with position 0 can match only at the start of the line, so this is a starts-with
        // test that does not scan the rest.
        if (lines[headerAt].rfind("DEVICE ", 0) == 0) break;
    }
    if (headerAt == lines.size()) return {};
    const std::string& h = lines[headerAt];
    // The order must be that of the members of Columns. The last column is headed PRODUCT although
    // the code calls it details. A title that is not found gives npos, which then fails the limit
    // on columns.details or the comparisons.
    return {h.find("ACCESS"), h.find("USB ID"), h.find("DRIVER"), h.find("LATENCY"), h.find("PRODUCT")};
}

// The text of one column, from included and to excluded, without its padding. The length check
// comes first because substr throws when the start lies beyond the end; a line that ends inside
// the column is simply read to its end.
std::string Field(const std::string& line, size_t from, size_t to) {
    if (from >= line.size()) return "";
    return Trim(line.substr(from, to == std::string::npos ? std::string::npos : to - from));
}

// Renders all cases in one table, cuts each row at the offsets taken from the header and compares
// the pieces. Then it renders each record alone and expects the very same row, which holds only if
// column widths do not depend on the other rows.
TEST(PortsText, DeviceRowsKeepTheirColumnsWhateverTheirContent) {
    const auto cases = DeviceCases();
    PortsListing all;
    all.directory = "/home/ann/work";
    for (const auto& c : cases) all.devices.push_back(c.record);
    const auto lines = Lines(FormatPortsText(all));
    size_t header = 0;
    const Columns columns = DeviceColumns(lines, header);
    // Has to stop the test here: with no header the offsets are all 0 and the index arithmetic
    // below would run past the lines.
    ASSERT_LT(header, lines.size()) << FormatPortsText(all);
    EXPECT_LE(columns.details, 70u) << "the fixed columns leave room on an 80-column terminal";
    // The rows must follow the header directly and in the order of the records. More lines may
    // come after them, such as a hint, hence GE and not EQ.
    ASSERT_GE(lines.size(), header + 1 + cases.size());

    for (size_t i = 0; i < cases.size(); ++i) {
        const DeviceCase& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string& row = lines[header + 1 + i];
        EXPECT_EQ(Field(row, 0, columns.access), c.record.devNode) << row;
        EXPECT_EQ(Field(row, columns.access, columns.usbId), c.access) << row;
        EXPECT_EQ(Field(row, columns.usbId, columns.driver), c.usbId) << row;
        EXPECT_EQ(Field(row, columns.driver, columns.latency), c.driver) << row;
        EXPECT_EQ(Field(row, columns.latency, columns.details), c.latency) << row;
        // Not trimmed, unlike the other columns, so trailing spaces at the end of a row are an
        // error. The min keeps substr from throwing on a row shorter than the offset.
        EXPECT_EQ(row.substr(std::min(columns.details, row.size())), c.details) << row;
        // Every fixed column ends in a space: values never run into each other.
        for (size_t at : {columns.access, columns.usbId, columns.driver, columns.latency, columns.details}) {
            EXPECT_EQ(row[at - 1], ' ') << row;
        }

        // The same record alone: the columns stand where they stood.
        PortsListing one;
        // Another directory than in the full listing, so the comparison also fails if the
        // directory influences the rows.
        one.directory = "/tmp";
        one.devices = {c.record};
        const auto alone = Lines(FormatPortsText(one));
        size_t headerAlone = 0;
        const Columns columnsAlone = DeviceColumns(alone, headerAlone);
        EXPECT_EQ(columnsAlone.details, columns.details);
        EXPECT_EQ(columnsAlone.access, columns.access);
        // Covers both a missing header and a missing row, since headerAlone equals alone.size()
        // when no header was found.
        ASSERT_LT(headerAlone + 1, alone.size());
        EXPECT_EQ(alone[headerAlone + 1], row);
    }
}

// Follows the hint through three listings: denied with a group that helps, nothing denied, and
// denied where joining the group would not help.
TEST(PortsText, PermissionDeniedNamesTheGroupToJoin) {
    PortsListing listing;
    listing.directory = "/w";
    // The group of case 4 is cut to "serial.." in its table row, but the command has to carry it
    // whole or it could not be pasted into a shell. Case 2 adds a second denied device with
    // another group.
    listing.devices = {DeviceCases()[4].record, DeviceCases()[2].record};
    const std::string text = FormatPortsText(listing);
    EXPECT_NE(text.find("sudo usermod -aG serial-port-users $USER"), std::string::npos) << text;

    listing.devices = {DeviceCases()[0].record, DeviceCases()[1].record};
    EXPECT_EQ(FormatPortsText(listing).find("usermod"), std::string::npos) << "no hint when nothing is denied";
    // Denied with group root, but groupMayOpen is false: membership would not open the device, so
    // advising it would mislead.
    listing.devices = {DeviceCases()[6].record};
    EXPECT_EQ(FormatPortsText(listing).find("usermod"), std::string::npos) << "no hint when the group may not open it";
}

// An entry of the working directory. from keeps its default, which the text form shows as "link
// here". An empty link stands for a name that exists but is not a link.
ComEntry Com(int number, const std::string& link, const std::string& device, AccessCheck check) {
    ComEntry e;
    e.number = number;
    e.name = "COM" + std::to_string(number);
    e.linkText = link;
    e.device = device;
    e.check = check;
    return e;
}

// A number the port table gives: description is what LEADS TO shows.
ComEntry Table(int number, const std::string& from, const std::string& description) {
    // The device is the description up to its first comma: "/dev/ttyUSB1, FT232R USB UART, serial
    // A10K3ABC" gives "/dev/ttyUSB1". Without a comma find returns npos and substr takes the whole
    // text, as for "/dev/ttyS1".
    ComEntry e = Com(number, "", description.substr(0, description.find(',')), Checked(Access::Ok));
    e.from = from;
    e.description = description;
    return e;
}

// Compared with one whole output line, so it ends in the comma where that line ends.
const char* const kHint = "A USB serial adapter gets a port number when it is plugged in; a link here overrides or "
                          "hides a number,";

// One set of entries serves all cases, and each case chooses whether the entries, a device, an
// error and the note on other users go into the listing.
TEST(PortsText, ComEntriesAndWhatEachFormSays) {
    // Each entry shows one form of LEADS TO. COM3 prints "link = device" because the two differ,
    // COM4 and COM8 print the path once because they are equal, COM1 has no device and prints the
    // link alone, COM5 prints "(not a link)", and the table entries print their description.
    std::vector<ComEntry> entries = {
        Com(1, "/nonexistent", "", Checked(Access::LeadsNowhere, "")),
        Com(3, "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "/dev/ttyUSB0",
            Checked(Access::Ok)),
        Com(4, "/dev/pts/7", "/dev/pts/7", Checked(Access::Busy, "tty", 977)),
        Com(5, "", "/w/COM5", Checked(Access::NotADevice, "")),
        Com(8, "/dev/null", "/dev/null", Checked(Access::NotATerminal, "")),
        Table(2, "uart", "/dev/ttyS1"),
        Table(6, "remembered", "/dev/ttyUSB1, FT232R USB UART, serial A10K3ABC"),
        Table(7, "this-run", "/dev/ttyACM0"),
    };
    // The table entries were appended after the links, giving 1, 3, 4, 5, 8, 2, 6, 7, while the
    // expected rows run from COM1 to COM8. No number occurs twice, so the order is unambiguous.
    std::sort(entries.begin(), entries.end(), [](const ComEntry& a, const ComEntry& b) { return a.number < b.number; });
    const std::string unseen = "Holders of other users cannot be seen: a port another user's program holds shows ok "
                               "here (root sees them all).";
    const struct {
        const char* name;
        bool withComs;
        bool withDevices;
        // Empty when the devices could be listed. Otherwise its text must appear in place of "none
        // found".
        std::string devicesError;
        bool otherUsersSeen;
        std::vector<std::string> expected;  // lines the text holds, in this order
    } cases[] = {
        {"nothing at all", false, false, "", true,
         {"No serial port found: no COM1..COM9 entry in /w and no serial device.", kHint}},
        {"devices but no mapping", false, true, "", true,
         {"No port number names a device: no COM1..COM9 entry in /w and none in the port table; port n is "
          "/dev/ttyS<n-1>.",
          kHint, "Serial devices:"}},
        {"mapping but no device", true, false, "", true,
         {"Port numbers (COM<n> entries in /w, else the port table; the others are /dev/ttyS<n-1>):",
          "PORT           ACCESS                 FROM               LEADS TO",
          "COM1           leads nowhere (hidden) link here          /nonexistent",
          "COM2           ok                     built-in UART      /dev/ttyS1",
          "COM3           ok                     link here          "
          "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0 = /dev/ttyUSB0",
          "COM4           busy (PID 977)         link here          /dev/pts/7",
          "COM5           not a device           link here          (not a link)",
          "COM6           ok                     remembered adapter /dev/ttyUSB1, FT232R USB UART, serial A10K3ABC",
          "COM7           ok                     adapter, this run  /dev/ttyACM0",
          "COM8           not a serial port      link here          /dev/null",
          "Serial devices: none found."}},
        {"no device list: the mapping still shows", true, false, "cannot read /sys/class/tty: No such file or directory",
         true,
         {"COM1           leads nowhere (hidden) link here          /nonexistent",
          "Serial devices: not listed (cannot read /sys/class/tty: No such file or directory)."}},
        {"not root: other users' holders are unseen, and it says so", true, true, "", false,
         {"COM4           busy (PID 977)         link here          /dev/pts/7", "Serial devices:", unseen}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PortsListing listing;
        listing.directory = "/w";
        if (c.withComs) listing.comEntries = entries;
        if (c.withDevices) listing.devices = {DeviceCases()[0].record};
        listing.devicesError = c.devicesError;
        listing.otherUsersSeen = c.otherUsersSeen;
        const std::string text = FormatPortsText(listing);
        const auto lines = Lines(text);
        // Kept across the expected lines of a case, which is what checks their order. Other lines
        // may lie in between. Once a line is missing, at stays at the end and every later
        // expectation of the case fails as well, so look at the first failure.
        size_t at = 0;
        for (const auto& want : c.expected) {
            while (at < lines.size() && lines[at] != want) ++at;
            EXPECT_LT(at, lines.size()) << "missing or out of order: " << want << "\n" << text;
        }
        // This sentence may appear only if both lists are empty; a mapping without devices, or
        // devices without a mapping, has its own wording.
        EXPECT_EQ(text.find("No serial port found") != std::string::npos, !c.withComs && !c.withDevices) << text;
        EXPECT_EQ(text.find(unseen) != std::string::npos, !c.otherUsersSeen) << text;
    }
}

// Every key of every record, as nlohmann reads it back.
void ExpectAccess(const json& j, const AccessCheck& check, const char* code) {
    // at() throws on a key that is absent, so a key left out fails the test even where null is
    // expected.
    EXPECT_EQ(j.at("access"), code);
    if (check.group.empty()) {
        EXPECT_TRUE(j.at("group").is_null());
    } else {
        EXPECT_EQ(j.at("group"), check.group);
    }
    // A plain boolean in every record, false and not null when there is no group.
    EXPECT_EQ(j.at("groupMayOpen"), check.groupMayOpen);
    // 0 means that no holder is known, either because the port is free or because a busy port's
    // holder could not be seen. JSON says null, so a reader never takes 0 for a process.
    if (check.holderPid == 0) {
        EXPECT_TRUE(j.at("holderPid").is_null());
    } else {
        EXPECT_EQ(j.at("holderPid"), check.holderPid);
    }
    if (check.detail.empty()) {
        EXPECT_TRUE(j.at("detail").is_null());
    } else {
        EXPECT_EQ(j.at("detail"), check.detail);
    }
}

// An empty value must read back as null, not as "", so that a reader can tell an unknown fact by
// one test. The key itself must be there, or at() throws.
void ExpectText(const json& j, const char* key, const std::string& value) {
    SCOPED_TRACE(key);
    if (value.empty()) {
        EXPECT_TRUE(j.at(key).is_null()) << j;
    } else {
        EXPECT_EQ(j.at(key), value);
    }
}

// Writes a listing as JSON, parses it with nlohmann and compares every key with the record it came
// from. Unlike the text form, nothing may be cut or replaced: the long names come back whole and
// the tab and escape character of case 5 come back as they were.
TEST(PortsJson, EveryFactReadsBackAsItWas) {
    // A copy of its own, as the product of case 0 is changed below; each call of DeviceCases
    // builds a new list.
    auto cases = DeviceCases();
    // Quotes, backslashes and UTF-8 pass; the control characters are escaped.
    cases[0].record.product = "Say \"hi\" C:\\ports\\ \xc3\x9f\xe2\x82\xac";
    PortsListing listing;
    listing.directory = "/home/ann/\"odd\" \\dir";
    for (const auto& c : cases) listing.devices.push_back(c.record);
    listing.comEntries = {Com(1, "/nonexistent", "", Checked(Access::LeadsNowhere, "")),
                          Com(2, "/dev/pts/3", "/dev/pts/3", Checked(Access::Busy, "tty", 55)),
                          Com(6, "", "/w/COM6", Checked(Access::NotADevice, "")),
                          Table(7, "remembered", "/dev/ttyUSB1, FT232R USB UART, serial A10K3ABC")};
    listing.tableNote = "cannot make /home/ann/.local/state: Permission denied";
    const std::string text = FormatPortsJson(listing);
    // Declared before the assertion because the macro puts its statement in a block of its own,
    // and doc is needed after it.
    json doc;
    ASSERT_NO_THROW(doc = json::parse(text)) << text;
    EXPECT_EQ(doc.at("directory"), listing.directory);
    EXPECT_TRUE(doc.at("devicesError").is_null());
    EXPECT_EQ(doc.at("portTableNote"), listing.tableNote);

    // In the order of DeviceCases. Codes are coarser than the text: busy with and without a PID
    // share one, and so do the denied cases whether or not the group helps. The length is not
    // checked against cases, so a new device case needs an entry here or codes[i] reads past the
    // end.
    const char* codes[] = {"ok", "busy", "permission-denied", "busy", "permission-denied", "unknown", "permission-denied"};
    // Must hold before the loop, since indexing a const json array beyond its end is undefined.
    ASSERT_EQ(doc.at("devices").size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const DeviceRecord& d = cases[i].record;
        const json& j = doc.at("devices")[i];
        // Nine keys for the device, from device to latencyTimerMs, and five for its access:
        // access, group, groupMayOpen, holderPid and detail.
        EXPECT_EQ(j.size(), 14u) << "every record has every key: " << j;
        EXPECT_EQ(j.at("device"), d.devNode);
        ExpectText(j, "byId", d.byId);
        ExpectText(j, "vendorId", d.vendorId);
        ExpectText(j, "productId", d.productId);
        ExpectText(j, "manufacturer", d.manufacturer);
        ExpectText(j, "product", d.product);
        ExpectText(j, "serialNumber", d.serialNumber);
        ExpectText(j, "driver", d.driver);
        // No value must give null, not 0, which would read as a measured latency.
        if (d.latencyTimerMs) {
            EXPECT_EQ(j.at("latencyTimerMs"), *d.latencyTimerMs);
        } else {
            EXPECT_TRUE(j.at("latencyTimerMs").is_null());
        }
        ExpectAccess(j, d.check, codes[i]);
    }

    // In the order in which comEntries was filled above; the entry from the port table comes last
    // with "ok".
    const char* comCodes[] = {"leads-nowhere", "busy", "not-a-device", "ok"};
    ASSERT_EQ(doc.at("comEntries").size(), listing.comEntries.size());
    for (size_t i = 0; i < listing.comEntries.size(); ++i) {
        const ComEntry& e = listing.comEntries[i];
        const json& j = doc.at("comEntries")[i];
        SCOPED_TRACE(e.name);
        EXPECT_EQ(j.at("port"), e.number);
        EXPECT_EQ(j.at("name"), e.name);
        EXPECT_EQ(j.at("from"), e.from);
        ExpectText(j, "link", e.linkText);
        ExpectText(j, "device", e.device);
        ExpectText(j, "description", e.description);
        ExpectAccess(j, e.check, comCodes[i]);
    }
}

// Product strings come from hardware and may hold any bytes, while JSON text has to be UTF-8. The
// output must parse, hold no raw control byte, and read back with each broken part as one U+FFFD,
// whose bytes are EF BF BD.
TEST(PortsJson, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    // The literals are split before "B" because B is a hex digit and "\xffB" would be read as one
    // escape. E9 opens a three-byte sequence that never continues, and E2 82 is two bytes of
    // three; each gives a single replacement. 7F and 01 are valid UTF-8, so they come back
    // unchanged and only have to be escaped in the text.
    const struct {
        const char* name;
        std::string raw;
        std::string read;
    } cases[] = {
        {"lone byte FF", "A\xff" "B", "A\xef\xbf\xbd" "B"},
        {"Latin-1 e acute", "caf\xe9", "caf\xef\xbf\xbd"},
        {"sequence cut at the end", "x\xe2\x82", "x\xef\xbf\xbd"},  // one for the part that was begun
        {"DEL and NUL-free control", std::string("a\x7f\x01z"), std::string("a\x7f\x01z")},
        {"four-byte character", "\xf0\x9f\x94\x8c plug", "\xf0\x9f\x94\x8c plug"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PortsListing listing;
        listing.directory = "/w";
        listing.devices = {Device("/dev/ttyUSB0", "", "", "", "", c.raw, "", "", std::nullopt, Checked(Access::Ok))};
        const std::string text = FormatPortsJson(listing);
        // unsigned char matters: with a signed char, the bytes from 0x80 up would be negative and
        // fail the test against 0x20. Newlines are allowed as layout between the values.
        for (unsigned char ch : text) EXPECT_TRUE((ch >= 0x20 && ch != 0x7F) || ch == '\n') << "raw control byte in " << text;
        json doc;
        // nlohmann's parser rejects malformed UTF-8, so getting past this line also shows that the
        // whole text is well formed.
        ASSERT_NO_THROW(doc = json::parse(text)) << text;
        EXPECT_EQ(doc.at("devices")[0].at("product"), c.read);
    }
}

// Empty lists are written as empty arrays, not null or left out, so a reader can loop over them
// unasked. devicesError is what tells a list that could not be read from one that has nothing in
// it.
TEST(PortsJson, EmptyListingAndUnreadableDevices) {
    PortsListing listing;
    listing.directory = "/w";
    json doc = json::parse(FormatPortsJson(listing));
    EXPECT_TRUE(doc.at("comEntries").is_array() && doc.at("comEntries").empty());
    EXPECT_TRUE(doc.at("devices").is_array() && doc.at("devices").empty());
    EXPECT_TRUE(doc.at("devicesError").is_null());
    // The default of otherUsersSeen, as nothing has set it yet.
    EXPECT_EQ(doc.at("otherUsersHoldersSeen"), true);

    listing.devicesError = "cannot list the tty devices through udev: Permission denied";
    listing.otherUsersSeen = false;
    doc = json::parse(FormatPortsJson(listing));
    EXPECT_EQ(doc.at("devicesError"), listing.devicesError);
    EXPECT_EQ(doc.at("otherUsersHoldersSeen"), false);
}

// The COM<n> entries of a real working directory, with ptys behind them.
class PortsOnPtys : public ::testing::Test {
protected:
    // The names in these tests are relative to this directory. Each test gets a new one, and as a
    // fixture member it outlives the ptys and holder processes declared in the test bodies.
    korrin::testkit::TempWorkDir dir;  // COM1..COM9 lead nowhere
};

// Returns a pointer into the vector, good only as long as the vector lives unchanged, so never
// pass a temporary. nullptr means the number has no entry.
const ComEntry* Find(const std::vector<ComEntry>& entries, int number) {
    for (const auto& e : entries) {
        if (e.number == number) return &e;
    }
    return nullptr;
}

// Of the nine names COM7 is removed, which leaves eight: COM2 leads to the pty, COM5 is a plain
// file, and the other six still lead nowhere.
TEST_F(PortsOnPtys, LinksToAPtyAndHiddenPortsAreListed) {
    korrin::testkit::PtyUnit unit(2);
    std::remove("COM7");
    // The link has to go first, as opening COM5 for writing would follow it to its target instead
    // of making a plain file here.
    std::remove("COM5");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the listing is made.
    std::ofstream("COM5") << "not a port\n";

    const auto entries = korrin::serial::ports::ListComEntries();
    ASSERT_EQ(entries.size(), 8u) << "COM7 has no entry and is not listed";
    EXPECT_EQ(Find(entries, 7), nullptr);
    for (const auto& e : entries) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.name, "COM" + std::to_string(e.number));
        if (e.number == 2) {
            EXPECT_EQ(e.linkText, unit.DevicePath());
            EXPECT_EQ(e.device, unit.DevicePath());
            EXPECT_EQ(e.check.access, Access::Ok) << "the unit at the far end does not make its line busy";
            EXPECT_FALSE(e.check.group.empty());
        } else if (e.number == 5) {
            EXPECT_EQ(e.linkText, "");
            EXPECT_EQ(e.check.access, Access::NotADevice);
        } else {
            // A link that leads nowhere still reports its text, so a user can see what it was
            // meant to reach; only the device is empty.
            EXPECT_FALSE(e.linkText.empty());
            EXPECT_EQ(e.device, "");
            EXPECT_EQ(e.check.access, Access::LeadsNowhere);
        }
    }
    // In order of their numbers.
    for (size_t i = 1; i < entries.size(); ++i) EXPECT_LT(entries[i - 1].number, entries[i].number);
}

// Checks one pty before and after another process lets go of it, through CheckAccess and through
// ListComEntries, which must name the same PID.
TEST_F(PortsOnPtys, AnotherProgramHoldingTheDeviceMakesItBusyWithItsPid) {
    korrin::testkit::PtyUnit unit(2);
    {
        korrin::testkit::HolderProcess holder(korrin::testkit::HolderProcess::Holds::Device, unit.DevicePath());
        // The results below mean something only once the other process has the device open, so the
        // test stops if that failed.
        ASSERT_TRUE(holder.Ready());
        const AccessCheck busy = korrin::serial::ports::CheckAccess("./COM2");
        EXPECT_EQ(busy.access, Access::Busy);
        EXPECT_EQ(busy.holderPid, holder.Pid());
        const auto entries = korrin::serial::ports::ListComEntries();
        // An assertion, because the next line dereferences the result.
        ASSERT_NE(Find(entries, 2), nullptr);
        EXPECT_EQ(Find(entries, 2)->check.holderPid, holder.Pid());
        holder.Release();
    }
    // The unit still exists here, so only the end of the holder can have turned busy into ok.
    EXPECT_EQ(korrin::serial::ports::CheckAccess("./COM2").access, Access::Ok);

    // A pty whose far end is another program: that program is the line, not a holder.
    korrin::testkit::HolderProcess peer(korrin::testkit::HolderProcess::Holds::NewPtyAsPeer, "", 4);
    ASSERT_TRUE(peer.Ready());
    EXPECT_EQ(korrin::serial::ports::CheckAccess("./COM4").access, Access::Ok);
}

// Devices every process holds open are no serial line: not busy, and not offered as a port.
TEST_F(PortsOnPtys, ADeviceThatIsNoTerminalIsNotASerialPortNorBusy) {
    const struct {
        const char* device;
        bool terminal;
    } cases[] = {{"/dev/null", false}, {"/dev/zero", false}, {"/dev/tty", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        // st_rdev is the device a node stands for; st_dev would be the file system the node lies
        // on.
        struct stat st;
        ASSERT_EQ(stat(c.device, &st), 0);
        EXPECT_EQ(IsTerminalDevice(st.st_rdev), c.terminal);
        // symlink fails if the name exists, and COM3 does in each round: first as the fixture's
        // link, then as the one from the round before.
        std::remove("COM3");
        ASSERT_EQ(symlink(c.device, "COM3"), 0);
        // No access result is expected for /dev/tty, since opening it fails in a process without a
        // controlling terminal and the outcome would depend on how the tests are started.
        if (!c.terminal) {
            EXPECT_EQ(korrin::serial::ports::CheckAccess("./COM3").access, Access::NotATerminal);
        }
        EXPECT_EQ(DeviceHolder("./COM3"), 0) << "held by nearly every process, yet no line held";
    }
    korrin::testkit::PtyUnit unit(2);
    struct stat st;
    ASSERT_EQ(stat(unit.DevicePath().c_str(), &st), 0);
    EXPECT_TRUE(IsTerminalDevice(st.st_rdev)) << "a pty's device side";
}

TEST_F(PortsOnPtys, ADeviceThisUserMayNotOpenIsPermissionDenied) {
    if (geteuid() == 0) GTEST_SKIP() << "root may open any device; the program test as nobody covers this";
    korrin::testkit::PtyUnit unit(2);
    // Mode 0 shuts out the owner as well, which is needed because the pty belongs to the user
    // running the test. The owner may still change the mode back.
    ASSERT_EQ(chmod(unit.DevicePath().c_str(), 0), 0);
    const AccessCheck check = korrin::serial::ports::CheckAccess("./COM2");
    // Put back before the expectations, so the device is usable again whatever they find: read and
    // write for the owner, write for the group.
    chmod(unit.DevicePath().c_str(), 0620);
    EXPECT_EQ(check.access, Access::PermissionDenied);
    // A denied check must still name the group, because the hint in the text form is built from
    // it.
    EXPECT_FALSE(check.group.empty());
}

}  // namespace
