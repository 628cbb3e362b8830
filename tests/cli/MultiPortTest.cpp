// korrin-dl with several --port options: one engine per port on one tick
// loop, run as a program against several korrin-unit-sim instances.
#include "Commands.h"
#include "DlConfig.h"
#include "MultiRun.h"
#include "ProcessKit.h"
#include "PtyKit.h"
#include "StationLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include <sys/stat.h>

namespace {

using namespace korrin::clitest;
using korrin::testkit::TempWorkDir;
namespace fs = std::filesystem;

// The summary table's rows by port: the words of each row.
std::map<std::string, std::vector<std::string>> TableRows(const std::string& out) {
    std::map<std::string, std::vector<std::string>> rows;
    const auto lines = Lines(out);
    for (size_t i = 1; i < lines.size(); ++i) {
        std::istringstream words(lines[i]);
        std::vector<std::string> row;
        for (std::string word; words >> word;) row.push_back(word);
        if (!row.empty()) rows[row[0]] = row;
    }
    return rows;
}

// A row: port, result, records, naks, time-outs, seconds, then the final text.
std::string FinalText(const std::string& out, const std::string& port) {
    for (const auto& line : Lines(out)) {
        if (line.rfind(port + " ", 0) != 0) continue;
        std::istringstream words(line);
        std::string word;
        for (int i = 0; i < 6; ++i) words >> word;
        std::string rest;
        std::getline(words, rest);
        return rest.substr(rest.find_first_not_of(' '));
    }
    return {};
}

void ExpectEveryLineNamesAPort(const std::string& err, const std::vector<std::string>& ports) {
    for (const auto& line : Lines(err)) {
        bool named = false;
        for (const auto& port : ports) named = named || line.rfind(port + ": ", 0) == 0;
        EXPECT_TRUE(named) << "a line without its port: " << line;
    }
}

// A station's log, line by line (none before it exists).
std::vector<std::string> StationLogLines() {
    return fs::exists("results.csv") ? Lines(ReadFile("results.csv")) : std::vector<std::string>{};
}

// A log line's fields, split at every comma (no field here is quoted).
std::vector<std::string> PlainCsvFields(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, ',');) fields.push_back(f);
    return fields;
}

// How many "T" a simulated unit's trace file shows it heard.
int FindsHeard(const std::string& traceFile) {
    int finds = 0;
    for (const auto& line : Lines(ReadFile(traceFile))) finds += line.find(" rx 54 T") != std::string::npos;
    return finds;
}

class MultiPort : public ::testing::Test {
protected:
    TempWorkDir dir;
};

