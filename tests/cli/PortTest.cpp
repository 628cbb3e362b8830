// korrin-dl's --port and --baud, and the reasons it gives when no unit was
// found, run as programs against ptys in a fresh working directory.
#include "PortChoice.h"
#include "ProcessKit.h"
#include "PtyKit.h"
#include "SerialLineSpeed.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <grp.h>
#include <functional>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace korrin::clitest;
using korrin::testkit::HolderProcess;
using korrin::testkit::PtyUnit;
using korrin::testkit::TempWorkDir;
using korrin::serial::GetLineSpeed;
namespace fs = std::filesystem;

// A port that opens: 1 call to announce it, 35 to settle, 1 to open.
constexpr int kClosedPortTicks = 37;
// A port that opens but never answers: the above, the send and 250 calls of waiting.
constexpr int kSilentPortTicks = 289;

std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
    std::vector<std::string> found;
    for (const auto& line : Lines(text)) {
        if (line.find(part) != std::string::npos) found.push_back(line);
    }
    return found;
}

// The far end of a pty that answers each "T" with answer until stopped, and
// notes the line speed the loader set when the "T" came.
class Responder {
public:
    Responder(PtyUnit& unitRef, std::string answerText) : unit(unitRef), answer(std::move(answerText)) {
        thread = std::thread([this] {
            while (!stop) {
                const std::string got = unit.Read(1, std::chrono::milliseconds(50));
                if (got == "T") {
                    speedAtFind = GetLineSpeed(unit.Master());
                    ++finds;
                    unit.Write(answer);
                }
            }
        });
    }
    ~Responder() {
        stop = true;
        thread.join();
    }
    int Finds() const { return finds; }
    int SpeedAtFind() const { return speedAtFind; }

private:
    PtyUnit& unit;
    std::string answer;
    std::atomic<bool> stop{false};
    std::atomic<int> finds{0};
    std::atomic<int> speedAtFind{-1};
    std::thread thread;
};

}  // namespace

