// korrin-dl ports as a program: the machine's own listing (only its form can
// be checked: the devices differ from machine to machine), and a port this
// user may not open, seen by a user who is not root.
#include "ProcessKit.h"
#include "PtyKit.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <grp.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace korrin::clitest;
using nlohmann::json;
namespace fs = std::filesystem;

// Checked only against the "access" of the devices the machine itself lists, whose state the test
// cannot arrange. A code outside this set makes count() return 0 and fails the listing test, so a
// new code has to be added here too.
const std::set<std::string> kAccessCodes = {"ok", "permission-denied", "busy", "leads-nowhere", "not-a-device",
                                            "not-a-serial-port", "unknown"};

// gtest builds a new fixture for each test, so no port table or link carries over from one test to
// the next. Units and child programs are locals of the test bodies and are gone before dir is. The
// tests name links such as "COM1" relatively, which relies on dir being the current directory.
class PortsProgram : public ::testing::Test {
protected:
    korrin::testkit::TempWorkDir dir;  // COM1..COM9 lead nowhere
};

// A unit on an "adapter" (a pty listed in the device list's stand-in folder)
// with no COM link: found, listed with its number, and given the same number
// by the next program started, while another adapter takes the next one.
TEST_F(PortsProgram, AdapterWithoutLinkGetsANumberThatSurvivesARestart) {
    // A number whose COM link exists is not given to an adapter, even if the link leads nowhere.
    // With these two removed and COM3 to COM9 left, the first adapter must get 1 and the second 2.
    ASSERT_EQ(std::remove("COM1"), 0);
    ASSERT_EQ(std::remove("COM2"), 0);
    const std::string first = "usb-Korrin_Sim_A10K3ABC-if00-port0";
    const std::string second = "usb-Korrin_Sim_A10K3ABD-if00-port0";
    int units = 0;  // each unit's output in a file of its own: an old "ready" line must not count
    // The returned pointer stands for the plugged adapter: letting it go unplugs it. A later call
    // with the same name is the same adapter back again, though its pty may be another one.
    auto plugIn = [&](const std::string& name) {
        return std::make_unique<SimUnit>(std::vector<std::string>{"--link", dir.DeviceLinks() + "/" + name},
                                         "sim" + std::to_string(++units));
    };
    // One call is a whole visit: plug in, search one pass, unplug. The unit is a local, so it
    // outlives the loader's run and is gone when the caller gets the result. EXPECT is used
    // because an ASSERT cannot return from a lambda that yields a value.
    auto findOn = [&](const std::string& name) {
        const auto unit = plugIn(name);
        EXPECT_TRUE(unit->Ready());
        return RunLoader({"find", "--passes", "1"});
    };

    const RunResult found = findOn(first);
    EXPECT_EQ(found.code, 0) << found.err;
    EXPECT_EQ(found.out, "COM1\n");
    // The pty's number differs from run to run, so the device path is matched only up to
    // "/dev/pts/", while the adapter's name is matched to the end of its line.
    EXPECT_NE(found.err.find("COM1: /dev/pts/"), std::string::npos) << found.err;
    EXPECT_NE(found.err.find(", " + first + "\n"), std::string::npos) << found.err;

    {
        const auto unit = plugIn(first);
        const RunResult listed = RunLoader({"ports"});
        EXPECT_EQ(listed.code, 0) << listed.err;
        const auto lines = Lines(listed.out);
        // The blank after COM1 ties the match to the entry's own row. If there is no such row,
        // line stays empty and the checks below fail with the listing shown, rather than reading
        // through end().
        const auto com1 = std::find_if(lines.begin(), lines.end(),
                                       [](const std::string& line) { return line.rfind("COM1 ", 0) == 0; });
        const std::string line = com1 == lines.end() ? "" : *com1;
        EXPECT_NE(line.find(" ok "), std::string::npos) << listed.out;
        EXPECT_NE(line.find(" remembered adapter /dev/pts/"), std::string::npos) << listed.out;
        EXPECT_NE(line.find(", " + first), std::string::npos) << listed.out;
        const RunResult machine = RunLoader({"ports", "--json"});
        json doc;
        // doc is declared outside the macro because the macro runs its statement in a block of its
        // own. Malformed output throws in parse and ends the test here, with the raw text in the
        // message.
        ASSERT_NO_THROW(doc = json::parse(machine.out)) << machine.out;
        EXPECT_EQ(doc.at("comEntries").at(0).at("name"), "COM1");
        EXPECT_EQ(doc.at("comEntries").at(0).at("from"), "remembered");
        // The stand-in folder is the device list here too: no real device shows.
        ASSERT_EQ(doc.at("devices").size(), 1u) << machine.out;
        // The numbered entry and the device list are two views of one adapter, so both must give
        // the same device path.
        EXPECT_EQ(doc.at("devices").at(0).at("device"), doc.at("comEntries").at(0).at("device"));
        EXPECT_EQ(doc.at("devices").at(0).at("byId"), dir.DeviceLinks() + "/" + first);
    }

    // The first adapter unplugged keeps its number; the second takes the next.
    EXPECT_EQ(findOn(second).out, "COM2\n");
    // The second adapter was given its number while this one was away, so getting 1 back shows
    // that an absent adapter's number stays reserved.
    EXPECT_EQ(findOn(first).out, "COM1\n");

    // This is allowed because findOn has already unplugged the adapter; for a plugged one the same
    // command is refused with exit 1, as the next test shows.
    const RunResult forgot = RunLoader({"ports", "--forget", "COM1"});
    EXPECT_EQ(forgot.code, 0) << forgot.err;
    EXPECT_EQ(forgot.out, "COM1 is free again (it was by-id/" + first + ")\n");
    // Nothing holds COM1 any more, so freeing it again is a failure with exit 1. COM0 lies outside
    // 1 to 9 and is turned down as a wrong argument with exit 2.
    EXPECT_EQ(RunLoader({"ports", "--forget", "COM1"}).code, 1);
    EXPECT_EQ(RunLoader({"ports", "--forget", "COM0"}).code, 2);
    // The second keeps its number; the freed one goes to a new adapter.
    EXPECT_EQ(findOn(second).out, "COM2\n");
    // The table now holds only the second adapter, at 2. The new one takes the lowest free number,
    // 1, rather than the one after the highest in use.
    EXPECT_EQ(findOn("usb-Korrin_Sim_THIRD-if00-port0").out, "COM1\n");
}

