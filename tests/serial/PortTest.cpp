// The port map (which device a port number names for one Serial), the
// reasons each attempt leaves behind, the low-latency request, and the device
// a port leads to.
#include "PortMap.h"
#include "PortReport.h"
#include "PortTable.h"
#include "PtyKit.h"
#include "Serial.h"
#include "SerialDevicePath.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

using korrin::serial::PortMap;
using korrin::serial::PortOutcome;
using korrin::serial::PortReport;
using korrin::testkit::HolderProcess;
using korrin::testkit::OpenDescriptors;
using korrin::testkit::PtyUnit;
using korrin::testkit::TempWorkDir;

namespace {

// Sets port and rate before the attempt, since Open takes both from the Serial. The result is
// Open's own; the reason for a failure is left in the port's report.
bool OpenPort(Serial& s, int32_t port) {
    s.SetPortA(port);
    s.SetBaudRate(9600);
    return s.Open();
}

// Asks for the path without opening anything. A port that the map does not select has no path and
// gives "(none)". The text is copied into the returned string before the buffer goes out of scope.
std::string PathOf(const Serial& s, int32_t port) {
    char buffer[PortMap::kPathCapacity];
    return s.PortDevicePath(port, buffer, sizeof buffer) ? buffer : "(none)";
}

}  // namespace

// Compares the three kinds of map side by side: the usual rule for all ports, one port alone, and
// one port tied to a device path.
TEST(PortMap, ChoicesPerNumber) {
    PortMap usual;
    PortMap three = PortMap::OnlyPort(3);
    PortMap device;
    std::string error;
    ASSERT_TRUE(PortMap::OnlyDevice(1, "/dev/ttyUSB0", device, error)) << error;
    // Runs one step past each end of the valid range 1 to 9. Numbers 0 and 10 are no ports, and
    // even a map limited to one port answers Usual for them instead of NotSelected.
    for (int32_t port = 0; port <= 10; ++port) {
        SCOPED_TRACE(port);
        const bool inRange = port >= 1 && port <= 9;
        EXPECT_EQ(usual.ChoiceFor(port), PortMap::Choice::Usual);
        EXPECT_EQ(three.ChoiceFor(port), port == 3 || !inRange ? PortMap::Choice::Usual : PortMap::Choice::NotSelected);
        EXPECT_EQ(device.ChoiceFor(port), port == 1    ? PortMap::Choice::Device
                                          : inRange    ? PortMap::Choice::NotSelected
                                                       : PortMap::Choice::Usual);
        // Only the port tied to a path may give one; for all other numbers the answer is null, and
        // callers have to expect that.
        EXPECT_EQ(device.DeviceFor(port) != nullptr, port == 1);
    }
    EXPECT_STREQ(device.DeviceFor(1), "/dev/ttyUSB0");
    // The last port worth trying: 9 under the usual rule, otherwise the one port selected.
    EXPECT_EQ(usual.LastSelectedPort(), 9);
    EXPECT_EQ(three.LastSelectedPort(), 3);
    EXPECT_EQ(device.LastSelectedPort(), 1);
}

