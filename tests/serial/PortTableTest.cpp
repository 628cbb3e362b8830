// The machine's port table: numbers given to a device list and a remembered
// file at a given second, what is written back, and two writers at once.
#include "PortTable.h"
#include "PtyKit.h"
#include "HeldWriter.h"

#include "Files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using korrin::testkit::HeldWriter;
using korrin::serial::AssignPortNumbers;
using korrin::serial::DaysFromCivil;
using korrin::serial::ParseRememberedPorts;
using korrin::serial::PortOrigin;
using korrin::serial::PortTable;
using korrin::serial::RememberedPort;
using korrin::serial::ResolvePortTable;
using korrin::serial::SerialDevice;
using korrin::serial::Sighting;
using korrin::serial::SkippedLine;
using korrin::testkit::ReadFile;
using korrin::testkit::TempWorkDir;
using korrin::testkit::WriteFile;

namespace {

// 2026-12-14T10:22:05Z
const int64_t kNow = DaysFromCivil(2026, 12, 14) * 86400 + 10 * 3600 + 22 * 60 + 5;
// The same second as kNow in the written form of the file. The expected file texts are built from
// it, so the two must be changed together.
const std::string kNowText = "2026-12-14T10:22:05Z";

// "ttyS0" a UART, "ttyS1?" a placeholder, "ttyUSB0=by-id/X" an adapter
// known as X, "ttyUSB0" an adapter with no /dev/serial name.
std::vector<SerialDevice> Devices(const std::vector<std::string>& specs) {
    // Turns each short spec into a SerialDevice as a scan of the machine might give it. A spec
    // must not be empty, because its last character is looked at first. Fields a spec does not
    // speak of keep their defaults.
    std::vector<SerialDevice> devices;
    for (std::string spec : specs) {
        SerialDevice d;
        // The mark is taken off before the name is cut out; otherwise "ttyS1?" would become the
        // node "/dev/ttyS1?".
        if (spec.back() == '?') {
            d.placeholder = true;
            spec.pop_back();
        }
        // Without "=" the find gives npos and substr takes the whole spec as the name.
        // "ttyUSB0=by-id/X" splits at 7 into "ttyUSB0" and "by-id/X".
        const size_t eq = spec.find('=');
        const std::string name = spec.substr(0, eq);
        d.devNode = "/dev/" + name;
        if (eq != std::string::npos) d.identity = spec.substr(eq + 1);
        // "ttyS3" gives index 3. A placeholder gets no index, which is what leaves its number free
        // for an adapter. The name must have digits after "ttyS", or stoi throws.
        if (name.rfind("ttyS", 0) == 0 && !d.placeholder) d.uartIndex = std::stoi(name.substr(4));
        devices.push_back(d);
    }
    return devices;
}

// "1U:ttyS0 2R:ttyUSB0": number, origin (Uart, Remembered, This run only), device.
std::string Numbers(const PortTable& table) {
    // Writes the table as one line in rising number order, so a case can state the whole result as
    // text. Numbers without a device are left out, and so a missing number shows as a gap:
    // "1U:ttyS0 3R:ttyUSB0".
    std::string out;
    for (int n = 1; n <= 9; ++n) {
        // Ports are stored from index 0, so number n lives at n - 1.
        const auto& port = table.ports[n - 1];
        if (port.origin == PortOrigin::None) continue;
        const char origin = port.origin == PortOrigin::Uart ? 'U' : port.origin == PortOrigin::Remembered ? 'R' : 'T';
        // The first five characters, "/dev/", are dropped. A port with an origin must therefore
        // have a node path at least that long, or substr throws.
        out += (out.empty() ? "" : " ") + std::to_string(n) + origin + ":" + port.devNode.substr(5);
    }
    return out;
}

// The file's lines that are not comments.
std::string Entries(const std::string& text) {
    // Only a "#" in the first column makes a comment here; a blank line would be kept and would
    // show up in the comparison.
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a line end runs to the end of the text. The count passed to substr
        // is then one too many, which substr cuts short, and start moves past the size and ends
        // the loop.
        if (end == std::string::npos) end = text.size();
        if (text[start] != '#') out += text.substr(start, end - start + 1);
        start = end + 1;
    }
    return out;
}

// These two marks stand in the place of file contents in a case. They are compared as text with
// std::string members, so no real content may read the same.
constexpr const char* kAbsent = "(no file)";
constexpr const char* kUnchanged = "(unchanged)";