// COM<n> means one number wherever it is typed, a plugged adapter's number
// is not freed, and a skipped line of the table is heard even with -q.
TEST_F(PortsProgram, ANumberIsTheSameInFindPortAndForget) {
    ASSERT_EQ(std::remove("COM1"), 0);
    ASSERT_EQ(std::remove("COM2"), 0);
    const std::string name = "usb-Korrin_Sim_NUMBERS-if00-port0";
    const std::string table = dir.StateHome() + "/korrin-data-loader/ports.txt";
    // Held by pointer so that the adapter can be unplugged partway through the test, before its
    // number is freed.
    auto unit = std::make_unique<SimUnit>(std::vector<std::string>{"--link", dir.DeviceLinks() + "/" + name});
    ASSERT_TRUE(unit->Ready());
    EXPECT_EQ(RunLoader({"find", "--passes", "1"}).out, "COM1\n");
    // The rows run in order against the same plugged adapter, and none of them may change its
    // number. The last asks for it to be freed and must be refused; the check of the table after
    // the loop confirms that the entry is still there.
    const struct {
        const char* name;
        std::vector<std::string> args;
        int code;
        std::string out;
        std::string errPart;  // empty: nothing on stderr asked for
    } plugged[] = {
        {"--port COM1 is find's COM1", {"find", "--port", "COM1", "--passes", "1"}, 0, "COM1\n", ""},
        {"in any case", {"find", "--port", "com1", "--passes", "1"}, 0, "COM1\n", ""},
        {"a number no adapter holds", {"find", "--port", "COM2", "--passes", "1"}, 3, "", "COM2"},
        {"a plugged adapter's number is not freed", {"ports", "--forget", "COM1"}, 1, "",
         "COM1 is in use: its adapter by-id/" + name + " is plugged in"},
    };
    for (const auto& c : plugged) {
        SCOPED_TRACE(c.name);
        const RunResult r = RunLoader(c.args);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_EQ(r.out, c.out) << r.err;
        // An empty part would be found in any text, so such a row makes no check of stderr at all.
        if (!c.errPart.empty()) {
            EXPECT_NE(r.err.find(c.errPart), std::string::npos) << r.err;
        }
    }
    EXPECT_NE(ReadFile(table).find(" by-id/" + name), std::string::npos) << "still remembered";

    // A line the program cannot read: said on stderr, -q or not; the other lines hold.
    WriteFile(table, "5 yesterday by-id/someone-else\n" + ReadFile(table));
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-q", "find", "--passes", "1"},
                                                 std::vector<std::string>{"find", "--passes", "1"}}) {
        const RunResult r = RunLoader(args);
        EXPECT_EQ(r.out, "COM1\n") << r.err;
        EXPECT_NE(r.err.find("ports.txt line 1 skipped (not "), std::string::npos) << args[0] << "\n" << r.err;
    }

    // Unplugging is what makes the difference: the same --forget COM1 ended with exit 1 while the
    // unit was plugged in.
    unit.reset();
    const RunResult freed = RunLoader({"ports", "--forget", "COM1"});
    EXPECT_EQ(freed.code, 0) << freed.err;
    EXPECT_EQ(freed.out, "COM1 is free again (it was by-id/" + name + ")\n");
}