TEST(MultiRunNames, PortFileNamesAndLabels) {
    using korrin::cli::PortFileName;
    const struct {
        const char* file;
        const char* label;
        const char* expected;
    } cases[] = {
        {"back.txt", "COM3", "back-COM3.txt"},
        {"back", "ttyUSB0", "back-ttyUSB0"},
        {"out/back.rec", "COM1", "out/back-COM1.rec"},
        {"run.1/back", "COM2", "run.1/back-COM2"},
        {".hidden", "COM4", ".hidden-COM4"},
        {"a.b.txt", "COM5", "a.b-COM5.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(PortFileName(c.file, c.label), c.expected) << c.file;

    korrin::cli::PortChoice path;
    path.path = "/dev/serial/by-id/usb-FTDI_X-if00-port0";
    EXPECT_EQ(korrin::cli::PortLabel(path), "usb-FTDI_X-if00-port0");
}

TEST(MultiRunNames, ExitCodePrecedence) {
    using namespace korrin::cli;
    const struct {
        std::vector<int> codes;
        int expected;
    } cases[] = {
        {{kExitOk, kExitOk}, kExitOk},
        {{kExitOk, kExitNoUnit}, kExitNoUnit},
        {{kExitNoUnit, kExitFailed}, kExitFailed},
        {{kExitDifferent, kExitNoUnit}, kExitDifferent},
        {{kExitFailed, kExitDifferent}, kExitFailed},
        {{kExitOk, kExitInterrupted, kExitFailed}, kExitInterrupted},
    };
    for (const auto& c : cases) EXPECT_EQ(CombinedExit(c.codes), c.expected);
}

// Three units, the middle one naking every block: the other two receive every
// record, the run fails, and the table says which port failed and why.
TEST_F(MultiPort, OneNakingUnitFailsAloneWhileTheOthersComplete) {
    const int records = 40;
    const std::string sample = RecordFile(records);
    WriteFile("sample.txt", sample);
    SimUnit one({"--link", "./COM1", "--store", "store1.txt"}, "sim1");
    SimUnit two({"--link", "./COM2", "--nak-every", "1", "--store", "store2.txt"}, "sim2");
    SimUnit three({"--link", "./COM3", "--store", "store3.txt"}, "sim3");
    ASSERT_TRUE(one.Ready() && two.Ready() && three.Ready());

    const RunResult r = RunLoader({"download", "sample.txt", "--port", "1", "--port", "2", "--port", "3"}, 60s);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(ReadFile("store1.txt"), sample);
    EXPECT_EQ(ReadFile("store3.txt"), sample);
    EXPECT_FALSE(fs::exists("store2.txt") && ReadFile("store2.txt") == sample);

    const auto rows = TableRows(r.out);
    ASSERT_EQ(rows.size(), 3u) << r.out;
    const std::vector<std::string> complete = {"complete", std::to_string(records), "0", "0"};
    EXPECT_EQ(std::vector<std::string>(rows.at("COM1").begin() + 1, rows.at("COM1").begin() + 5), complete);
    EXPECT_EQ(std::vector<std::string>(rows.at("COM3").begin() + 1, rows.at("COM3").begin() + 5), complete);
    EXPECT_EQ(std::vector<std::string>(rows.at("COM2").begin() + 1, rows.at("COM2").begin() + 5),
              (std::vector<std::string>{"failed", "0", "10", "0"}));
    EXPECT_EQ(FinalText(r.out, "COM1"), "Transfer Complete");
    EXPECT_EQ(FinalText(r.out, "COM2"), "Failure at Address: 0000 (Naks = 10, Timeouts = 0)");
    EXPECT_EQ(Lines(r.out).front().rfind("PORT", 0), 0u) << r.out;

    // Off a terminal: plain lines, each one naming its port.
    EXPECT_FALSE(HasControlCharacters(r.out)) << r.out;
    EXPECT_FALSE(HasControlCharacters(r.err)) << r.err;
    ExpectEveryLineNamesAPort(r.err, {"COM1", "COM2", "COM3"});
    EXPECT_NE(r.err.find("COM2: Failure at Address: 0000"), std::string::npos) << r.err;
}

// A unit that vanishes mid-transfer ends its own port only.
TEST_F(MultiPort, AUnitKilledMidTransferLeavesTheOthersToFinish) {
    const int records = 300;
    const std::string sample = RecordFile(records);
    WriteFile("sample.txt", sample);
    SimUnit one({"--link", "./COM1", "--store", "store1.txt"}, "sim1");
    auto two = std::make_unique<SimUnit>(std::vector<std::string>{"--link", "./COM2"}, "sim2");
    SimUnit three({"--link", "./COM3", "--store", "store3.txt"}, "sim3");
    ASSERT_TRUE(one.Ready() && two->Ready() && three.Ready());

    Child loader(KORRIN_DL, {"download", "sample.txt", "--port", "COM", "--progress", "json"}, "loader");
    ASSERT_TRUE(korrin::testkit::WaitUntil(
        [&] {
            const std::string err = loader.Err();
            return err.find("{\"port\":\"COM2\",\"records\":20,") != std::string::npos &&
                   err.find("{\"port\":\"COM3\",\"records\":1,") != std::string::npos;
        },
        30s));
    two->Kill();
    const korrin::testkit::ChildEnding r = loader.Wait(60s);
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(ReadFile("store1.txt"), sample);
    EXPECT_EQ(ReadFile("store3.txt"), sample);

    const auto rows = TableRows(r.out);
    ASSERT_EQ(rows.size(), 3u) << r.out;
    EXPECT_EQ(rows.at("COM1")[1], "complete");
    EXPECT_EQ(rows.at("COM3")[1], "complete") << r.out << r.err;
    EXPECT_EQ(rows.at("COM2")[1], "line-lost");
    EXPECT_LT(std::stoi(rows.at("COM2")[2]), records);
    EXPECT_EQ(FinalText(r.out, "COM2").rfind("Line Lost on Port 2 (", 0), 0u) << r.out;

    // Every stderr line is a JSON object naming its port.
    for (const auto& line : Lines(r.err)) {
        if (line.rfind("{\"ticks\":", 0) == 0) continue;  // the run's figures
        EXPECT_EQ(line.rfind("{\"port\":\"COM", 0), 0u) << line;
    }
    EXPECT_FALSE(HasControlCharacters(r.err));
}

// Upload writes one file per port; verify and find run on every port; a port
// without a unit ends the run with 3 while the others still complete.
TEST_F(MultiPort, UploadVerifyAndFindOnEveryPort) {
    const std::string held1 = RecordFile(5, 1);
    const std::string held2 = RecordFile(7, 2);
    WriteFile("held1.txt", held1);
    WriteFile("held2.txt", held2);
    SimUnit one({"--link", "./COM1", "--records", "held1.txt"}, "sim1");
    SimUnit two({"--link", "./COM2", "--records", "held2.txt"}, "sim2");
    ASSERT_TRUE(one.Ready() && two.Ready());

    RunResult r = RunLoader({"upload", "back.txt", "--port", "COM"}, 60s);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadFile("back-COM1.txt"), held1);
    EXPECT_EQ(ReadFile("back-COM2.txt"), held2);
    EXPECT_FALSE(fs::exists("back.txt"));
    EXPECT_EQ(TableRows(r.out).size(), 2u) << r.out;
    ExpectEveryLineNamesAPort(r.err, {"COM1", "COM2"});

    r = RunLoader({"verify", "held1.txt", "--port", "1", "--port", "2"}, 60s);
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_EQ(FinalText(r.out, "COM1"), "Records Match (5 records)");
    EXPECT_EQ(FinalText(r.out, "COM2").rfind("Difference at Address: 0000", 0), 0u) << r.out;

    // COM4 leads nowhere: no unit there, and the found port still reported.
    r = RunLoader({"find", "--port", "2", "--port", "4"}, 60s);
    EXPECT_EQ(r.code, 3) << r.err;
    auto rows = TableRows(r.out);
    ASSERT_EQ(rows.size(), 2u) << r.out;
    EXPECT_EQ(rows.at("COM2")[1], "found");
    EXPECT_EQ(rows.at("COM4")[1], "no-unit");
    EXPECT_NE(r.err.find("COM4: "), std::string::npos) << "why COM4 had no unit: " << r.err;
    ExpectEveryLineNamesAPort(r.err, {"COM2", "COM4"});

    // The same device twice would have two engines on one line.
    r = RunLoader({"find", "--port", "2", "--port", "COM2"});
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find("same device"), std::string::npos) << r.err;
}