TEST(PortChoice, NumbersAndPaths) {
    const struct {
        const char* text;
        bool valid;
        int number;
        const char* name;
    } cases[] = {
        {"3", true, 3, "COM3"},
        {"9", true, 9, "COM9"},
        {"/dev/ttyUSB0", true, 0, "/dev/ttyUSB0"},
        {"/dev/serial/by-id/usb-FTDI_FT232R-if00-port0", true, 0, "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0"},
        {"COM3", true, 3, "COM3"},
        {"com9", true, 9, "COM9"},
        {"./COM3", true, 0, "./COM3"},
        {"COM0", false, 0, ""},
        {"COM10", false, 0, ""},
        {"COMX", true, 0, "COMX"},
        {"./3", true, 0, "./3"},
        {"0", false, 0, ""},
        {"10", false, 0, ""},
        {"03", false, 0, ""},
        {"", false, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        const auto choice = korrin::loader::ParsePortChoice(c.text, error);
        ASSERT_EQ(choice.has_value(), c.valid) << error;
        if (!choice) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(choice->number, c.number);
        EXPECT_EQ(choice->Name(), c.name);
    }
}

// The unit on ./COM3, silent ptys on every other COM link: a chosen port is
// the only one that hears a "T".
TEST(LoaderPort, OnlyTheChosenDeviceIsProbed) {
    TempWorkDir dir;
    std::vector<std::unique_ptr<PtyUnit>> others;
    for (int n : {1, 2, 4, 5, 6, 7, 8, 9}) others.push_back(std::make_unique<PtyUnit>(n));
    SimUnit unit({});
    ASSERT_TRUE(unit.Ready());
    const std::string device = fs::read_symlink("COM3").string();
    fs::create_directories("by-id");
    const std::string byId = "by-id/usb-Korrin_Unit_0001-if00-port0";
    fs::create_symlink(device, byId);

    auto findsHeard = [&] {
        std::vector<int> counts;
        for (auto& other : others) {
            const std::string bytes = other->Drain();
            counts.push_back(static_cast<int>(std::count(bytes.begin(), bytes.end(), 'T')));
        }
        return counts;
    };

    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string out;
        std::string status;
    } cases[] = {
        {"a number", {"--port", "3"}, "COM3\n", "Data Loader Ready on Port 3"},
        {"a device path", {"--port", device}, device + "\n", "Data Loader Ready on Port 1 (" + device + ")"},
        {"a by-id style link", {"--port", byId}, byId + "\n", "Data Loader Ready on Port 1 (" + byId + ")"},
        {"COM3 is the number as find shows it", {"--port", "COM3"}, "COM3\n", "Data Loader Ready on Port 3"},
        {"the COM link by its path", {"--port", "./COM3"}, "./COM3\n", "Data Loader Ready on Port 1 (./COM3)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"find"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = RunLoader(args);
        EXPECT_EQ(r.code, 0) << r.err;
        // stdout is the port alone; the engine's text goes to stderr.
        EXPECT_EQ(r.out, c.out);
        EXPECT_NE(r.err.find(c.status), std::string::npos) << r.err;
        // The engine's "Port N" is the port asked for, or says which device it is.
        for (const auto& line : Lines(r.err)) {
            if (line.find("Port ") == std::string::npos) continue;
            const bool known =
                line.find("Port 3") != std::string::npos && (c.args[1] == "3" || c.args[1] == "COM3");
            const bool labelled = line.size() > c.args[1].size() + 2 &&
                                  line.compare(line.size() - c.args[1].size() - 2, std::string::npos,
                                               "(" + c.args[1] + ")") == 0;
            EXPECT_TRUE(known || labelled) << line;
        }
        EXPECT_EQ(findsHeard(), std::vector<int>(8, 0));
    }

    // Without --port the search goes through COM1 and COM2 first, as always.
    const RunResult r = RunLoader({"find"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "COM3\n");
    EXPECT_EQ(findsHeard(), (std::vector<int>{1, 1, 0, 0, 0, 0, 0, 0}));
}

// --baud applies to this run's port, and ./Config.txt stays as it was.
TEST(LoaderPort, BaudRateForOneRunIsNotSaved) {
    TempWorkDir dir;
    PtyUnit unit(0);
    WriteFile("Config.txt", "1\n9600\n");
    {
        Responder responder(unit, "r");
        const RunResult r = RunLoader({"find", "--port", unit.DevicePath(), "--baud", "57600"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(responder.Finds(), 1);
        EXPECT_EQ(responder.SpeedAtFind(), 57600);
    }
    EXPECT_EQ(ReadFile("Config.txt"), "1\n9600\n");

    // Without --baud the stored rate applies again.
    {
        Responder responder(unit, "r");
        const RunResult r = RunLoader({"find", "--port", unit.DevicePath()});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(responder.SpeedAtFind(), 9600);
    }
    EXPECT_EQ(ReadFile("Config.txt"), "1\n9600\n");
}

// One search with --port per reason; each ends with exit 3 and one reason line.
enum class Arrange { Nothing, OwnerOnly, GroupMay, Held, Answers };

struct ReasonCase {
    const char* name;
    std::string port;  // "DEV" stands for the pty's device path
    Arrange arrange;
    bool asNobody;
    std::string key;
    std::string text;  // a part of the reason's text; "PID" is followed by the holder's id
    int ticks;         // the search's calls: the round ends once the chosen port is done
    std::string shown = {};  // the port as the JSON line reads back; empty: as named
};

void PrintTo(const ReasonCase& c, std::ostream* os) { *os << c.name; }

class LoaderReason : public ::testing::TestWithParam<ReasonCase> {
protected:
    TempWorkDir dir;
    PtyUnit unit{0};
};

TEST_P(LoaderReason, OneLinePerProbedPortWithItsReason) {
    const ReasonCase& c = GetParam();
    if (c.asNobody && geteuid() != 0) GTEST_SKIP() << "only root can make a device that user nobody may not open";
    const std::string device = unit.DevicePath();
    const std::string port = c.port == "DEV" ? device : c.port;
    std::unique_ptr<HolderProcess> holder;
    std::unique_ptr<Responder> responder;
    std::string text = c.text;
    // The device's group as this machine names it (tty on most, root in some containers).
    struct stat st {};
    ASSERT_EQ(stat(device.c_str(), &st), 0);
    const struct group* group = getgrgid(st.st_gid);
    const std::string groupName = group != nullptr ? group->gr_name : std::to_string(st.st_gid);
    for (size_t at; (at = text.find("GROUP")) != std::string::npos;) text.replace(at, 5, groupName);
    switch (c.arrange) {
    case Arrange::Nothing: break;
    case Arrange::OwnerOnly: ASSERT_EQ(chmod(device.c_str(), 0600), 0); break;
    case Arrange::GroupMay: ASSERT_EQ(chmod(device.c_str(), 0660), 0); break;
    case Arrange::Held:
        holder = std::make_unique<HolderProcess>(HolderProcess::Holds::Device, device);
        ASSERT_TRUE(holder->Ready());
        text += " " + std::to_string(holder->Pid());
        break;
    case Arrange::Answers: responder = std::make_unique<Responder>(unit, "?"); break;
    }

    std::vector<std::string> args = {"find", "--port", port, "--passes", "1", "--progress", "json"};
    RunResult r;
    if (c.asNobody) {
        // nobody must be able to enter the working directory to find what it names.
        fs::permissions(dir.Path(), fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
        std::vector<std::string> wrapped = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", KORRIN_DL};
        wrapped.insert(wrapped.end(), args.begin(), args.end());
        Child loader("/usr/bin/setpriv", wrapped, "nobody");
        const auto end = loader.Wait(30s);
        r = {end.code, end.out, end.err};
    } else {
        r = RunLoader(args);
    }
    responder.reset();

    EXPECT_EQ(r.code, 3) << r.err;
    const auto reasons = LinesWith(r.err, "\"reason\":");
    ASSERT_EQ(reasons.size(), 1u) << r.err;
    const std::string label = !c.shown.empty()    ? c.shown
                              : c.port.size() == 1 ? "COM" + c.port  // a number is named COM<n>
                                                   : port;
    EXPECT_EQ(reasons[0].rfind("{\"port\":\"" + label + "\",", 0), 0u) << reasons[0];
    ASSERT_TRUE(nlohmann::json::accept(reasons[0])) << reasons[0];
    EXPECT_EQ(nlohmann::json::parse(reasons[0]).at("port"), label) << reasons[0];
    EXPECT_NE(reasons[0].find("\"reason\":\"" + c.key + "\""), std::string::npos) << reasons[0];
    EXPECT_NE(reasons[0].find(text), std::string::npos) << reasons[0];
    EXPECT_EQ(LinesWith(r.err, "No Remote Unit Found").size(), 1u) << r.err;
    EXPECT_NE(r.err.find("\"ticks\":" + std::to_string(c.ticks) + ","), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Each, LoaderReason,
    ::testing::Values(
        ReasonCase{"NoSuchDevice", "./no-such-tty", Arrange::Nothing, false, "no-such-device", "no such device",
                   kClosedPortTicks + 1},
        ReasonCase{"NonAsciiName", "./\xc3\xa9t\xc3\xa9-\xe2\x86\x92-tty", Arrange::Nothing, false, "no-such-device",
                   "no such device", kClosedPortTicks + 1},
        ReasonCase{"NameNotUtf8", "./caf\xe9-tty", Arrange::Nothing, false, "no-such-device", "no such device",
                   kClosedPortTicks + 1, "./caf\xef\xbf\xbd-tty"},
        ReasonCase{"LinkLeadsNowhere", "5", Arrange::Nothing, false, "leads-nowhere", "link leads nowhere (to ",
                   5 * kClosedPortTicks + 1},
        ReasonCase{"PermissionDeniedOwnerOnly", "DEV", Arrange::OwnerOnly, true, "permission-denied",
                   "permission denied (device group GROUP, but only its owner root may open it)", kClosedPortTicks + 1},
        ReasonCase{"PermissionDeniedJoinTheGroup", "DEV", Arrange::GroupMay, true, "permission-denied",
                   "permission denied (device group GROUP): join the group, e.g. sudo usermod -aG GROUP $USER, then "
                   "log in again",
                   kClosedPortTicks + 1},
        ReasonCase{"HeldByAnotherProgram", "DEV", Arrange::Held, false, "busy", "held by another program (PID",
                   kClosedPortTicks + 1},
        ReasonCase{"NoAnswer", "DEV", Arrange::Nothing, false, "no-answer", "opened, no answer to \\\"T\\\"",
                   kSilentPortTicks + 1},
        ReasonCase{"AnotherAnswer", "DEV", Arrange::Answers, false, "wrong-answer",
                   "answered 0x3F instead of \\\"r\\\"", kSilentPortTicks + 1}),
    [](const auto& row) { return std::string(row.param.name); });

// Without --port: a line for each of the nine ports, in the plain display too,
// before the final line.
TEST(LoaderPort, EveryPortOfTheRoundHasItsReason) {
    TempWorkDir dir;
    PtyUnit silent(2);
    const RunResult r = RunLoader({"-q", "upload", "never.txt", "--passes", "1"});
    EXPECT_EQ(r.code, 3) << r.err;
    const auto lines = Lines(r.err);
    ASSERT_EQ(lines.size(), 10u) << r.err;
    for (int n = 1; n <= 9; ++n) {
        SCOPED_TRACE(n);
        const std::string prefix = "COM" + std::to_string(n) + " (./COM" + std::to_string(n) + "): ";
        EXPECT_EQ(lines[n - 1].rfind(prefix, 0), 0u) << lines[n - 1];
        const std::string reason = lines[n - 1].substr(std::min(prefix.size(), lines[n - 1].size()));
        EXPECT_EQ(reason.rfind(n == 2 ? "opened, no answer to \"T\"" : "link leads nowhere (to ", 0), 0u) << reason;
    }
    EXPECT_EQ(lines.back(), "No Remote Unit Found");
}