// Two adapters of one make without serial numbers: one by-id name, so each
// keeps the number of the USB port it is plugged into, and ports says so.
TEST_F(PortsProgram, AdaptersSharingABy_idNameAreKnownByTheirUsbPorts) {
    ASSERT_EQ(std::remove("COM1"), 0);
    ASSERT_EQ(std::remove("COM2"), 0);
    // The shared by-id name is made a folder here, and each unit's link inside it is named after a
    // USB port. One name can so stand for two adapters at once.
    const std::string shared = dir.DeviceLinks() + "/usb-1a86_USB_Serial-if00-port0";
    fs::create_directory(shared);
    const std::string left = "pci-0000:00:14.0-usb-0:1:1.0-port0";
    const std::string right = "pci-0000:00:14.0-usb-0:2:1.0-port0";
    // Two of these units run at the same time, so the caller names a separate output file for
    // each; with a shared one, the "ready" line of one could pass for the other's.
    auto plugIn = [&](const std::string& port, const std::string& log) {
        auto unit = std::make_unique<SimUnit>(std::vector<std::string>{"--link", shared + "/" + port}, log);
        EXPECT_TRUE(unit->Ready());
        return unit;
    };
    // Which of the two gets COM1 follows the order their devices are found in.
    std::map<std::string, std::string> numberOf;
    {
        const auto a = plugIn(left, "left");
        const auto b = plugIn(right, "right");
        const RunResult listed = RunLoader({"ports", "--json"});
        json doc;
        ASSERT_NO_THROW(doc = json::parse(listed.out)) << listed.out;
        ASSERT_GE(doc.at("comEntries").size(), 2u) << listed.out;
        // Only the first two entries can belong to adapters, as COM3 to COM9 still have their dead
        // links. Index 0 is COM1, so i = 0 stores "COM1\n", the exact text find prints and the
        // last loop compares with.
        for (size_t i = 0; i < 2; ++i) {
            const json& e = doc.at("comEntries")[i];
            EXPECT_EQ(e.at("from"), "remembered") << e;
            for (const std::string& port : {left, right}) {
                // The words before the port and the " (" after it make the whole port name match,
                // not just a part of a longer one.
                if (e.at("description").get<std::string>().find(", known by its USB port " + port + " (") !=
                    std::string::npos) {
                    numberOf[port] = "COM" + std::to_string(i + 1) + "\n";
                }
            }
        }
        // Two keys mean that both USB ports were recognised. Were one missing, numberOf[port] in
        // the last loop would quietly add an empty string and compare with that.
        ASSERT_EQ(numberOf.size(), 2u) << listed.out;
        // The table has to store the USB port's name, by-path, for these adapters: a by-id key
        // would be the same for both.
        EXPECT_NE(ReadFile(dir.StateHome() + "/korrin-data-loader/ports.txt").find(" by-path/" + left),
                  std::string::npos);
        const RunResult text = RunLoader({"ports"});
        EXPECT_NE(text.out.find("another adapter has the same by-id name"), std::string::npos) << text.out;
    }
    // The right one alone, then on the left port: the number goes with the USB port.
    for (const std::string& port : {right, left}) {
        SCOPED_TRACE(port);
        // One adapter is plugged in at a time here, so no second one shares its name at that
        // moment. The number must still be the one noted for its USB port, not simply the lowest.
        const auto unit = plugIn(port, "alone");
        EXPECT_EQ(RunLoader({"find", "--passes", "1"}).out, numberOf[port]);
    }
}