// Each port's open looks through /proc for other holders of its device; the
// ports start one tick apart so that a run on many ports never opens them all
// in one tick. The opens are seen in this process's own descriptor table
// between ticks of a loop on a test clock.
TEST_F(MultiPort, PortsAreFirstOpenedInSuccessiveTicks) {
    constexpr size_t kPorts = 4;
    std::vector<std::unique_ptr<korrin::testkit::PtyUnit>> lines;
    std::vector<korrin::cli::PortChoice> ports;
    std::vector<dev_t> devices;
    for (size_t i = 0; i < kPorts; ++i) {
        lines.push_back(std::make_unique<korrin::testkit::PtyUnit>(0));
        ports.push_back({0, lines.back()->DevicePath()});
        struct stat st {};
        ASSERT_EQ(stat(lines.back()->DevicePath().c_str(), &st), 0);
        devices.push_back(st.st_rdev);
    }
    // Descriptors of this process that lead to each device.
    auto holders = [&] {
        std::vector<int> count(kPorts, 0);
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            struct stat st {};
            if (stat(entry.path().c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
            for (size_t i = 0; i < kPorts; ++i) count[i] += st.st_rdev == devices[i];
        }
        return count;
    };
    const std::vector<int> before = holders();

    using korrin::cli::TickLoop;
    TickLoop::Clock::time_point now{std::chrono::hours(1)};
    uint64_t tick = 0;
    std::vector<std::optional<uint64_t>> firstOpen(kPorts);
    TickLoop loop([&] { return now; },
                  [&](TickLoop::Clock::time_point t) {
                      ++tick;
                      const std::vector<int> held = holders();
                      for (size_t i = 0; i < kPorts; ++i) {
                          if (!firstOpen[i] && held[i] > before[i]) firstOpen[i] = tick;
                      }
                      if (t > now) now = t;
                  });
    DlConfig config;
    korrin::cli::MultiOptions options;
    options.command = korrin::cli::MultiCommand::Find;
    std::FILE* sink = std::fopen("/dev/null", "w");
    ASSERT_NE(sink, nullptr);
    volatile std::sig_atomic_t stop = 0;
    const int code = korrin::cli::RunMulti(ports, config, loop, options, korrin::cli::Display::Lines, true, sink,
                                           sink, stop);
    std::fclose(sink);
    EXPECT_EQ(code, korrin::cli::kExitNoUnit) << "silent lines";
    for (size_t i = 0; i < kPorts; ++i) {
        ASSERT_TRUE(firstOpen[i].has_value()) << "port " << i << " never opened";
        EXPECT_EQ(*firstOpen[i], *firstOpen[0] + i) << "port " << i;
    }
}

TEST(StationLogFile, QuotingByIdNamesAndAppending) {
    TempWorkDir dir;
    using korrin::cli::CsvField;
    const struct {
        const char* text;
        const char* field;
    } cases[] = {
        {"Transfer Complete", "Transfer Complete"},
        {"Failure at Address: 0000 (Naks = 10, Timeouts = 0)", "\"Failure at Address: 0000 (Naks = 10, Timeouts = 0)\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(CsvField(c.text), c.field) << c.text;

    WriteFile("device0", "");
    fs::create_directories("by-id");
    fs::create_symlink("../device0", "by-id/usb-Korrin_Unit_0001-if00");
    EXPECT_EQ(korrin::cli::ByIdName("device0", "by-id"), "by-id/usb-Korrin_Unit_0001-if00");
    EXPECT_EQ(korrin::cli::ByIdName("by-id", "by-id"), "");

    // A header once, then one line per result, each on the disk when Append returns.
    korrin::cli::StationResult r;
    r.time = "2026-12-13T20:00:00Z";
    r.port = "COM1";
    r.result = "failed";
    r.naks = 10;
    r.seconds = 1.04;
    r.finalText = "Failure at Address: 0000 (Naks = 10, Timeouts = 0)";
    for (int run = 0; run < 2; ++run) {
        korrin::cli::StationLog log;
        std::string error;
        ASSERT_TRUE(log.Open("results.csv", error)) << error;
        ASSERT_TRUE(log.Append(r, error)) << error;
    }
    const std::string line = "2026-12-13T20:00:00Z,COM1,,failed,0,10,0,1.0,\"" + r.finalText + "\"";
    EXPECT_EQ(ReadFile("results.csv"), korrin::cli::CsvHeader() + "\n" + line + "\n" + line + "\n");
}

// A station on two ports: the unit on COM1 leaves after its load (its device
// goes) and a new one comes; the unit on COM2 stays and is loaded only once.
TEST_F(MultiPort, StationLoadsEachUnitAsItComesAndLogsEveryResult) {
    const int records = 20;
    const std::string sample = RecordFile(records);
    WriteFile("sample.txt", sample);
    auto first = std::make_unique<SimUnit>(
        std::vector<std::string>{"--link", "./COM1", "--store", "first.txt", "--exit-after", "1"}, "sim1");
    SimUnit staying({"--link", "./COM2", "--store", "staying.txt", "--trace", "staying.trace"}, "sim2");
    ASSERT_TRUE(first->Ready() && staying.Ready());

    Child loader(KORRIN_DL, {"station", "download", "sample.txt", "--port", "1", "--port", "2", "--log", "results.csv"},
                 "loader");
    ASSERT_TRUE(korrin::testkit::WaitUntil([&] { return StationLogLines().size() == 3; }, 30s)) << loader.Err();
    EXPECT_EQ(ReadFile("first.txt"), sample);
    EXPECT_EQ(ReadFile("staying.txt"), sample);

    // The first unit ended its program after the load; another takes its place.
    first.reset();
    SimUnit second({"--link", "./COM1", "--store", "second.txt"}, "sim3");
    ASSERT_TRUE(second.Ready());
    ASSERT_TRUE(korrin::testkit::WaitUntil([&] { return StationLogLines().size() == 4; }, 30s)) << loader.Err();
    EXPECT_EQ(ReadFile("second.txt"), sample);
    // The staying unit answers two presence probes after its find, and is still not loaded again.
    ASSERT_TRUE(korrin::testkit::WaitUntil([&] { return FindsHeard("staying.trace") >= 3; }, 30s)) << FindsHeard("staying.trace");

    loader.Signal(SIGINT);
    const korrin::testkit::ChildEnding r = loader.Wait(30s);
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Units loaded: 3, failed: 0\n");

    const auto lines = StationLogLines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], korrin::cli::CsvHeader());
    std::vector<std::string> ports;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string> fields = PlainCsvFields(lines[i]);
        ASSERT_EQ(fields.size(), 9u) << lines[i];
        EXPECT_EQ(fields[0].size(), 20u) << "UTC time: " << fields[0];
        ports.push_back(fields[1]);
        EXPECT_EQ(fields[2], "") << "a pty has no by-id name";
        EXPECT_EQ(fields[3], "complete");
        EXPECT_EQ(fields[4], std::to_string(records));
        EXPECT_EQ(fields[8], "Transfer Complete");
    }
    std::sort(ports.begin(), ports.end());
    EXPECT_EQ(ports, (std::vector<std::string>{"COM1", "COM1", "COM2"})) << "the staying unit is loaded once";
    EXPECT_FALSE(HasControlCharacters(r.err));
    ExpectEveryLineNamesAPort(r.err, {"COM1", "COM2"});
    EXPECT_NE(r.err.find("(loaded 3, failed 0)"), std::string::npos) << r.err;
}