// Builds a full file in the older form that gives a day and no time. Numbers 2 and 4 get day 01,
// the others 10 + n: 1 gets 2026-11-11 and 9 gets 2026-11-19. With equal days on 2 and 4, only
// being plugged in can decide between them.
std::string NineTaken() {
    std::string text;
    for (int n = 1; n <= 9; ++n) {
        // Number 4 has been absent longest; 2 as long, but it is plugged in.
        const int day = n == 4 || n == 2 ? 1 : 10 + n;
        // Days below 10 need the leading zero to keep the two-digit form, as in "4 2026-11-01
        // by-id/A4".
        text += std::to_string(n) + " 2026-11-" + (day < 10 ? "0" : "") + std::to_string(day) + " by-id/A" +
                std::to_string(n) + "\n";
    }
    return text;
}

// Nine remembered on one day, to the second: 4 left a second ago, 7 at eight
// in the morning; the others are plugged in.
std::string NineTakenToday() {
    // All times share one date, so a choice made by the day alone could not tell them apart. At
    // kNow, 10:22:05, number 7 is over two hours old, while 4 is one second old although it is
    // absent too.
    std::string text;
    for (int n = 1; n <= 9; ++n) {
        const char* when = n == 4 ? "2026-12-14T10:22:04Z" : n == 7 ? "2026-12-14T08:00:00Z" : "2026-12-14T10:00:00Z";
        text += std::to_string(n) + " " + when + " by-id/A" + std::to_string(n) + "\n";
    }
    return text;
}

// Puts a list of messages into one text, so a case can look for a part of any of them. An empty
// list gives an empty text, which is what the checks for silence rely on.
std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
}

// One run of ResolvePortTable: what it is given and all it should leave behind. The members from
// folderBlocked on have defaults, so most rows can stop at the note. An empty expectation for
// changes, unnumbered or note is checked as silence, not skipped.
struct Case {
    const char* name;
    std::vector<std::string> devices;
    std::string fileBefore;  // kAbsent: no file
    std::string numbers;
    std::string fileAfter;   // entries only; kUnchanged: same file, not rewritten
    std::string note;        // a part of the note; empty: no note
    bool folderBlocked = false;
    std::string changes = {};  // a part of what a person is told; empty: nothing
    std::string fileHas = {};  // a part of the written file, comments included
    std::string unnumbered = {};  // a part of what is said of adapters without a number
};