// Ten adapters: nine get numbers; the tenth is said to have none, in ports,
// in a run over every port and in a station that meets it later.
TEST_F(PortsProgram, ATenthAdapterIsSaidToHaveNoNumber) {
    // An existing link keeps its number from adapters, so all nine must go before nine adapters
    // can be numbered.
    for (int n = 1; n <= 9; ++n) ASSERT_EQ(std::remove(("COM" + std::to_string(n)).c_str()), 0);
    std::vector<std::unique_ptr<korrin::testkit::PtyUnit>> adapters;
    std::vector<std::string> links;
    for (int i = 0; i < 10; ++i) {
        adapters.push_back(std::make_unique<korrin::testkit::PtyUnit>(0));
        links.push_back(dir.DeviceLinks() + "/usb-Korrin_Silent_" + std::to_string(i));
        fs::create_symlink(adapters.back()->DevicePath(), links.back());
    }
    const RunResult listed = RunLoader({"ports", "--json"});
    json doc;
    ASSERT_NO_THROW(doc = json::parse(listed.out)) << listed.out;
    ASSERT_EQ(doc.at("comEntries").size(), 9u) << listed.out;
    // Which adapter goes without depends on the order of discovery, so it is looked up: the first
    // whose device is in no entry. If adapters 0 to 8 have numbers, the loop stops at 9.
    size_t tenth = 0;
    for (; tenth < adapters.size(); ++tenth) {
        const auto& entries = doc.at("comEntries");
        const bool numbered = std::any_of(entries.begin(), entries.end(), [&](const json& e) {
            return e.at("device") == adapters[tenth]->DevicePath();
        });
        if (!numbered) break;
    }
    // Had every adapter a number, tenth would be 10 and index past the end of adapters and links
    // below.
    ASSERT_LT(tenth, adapters.size());
    // The same sentence is looked for in three places: the JSON of ports, the search's stderr and
    // the station's stderr. It holds no character that JSON escapes, so the raw output can be
    // searched for it.
    const std::string said = adapters[tenth]->DevicePath() + ", usb-Korrin_Silent_" + std::to_string(tenth) +
                             " has no port number (all nine are in use) and is not loaded";
    EXPECT_NE(listed.out.find(said), std::string::npos) << listed.out;

    // "COM" without a number stands for every port. The nine numbered ptys stay silent, so the run
    // ends with exit 3 after waiting on each, which is why it gets a longer limit. The sentence
    // must come through in spite of -q.
    const RunResult every = RunLoader({"-q", "find", "--port", "COM", "--passes", "1"}, 60s);
    EXPECT_EQ(every.code, 3) << every.err;
    EXPECT_NE(every.err.find(said), std::string::npos) << every.err;

    // A station over every port, the tenth plugged in while it runs.
    ASSERT_EQ(std::remove(links[tenth].c_str()), 0);
    WriteFile("sample.txt", RecordFile(2));
    Child station(KORRIN_DL, {"station", "download", "sample.txt", "--port", "COM"}, "station");
    // Waiting for the first check of a port makes sure the station has begun with nine adapters.
    // The sentence must be absent then, so when it appears later it comes from the station
    // noticing the new link.
    ASSERT_TRUE(korrin::testkit::WaitUntil([&] { return station.Err().find("Checking Port") != std::string::npos; }, 30s))
        << station.Err();
    EXPECT_EQ(station.Err().find(said), std::string::npos);
    fs::create_symlink(adapters[tenth]->DevicePath(), links[tenth]);
    EXPECT_TRUE(korrin::testkit::WaitUntil([&] { return station.Err().find(said) != std::string::npos; }, 30s))
        << station.Err();
    // The station runs on until it is interrupted. Only its ending in time is checked, not its
    // exit code.
    station.Signal(SIGINT);
    EXPECT_TRUE(station.Wait(30s).ended);
}