// A station whose unit stays plugged in but stops answering: the presence
// "T" goes unanswered, the port goes back to looking for a unit, and when the
// unit answers again it is a new unit and is loaded again.
TEST_F(MultiPort, StationLoadsAUnitAgainAfterItStoppedAnsweringInPlace) {
    const int records = 20;
    const std::string sample = RecordFile(records);
    WriteFile("sample.txt", sample);
    SimUnit unit({"--link", "./COM1", "--store", "store.txt", "--trace", "unit.trace"}, "sim1");
    ASSERT_TRUE(unit.Ready());

    Child loader(KORRIN_DL, {"station", "download", "sample.txt", "--port", "1", "--log", "results.csv"}, "loader");
    auto says = [&](const std::string& text) { return loader.Err().find(text) != std::string::npos; };
    ASSERT_TRUE(korrin::testkit::WaitUntil([&] { return StationLogLines().size() == 2; }, 30s)) << loader.Err();
    EXPECT_EQ(ReadFile("store.txt"), sample);
    fs::remove("store.txt");
    // Loaded and left in place, the unit is asked for and answers: not loaded again.
    ASSERT_TRUE(korrin::testkit::WaitUntil([&] { return FindsHeard("unit.trace") >= 2; }, 30s)) << FindsHeard("unit.trace");
    EXPECT_FALSE(says("COM1: Waiting for a Unit")) << loader.Err();

    unit.Signal(SIGUSR1);
    ASSERT_TRUE(unit.WaitForOutput("not answering\n")) << unit.Out();
    ASSERT_TRUE(korrin::testkit::WaitUntil([&] { return says("COM1: Waiting for a Unit"); }, 30s)) << loader.Err();
    EXPECT_EQ(StationLogLines().size(), 2u) << "an unanswered presence probe is no load result";
    EXPECT_FALSE(fs::exists("store.txt"));

    unit.Signal(SIGUSR2);
    ASSERT_TRUE(unit.WaitForOutput("answering again\n")) << unit.Out();
    ASSERT_TRUE(korrin::testkit::WaitUntil([&] { return StationLogLines().size() == 3; }, 30s)) << loader.Err();
    EXPECT_EQ(ReadFile("store.txt"), sample);

    loader.Signal(SIGINT);
    const korrin::testkit::ChildEnding r = loader.Wait(30s);
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Units loaded: 2, failed: 0\n");
    const auto lines = StationLogLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], korrin::cli::CsvHeader());
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string> fields = PlainCsvFields(lines[i]);
        ASSERT_EQ(fields.size(), 9u) << lines[i];
        EXPECT_EQ(fields[1], "COM1");
        EXPECT_EQ(fields[3], "complete");
        EXPECT_EQ(fields[4], std::to_string(records));
        EXPECT_EQ(fields[8], "Transfer Complete");
    }
    EXPECT_NE(r.err.find("COM1: Transfer Complete (loaded 2, failed 0)"), std::string::npos) << r.err;
    EXPECT_FALSE(HasControlCharacters(r.err));
}