// Each case gets a folder of its own and a single call at kNow without an earlier sighting, so the
// file and the devices alone decide. The table returned is checked first, then the file on disk,
// then the messages.
TEST(PortTable, NumbersFromDevicesFileAndDay) {
    // The two adapters of this case differ in one letter of the serial number, ABC against ABD.
    // They must still count as two identities with two numbers.
    const std::string twoSameProduct = "ttyUSB0=by-id/usb-FTDI_FT232R_USB_UART_A10K3ABC-if00-port0";
    const std::string nine = NineTaken();
    // A row worth tracing is the one with nine taken. A2 is present and keeps 2 with a new time;
    // NEW finds no free number. Of the absent ones A4 has the oldest time, so 4 goes to NEW, and
    // the change is told with both names. The other seven lines keep their times and only gain
    // T00:00:00Z, the form in which a bare day is written back.
    const std::vector<Case> cases = {
        {"first adapter beside a real ttyS0", {"ttyS0", "ttyUSB0=by-id/usb-FTDI_A1"}, kAbsent,
         "1U:ttyS0 2R:ttyUSB0", "2 " + kNowText + " by-id/usb-FTDI_A1\n", ""},
        {"placeholder ttyS numbers are free", {"ttyS0", "ttyS1?", "ttyS2?", "ttyS3?", "ttyUSB0=by-id/A"}, kAbsent,
         "1U:ttyS0 2R:ttyUSB0", "2 " + kNowText + " by-id/A\n", ""},
        {"an unplugged adapter keeps its number held", {"ttyS0", "ttyUSB0=by-id/B"}, "2 2026-12-01 by-id/A\n",
         "1U:ttyS0 3R:ttyUSB0", "2 2026-12-01T00:00:00Z by-id/A\n3 " + kNowText + " by-id/B\n", ""},
        {"same adapter back keeps its number, a second takes the next",
         {"ttyS0", "ttyUSB0=by-id/B", "ttyUSB1=by-id/A"}, "2 2026-12-01 by-id/A\n", "1U:ttyS0 2R:ttyUSB1 3R:ttyUSB0",
         "2 " + kNowText + " by-id/A\n3 " + kNowText + " by-id/B\n", ""},
        {"same maker and product, different serial numbers",
         {twoSameProduct, "ttyUSB1=by-id/usb-FTDI_FT232R_USB_UART_A10K3ABD-if00-port0"}, kAbsent,
         "1R:ttyUSB0 2R:ttyUSB1",
         "1 " + kNowText + " by-id/usb-FTDI_FT232R_USB_UART_A10K3ABC-if00-port0\n"
         "2 " + kNowText + " by-id/usb-FTDI_FT232R_USB_UART_A10K3ABD-if00-port0\n",
         ""},
        {"no serial number: known by its by-path name", {"ttyACM0=by-path/pci-0000:00:14.0-usb-0:2:1.0"}, kAbsent,
         "1R:ttyACM0", "1 " + kNowText + " by-path/pci-0000:00:14.0-usb-0:2:1.0\n", ""},
        {"no /dev/serial name: a number for this run only", {"ttyUSB0"}, kAbsent, "1T:ttyUSB0", kAbsent, ""},
        {"seen within the hour: the file is not written", {"ttyUSB0=by-id/A"}, "5 2026-12-14T09:30:00Z by-id/A\n",
         "5R:ttyUSB0", kUnchanged, ""},
        {"seen again over an hour later: the time is kept", {"ttyUSB0=by-id/A"}, "5 2026-12-01 by-id/A\n",
         "5R:ttyUSB0", "5 " + kNowText + " by-id/A\n", ""},
        {"all nine taken: the one absent longest gives its number up", {"ttyUSB0=by-id/A2", "ttyUSB1=by-id/NEW"},
         nine, "2R:ttyUSB0 4R:ttyUSB1",
         "1 2026-11-11T00:00:00Z by-id/A1\n2 " + kNowText + " by-id/A2\n3 2026-11-13T00:00:00Z by-id/A3\n4 " +
             kNowText + " by-id/NEW\n5 2026-11-15T00:00:00Z by-id/A5\n6 2026-11-16T00:00:00Z by-id/A6\n"
             "7 2026-11-17T00:00:00Z by-id/A7\n8 2026-11-18T00:00:00Z by-id/A8\n9 2026-11-19T00:00:00Z by-id/A9\n",
         "", false, "COM4 now names by-id/NEW, no longer by-id/A4 (absent longest, last seen 2026-11-01T00:00:00Z)"},
        {"all nine taken on one day: absent since the morning gives up, not the lowest number",
         {"ttyUSB1=by-id/A1", "ttyUSB2=by-id/A2", "ttyUSB3=by-id/A3", "ttyUSB5=by-id/A5", "ttyUSB6=by-id/A6",
          "ttyUSB8=by-id/A8", "ttyUSB9=by-id/A9", "ttyUSB10=by-id/NEW"},
         NineTakenToday(), "1R:ttyUSB1 2R:ttyUSB2 3R:ttyUSB3 5R:ttyUSB5 6R:ttyUSB6 7R:ttyUSB10 8R:ttyUSB8 9R:ttyUSB9",
         "1 " + kNowText + " by-id/A1\n2 " + kNowText + " by-id/A2\n3 " + kNowText +
             " by-id/A3\n4 2026-12-14T10:22:04Z by-id/A4\n5 " + kNowText + " by-id/A5\n6 " + kNowText +
             " by-id/A6\n7 " + kNowText + " by-id/NEW\n8 " + kNowText + " by-id/A8\n9 " + kNowText + " by-id/A9\n",
         "", false, "COM7 now names by-id/NEW, no longer by-id/A7"},
        {"nine present at once: a tenth gets no number",
         {"ttyS0", "ttyS1", "ttyS2", "ttyS3", "ttyS4", "ttyS5", "ttyS6", "ttyS7", "ttyS8", "ttyUSB0=by-id/A"}, kAbsent,
         "1U:ttyS0 2U:ttyS1 3U:ttyS2 4U:ttyS3 5U:ttyS4 6U:ttyS5 7U:ttyS6 8U:ttyS7 9U:ttyS8", kAbsent, "", false, "",
         "", "/dev/ttyUSB0, A has no port number (all nine are in use) and is not loaded"},
        {"a line that does not parse is skipped, said and kept as a comment; the others hold",
         {"ttyUSB0=by-id/A", "ttyUSB1=by-id/B"}, "# mine\n3 yesterday by-id/A\n5 2026-12-01 by-id/B\n",
         "1R:ttyUSB0 5R:ttyUSB1", "1 " + kNowText + " by-id/A\n5 " + kNowText + " by-id/B\n", "", false,
         "ports.txt line 2 skipped (not \"<number 1-9> <YYYY-MM-DDTHH:MM:SSZ> <device name>\"): 3 yesterday by-id/A",
         "# not understood, kept as it was: 3 yesterday by-id/A\n"},
        {"a number given twice: the second line is skipped", {"ttyUSB0=by-id/C"},
         "1 2026-12-01 by-id/A\n1 2026-12-02 by-id/B\n", "2R:ttyUSB0",
         "1 2026-12-01T00:00:00Z by-id/A\n2 " + kNowText + " by-id/C\n", "", false,
         "line 2 skipped (number 1 is given on line 1): 1 2026-12-02 by-id/B"},
        {"a file edited elsewhere: CR LF, a comment after an entry, tabs, a space in a name",
         {"ttyUSB0=by-id/A", "ttyUSB1=by-path/pci-0000 usb-0:2", "ttyUSB2=by-id/NEW"},
         "# bench\r\n3\t2026-12-14T09:00:00Z\tby-id/A   # bench A\r\n6 2026-12-14T09:00:00Z by-path/pci-0000 usb-0:2\r\n",
         "1R:ttyUSB2 3R:ttyUSB0 6R:ttyUSB1",
         "1 " + kNowText + " by-id/NEW\n3 " + kNowText + " by-id/A\n6 " + kNowText + " by-path/pci-0000 usb-0:2\n",
         ""},
        {"an unwritable folder: numbers for this run only", {"ttyUSB0=by-id/A"}, kAbsent, "1T:ttyUSB0", kAbsent,
         "cannot make", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so no ports.txt of an earlier case can supply a remembered
        // number.
        TempWorkDir dir;
        std::string folder = dir.Path() + "/state/korrin-data-loader";
        if (c.folderBlocked) {
            // A plain file takes the name of the parent folder, so the folder below it cannot be
            // made. This also holds when the test runs as root, which folder permissions would not
            // stop.
            WriteFile("state", "a file where the folder would be");
            folder = dir.Path() + "/state/korrin-data-loader";
        } else {
            fs::create_directories(folder);
        }
        const std::string file = folder + "/ports.txt";
        // The file is left out, not written empty, when a case starts without one: creating it is
        // part of what is tested.
        if (c.fileBefore != kAbsent) WriteFile(file, c.fileBefore);
        // Zeroed because stat leaves it unfilled when the file is absent. Its result is not looked
        // at; only the kUnchanged cases use it, and they start with a file.
        struct stat before {};
        stat(file.c_str(), &before);

        // No sighting and no writer are passed, so the file must already be on disk when the call
        // returns; the checks below read it at once.
        const PortTable table = ResolvePortTable(Devices(c.devices), folder, kNow);

        EXPECT_EQ(Numbers(table), c.numbers);
        struct stat after {};
        const bool exists = stat(file.c_str(), &after) == 0;
        // A run that has nothing to remember must not leave a file, not even one with comments
        // alone. This covers adapters without a name, UARTs only, and the blocked folder.
        if (c.fileAfter == kAbsent) {
            EXPECT_FALSE(exists);
        } else if (c.fileAfter == kUnchanged) {
            EXPECT_EQ(ReadFile(file), c.fileBefore);
            // Equal text could also come from a rewrite with the same content. A new file put in
            // the old one's place would have another inode number.
            EXPECT_EQ(after.st_ino, before.st_ino) << "rewritten";
        } else {
            const std::string text = ReadFile(file);
            // The comparison is exact, so it also checks the order of the entries and the form of
            // their times.
            EXPECT_EQ(Entries(text), c.fileAfter);
            EXPECT_NE(text.find("# "), std::string::npos) << "no comment saying what the file is";
            std::vector<RememberedPort> reread;
            // The parser returns the lines it skipped, so an empty result means that it understood
            // all that was written, including the comments and any line kept from before.
            EXPECT_TRUE(ParseRememberedPorts(text, reread).empty()) << "the file written reads back whole";
            if (!c.fileHas.empty()) {
                // The search goes through the whole text, since Entries has dropped the comments
                // in which a line that was not understood is kept.
                EXPECT_NE(text.find(c.fileHas), std::string::npos) << text;
            }
        }
        if (c.unnumbered.empty()) {
            // Adapters left without a number must be reported when there are some, and only then;
            // a false report fails here with its text.
            EXPECT_TRUE(table.unnumbered.empty()) << Joined(table.unnumbered);
        } else {
            EXPECT_NE(Joined(table.unnumbered).find(c.unnumbered), std::string::npos) << Joined(table.unnumbered);
        }
        const std::string changes = Joined(table.changes);
        // Giving a number to another adapter or skipping a line must be told. The plain cases,
        // such as a first adapter, must stay silent.
        if (c.changes.empty()) {
            EXPECT_EQ(changes, "");
        } else {
            EXPECT_NE(changes.find(c.changes), std::string::npos) << changes;
        }
        if (c.note.empty()) {
            EXPECT_EQ(table.note, "");
        } else {
            EXPECT_NE(table.note.find(c.note), std::string::npos) << table.note;
            // The note has to give the cause and also what follows from it: the numbers hold only
            // until the program ends.
            EXPECT_NE(table.note.find("this run only"), std::string::npos) << table.note;
        }
        // No temporary file is left behind.
        if (fs::is_directory(folder)) {
            for (const auto& entry : fs::directory_iterator(folder)) {
                const std::string name = entry.path().filename().string();
                // The lock file may stay beside the table; a file of any other name here would be
                // a leftover of the writing.
                EXPECT_TRUE(name == "ports.txt" || name == "ports.lock") << name;
            }
        }
    }
}

// A station looks every second, but the file keeps a present adapter's time
// only when it is written: what this process saw a moment ago decides which
// adapter has been absent longest.
TEST(PortTable, AnAdapterSeenAMomentAgoKeepsItsNumber) {
    // In the file: A4 last written at eight, A7 at nine; both absent now.
    std::vector<RememberedPort> remembered;
    // AssignPortNumbers takes the remembered list as data, so no file is needed here. The seven
    // present adapters have 10:00, which leaves A4 at 08:00 and A7 at 09:00 as the two that could
    // give up a number.
    for (int n = 1; n <= 9; ++n) {
        const int64_t hour = n == 4 ? 8 : n == 7 ? 9 : 10;
        remembered.push_back(RememberedPort{n, DaysFromCivil(2026, 12, 14) * 86400 + hour * 3600,
                                            "by-id/A" + std::to_string(n)});
    }
    // The order matters: the result names devices by their place in this list, and NEW is last, at
    // index 7.
    const auto devices = Devices({"ttyUSB1=by-id/A1", "ttyUSB2=by-id/A2", "ttyUSB3=by-id/A3", "ttyUSB5=by-id/A5",
                                  "ttyUSB6=by-id/A6", "ttyUSB8=by-id/A8", "ttyUSB9=by-id/A9", "ttyUSB10=by-id/NEW"});
    // The same list and devices are used in each case; only the earlier sighting differs. In the
    // second one A4 counts as seen at 10:22:04, later than A7 at 09:00, so 7 is given up instead
    // of 4. In the last the sighting is from midnight, older than A4's 08:00 in the file, and 4
    // goes as if there were none.
    const struct {
        const char* name;
        Sighting before;
        int newNumber;
        // A value of -1 means that A4 must no longer be in the list.
        int64_t a4LastSeen;  // in what is to be written
    } cases[] = {
        {"first look of this process: the file's times decide", {}, 4, -1},
        {"A4 was here a second ago", {kNow - 1, {"by-id/A4", "by-id/A1"}}, 7, kNow - 1},
        {"A7 was here a second ago", {kNow - 1, {"by-id/A7"}}, 4, -1},
        {"a look older than the file changes nothing", {DaysFromCivil(2026, 12, 14) * 86400, {"by-id/A4"}}, 4, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = AssignPortNumbers(devices, remembered, kNow, c.before);
        // The array is indexed by number minus one and holds the index of a device, so the
        // expected 7 is a place in the list and not a port number.
        EXPECT_EQ(out.device[c.newNumber - 1], 7) << "NEW, the eighth device, takes COM" << c.newNumber;
        EXPECT_TRUE(out.changed);
        const auto a4 = std::find_if(out.remembered.begin(), out.remembered.end(),
                                     [](const RememberedPort& r) { return r.identity == "by-id/A4"; });
        // When 4 goes to NEW, A4's entry must be gone altogether: a number belongs to one
        // identity.
        if (c.a4LastSeen < 0) {
            EXPECT_EQ(a4, out.remembered.end()) << "A4 gave its number up";
        } else {
            // This has to stop the test, since the next line would read through the end iterator.
            ASSERT_NE(a4, out.remembered.end());
            EXPECT_EQ(a4->lastSeen, c.a4LastSeen);
        }
    }

    // Gone since the last look, with nothing else to write: its time is still written.
    const std::vector<RememberedPort> one = {{3, kNow - 7200, "by-id/A"}};
    // No device is present, so no number can change. The file's time is two hours old and the
    // sighting one second, and that alone must set changed; otherwise the later time would be lost
    // with this process.
    const auto gone = AssignPortNumbers({}, one, kNow, Sighting{kNow - 1, {"by-id/A"}});
    EXPECT_TRUE(gone.changed);
    ASSERT_EQ(gone.remembered.size(), 1u);
    EXPECT_EQ(gone.remembered[0].lastSeen, kNow - 1);
    // Still here, seen within the hour: nothing to write.
    EXPECT_FALSE(AssignPortNumbers(Devices({"ttyUSB0=by-id/A"}), {{3, kNow - 60, "by-id/A"}}, kNow,
                                   Sighting{kNow - 1, {"by-id/A"}})
                     .changed);
}

// Every line of the file that parses is taken, whatever else the file holds.
TEST(PortTable, EveryLineThatParsesIsKept) {
    // Times are compared as seconds after this day, which keeps the expected texts short:
    // 2026-12-02 reads as 86400 and nine seconds past midnight as 9.
    const int64_t dec1 = DaysFromCivil(2026, 12, 1) * 86400;
    // Several rows turn on one character. "A # bench A" ends the name at the blank before "#",
    // while "A#2" has no blank and stays whole. For a number or a name given twice the first line
    // wins and the later one is reported as skipped.
    const struct {
        const char* name;
        std::string text;
        std::string taken;    // "<number>@<seconds after 2026-12-01> <identity>;" per entry
        std::string skipped;  // the numbers of the lines skipped
    } cases[] = {
        {"the written form", "# c\n1 2026-12-01T00:00:09Z by-id/A\n", "1@9 by-id/A;", ""},
        {"an older file's day", "2 2026-12-02 by-id/A\n", "2@86400 by-id/A;", ""},
        {"CR LF", "1 2026-12-01 by-id/A\r\n2 2026-12-01 by-id/B\r\n", "1@0 by-id/A;2@0 by-id/B;", ""},
        {"a comment after an entry", "1 2026-12-01 by-id/A # bench A\n", "1@0 by-id/A;", ""},
        {"a # inside a name is the name's", "1 2026-12-01 by-id/A#2\n", "1@0 by-id/A#2;", ""},
        {"a space in a name", "1 2026-12-01 by-path/pci 0:1\n", "1@0 by-path/pci 0:1;", ""},
        {"tabs and doubled blanks", "1\t2026-12-01  by-id/A \t\n", "1@0 by-id/A;", ""},
        {"no last line end", "1 2026-12-01 by-id/A", "1@0 by-id/A;", ""},
        {"one bad line among good ones", "1 2026-12-01 by-id/A\n2 yesterday by-id/B\n3 2026-12-01 by-id/C\n",
         "1@0 by-id/A;3@0 by-id/C;", "2"},
        {"number 0 and 10", "0 2026-12-01 by-id/A\n10 2026-12-01 by-id/B\n", "", "1 2"},
        {"no name", "1 2026-12-01\n1 2026-12-01 # only a comment\n", "", "1 2"},
        {"a time out of range", "1 2026-12-01T24:00:00Z by-id/A\n2 2026-13-01 by-id/B\n", "", "1 2"},
        {"a number again", "4 2026-12-01 by-id/A\n4 2026-12-01 by-id/B\n", "4@0 by-id/A;", "2"},
        {"a name again", "4 2026-12-01 by-id/A\n5 2026-12-01 by-id/A\n", "4@0 by-id/A;", "2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<RememberedPort> ports;
        // The parser fills the list with what it accepts and returns the rest, so both halves of
        // its answer are compared. A line must not vanish without being in one of them, unless it
        // is a comment.
        const std::vector<SkippedLine> skipped = ParseRememberedPorts(c.text, ports);
        std::string taken;
        for (const RememberedPort& p : ports) {
            // Joined in the order the parser gives them, which for these rows is the order of the
            // lines.
            taken += std::to_string(p.number) + "@" + std::to_string(p.lastSeen - dec1) + " " + p.identity + ";";
        }
        EXPECT_EQ(taken, c.taken);
        std::string lines;
        for (const SkippedLine& line : skipped) {
            // Line numbers start at 1 and count every line of the text, so in "one bad line among
            // good ones" the middle line is reported as 2.
            lines += (lines.empty() ? "" : " ") + std::to_string(line.line);
            EXPECT_FALSE(line.reason.empty());
            EXPECT_EQ(line.text.find('\r'), std::string::npos);
        }
        EXPECT_EQ(lines, c.skipped);
    }
}

// Adapters of one make without a serial number claim one by-id name: each
// is then known by the USB port it is plugged into.
TEST(PortTable, ABy_idNameSharedByPresentDevicesGivesWayToBy_path) {
    // Fills the two names without their folder prefixes and leaves identity empty, since choosing
    // it is what is tested.
    auto device = [](const std::string& node, const std::string& byId, const std::string& byPath) {
        SerialDevice d;
        d.devNode = "/dev/" + node;
        d.byId = byId;
        d.byPath = byPath;
        // The index marks the device as a UART, which must stay without an identity even when it
        // has a by-path name.
        if (node.rfind("ttyS", 0) == 0) d.uartIndex = std::stoi(node.substr(4));
        return d;
    };
    // Two adapters that both claim CH340 become by-path/p1 and by-path/p2, each marked as shared.
    // If one of them has no by-path name it gets no identity at all, since CH340 would not tell it
    // from the other. With one of them unplugged nothing is shared, and by-id/CH340 is used again.
    const struct {
        const char* name;
        std::vector<SerialDevice> devices;
        std::string identities;  // "identity!" when known by by-path for a shared by-id name
    } cases[] = {
        {"by-id names of their own", {device("ttyUSB0", "A", "p1"), device("ttyUSB1", "B", "p2")},
         "by-id/A by-id/B"},
        {"one by-id name for two", {device("ttyUSB0", "CH340", "p1"), device("ttyUSB1", "CH340", "p2")},
         "by-path/p1! by-path/p2!"},
        {"shared, and one has no by-path name", {device("ttyUSB0", "CH340", "p1"), device("ttyUSB1", "CH340", "")},
         "by-path/p1! -!"},
        {"the other one unplugged: its own again", {device("ttyUSB1", "CH340", "p2")}, "by-id/CH340"},
        {"no by-id name", {device("ttyACM0", "", "p3")}, "by-path/p3"},
        {"nothing at all", {device("ttyACM0", "", "")}, "-"},
        {"a UART is no adapter", {device("ttyS0", "", "p4"), device("ttyUSB0", "A", "")}, "- by-id/A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, because ChooseIdentities changes the devices in place and the cases are const.
        std::vector<SerialDevice> devices = c.devices;
        korrin::serial::ChooseIdentities(devices);
        std::string identities;
        for (const SerialDevice& d : devices) {
            // "-" stands for an empty identity and "!" for byIdShared, so both results of the
            // choice can be compared as one text.
            identities += (identities.empty() ? "" : " ") + (d.identity.empty() ? "-" : d.identity) +
                          (d.byIdShared ? "!" : "");
        }
        EXPECT_EQ(identities, c.identities);
    }
}

TEST(WriteBehind, RunsInOrderAndOnlyTheNewestOfAKey) {
    // Declared outside the block so that it outlives the writer, whose jobs hold a reference to it
    // and may still run while the writer is being destroyed.
    std::vector<std::string> ran;  // written by the writer's thread alone until Drain
    {
        // The writer is held at a gate, so all three posts are queued before one of them can run.
        // Without that, "table 1" might run before "table 2" replaces it, and the result would
        // depend on timing.
        HeldWriter held;
        held.writer.Post("table", [&] { ran.push_back("table 1"); });
        held.writer.Post("log", [&] { ran.push_back("log"); });
        held.writer.Post("table", [&] { ran.push_back("table 2"); });
        held.Release();
        held.writer.Drain();
        // "table 2" comes before "log" although it was posted after it: a newer job takes the
        // place in the queue of the older one with the same key.
        EXPECT_EQ(ran, (std::vector<std::string>{"table 2", "log"}));
        EXPECT_EQ(held.writer.Ran(), 3u) << "the gate, the newest table, the log";
        // No Drain follows, so the end of the block must see to it that this job still runs.
        held.writer.Post("table", [&] { ran.push_back("table 3"); });
    }
    EXPECT_EQ(ran.back(), "table 3") << "what is queued runs before the writer ends";
}

// With a writer the caller gets its numbers at once and the file is written
// by the writer: only the newest state of it, and nothing is lost.
TEST(PortTable, AWriterWritesTheTableOffTheCallersThread) {
    TempWorkDir dir;
    const std::string folder = dir.Path() + "/state";
    const std::string file = folder + "/ports.txt";
    // Declared after dir and so destroyed before it: writes still queued at the end of the test
    // find their folder in place. Until Release the writer cannot touch the file.
    HeldWriter held;
    const struct {
        std::vector<std::string> devices;
        std::string numbers;
    } looks[] = {
        {{"ttyUSB0=by-id/A"}, "1R:ttyUSB0"},
        {{"ttyUSB0=by-id/A", "ttyUSB1=by-id/B"}, "1R:ttyUSB0 2R:ttyUSB1"},
    };
    for (const auto& look : looks) {
        // The same kNow is used for each look, so only the added device makes the second table
        // differ from the first.
        const PortTable table = ResolvePortTable(Devices(look.devices), folder, kNow, {}, &held.writer);
        EXPECT_EQ(Numbers(table), look.numbers);
        EXPECT_EQ(table.note, "");
        // The writer is still held, so a file seen at this point could only come from the calling
        // thread.
        EXPECT_FALSE(fs::exists(file)) << "the caller wrote the file itself";
    }
    held.Release();
    held.writer.Drain();
    // Two looks changed the table but only one write ran, because the second took the first one's
    // place in the queue. The file below must therefore hold both adapters.
    EXPECT_EQ(held.writer.Ran(), 2u) << "the gate and one write of the newest table";
    EXPECT_EQ(Entries(ReadFile(file)), "1 " + kNowText + " by-id/A\n2 " + kNowText + " by-id/B\n");
    // Nothing changed: nothing more to write.
    ResolvePortTable(Devices(looks[1].devices), folder, kNow, {}, &held.writer);
    // Drained before counting, so that a write posted by mistake would have run and would raise
    // the count.
    held.writer.Drain();
    EXPECT_EQ(held.writer.Ran(), 2u);
}

// Eight loaders each meeting a new adapter at the same moment: every one of
// them ends up in the file with a number of its own.
TEST(PortTable, TwoWritersAtOnceLoseNoEntry) {
    // Must stay at nine or less, since there are nine numbers and each child needs one of its own.
    constexpr int kWriters = 8;
    // One round may pass by luck of timing, so the race is run many times, each in a fresh folder.
    for (int trial = 0; trial < 20; ++trial) {
        SCOPED_TRACE(trial);
        TempWorkDir dir;
        const std::string folder = dir.Path() + "/state";
        // A pipe used as a starting gate. Nothing is ever written to it; the children wait in read
        // until the last write end is closed, which wakes them all together.
        int gate[2];
        ASSERT_EQ(pipe(gate), 0);
        std::vector<pid_t> children;
        for (int w = 0; w < kWriters; ++w) {
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                // Each child inherits a copy of the write end. If it kept its own open, its read
                // would never see the end of the pipe and would wait for ever.
                close(gate[1]);
                char c;
                // A read broken off by a signal gives -1 and is tried again; the end of the pipe
                // gives 0 and lets the child go on.
                while (read(gate[0], &c, 1) < 0) {
                }
                const auto table =
                    ResolvePortTable(Devices({"ttyUSB" + std::to_string(w) + "=by-id/W" + std::to_string(w)}), folder,
                                     kNow);
                // _exit leaves without running the parent's exit handlers or flushing its copied
                // output buffers. A note means that the numbers could not be remembered, and it
                // reaches the parent as status 1.
                _exit(table.note.empty() ? 0 : 1);
            }
            children.push_back(pid);
        }
        close(gate[0]);
        close(gate[1]);  // every child's read returns at once
        for (pid_t pid : children) {
            int status = 0;
            // Waiting for all children before the file is read makes sure that their writes are
            // finished. A child ended by a signal fails the check below, just as a non-zero status
            // does.
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        std::vector<RememberedPort> remembered;
        // The parser skips a number or a name that is given twice. No skipped line together with
        // eight entries therefore proves eight different numbers for eight different adapters.
        ASSERT_TRUE(ParseRememberedPorts(ReadFile(folder + "/ports.txt"), remembered).empty());
        ASSERT_EQ(remembered.size(), static_cast<size_t>(kWriters)) << ReadFile(folder + "/ports.txt");
    }
}

}  // namespace