// Where the machine's table folder exists (the package makes it) every user
// sees its numbers, root and others alike; a user's own table is used only
// where it does not.
TEST_F(PortsProgram, TheMachinesTableIsEveryUsers) {
    // Two numbers are freed so that the result tells which table was used: a fresh entry in the
    // user's table takes the lowest, 1, while the machine's table written below says 3.
    ASSERT_EQ(std::remove("COM1"), 0);
    ASSERT_EQ(std::remove("COM3"), 0);
    const std::string name = "usb-Korrin_Sim_SHARED-if00-port0";
    SimUnit unit({"--link", dir.DeviceLinks() + "/" + name});
    ASSERT_TRUE(unit.Ready());
    const std::string own = dir.StateHome() + "/korrin-data-loader/ports.txt";
    const std::string machine = dir.MachineState() + "/ports.txt";
    EXPECT_EQ(RunLoader({"find", "--passes", "1"}).out, "COM1\n");
    // Taken after the first search has stored COM1 there, so the later comparison would show any
    // write to the user's table.
    const std::string ownBefore = ReadFile(own);

    // The folder's existence alone switches the program to the machine's table; before this line
    // the same search used the user's own.
    fs::create_directory(dir.MachineState());
    WriteFile(machine, "3 2026-12-01 by-id/" + name + "\n");
    const RunResult found = RunLoader({"find", "--passes", "1"});
    EXPECT_EQ(found.out, "COM3\n") << found.err;
    EXPECT_EQ(ReadFile(own), ownBefore) << "the user's own table is not used";
    // Matches the number and the first digits of the date, as in "3 2026-12-01", so the run is
    // free to write another day of use.
    EXPECT_NE(ReadFile(machine).find("3 20"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(machine.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries and leaves the nine permission
    // bits.
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "every user reads the machine's table";
    const RunResult listed = RunLoader({"ports"});
    EXPECT_NE(listed.out.find("\nAdapters' numbers are the machine's, the same for every user: " + machine + "\n"),
              std::string::npos)
        << listed.out;

    const char* setpriv = "/usr/bin/setpriv";
    // The skip comes this late so that the checks above, which need no second user, still run for
    // everyone.
    if (geteuid() != 0 || access(setpriv, X_OK) != 0) GTEST_SKIP() << "another user needs root and setpriv";
    // User nobody needs search permission on both folders of the path to reach the links and the
    // machine's table inside.
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(fs::path(dir.Path()).parent_path().c_str(), 0755), 0);
    Child other(setpriv, {"--reuid=nobody", "--regid=nogroup", "--clear-groups", KORRIN_DL, "ports", "--json"},
                "nobody");
    const korrin::testkit::ChildEnding end = other.Wait(30s);
    ASSERT_TRUE(end.ended);
    json doc;
    ASSERT_NO_THROW(doc = json::parse(end.out)) << end.out << end.err;
    const json& entries = doc.at("comEntries");
    // Looked up by its port field, so the check does not depend on where the entry stands in the
    // array.
    const auto com3 = std::find_if(entries.begin(), entries.end(), [](const json& e) { return e.at("port") == 3; });
    ASSERT_NE(com3, entries.end()) << end.out;
    EXPECT_EQ(com3->at("from"), "remembered") << end.out;
    EXPECT_NE(com3->at("description").get<std::string>().find(name), std::string::npos) << end.out;
    EXPECT_EQ(doc.at("portTableFile"), machine);
    EXPECT_EQ(doc.at("portTableMachineWide"), true);
}

// An adapter plugged in while korrin-dl searches is found in the next round.
TEST_F(PortsProgram, AdapterPluggedInMidSearchIsFoundNextRound) {
    // COM1 is the one number without a link, so the late adapter cannot be given another.
    ASSERT_EQ(std::remove("COM1"), 0);
    // With --passes 0 the search goes on past its first rounds and ends when a unit is found,
    // which leaves time to plug one in.
    Child search(KORRIN_DL, {"find", "--passes", "0"}, "search");
    // Counts the rounds begun, since each starts at port 1. Port numbers end at 9, so the text
    // cannot also match a "Port 10".
    auto rounds = [&search] {
        const std::string err = search.Err();
        int n = 0;
        for (size_t at = err.find("Checking Port 1"); at != std::string::npos; at = err.find("Checking Port 1", at + 1)) ++n;
        return n;
    };
    // A whole round without it, and the next begun.
    ASSERT_TRUE(korrin::testkit::WaitUntil([&] { return rounds() >= 2; }, 30s)) << search.Err();
    SimUnit unit({"--link", dir.DeviceLinks() + "/usb-Korrin_Sim_LATE-if00-port0"});
    ASSERT_TRUE(unit.Ready());
    const korrin::testkit::ChildEnding end = search.Wait(60s);
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.code, 0) << end.err;
    EXPECT_EQ(end.out, "COM1\n");
}

TEST_F(PortsProgram, ThisMachinesListingIsWellFormedInBothForms) {
    const RunResult text = RunLoader({"ports"});
    EXPECT_EQ(text.code, 0) << text.err;
    EXPECT_EQ(text.err, "");
    EXPECT_FALSE(HasControlCharacters(text.out)) << text.out;
    const auto lines = Lines(text.out);
    ASSERT_GE(lines.size(), 12u) << text.out;
    EXPECT_EQ(lines[0], "Port numbers (COM<n> entries in " + dir.Path() +
                            ", else the port table; the others are /dev/ttyS<n-1>):");
    for (int n = 1; n <= 9; ++n) {
        // Row 0 is the title and row 1 the column heads, so COM1 stands at index 2 and COM9 at 10.
        EXPECT_EQ(lines[1 + n].rfind("COM" + std::to_string(n) + " ", 0), 0u) << lines[1 + n];
        EXPECT_NE(lines[1 + n].find(" leads nowhere (hidden) "), std::string::npos) << lines[1 + n];
    }
    // The devices part in one of its three forms.
    const std::string& devices = lines[12];
    if (devices == "Serial devices:") {
        ASSERT_GE(lines.size(), 15u) << "a header and at least one device: " << text.out;
        // The heading gives the column's offset. In each device row a blank must come just before
        // it and text start right at it, which fails if a long value pushes the columns out of
        // line.
        const size_t access = lines[13].find("ACCESS");
        for (size_t i = 14; i < lines.size() && lines[i].rfind("/dev/", 0) == 0; ++i) {
            EXPECT_EQ(lines[i][access - 1], ' ') << lines[i];
            EXPECT_NE(lines[i][access], ' ') << lines[i];
        }
    } else {
        EXPECT_TRUE(devices == "Serial devices: none found." || devices.rfind("Serial devices: not listed (", 0) == 0)
            << text.out;
    }

    const RunResult machine = RunLoader({"ports", "--json"});
    EXPECT_EQ(machine.code, 0) << machine.err;
    json doc;
    ASSERT_NO_THROW(doc = json::parse(machine.out)) << machine.out;
    EXPECT_EQ(doc.at("directory"), dir.Path());
    ASSERT_EQ(doc.at("comEntries").size(), 9u);
    for (const json& e : doc.at("comEntries")) EXPECT_EQ(e.at("access"), "leads-nowhere") << e;
    ASSERT_TRUE(doc.at("devices").is_array());
    for (const json& d : doc.at("devices")) {
        EXPECT_EQ(d.at("device").get<std::string>().rfind("/dev/", 0), 0u) << d;
        EXPECT_EQ(kAccessCodes.count(d.at("access").get<std::string>()), 1u) << d;
    }
    EXPECT_TRUE(doc.at("devicesError").is_null() || doc.at("devicesError").is_string());
    // The title, the column heads, nine ports and the rows up to the devices heading make 13.
    // Devices add their own column heads and a row each: three give 14 + 3 = 17. The notes counted
    // below come on top, so root with nothing denied sees 18.
    size_t expectedLines = doc.at("devices").empty() ? 13 : 14 + doc.at("devices").size();
    if (text.out.find("\nPermission denied: ") != std::string::npos) ++expectedLines;
    if (geteuid() != 0) ++expectedLines;  // other users' holders unseen
    ++expectedLines;                      // where adapters' numbers are kept
    EXPECT_NE(text.out.find("\nAdapters' numbers are this user's own (" + dir.StateHome() +
                            "/korrin-data-loader/ports.txt): the machine's table " + dir.MachineState() +
                            " is not set up\n"),
              std::string::npos)
        << text.out;
    EXPECT_EQ(lines.size(), expectedLines) << "the text lists the same devices:\n" << text.out;

    EXPECT_FALSE(fs::exists("Config.txt")) << "listing ports does not write the settings file";
}

// A missing command is a usage error, exit 2. The blanks around "ports" make it match as a word of
// its own in the list of commands.
TEST_F(PortsProgram, TheCommandIsNamedWhenNoneIsGiven) {
    const RunResult r = RunLoader({});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find(" ports "), std::string::npos) << r.err;
}