// A station whose load fails: the failure is logged and counted once, the
// unit left in place is not loaded again, and the station ends with exit 1.
TEST_F(MultiPort, StationLogsAFailedLoadOnceAndEndsWithExitOne) {
    WriteFile("sample.txt", RecordFile(5));
    SimUnit unit({"--link", "./COM1", "--nak-every", "1", "--trace", "unit.trace"}, "sim1");
    ASSERT_TRUE(unit.Ready());
    Child loader(KORRIN_DL, {"station", "download", "sample.txt", "--port", "1", "--log", "results.csv"}, "loader");
    ASSERT_TRUE(korrin::testkit::WaitUntil([&] { return StationLogLines().size() == 2; }, 30s)) << loader.Err();
    // The discovery "T" and then two presence probes: the unit stays, nothing more is loaded.
    ASSERT_TRUE(korrin::testkit::WaitUntil([&] { return FindsHeard("unit.trace") >= 3; }, 30s)) << FindsHeard("unit.trace");

    loader.Signal(SIGINT);
    const korrin::testkit::ChildEnding r = loader.Wait(30s);
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.code, korrin::cli::kExitFailed) << r.err;
    EXPECT_EQ(r.out, "Units loaded: 0, failed: 1\n");
    const std::string failure = "Failure at Address: 0000 (Naks = 10, Timeouts = 0)";
    const auto lines = StationLogLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find(",COM1,,failed,0,10,0,"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find(",\"" + failure + "\""), std::string::npos) << lines[1];
    size_t shown = 0;
    for (const auto& line : Lines(r.err)) shown += line.find(failure) != std::string::npos;
    EXPECT_EQ(shown, 1u) << r.err;
    EXPECT_NE(r.err.find("COM1: loaded 0, failed 1\n"), std::string::npos) << r.err;
}

}  // namespace