// The limits are tried from both sides. A "/" and kPathCapacity - 1 more characters fill the
// capacity and leave no room for the closing zero, so that path is refused; one character less
// still fits and is accepted below.
TEST(PortMap, RefusesWhatItCannotHold) {
    const struct {
        const char* name;
        int32_t port;
        std::string path;
    } cases[] = {
        {"port 0", 0, "/dev/ttyUSB0"},
        {"port 10", 10, "/dev/ttyUSB0"},
        {"empty path", 1, ""},
        {"path one too long", 1, "/" + std::string(PortMap::kPathCapacity - 1, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from a map for port 5, because its last port differs from both the default's 9
        // and the port 1 most cases ask for. A map changed in spite of the refusal would show.
        PortMap map = PortMap::OnlyPort(5);
        std::string error;
        EXPECT_FALSE(PortMap::OnlyDevice(c.port, c.path.c_str(), map, error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(map.LastSelectedPort(), 5) << "a refused path leaves the map as it was";
    }
    PortMap longest;
    std::string error;
    // Port 9 is used here, so the upper end of the range is shown to be accepted as well.
    EXPECT_TRUE(PortMap::OnlyDevice(9, ("/" + std::string(PortMap::kPathCapacity - 2, 'x')).c_str(), longest, error));
}

// The map belongs to one Serial: another in the same process keeps the usual rule.
TEST(SerialPortMap, EachSerialNamesPortsByItsOwnMap) {
    // Comes first, so that the ./COM links of the units are made in a folder of the test's own.
    TempWorkDir dir;
    PtyUnit onThree(3);
    // A unit with number 0 has no ./COM link and can be reached by its device path alone, which is
    // what the mapped Serial is given.
    PtyUnit unlinked(0);
    Serial mapped;
    Serial plain;
    PortMap map;
    std::string error;
    ASSERT_TRUE(PortMap::OnlyDevice(1, unlinked.DevicePath().c_str(), map, error)) << error;
    mapped.SetPortMap(map);

    // The mapped Serial has a path for port 1 alone. The plain one still names ./COM1, although no
    // such link was made: naming a port does not look whether it exists.
    EXPECT_EQ(PathOf(mapped, 1), unlinked.DevicePath());
    EXPECT_EQ(PathOf(mapped, 3), "(none)");
    EXPECT_EQ(PathOf(plain, 1), "./COM1");
    EXPECT_EQ(PathOf(plain, 3), "./COM3");

    ASSERT_TRUE(OpenPort(mapped, 1));
    ASSERT_TRUE(OpenPort(plain, 3));
    // Different bytes go out on the two ports, so a Serial that opened the other's device would be
    // noticed by what arrives.
    mapped.SendByte('a');
    plain.SendByte('b');
    EXPECT_EQ(unlinked.Read(1), "a");
    EXPECT_EQ(onThree.Read(1), "b");
    mapped.Close();
    plain.Close();

    // Port 3 is not selected for the mapped Serial: nothing is opened, not even
    // briefly (the device would otherwise be free to open right after).
    const int before = OpenDescriptors();
    EXPECT_FALSE(OpenPort(mapped, 3));
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_EQ(mapped.GetPortReport(3).outcome, PortOutcome::NotSelected);
    EXPECT_EQ(plain.GetPortReport(3).outcome, PortOutcome::NoAnswer) << "the other Serial's report is its own";

    // A default map puts the usual rule back.
    mapped.SetPortMap(PortMap{});
    // Port 3 failed on this same Serial just before, so opening it now shows that the new map
    // counts from the next attempt on.
    EXPECT_TRUE(OpenPort(mapped, 3));
}

// Each way an attempt can end, as Open and the first byte after a "T" leave it.
TEST(SerialPortReport, EachAttemptLeavesItsReason) {
    TempWorkDir dir;
    PtyUnit unit(2);
    // Lives outside the cases, since a holder started in one setUp has to go on holding the device
    // while Open is tried, and a later case takes it over.
    std::unique_ptr<HolderProcess> holder;
    // The cases share one pty and run in order: a holder or an exclusive flag left by one is still
    // there for the next until that one removes it. New cases have to be placed with this in mind.
    // A failed ASSERT inside setUp or exchange leaves that function only; the rest of the case
    // still runs.
    struct Case {
        const char* name;
        std::function<void()> setUp;  // arranges ./COM2
        bool opens;
        std::function<void(Serial&)> exchange;
        PortOutcome outcome;
        std::string textPart;
    };
    const std::string device = unit.DevicePath();
    const Case cases[] = {
        {"a directory where the device should be", [] {
             // The link has to go first, or the directory could not take its name.
             std::filesystem::remove("COM2");
             std::filesystem::create_directory("COM2");
         },
         false, nullptr, PortOutcome::OpenFailed, "cannot be opened: Is a directory"},
        {"link that leads nowhere", [] { TempWorkDir::Hide(2); }, false, nullptr, PortOutcome::DanglingLink,
         "link leads nowhere"},
        {"held by another program", [&] {
             TempWorkDir::Link(2, device);
             // The device is held by another process, so that there is a foreign PID to find; a
             // descriptor of the test itself would not show that.
             holder = std::make_unique<HolderProcess>(HolderProcess::Holds::Device, device);
         },
         false, nullptr, PortOutcome::Busy, "held by another program (PID "},
        {"held with the exclusive flag", [&] {
             // The new holder is started before the assignment destroys the old one, so for a
             // moment both have the device. This works because the earlier one holds it without
             // the exclusive flag.
             holder = std::make_unique<HolderProcess>(HolderProcess::Holds::DeviceExclusive, device);
         },
         false, nullptr, PortOutcome::Busy, "held by another program"},
        {"marked exclusive by a program that is gone", [&] {
             // The holder must be gone before the flag is set, since the report has to tell a flag
             // without a visible holder from a program that still has the device open.
             holder.reset();
             const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(ioctl(fd, TIOCEXCL), 0);
             close(fd);  // the pty's far end keeps the device, and so the flag
         },
         false, nullptr, PortOutcome::Busy, "held by another program (marked for exclusive use; no holder seen in /proc)"},
        {"opened, nothing sent yet", [&] {
             const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             // Takes the exclusive flag off again. It belongs to the device and not to a
             // descriptor, so it would otherwise outlast its case and all the following ones would
             // find the port busy.
             ASSERT_EQ(ioctl(fd, TIOCNXCL), 0);
             close(fd);
         },
         true, nullptr, PortOutcome::NoAnswer, "no answer"},
        {"opened, no answer to T", nullptr, true, [](Serial& s) { s.SendByte('T'); }, PortOutcome::NoAnswer,
         "no answer"},
        {"answered another byte", nullptr, true,
         [&](Serial& s) {
             s.SendByte('T');
             // Waiting for the "T" on the far side makes sure that the answer is written after the
             // question was sent.
             ASSERT_EQ(unit.Read(1), "T");
             // "?" is 0x3F, the value the text must show. The "r" behind it would be the right
             // answer had it come first.
             unit.Write("?r");
             uint8_t byte = 0;
             // ReadData may find nothing yet, so it is asked again until the one byte is there.
             // Reading one at a time keeps the first answer apart from the later one.
             ASSERT_TRUE(korrin::testkit::WaitUntil([&] { return s.ReadData(&byte, 1) == 1; }));
             // Later bytes do not change the answer that came first.
             ASSERT_TRUE(korrin::testkit::WaitUntil([&] { return s.ReadData(&byte, 1) == 1; }));
         },
         PortOutcome::WrongAnswer, "answered 0x3F instead of \"r\""},
        {"answered r", nullptr, true,
         [&](Serial& s) {
             s.SendByte('T');
             ASSERT_EQ(unit.Read(1), "T");
             unit.Write("r");
             uint8_t byte = 0;
             ASSERT_TRUE(korrin::testkit::WaitUntil([&] { return s.ReadData(&byte, 1) == 1; }));
         },
         PortOutcome::Answered, "answered \"r\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.setUp) c.setUp();
        // A new Serial for each case, because reports are kept per Serial: without it the check
        // for NotTried would meet the outcome of the case before.
        Serial serial;
        EXPECT_EQ(serial.GetPortReport(2).outcome, PortOutcome::NotTried);
        EXPECT_EQ(OpenPort(serial, 2), c.opens);
        // Runs whatever Open returned, so only cases that expect the port to open have an
        // exchange.
        if (c.exchange) c.exchange(serial);
        const PortReport& report = serial.GetPortReport(2);
        EXPECT_EQ(report.outcome, c.outcome) << korrin::serial::PortOutcomeKey(report.outcome);
        const std::string text = korrin::serial::DescribePortReport(report, "./COM2");
        EXPECT_NE(text.find(c.textPart), std::string::npos) << text;
        // The PID is compared only where the expected text names one. In the case without a holder
        // the pointer is null, and this condition also keeps it from being used.
        if (c.outcome == PortOutcome::Busy && c.textPart.find("PID") != std::string::npos) {
            EXPECT_EQ(report.holderPid, holder->Pid());
        }
        serial.Close();
        // The case without an answer leaves its "T" unread in the pty. Were it not removed here,
        // the next case would take it for its own.
        unit.Drain();
        // COM2 may be a directory or a link at this point. remove_all handles both, and for a link
        // it removes the link and not the device. Afterwards the port leads to the pty again,
        // which cases without a setUp count on.
        std::filesystem::remove_all("COM2");
        TempWorkDir::Link(2, device);
    }
}

TEST(SerialPortReport, NoSuchDeviceAndRefusedSettings) {
    TempWorkDir dir;
    PtyUnit unit(0);
    Serial serial;
    PortMap map;
    std::string error;
    // The path is accepted although nothing is there: the map checks the form of a path, and only
    // Open finds out whether the device exists.
    ASSERT_TRUE(PortMap::OnlyDevice(1, "./no-such-tty", map, error));
    serial.SetPortMap(map);
    EXPECT_FALSE(OpenPort(serial, 1));
    EXPECT_EQ(serial.GetPortReport(1).outcome, PortOutcome::NoSuchDevice);
    EXPECT_EQ(korrin::serial::DescribePortReport(serial.GetPortReport(1), "./no-such-tty"), "no such device");

    ASSERT_TRUE(PortMap::OnlyDevice(1, unit.DevicePath().c_str(), map, error));
    serial.SetPortMap(map);
    // OpenPort cannot be used here because it would set 9600. The device itself opens, and the
    // rate of 0 is what gets refused; the report keeps that rate so it can be named.
    serial.SetPortA(1);
    serial.SetBaudRate(0);
    EXPECT_FALSE(serial.Open());
    EXPECT_EQ(serial.GetPortReport(1).outcome, PortOutcome::SettingsRefused);
    EXPECT_EQ(serial.GetPortReport(1).baudRate, 0);
}

TEST(SerialPortReport, PermissionDeniedNamesTheGroupAndWhatHelps) {
    // The report is filled in by hand, so no device with such rights is needed. Owner and group 0
    // are used because their name, root, is the same on all usual Linux systems.
    PortReport report;
    report.outcome = PortOutcome::PermissionDenied;
    report.deviceKnown = true;
    report.ownerId = 0;
    report.groupId = 0;
    report.mode = S_IFCHR | 0660;
    EXPECT_EQ(korrin::serial::DescribePortReport(report, "/dev/ttyUSB0"),
              "permission denied (device group root): join the group, e.g. sudo usermod -aG root $USER, then log in "
              "again");
    // With 0660 the group may read and write, so joining it helps and the text says how. With 0600
    // the group has no rights, so that advice must not appear.
    report.mode = S_IFCHR | 0600;
    EXPECT_EQ(korrin::serial::DescribePortReport(report, "/dev/ttyUSB0"),
              "permission denied (device group root, but only its owner root may open it)");
}

// Ptys have no low-latency setting; the request is still made, once per open.
TEST(SerialLowLatency, RequestedOncePerSuccessfulOpen) {
    TempWorkDir dir;
    PtyUnit unit(4);
    Serial serial;
    EXPECT_EQ(serial.GetLowLatencyRequests(), 0u);
    // Each round opens and closes once, so the count must equal the round: 1, 2, 3.
    for (uint32_t round = 1; round <= 3; ++round) {
        ASSERT_TRUE(OpenPort(serial, 4));
        // Opening an open port succeeds without doing the work again, which is why the count below
        // does not go up a second time.
        EXPECT_TRUE(serial.Open()) << "already open";
        EXPECT_EQ(serial.GetLowLatencyRequests(), round);
        serial.Close();
    }
    EXPECT_FALSE(OpenPort(serial, 5));  // hidden: never opened, never asked
    EXPECT_EQ(serial.GetLowLatencyRequests(), 3u);
}

// Which device a port or a path leads to, and its by-id name: what tells two
// ports apart and what a station logs beside each result.
TEST(SerialDevicePath, ResolvedDeviceAndByIdName) {
    TempWorkDir dir;
    namespace fs = std::filesystem;
    using korrin::serial::ByIdName;
    using korrin::serial::ResolvedDevice;
    // Ordinary files serve as devices here, since only links and paths are followed and nothing is
    // opened as a port.
    std::ofstream("device0").put('\n');
    std::ofstream("device1").put('\n');
    fs::create_directories("by-id");
    // The target of a relative link is read from the folder the link is in, so "../" leads from
    // by-id back to the working folder.
    fs::create_symlink("../device0", "by-id/usb-Korrin_Unit_0001-if00");
    fs::create_symlink("../device1", "by-id/usb-Korrin_Unit_0002-if00");
    fs::create_symlink("../nowhere", "by-id/usb-Korrin_Unit_0003-if00");
    // COM3 leads to device1 in two steps, through the by-id link, so stopping after the first link
    // would give the wrong answer.
    TempWorkDir::Link(3, "by-id/usb-Korrin_Unit_0002-if00");
    TempWorkDir::Hide(5);
    // The expected paths are made canonical because the temporary folder may itself be reached
    // through a link.
    const std::string device0 = fs::canonical("device0").string();
    const std::string device1 = fs::canonical("device1").string();

    // Number 0 means that the path counts; with any other number the path is ignored. So number 3
    // with "device0" still gives device1, the target of ./COM3.
    const struct {
        int32_t number;
        const char* path;
        std::string device;
    } devices[] = {
        {0, "device0", device0},
        {0, "by-id/usb-Korrin_Unit_0001-if00", device0},
        {0, "./by-id/../device0", device0},
        {3, "", device1},                 // ./COM3, through the by-id link
        {3, "device0", device1},          // a number's path is the naming rule's
        {5, "", "./COM5"},                // leads nowhere: the path as named
        {0, "missing", "missing"},
        {0, "by-id/usb-Korrin_Unit_0003-if00", "by-id/usb-Korrin_Unit_0003-if00"},
    };
    for (const auto& c : devices) {
        EXPECT_EQ(ResolvedDevice(c.number, c.path), c.device) << c.number << " " << c.path;
    }

    // The search goes the other way, from a device to the entry in the folder that leads to it.
    // Where several steps lie between, as for ./COM3, both ends are followed before they are
    // compared. No match, a dead link or a folder that does not exist gives an empty name.
    const struct {
        const char* path;
        const char* folder;
        const char* byId;
    } names[] = {
        {"device0", "by-id", "by-id/usb-Korrin_Unit_0001-if00"},
        {"./COM3", "by-id", "by-id/usb-Korrin_Unit_0002-if00"},
        {"by-id/usb-Korrin_Unit_0001-if00", "by-id", "by-id/usb-Korrin_Unit_0001-if00"},
        {"by-id", "by-id", ""},                          // the folder itself is no entry of it
        {"./COM5", "by-id", ""},                         // leads nowhere, as its entry does
        {"missing", "by-id", ""},
        {"device0", "no-such-folder", ""},
    };
    for (const auto& c : names) EXPECT_EQ(ByIdName(c.path, c.folder), c.byId) << c.path << " in " << c.folder;
}

// A number from the port table is opened only while the by-id (or by-path)
// link it was given by still leads to its device: a node an adapter has left
// is not touched under its number, whoever holds it now, until the table is
// read again and numbers the newcomer by its own name.
TEST(SerialPortTable, ANumberOpensOnlyTheAdapterItWasGiven) {
    TempWorkDir dir;
    for (const char* com : {"COM1", "COM2"}) std::filesystem::remove(com);  // the table's numbers, not links
    PtyUnit node(0);
    const std::string links = dir.DeviceLinks();
    const std::string nameA = links + "/usb-Korrin_Bench_A-if00-port0";
    const std::string nameC = links + "/usb-Korrin_Bench_C-if00-port0";
    const std::string sameMake = links + "/usb-Korrin_Same-if00-port0";
    // Adapter A is the only one present when the table is read, so it gets number 1. The node
    // behind it stays the same for the whole test; only the names leading to it change.
    std::filesystem::create_symlink(node.DevicePath(), nameA);
    korrin::serial::RefreshPortTable();
    // Stops the test if the number was not given, since all that follows is about number 1.
    ASSERT_STREQ(korrin::serial::TableDeviceFor(1), node.DevicePath().c_str());
    // Removes all three names before making one, so the node has at most one name at a time. An
    // empty link leaves it with none, like an adapter that has been pulled.
    const auto relink = [&](const std::string& link) {
        std::error_code ec;
        for (const std::string& each : {nameA, nameC, sameMake}) std::filesystem::remove_all(each, ec);
        if (link.empty()) return;
        // Needed for the name below sameMake, which is a folder in that case. It is also why
        // remove_all is used above: a plain remove fails on a folder that is not empty.
        std::filesystem::create_directories(std::filesystem::path(link).parent_path());
        std::filesystem::create_symlink(node.DevicePath(), link);
    };
    // The table is not read again between these cases, so number 1 still stands for adapter A
    // throughout. The node can be opened in each of them; a refusal can only come from the name.
    // The last case shows that a refusal does not stick once the adapter is back.
    const struct {
        const char* name;
        std::string link;  // what names the node now ("" nothing)
        bool opens;
        PortOutcome outcome;
    } cases[] = {
        {"its adapter is there", nameA, true, PortOutcome::NoAnswer},
        {"its adapter pulled, the node left", "", false, PortOutcome::AdapterChanged},
        {"another adapter's by-id name", nameC, false, PortOutcome::AdapterChanged},
        {"an adapter known by its USB port", sameMake + "/pci-0000:00:14.0-usb-0:3:1.0-port0", false,
         PortOutcome::AdapterChanged},
        {"its adapter back", nameA, true, PortOutcome::NoAnswer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        relink(c.link);
        // A new Serial each time, so the outcome read below belongs to this attempt.
        Serial serial;
        EXPECT_EQ(OpenPort(serial, 1), c.opens);
        EXPECT_EQ(serial.GetPortReport(1).outcome, c.outcome)
            << korrin::serial::PortOutcomeKey(serial.GetPortReport(1).outcome);
        if (!c.opens) {
            EXPECT_NE(korrin::serial::DescribePortReport(serial.GetPortReport(1), node.DevicePath().c_str())
                          .find("not opened"),
                      std::string::npos);
        }
        serial.Close();
    }
    // Read again: the newcomer has a number of its own, COM1 waits for its adapter.
    relink(nameC);
    korrin::serial::RefreshPortTable();
    // A is absent but still remembered, so its number leads nowhere and is not handed to C; C gets
    // 2, the next free one.
    EXPECT_EQ(korrin::serial::TableDeviceFor(1), nullptr);
    EXPECT_STREQ(korrin::serial::TableDeviceFor(2), node.DevicePath().c_str());
    {
        Serial serial;
        // The same node that was refused as number 1 opens as number 2, because C's link still
        // leads to it.
        EXPECT_TRUE(OpenPort(serial, 2));
    }
    relink("");
    korrin::serial::RefreshPortTable();  // later tests find no number of this one's
}