TEST_F(PortsProgram, APortNobodyMayNotOpenIsPermissionDeniedWithTheGroupThatWouldHelp) {
    const char* setpriv = "/usr/bin/setpriv";
    if (geteuid() != 0 || access(setpriv, X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
    korrin::testkit::PtyUnit unit(2);
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);  // nobody reads the links here
    ASSERT_EQ(chmod(fs::path(dir.Path()).parent_path().c_str(), 0755), 0);
    struct stat st;
    ASSERT_EQ(stat(unit.DevicePath().c_str(), &st), 0);
    const group* owner = getgrgid(st.st_gid);
    ASSERT_NE(owner, nullptr);
    // Copied at once, because getgrgid returns storage that a later call may overwrite.
    const std::string groupName = owner->gr_name;

    // Mode 0600 shuts the group out as well, so joining it would not help and the text does not
    // name it. With 0660 the group may open the device, so for a group tty the text reads "denied
    // (group tty)".
    const struct {
        mode_t mode;
        bool groupMayOpen;
        std::string textAccess;
    } cases[] = {
        {0600, false, "permission denied"},
        {0660, true, "denied (group " + groupName + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.textAccess);
        ASSERT_EQ(chmod(unit.DevicePath().c_str(), c.mode), 0);
        // setpriv changes the user and group and also clears the supplementary groups; otherwise a
        // group inherited from root could still open the device in the 0660 case.
        Child asJson(setpriv, {"--reuid=nobody", "--regid=nogroup", "--clear-groups", KORRIN_DL, "ports", "--json"},
                   "nobody-json");
        const korrin::testkit::ChildEnding end = asJson.Wait(30s);
        ASSERT_TRUE(end.ended);
        EXPECT_EQ(end.code, 0) << end.err;
        json doc;
        ASSERT_NO_THROW(doc = json::parse(end.out)) << end.out;
        const json& com2 = doc.at("comEntries")[1];
        EXPECT_EQ(com2.at("name"), "COM2");
        EXPECT_EQ(com2.at("device"), unit.DevicePath());
        EXPECT_EQ(com2.at("access"), "permission-denied") << com2;
        // The group is reported in both modes; groupMayOpen is what tells whether joining it would
        // help.
        EXPECT_EQ(com2.at("group"), groupName) << com2;
        EXPECT_EQ(com2.at("groupMayOpen"), c.groupMayOpen) << com2;
        EXPECT_EQ(doc.at("otherUsersHoldersSeen"), false);

        Child asText(setpriv, {"--reuid=nobody", "--regid=nogroup", "--clear-groups", KORRIN_DL, "ports"}, "nobody-text");
        const korrin::testkit::ChildEnding shown = asText.Wait(30s);
        ASSERT_TRUE(shown.ended);
        EXPECT_EQ(shown.code, 0);
        const auto lines = Lines(shown.out);
        ASSERT_GE(lines.size(), 4u) << shown.out;
        // After the title, the column heads and COM1, the row of COM2 is at index 3.
        EXPECT_EQ(lines[3].rfind("COM2 ", 0), 0u) << shown.out;
        EXPECT_NE(lines[3].find(" " + c.textAccess + " "), std::string::npos) << shown.out;
        EXPECT_NE(shown.out.find("\nHolders of other users cannot be seen: "), std::string::npos) << shown.out;
    }

    // Root itself is let in.
    const RunResult asRoot = RunLoader({"ports", "--json"});
    // The device still has mode 0660 from the last case, and root is not bound by permission bits,
    // so the refusals above came from the user and not from a broken link or device.
    EXPECT_EQ(json::parse(asRoot.out).at("comEntries")[1].at("access"), "ok") << asRoot.out;
}

}  // namespace
