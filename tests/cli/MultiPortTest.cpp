// korrin-dl with several --port options: one engine per port on one tick
// loop, run as a program against several korrin-unit-sim instances.
#include "Commands.h"
#include "DlConfig.h"
#include "MultiRun.h"
#include "ProcessKit.h"
#include "PtyKit.h"
#include "StationLog.h"
#include "HeldWriter.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

using namespace korrin::clitest;
using korrin::testkit::TempWorkDir;
namespace fs = std::filesystem;
using json = nlohmann::json;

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

// A CSV text read as a CSV reader reads it (quoted fields may hold commas,
// doubled quotes and line ends): rows of fields.
std::vector<std::vector<std::string>> ReadCsv(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            row.push_back(field);
            field.clear();
        } else if (c == '\n') {
            row.push_back(field);
            field.clear();
            rows.push_back(row);
            row.clear();
        } else {
            field += c;
        }
    }
    if (!field.empty() || !row.empty()) rows.push_back(row);  // a last line without its end
    return rows;
}

// The station log's lines after its header, each as column name -> field;
// every line must have as many fields as the header names.
std::vector<std::map<std::string, std::string>> LogRows(const std::string& file = "results.csv") {
    const auto rows = ReadCsv(ReadFile(file));
    std::vector<std::map<std::string, std::string>> named;
    if (rows.empty()) return named;
    for (size_t i = 1; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].size(), rows[0].size()) << "line " << i + 1 << " of " << file;
        std::map<std::string, std::string> row;
        for (size_t k = 0; k < rows[0].size() && k < rows[i].size(); ++k) row[rows[0][k]] = rows[i][k];
        named.push_back(row);
    }
    return named;
}

// The SHA-256 of a file as sha256sum prints it.
std::string Sha256Sum(const std::string& file) {
    std::FILE* p = popen(("sha256sum '" + file + "'").c_str(), "r");
    if (p == nullptr) return "";
    char sum[65] = {};
    const size_t n = std::fread(sum, 1, 64, p);
    pclose(p);
    return std::string(sum, n);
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
        {"out/back.txt", "benchA/COM1", "out/back-benchA_COM1.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(PortFileName(c.file, c.label), c.expected) << c.file;
}

// Labels differ for different devices: the shortest end of each path that no
// other path ends in; a port number is COM<n>.
TEST(MultiRunNames, LabelsTellDevicesApart) {
    auto choice = [](const std::string& text) {
        std::string error;
        return *korrin::cli::ParsePortChoice(text, error);
    };
    const struct {
        std::vector<std::string> given;
        std::vector<std::string> labels;
    } cases[] = {
        {{"/dev/serial/by-id/usb-FTDI_X-if00-port0"}, {"usb-FTDI_X-if00-port0"}},
        {{"/dev/ttyUSB0", "/dev/ttyUSB1"}, {"ttyUSB0", "ttyUSB1"}},
        {{"benchA/COM1", "benchB/COM1"}, {"benchA/COM1", "benchB/COM1"}},
        {{"x/rig/COM1", "y/rig/COM1", "z/COM2"}, {"x/rig/COM1", "y/rig/COM1", "COM2"}},
        {{"1", "benchA/COM1"}, {"COM1", "benchA/COM1"}},
        {{"COM1", "benchA/COM1"}, {"COM1", "benchA/COM1"}},
        {{"rig//COM1/", "/dev/COM1"}, {"rig/COM1", "dev/COM1"}},
    };
    for (const auto& c : cases) {
        std::vector<korrin::cli::PortChoice> ports;
        for (const auto& text : c.given) ports.push_back(choice(text));
        EXPECT_EQ(korrin::cli::PortLabels(ports), c.labels) << c.given.front();
    }
}

// Two ports' upload files that are one file would mix their records.
TEST(MultiRunNames, TwoPortsWritingOneFileAreFound) {
    TempWorkDir dir;
    WriteFile("back-one.txt", "");
    fs::create_hard_link("back-one.txt", "back-two.txt");
    const struct {
        std::vector<std::string> files;
        bool distinct;
    } cases[] = {
        {{"back-COM1.txt", "back-COM2.txt"}, true},
        {{"back-a_b_COM1.txt", "back-COM2.txt", "back-a_b_COM1.txt"}, false},
        {{"back-one.txt", "back-two.txt"}, false},
        {{"back-one.txt", "./back-one.txt"}, false},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> labels(c.files.size(), "P");
        std::string error;
        EXPECT_EQ(korrin::cli::DistinctFiles(c.files, labels, error), c.distinct) << c.files.back();
        EXPECT_EQ(error.empty(), c.distinct) << error;
    }
}

TEST(MultiRunNames, ExitCodePrecedence) {
    using namespace korrin::cli;
    using O = Outcome;
    const struct {
        std::vector<Outcome> outcomes;
        int expected;
    } cases[] = {
        {{O::Complete, O::Match, O::Found}, kExitOk},
        {{O::Complete, O::NoUnit}, kExitNoUnit},
        {{O::NoUnit, O::Failed}, kExitFailed},
        {{O::NoUnit, O::LineLost}, kExitFailed},
        {{O::Different, O::NoUnit}, kExitDifferent},
        {{O::Failed, O::Different}, kExitFailed},
        {{O::Complete, O::Interrupted, O::Failed}, kExitInterrupted},
        {{}, kExitNoUnit},
    };
    for (const auto& c : cases) EXPECT_EQ(CombinedExit(c.outcomes), c.expected);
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

// Two benches whose links have the same name: each unit's records in a file
// of its own, rows told apart; and names that would still meet in one file
// are refused before anything is sent.
TEST_F(MultiPort, TwoBenchesWithTheSameLinkNameKeepTheirRecordsApart) {
    const std::string heldA = RecordFile(5, 1);
    const std::string heldB = RecordFile(6, 2);
    WriteFile("heldA.txt", heldA);
    WriteFile("heldB.txt", heldB);
    for (const char* folder : {"benchA", "benchB"}) fs::create_directories(folder);
    SimUnit a({"--link", "benchA/COM1", "--records", "heldA.txt", "--trace", "a.trace"}, "simA");
    SimUnit b({"--link", "benchB/COM1", "--records", "heldB.txt", "--trace", "b.trace"}, "simB");
    SimUnit c({"--link", "benchA_COM1", "--records", "heldB.txt", "--trace", "c.trace"}, "simC");
    ASSERT_TRUE(a.Ready() && b.Ready() && c.Ready());

    RunResult r = RunLoader({"upload", "back.txt", "--port", "benchA/COM1", "--port", "benchB/COM1", "--port",
                             "benchA_COM1"}, 60s);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_EQ(r.err, "korrin-dl: benchA/COM1 and benchA_COM1 would both write back-benchA_COM1.txt (see korrin-dl "
                     "--help)\n");
    EXPECT_FALSE(fs::exists("back-benchA_COM1.txt"));
    for (const char* trace : {"a.trace", "c.trace"}) {
        EXPECT_EQ(ReadFile(trace).find(" rx "), std::string::npos) << trace << ": nothing sent";
    }

    r = RunLoader({"upload", "back.txt", "--port", "benchA/COM1", "--port", "benchB/COM1"}, 60s);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadFile("back-benchA_COM1.txt"), heldA);
    EXPECT_EQ(ReadFile("back-benchB_COM1.txt"), heldB);
    EXPECT_FALSE(fs::exists("back-COM1.txt"));
    const auto rows = TableRows(r.out);
    ASSERT_EQ(rows.size(), 2u) << r.out;
    EXPECT_EQ(rows.at("benchA/COM1")[2], "5");
    EXPECT_EQ(rows.at("benchB/COM1")[2], "6");
    ExpectEveryLineNamesAPort(r.err, {"benchA/COM1", "benchB/COM1"});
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

// A load's result as the log takes it: a unit on COM1, complete.
korrin::cli::StationResult CompleteResult() {
    korrin::cli::StationResult r;
    r.time = "2026-12-13T20:00:00Z";
    r.port = "COM1";
    r.result = "complete";
    r.finalText = "Transfer Complete";
    return r;
}

TEST(StationLogFile, QuotingAndAppending) {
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

    // A header once, then one line per result, each on the disk when Append returns.
    korrin::cli::StationResult r;
    r.time = "2026-12-13T20:00:00Z";
    r.host = "bench-3";
    r.port = "COM1";
    r.file = "fw \"7\",b.hex";
    r.sha256 = std::string(64, 'a');
    r.fileRecords = 12;
    r.result = "different";
    r.records = 12;
    r.naks = 10;
    r.seconds = 1.04;
    r.verify = "differ";
    r.differAddress = "0040";
    r.finalText = "Difference at Address: 0040 (file 00401, unit 00402)";
    for (int run = 0; run < 2; ++run) {
        korrin::cli::StationLog log;
        std::string error;
        ASSERT_TRUE(log.Open("results.csv", error)) << error;
        ASSERT_TRUE(log.Append(r, error)) << error;
    }
    const std::string line = "2026-12-13T20:00:00Z,bench-3,COM1,,\"fw \"\"7\"\",b.hex\"," + r.sha256 +
                             ",12,different,12,10,0,1.0,differ,0040,\"" + r.finalText + "\"";
    EXPECT_EQ(ReadFile("results.csv"), korrin::cli::CsvHeader() + "\n" + line + "\n" + line + "\n");
    const auto rows = LogRows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].at("file"), r.file);
    EXPECT_EQ(rows[0].at("differ_address"), "0040");
    EXPECT_EQ(rows[0].at("final_text"), r.finalText);

    // A log that begins with any other line is never appended to, nor changed.
    const std::string others[] = {
        "time,port,by_id,result,records,naks,timeouts,seconds,final_text\n2026-12-13T19:00:00Z,COM1,,complete,5,0,0,0.1,"
        "Transfer Complete\n",
        "notes\n",
        korrin::cli::CsvHeader(),  // the header without its line end: another file's first line
    };
    for (const std::string& other : others) {
        WriteFile("old.csv", other);
        korrin::cli::StationLog log;
        std::string error;
        EXPECT_FALSE(log.Open("old.csv", error)) << other;
        EXPECT_FALSE(log.IsOpen());
        EXPECT_NE(error.find("old.csv: its first line is not this station's header"), std::string::npos) << error;
        EXPECT_EQ(ReadFile("old.csv"), other);
    }
}

// A log line the file system takes only in part: the part is taken back, the
// error says why, and the next line, with room again, lands whole after the
// last whole line. The file size limit stands in for a full disk.
TEST(StationLogFile, ALineIsWrittenWholeOrNotAtAll) {
    TempWorkDir dir;
    const struct {
        const char* name;
        off_t room;  // bytes the limit leaves
    } cases[] = {{"no room at all", 0}, {"room for part of the line", 10}};
    korrin::cli::StationResult r = CompleteResult();
    r.records = 20;
    const std::string line = korrin::cli::CsvLine(r) + "\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove("results.csv");
        korrin::cli::StationLog log;
        std::string error;
        ASSERT_TRUE(log.Open("results.csv", error)) << error;
        ASSERT_TRUE(log.Append(r, error)) << error;
        const std::string before = ReadFile("results.csv");
        {
            struct FileSizeLimit {
                rlimit saved{};
                void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
                explicit FileSizeLimit(rlim_t bytes) {
                    getrlimit(RLIMIT_FSIZE, &saved);
                    rlimit limit = saved;
                    limit.rlim_cur = bytes;
                    setrlimit(RLIMIT_FSIZE, &limit);
                }
                ~FileSizeLimit() {
                    setrlimit(RLIMIT_FSIZE, &saved);
                    signal(SIGXFSZ, oldHandler);
                }
            } limit(static_cast<rlim_t>(before.size() + c.room));
            EXPECT_FALSE(log.Append(r, error));
        }
        EXPECT_EQ(error, "results.csv: File too large");
        EXPECT_EQ(ReadFile("results.csv"), before) << "nothing of the failed line stays";
        ASSERT_TRUE(log.Append(r, error)) << error;
        EXPECT_EQ(ReadFile("results.csv"), before + line);
    }
}

// The log's name replaced, removed or rotated while the station runs: the
// next line goes where the name leads now, never into the file let go.
TEST(StationLogFile, EachLineGoesWhereTheNameLeadsNow) {
    TempWorkDir dir;
    const korrin::cli::StationResult r = CompleteResult();
    const std::string header = korrin::cli::CsvHeader() + "\n";
    const std::string line = korrin::cli::CsvLine(r) + "\n";
    const struct {
        const char* name;
        std::function<void()> change;
        bool appended;
        std::string after;    // results.csv after the second line
        std::string letGo;    // what the old file holds after, or "" when nothing is left of it
    } cases[] = {
        {"left alone", [] {}, true, header + line + line, ""},
        {"removed", [] { std::remove("results.csv"); }, true, header + line, ""},
        {"rotated", [] { fs::rename("results.csv", "results.csv.1"); }, true, header + line, header + line},
        {"saved by a spreadsheet (a new file, CR LF)",
         [&] {
             WriteFile("saved.tmp", korrin::cli::CsvHeader() + "\r\nedited\r\n");
             fs::rename("saved.tmp", "results.csv");
         },
         true, korrin::cli::CsvHeader() + "\r\nedited\r\n" + line, ""},
        {"emptied in place", [] { fs::resize_file("results.csv", 0); }, true, header + line, ""},
        {"rewritten in place as another file", [] { WriteFile("results.csv", "notes\n"); }, false, "notes\n", ""},
        {"replaced by another file",
         [] {
             WriteFile("other.tmp", "notes\n");
             fs::rename("other.tmp", "results.csv");
         },
         false, "notes\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove("results.csv");
        std::remove("results.csv.1");
        korrin::cli::StationLog log;
        std::string error;
        ASSERT_TRUE(log.Open("results.csv", error)) << error;
        ASSERT_TRUE(log.Append(r, error)) << error;
        c.change();
        EXPECT_EQ(log.Append(r, error), c.appended) << error;
        if (!c.appended) {
            EXPECT_NE(error.find("its first line is not this station's header"), std::string::npos) << error;
        }
        EXPECT_EQ(ReadFile("results.csv"), c.after);
        if (!c.letGo.empty()) {
            EXPECT_EQ(ReadFile("results.csv.1"), c.letGo);
        }
    }
}

// With a writer the log's sync is the writer's: lines are appended while it
// is held, one sync follows for all of them, and a sync that failed fails
// the next line (its own written all the same).
TEST(StationLogFile, TheSyncIsTheWritersJob) {
    TempWorkDir dir;
    const korrin::cli::StationResult r = CompleteResult();
    const std::string line = korrin::cli::CsvLine(r) + "\n";
    {
        korrin::testkit::HeldWriter held;
        korrin::cli::StationLog log;
        log.SetWriter(&held.writer);
        std::string error;
        ASSERT_TRUE(log.Open("results.csv", error)) << error;
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(log.Append(r, error)) << error;
        EXPECT_EQ(ReadFile("results.csv"), korrin::cli::CsvHeader() + "\n" + line + line + line);
        EXPECT_EQ(held.writer.Ran(), 0u) << "nothing synced yet: the writer is held";
        held.Release();
        held.writer.Drain();
        EXPECT_EQ(held.writer.Ran(), 2u) << "the hold and one sync for the header and the three lines";
    }
    // A FIFO takes no fsync (EINVAL): the failure reaches the next line.
    ASSERT_EQ(mkfifo("fifo.csv", 0600), 0);
    korrin::files::WriteBehind writer;
    korrin::cli::StationLog log;
    log.SetWriter(&writer);
    std::string error;
    ASSERT_TRUE(log.Open("fifo.csv", error)) << error;
    writer.Drain();
    EXPECT_FALSE(log.Append(r, error));
    EXPECT_EQ(error, "fifo.csv: the lines before this one may not be on the disk: Invalid argument (fsync)");
}

// A small file system of its own, mounted for the test (root only).
class SmallDisk {
public:
    explicit SmallDisk(const std::string& folder) : path(fs::absolute(folder).string()) {
        fs::create_directories(path);
        mounted = mount("tmpfs", path.c_str(), "tmpfs", 0, "size=8k") == 0;
    }
    ~SmallDisk() {
        if (mounted) umount2(path.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool Mounted() const { return mounted; }

private:
    std::string path;
    bool mounted = false;
};

// A station whose log's disk is full: the unit's result is still shown, it
// counts as failed, nothing of its line stays, and once there is room again
// the next unit's line is written whole; the run ends with exit 1.
TEST_F(MultiPort, StationCountsAUnitWhoseLogLineFailedAndLogsTheNextWhole) {
    SmallDisk disk("disk");
    if (!disk.Mounted()) GTEST_SKIP() << "needs a tmpfs mount (root)";
    const int records = 5;
    WriteFile("sample.txt", RecordFile(records));
    // The log's first page nearly full; the other page of the disk taken by a filler.
    std::string earlier = korrin::cli::CsvHeader() + "\n";
    korrin::cli::StationResult pastResult;
    pastResult.time = "2026-12-13T19:00:00Z";
    pastResult.port = "COM1";
    pastResult.result = "complete";
    pastResult.finalText = "Transfer Complete";
    const std::string past = korrin::cli::CsvLine(pastResult) + "\n";
    while (earlier.size() + past.size() < 4096 - 10) earlier += past;
    earlier += std::string(4096 - 10 - earlier.size() - 1, 'x') + "\n";
    WriteFile("disk/results.csv", earlier);
    WriteFile("disk/filler", std::string(4096, '0'));

    auto first = std::make_unique<SimUnit>(
        std::vector<std::string>{"--link", "./COM1", "--store", "first.txt", "--exit-after", "1"}, "sim1");
    ASSERT_TRUE(first->Ready());
    Child loader(KORRIN_DL, {"station", "download", "sample.txt", "--port", "1", "--log", "disk/results.csv"},
                 "loader");
    auto says = [&](const std::string& text) { return loader.Err().find(text) != std::string::npos; };
    ASSERT_TRUE(korrin::testkit::WaitUntil([&] { return says("Failed to Write the Log"); }, 30s)) << loader.Err();
    EXPECT_EQ(ReadFile("disk/results.csv"), earlier) << "nothing of the failed line stays";

    fs::remove("disk/filler");
    first.reset();
    SimUnit second({"--link", "./COM1", "--store", "second.txt"}, "sim2");
    ASSERT_TRUE(second.Ready());
    ASSERT_TRUE(korrin::testkit::WaitUntil([&] { return ReadFile("disk/results.csv").size() > earlier.size(); }, 30s))
        << loader.Err();
    loader.Signal(SIGINT);
    const korrin::testkit::ChildEnding r = loader.Wait(30s);
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.code, korrin::cli::kExitFailed) << r.err;
    EXPECT_EQ(r.out, "Units loaded: 1, failed: 1\n");
    EXPECT_NE(r.err.find("COM1: Transfer Complete (loaded 0, failed 1)\n"
                         "COM1: Failed to Write the Log: disk/results.csv: No space left on device\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("COM1: Transfer Complete (loaded 1, failed 1)\n"), std::string::npos) << r.err;
    const std::string log = ReadFile("disk/results.csv");
    ASSERT_EQ(log.rfind(earlier, 0), 0u);
    const auto added = Lines(log.substr(earlier.size()));
    ASSERT_EQ(added.size(), 1u) << log.substr(earlier.size());
    WriteFile("added.csv", korrin::cli::CsvHeader() + "\n" + added[0] + "\n");
    const auto rows = LogRows("added.csv");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("result"), "complete");
    EXPECT_EQ(rows[0].at("records"), std::to_string(records));
}

// A station ended by a hang-up (its terminal or ssh session closed) or a kill
// ends as on Ctrl-C: the unit half loaded is logged "interrupted", the summary
// is printed and no scratch folder stays.
TEST_F(MultiPort, StationEndsOnAHangUpOrAKillAsOnCtrlC) {
    fs::create_directory("tmp");
    const char* tmpWas = std::getenv("TMPDIR");
    const std::string previousTmp = tmpWas != nullptr ? tmpWas : "";
    setenv("TMPDIR", (fs::current_path() / "tmp").c_str(), 1);
    struct Restore {
        std::string value;
        ~Restore() { value.empty() ? unsetenv("TMPDIR") : setenv("TMPDIR", value.c_str(), 1); }
    } restore{previousTmp};
    WriteFile("sample.txt", RecordFile(500));
    for (const int signal : {SIGHUP, SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        std::remove("results.csv");
        std::remove("stored.txt");
        const std::string tag = std::to_string(signal);
        // Paced like a 9600 baud line, so the load is still running when the signal comes.
        SimUnit unit({"--link", "./COM1", "--store", "stored.txt", "--line-baud", "9600"}, "sim" + tag);
        ASSERT_TRUE(unit.Ready());
        Child loader(KORRIN_DL, {"station", "download", "sample.txt", "--port", "1", "--log", "results.csv"},
                     "loader" + tag);
        ASSERT_TRUE(korrin::testkit::WaitUntil(
            [] { return fs::exists("stored.txt") && fs::file_size("stored.txt") >= 20 * kRecordLineBytes; }, 30s))
            << loader.Err();
        loader.Signal(signal);
        const korrin::testkit::ChildEnding r = loader.Wait(30s);
        ASSERT_TRUE(r.ended);
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_EQ(r.out, "Units loaded: 0, failed: 1\n");
        const auto rows = LogRows();
        ASSERT_EQ(rows.size(), 1u) << ReadFile("results.csv");
        EXPECT_EQ(rows[0].at("result"), "interrupted");
        EXPECT_TRUE(fs::is_empty("tmp")) << "every scratch folder removed";
    }
}

// A station whose standard output and error lead into a pipe nobody reads
// any more goes on loading: only what it prints is lost.
TEST_F(MultiPort, StationGoesOnLoadingWhenItsOutputIsClosed) {
    WriteFile("sample.txt", RecordFile(5));
    auto unit = std::make_unique<SimUnit>(
        std::vector<std::string>{"--link", "./COM1", "--store", "first.txt", "--exit-after", "1"}, "sim1");
    ASSERT_TRUE(unit->Ready());
    // Both lead into a pipe whose reader has ended before the station starts.
    Child loader("/bin/bash",
                 {"-c", "exec 1> >(exit 0) 2>&1; wait $!; exec \"$0\" station download sample.txt --port 1 --log "
                        "results.csv",
                  KORRIN_DL},
                 "loader");
    ASSERT_TRUE(korrin::testkit::WaitUntil([] { return LogRows().size() == 1; }, 30s));
    // A second unit after the first: the station printed between them and is still there.
    unit.reset();
    SimUnit second({"--link", "./COM1", "--store", "second.txt"}, "sim2");
    ASSERT_TRUE(second.Ready());
    ASSERT_TRUE(korrin::testkit::WaitUntil([] { return LogRows().size() == 2; }, 30s));
    loader.Signal(SIGINT);
    const korrin::testkit::ChildEnding r = loader.Wait(30s);
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.code, 0);
    for (const auto& row : LogRows()) EXPECT_EQ(row.at("result"), "complete");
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

    // The file is rebuilt while the station runs: units still get, and the
    // log still names, the content the station started with.
    const std::string sum = Sha256Sum("sample.txt");
    WriteFile("sample.txt", RecordFile(3));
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
    ASSERT_EQ(sum.size(), 64u);
    for (const auto& row : LogRows()) {
        EXPECT_EQ(row.at("time").size(), 20u) << "UTC time: " << row.at("time");
        EXPECT_EQ(row.at("host"), korrin::cli::HostName());
        EXPECT_FALSE(row.at("host").empty());
        ports.push_back(row.at("port"));
        EXPECT_EQ(row.at("by_id"), "") << "a pty has no by-id name";
        EXPECT_EQ(row.at("file"), "sample.txt");
        EXPECT_EQ(row.at("sha256"), sum);
        EXPECT_EQ(row.at("file_records"), std::to_string(records));
        EXPECT_EQ(row.at("result"), "complete");
        EXPECT_EQ(row.at("records"), std::to_string(records));
        EXPECT_EQ(row.at("verify"), "") << "no --verify";
        EXPECT_EQ(row.at("differ_address"), "");
        EXPECT_EQ(row.at("final_text"), "Transfer Complete");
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
    for (const auto& row : LogRows()) {
        EXPECT_EQ(row.at("port"), "COM1");
        EXPECT_EQ(row.at("result"), "complete");
        EXPECT_EQ(row.at("records"), std::to_string(records));
        EXPECT_EQ(row.at("final_text"), "Transfer Complete");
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
    const auto rows = LogRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("port"), "COM1");
    EXPECT_EQ(rows[0].at("result"), "failed");
    EXPECT_EQ(rows[0].at("records"), "0");
    EXPECT_EQ(rows[0].at("file_records"), "5");
    EXPECT_EQ(rows[0].at("naks"), "10");
    EXPECT_EQ(rows[0].at("final_text"), failure);
    // The result in the one form every result takes: its text, then the counts.
    EXPECT_NE(r.err.find("COM1: " + failure + " (loaded 0, failed 1)\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("COM1: loaded 0, failed 1\n"), std::string::npos) << r.err;
}

// A log begun by another program, or by a station that wrote other
// columns, is refused before any unit is asked for, and left as it was.
TEST_F(MultiPort, StationRefusesALogWithAnotherHeaderBeforeTouchingAUnit) {
    WriteFile("sample.txt", RecordFile(5));
    const std::string old = "time,port,by_id,result,records,naks,timeouts,seconds,final_text\n";
    WriteFile("results.csv", old);
    SimUnit unit({"--link", "./COM1", "--trace", "unit.trace"}, "sim1");
    ASSERT_TRUE(unit.Ready());
    const RunResult r = RunLoader({"station", "download", "sample.txt", "--port", "1", "--log", "results.csv"});
    EXPECT_EQ(r.code, korrin::cli::kExitFailed) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("results.csv: its first line is not this station's header (" + korrin::cli::CsvHeader() +
                         "); give --log a new file name"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(ReadFile("results.csv"), old);
    EXPECT_EQ(FindsHeard("unit.trace"), 0) << "no unit is asked for";
}

// A station takes the options download takes for a file in another format:
// a binary at a base address, its gaps filled, loads as convert writes it.
TEST_F(MultiPort, StationLoadsABinaryAtItsBase) {
    std::string image(16, '\x11');
    image += "\x22\x22\x22\x22";
    WriteFile("fw.img", image);
    const std::vector<std::string> format = {"--from", "bin", "--base", "100", "--fill", "00"};
    std::vector<std::string> args = {"convert", "fw.img", "expected.txt", "--to", "records"};
    args.insert(args.end(), format.begin(), format.end());
    ASSERT_EQ(RunLoader(args).code, 0);
    const std::string expected = ReadFile("expected.txt");
    // The rows from 0000 up to the base filled, then the file's bytes.
    const auto rows = Lines(expected);
    ASSERT_EQ(rows.size(), 18u) << expected;
    EXPECT_EQ(rows[0], "0000" + std::string(32, '0'));
    EXPECT_EQ(rows[16], "0100" + std::string(32, '1'));
    EXPECT_EQ(rows[17], "011022222222" + std::string(24, '0'));

    SimUnit unit({"--link", "./COM1", "--store", "store.txt"}, "sim1");
    ASSERT_TRUE(unit.Ready());
    args = {"station", "download", "fw.img", "--port", "1", "--log", "results.csv"};
    args.insert(args.end(), format.begin(), format.end());
    Child loader(KORRIN_DL, args, "loader");
    ASSERT_TRUE(korrin::testkit::WaitUntil([&] { return StationLogLines().size() == 2; }, 30s)) << loader.Err();
    EXPECT_EQ(ReadFile("store.txt"), expected);
    loader.Signal(SIGINT);
    const korrin::testkit::ChildEnding r = loader.Wait(30s);
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Units loaded: 1, failed: 0\n");
}

// --port COM on a station: a port whose device appears after the start, even
// when none was there at the start, is watched and its unit loaded; as a COM
// link here, or as a USB adapter with no link (the machine's port table is
// read again at each look, so the adapter gets its number).
TEST_F(MultiPort, StationOnEveryComWatchesPortsThatAppearLater) {
    const struct {
        const char* name;
        std::string firstLink;
        std::string laterLink;
    } cases[] = {
        {"COM links", "./COM1", "./COM2"},
        {"adapters", dir.DeviceLinks() + "/usb-Korrin_Unit_A-if00-port0",
         dir.DeviceLinks() + "/usb-Korrin_Unit_B-if00-port0"},
    };
    const std::string sample = RecordFile(6);
    WriteFile("sample.txt", sample);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Numbers 1 and 2 free for the adapters to take; each case starts with no log or stores.
        for (const char* name : {"COM1", "COM2", "results.csv", "first.txt", "later.txt"}) std::remove(name);
        Child loader(KORRIN_DL, {"station", "download", "sample.txt", "--port", "COM", "--log", "results.csv"},
                     "loader");
        SimUnit first({"--link", c.firstLink, "--store", "first.txt"}, "sim1");
        ASSERT_TRUE(first.Ready());
        ASSERT_TRUE(korrin::testkit::WaitUntil([&] { return StationLogLines().size() == 2; }, 30s)) << loader.Err();
        // The station is surely under way now: a port that comes later.
        SimUnit later({"--link", c.laterLink, "--store", "later.txt"}, "sim2");
        ASSERT_TRUE(later.Ready());
        ASSERT_TRUE(korrin::testkit::WaitUntil([&] { return StationLogLines().size() == 3; }, 30s)) << loader.Err();
        EXPECT_EQ(ReadFile("first.txt"), sample);
        EXPECT_EQ(ReadFile("later.txt"), sample);

        loader.Signal(SIGINT);
        const korrin::testkit::ChildEnding r = loader.Wait(30s);
        ASSERT_TRUE(r.ended);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, "Units loaded: 2, failed: 0\n");
        ExpectEveryLineNamesAPort(r.err, {"COM1", "COM2"});
    }
}

// A station's unit keeps who it was: a slow unit left in place is loaded
// once, however late it answers the presence probes; a unit pulled mid-load
// is logged line-lost under the by-id name its adapter had when it was found.
TEST_F(MultiPort, StationKnowsEachUnitItLoaded) {
    const std::string adapter = "usb-Korrin_Unit_SN0042-if00-port0";
    WriteFile("slow.txt", RecordFile(5));
    WriteFile("long.txt", RecordFile(3000));
    {
        SCOPED_TRACE("slow unit in place");
        SimUnit unit({"--link", "./COM1", "--reply-delay-ms", "300", "--trace", "unit.trace"}, "slow");
        ASSERT_TRUE(unit.Ready());
        Child loader(KORRIN_DL, {"station", "download", "slow.txt", "--port", "1", "--log", "slow.csv"}, "loader");
        // Loaded, then probed for well over the time a missed "r" was once given.
        ASSERT_TRUE(korrin::testkit::WaitUntil([&] { return FindsHeard("unit.trace") >= 30; }, 60s)) << loader.Err();
        loader.Signal(SIGINT);
        const korrin::testkit::ChildEnding r = loader.Wait(30s);
        ASSERT_TRUE(r.ended);
        EXPECT_EQ(r.out, "Units loaded: 1, failed: 0\n") << r.err;
    }
    {
        SCOPED_TRACE("pulled mid-load");
        std::remove("COM1");  // number 1 free for the adapter to take
        auto unit = std::make_unique<SimUnit>(std::vector<std::string>{"--link", dir.DeviceLinks() + "/" + adapter},
                                              "pulled");
        ASSERT_TRUE(unit->Ready());
        Child loader(KORRIN_DL, {"station", "download", "long.txt", "--port", "COM", "--log", "results.csv",
                                 "--progress", "json"}, "loader");
        ASSERT_TRUE(korrin::testkit::WaitUntil(
            [&] { return loader.Err().find("\"records\":20,") != std::string::npos; }, 30s)) << loader.Err();
        unit->Kill();
        ASSERT_TRUE(korrin::testkit::WaitUntil([&] { return StationLogLines().size() == 2; }, 30s)) << loader.Err();
        loader.Signal(SIGINT);
        ASSERT_TRUE(loader.Wait(30s).ended);
        const auto rows = LogRows();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].at("result"), "line-lost");
        EXPECT_EQ(rows[0].at("by_id"), dir.DeviceLinks() + "/" + adapter);
    }
}

// A board that comes back under its own USB serial right after its load
// (re-enumerated after programming) is the unit just loaded: a station says
// so and does not load it again, unless told to with --load-again.
TEST_F(MultiPort, StationDoesNotLoadAUnitBackUnderItsOwnNameAgain) {
    const std::string adapter = "usb-Korrin_Unit_SN0042-if00-port0";
    WriteFile("sample.txt", RecordFile(4));
    for (const bool loadAgain : {false, true}) {
        SCOPED_TRACE(loadAgain ? "--load-again" : "by default");
        for (const char* name : {"COM1", "results.csv", "first.txt", "back.txt"}) std::remove(name);
        std::vector<std::string> args{"station", "download", "sample.txt", "--port", "COM", "--log", "results.csv"};
        if (loadAgain) args.push_back("--load-again");
        auto first = std::make_unique<SimUnit>(
            std::vector<std::string>{"--link", dir.DeviceLinks() + "/" + adapter, "--store", "first.txt"}, "first");
        ASSERT_TRUE(first->Ready());
        Child loader(KORRIN_DL, args, "loader");
        ASSERT_TRUE(korrin::testkit::WaitUntil([&] { return StationLogLines().size() == 2; }, 30s)) << loader.Err();
        first->Kill();
        SimUnit back({"--link", dir.DeviceLinks() + "/" + adapter, "--store", "back.txt"}, "back");
        ASSERT_TRUE(back.Ready());
        if (loadAgain) {
            ASSERT_TRUE(korrin::testkit::WaitUntil([&] { return StationLogLines().size() == 3; }, 30s))
                << loader.Err();
        } else {
            ASSERT_TRUE(korrin::testkit::WaitUntil(
                [&] { return loader.Err().find(adapter + " loaded ") != std::string::npos; }, 30s))
                << loader.Err();
            EXPECT_NE(loader.Err().find("s ago; not loaded again"), std::string::npos) << loader.Err();
        }
        loader.Signal(SIGINT);
        const korrin::testkit::ChildEnding r = loader.Wait(30s);
        ASSERT_TRUE(r.ended);
        EXPECT_EQ(r.out, loadAgain ? "Units loaded: 2, failed: 0\n" : "Units loaded: 1, failed: 0\n") << r.err;
        EXPECT_EQ(fs::exists("back.txt"), loadAgain);
    }
}

// On an adapter that stays, units swapped behind it share its by-id name: a
// unit that went silent in place and a new one answering are two units,
// whatever the name, and the new one is loaded.
TEST_F(MultiPort, StationLoadsTheNextUnitBehindAnAdapterThatStays) {
    const std::string adapter = "usb-Korrin_Cable_X1-if00-port0";
    WriteFile("sample.txt", RecordFile(4));
    std::remove("COM1");  // number 1 free for the adapter to take
    SimUnit unit({"--link", dir.DeviceLinks() + "/" + adapter, "--store", "store.txt"}, "cable");
    ASSERT_TRUE(unit.Ready());
    Child loader(KORRIN_DL, {"station", "download", "sample.txt", "--port", "COM", "--log", "results.csv"}, "loader");
    ASSERT_TRUE(korrin::testkit::WaitUntil([&] { return StationLogLines().size() == 2; }, 30s)) << loader.Err();
    fs::remove("store.txt");
    unit.Signal(SIGUSR1);  // the unit taken off the cable
    ASSERT_TRUE(unit.WaitForOutput("not answering\n")) << unit.Out();
    ASSERT_TRUE(korrin::testkit::WaitUntil(
        [&] { return loader.Err().find("Waiting for a Unit") != std::string::npos; }, 30s)) << loader.Err();
    unit.Signal(SIGUSR2);  // another one put on it
    ASSERT_TRUE(korrin::testkit::WaitUntil([&] { return StationLogLines().size() == 3; }, 30s)) << loader.Err();
    EXPECT_EQ(loader.Err().find("not loaded again"), std::string::npos) << loader.Err();
    loader.Signal(SIGINT);
    const korrin::testkit::ChildEnding r = loader.Wait(30s);
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.out, "Units loaded: 2, failed: 0\n") << r.err;
}

// Units swapped on one port faster than a person could, at every moment of
// the station's watch: each new unit is loaded and logged, none passes for
// the one before it.
TEST_F(MultiPort, StationLoadsEveryUnitSwappedInQuickly) {
    const std::string sample = RecordFile(2);
    WriteFile("sample.txt", sample);
    Child loader(KORRIN_DL, {"station", "download", "sample.txt", "--port", "COM1", "--log", "results.csv"}, "loader");
    const int units = 8;
    for (int i = 0; i < units; ++i) {
        const std::string store = "unit" + std::to_string(i) + ".txt";
        auto unit = std::make_unique<SimUnit>(std::vector<std::string>{"--link", "./COM1", "--store", store},
                                              "sim" + std::to_string(i));
        ASSERT_TRUE(unit->Ready());
        ASSERT_TRUE(korrin::testkit::WaitUntil([&] { return StationLogLines().size() == size_t(i) + 2; }, 30s))
            << "unit " << i << " was not loaded\n" << loader.Err();
        EXPECT_EQ(ReadFile(store), sample) << "unit " << i;
        // Left in place a while (each unit a different while, so the swaps
        // fall at every point of the watch), then swapped within a moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(170 * i));
        unit->Kill();
    }
    loader.Signal(SIGINT);
    const korrin::testkit::ChildEnding r = loader.Wait(30s);
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Units loaded: " + std::to_string(units) + ", failed: 0\n");
}

// download --verify reads each unit's records back once it is loaded: a unit
// that keeps what it acknowledged matches, one that keeps a changed byte
// differs (exit 4), on one port, on several and in a station, in both timings.
TEST_F(MultiPort, DownloadVerifyReadsEachUnitBack) {
    WriteFile("sample.txt", RecordFile(4));
    // The unit that keeps what it is sent naks every other block it is sent
    // first: the counts of the load must survive its read-back.
    SimUnit keeps({"--link", "./COM1", "--nak-every", "2"}, "sim1");
    SimUnit changes({"--link", "./COM2", "--misstore-every", "3"}, "sim2");
    ASSERT_TRUE(keeps.Ready());
    ASSERT_TRUE(changes.Ready());
    for (const char* timing : {"ticks", "fast"}) {
        SCOPED_TRACE(timing);
        auto run = [&](std::vector<std::string> ports, std::vector<std::string> args = {}) {
            args.insert(args.end(), {"--timing", timing, "download", "sample.txt", "--verify"});
            for (const std::string& port : ports) args.insert(args.end(), {"--port", port});
            return RunLoader(args);
        };
        const RunResult good = run({"COM1"});
        EXPECT_EQ(good.code, 0) << good.err;
        EXPECT_EQ(good.out, "Transfer Complete\nRecords Match (4 records)\n");
        const RunResult bad = run({"COM2"});
        EXPECT_EQ(bad.code, 4) << bad.err;
        EXPECT_EQ(bad.out, "Transfer Complete\n");
        EXPECT_NE(bad.err.find("Difference at Address: "), std::string::npos) << bad.err;

        const RunResult both = run({"COM1", "COM2"}, {"--progress", "json"});
        EXPECT_EQ(both.code, 4) << both.err;
        const auto rows = Lines(both.out);
        ASSERT_EQ(rows.size(), 3u) << both.out;
        // The load's records and naks, not the read-back's.
        EXPECT_EQ(rows[1].rfind("COM1  match              4      5", 0), 0u) << rows[1];
        // Each port's end gives its own time, and its transfer's within it.
        int ends = 0;
        for (const std::string& line : Lines(both.err)) {
            const json object = json::parse(line);
            if (!object.contains("success") && !object.contains("failure")) continue;
            ++ends;
            EXPECT_GT(object.at("transferSeconds").get<double>(), 0) << line;
            EXPECT_LE(object.at("transferSeconds").get<double>(), object.at("seconds").get<double>()) << line;
        }
        EXPECT_EQ(ends, 2) << both.err;
        EXPECT_NE(rows[1].find("Records Match (4 records)"), std::string::npos) << rows[1];
        EXPECT_EQ(rows[2].rfind("COM2  different", 0), 0u) << rows[2];
        EXPECT_NE(rows[2].find("Difference at Address: "), std::string::npos) << rows[2];
    }

    // A station counts the unit whose records differ as failed, and logs why.
    Child station(KORRIN_DL, {"station", "download", "sample.txt", "--verify", "--port", "COM2", "--log", "results.csv"},
                  "station");
    ASSERT_TRUE(korrin::testkit::WaitUntil([&] { return StationLogLines().size() == 2; }, 30s)) << station.Err();
    station.Signal(SIGINT);
    const korrin::testkit::ChildEnding r = station.Wait(30s);
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.out, "Units loaded: 0, failed: 1\n");
    const auto rows = LogRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("result"), "different");
    EXPECT_EQ(rows[0].at("verify"), "differ");
    // The simulated unit changes every third block it acknowledges, the
    // start block counted: the first record changed is the one at 0010.
    EXPECT_EQ(rows[0].at("differ_address"), "0010");
    EXPECT_EQ(rows[0].at("final_text").rfind("Difference at Address: 0010 ", 0), 0u) << rows[0].at("final_text");

    // The unit that keeps what it is sent: "match" in the log.
    Child good(KORRIN_DL, {"station", "download", "sample.txt", "--verify", "--port", "COM1", "--log", "good.csv"},
               "good");
    ASSERT_TRUE(korrin::testkit::WaitUntil([&] { return LogRows("good.csv").size() == 1; }, 30s)) << good.Err();
    good.Signal(SIGINT);
    ASSERT_TRUE(good.Wait(30s).ended);
    const auto goodRows = LogRows("good.csv");
    ASSERT_EQ(goodRows.size(), 1u);
    EXPECT_EQ(goodRows[0].at("result"), "match");
    EXPECT_EQ(goodRows[0].at("verify"), "match");
    EXPECT_EQ(goodRows[0].at("differ_address"), "");
    EXPECT_EQ(goodRows[0].at("records"), "4");
    EXPECT_EQ(goodRows[0].at("naks"), "5");
}

// What several ports say: refusals in the usual form and true for the
// command given, a reason without a unit with a single run's keys, and no
// line whose port contradicts the engine's "Port N".
TEST_F(MultiPort, TextsOfSeveralPortsAreTrueAndInTheUsualForm) {
    WriteFile("sample.txt", RecordFile(2));
    const struct {
        std::vector<std::string> args;
        std::string err;
    } refusals[] = {
        {{"--trace", "wire.log", "station", "download", "sample.txt", "--port", "1"},
         "korrin-dl: --trace does not work with station (see korrin-dl --help)\n"},
        {{"--trace", "wire.log", "find", "--port", "1", "--port", "2"},
         "korrin-dl: --trace works with one --port only (see korrin-dl --help)\n"},
        {{"upload", "back.hex", "--to", "ihex", "--port", "1", "--port", "2"},
         "korrin-dl: upload --to works with one --port only (see korrin-dl --help)\n"},
    };
    for (const auto& c : refusals) {
        const RunResult r = RunLoader(c.args);
        EXPECT_EQ(r.code, 2) << c.args[2];
        EXPECT_EQ(r.err, c.err);
    }

    // Nothing on COM4 or COM5: the reasons carry port, device, reason and text, as with one port.
    const RunResult one = RunLoader({"find", "--port", "4", "--progress", "json"});
    const RunResult two = RunLoader({"find", "--port", "4", "--port", "5", "--progress", "json"});
    EXPECT_EQ(one.code, 3);
    EXPECT_EQ(two.code, 3);
    auto reasonKeys = [](const std::string& err) {
        std::vector<std::vector<std::string>> keys;
        for (const auto& line : Lines(err)) {
            const json object = json::parse(line);
            if (!object.contains("reason")) continue;
            std::vector<std::string> names;
            for (const auto& item : object.items()) names.push_back(item.key());
            keys.push_back(names);
        }
        return keys;
    };
    const std::vector<std::string> keys = {"device", "port", "reason", "text"};
    EXPECT_EQ(reasonKeys(one.err), std::vector<std::vector<std::string>>(1, keys)) << one.err;
    EXPECT_EQ(reasonKeys(two.err), std::vector<std::vector<std::string>>(2, keys)) << two.err;
    EXPECT_EQ(two.err.find("\"detail\""), std::string::npos) << two.err;

    // Units on COM2 and on COM8, and one named by its link: each line's "Port N" fits its label.
    SimUnit a({"--link", "./COM2"}, "sim2");
    SimUnit b({"--link", "./COM8"}, "sim8");
    fs::create_directories("rig");
    SimUnit c({"--link", "rig/COM3"}, "sim3");
    ASSERT_TRUE(a.Ready() && b.Ready() && c.Ready());
    const RunResult found = RunLoader({"find", "--port", "2", "--port", "8", "--port", "rig/COM3"}, 60s);
    EXPECT_EQ(found.code, 0) << found.err;
    for (const auto& line : Lines(found.err)) {
        const size_t colon = line.find(": ");
        ASSERT_NE(colon, std::string::npos) << line;
        const std::string label = line.substr(0, colon);
        const size_t port = line.find("Port ");
        if (port == std::string::npos) continue;
        const bool same = "COM" + line.substr(port + 5, 1) == label;
        const bool said =
            line.size() > label.size() + 2 && line.substr(line.size() - label.size() - 2) == "(" + label + ")";
        EXPECT_TRUE(same || said) << line;
    }
    EXPECT_NE(found.err.find("COM3: Data Loader Ready on Port 1 (COM3)"), std::string::npos) << found.err;
    EXPECT_NE(found.err.find("COM8: Data Loader Ready on Port 8\n"), std::string::npos) << found.err;
}


// A number names an adapter, not the device node it had: bench A's adapter
// pulled while its unit is still silent frees its node, another adapter's
// line takes it, and the run searching COM1 must not ask (let alone load)
// the unit behind it; the other adapter gets a number of its own, and A's
// unit is loaded as COM1 once A is back.
TEST_F(MultiPort, ANumberIsNotOpenedOnceItsAdapterLeftTheNode) {
    const std::string table = dir.StateHome() + "/korrin-data-loader/ports.txt";
    const struct {
        const char* name;
        std::string otherLink;  // how the other adapter is listed
        std::string otherName;  // what the table remembers it by
    } cases[] = {
        {"by a by-id name of its own", dir.DeviceLinks() + "/usb-Korrin_Bench_C-if00-port0",
         "usb-Korrin_Bench_C-if00-port0"},
        {"by its USB port", dir.DeviceLinks() + "/usb-Korrin_Same-if00-port0/pci-0000:00:14.0-usb-0:3:1.0-port0",
         "usb-Korrin_Same-if00-port0"},
    };
    const std::string sample = RecordFile(6);
    WriteFile("sample.txt", sample);
    int benches = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* name : {"COM1", "COM2", "a.txt", "a.trace", "back.txt", "b.txt"}) std::remove(name);
        // Benches of their own each case: a unit of the last may still be leaving.
        const std::string bench = std::to_string(++benches);
        const std::string nameA = "usb-Korrin_Bench_A" + bench + "-if00-port0";
        const std::string nameB = "usb-Korrin_Bench_B" + bench + "-if00-port0";
        const std::string linkA = dir.DeviceLinks() + "/" + nameA;
        // Bench A's adapter holds COM1, bench B's COM2.
        fs::create_directories(fs::path(table).parent_path());
        WriteFile(table, "1 2026-12-14T10:00:00Z by-id/" + nameA + "\n2 2026-12-14T10:00:00Z by-id/" + nameB + "\n");
        auto a = std::make_unique<SimUnit>(
            std::vector<std::string>{"--link", linkA, "--store", "a.txt", "--trace", "a.trace"}, "simA" + bench);
        ASSERT_TRUE(a->Ready());
        a->Signal(SIGUSR1);
        ASSERT_TRUE(a->WaitForOutput("not answering"));
        SimUnit b({"--link", dir.DeviceLinks() + "/" + nameB, "--store", "b.txt"}, "simB" + bench);
        ASSERT_TRUE(b.Ready());
        std::error_code ec;
        const std::string node = fs::canonical(linkA, ec).string();
        ASSERT_FALSE(node.empty()) << linkA << ": " << ec.message() << "\n" << a->Out();
        Child loader(KORRIN_DL, {"download", "sample.txt", "--port", "1", "--port", "2", "--passes", "0"},
                     "loader" + bench);
        ASSERT_TRUE(korrin::testkit::WaitUntil([&] { return FindsHeard("a.trace") >= 1; }, 30s)) << loader.Err();

        // A pulled: its node free, the other adapter's line takes it.
        a->Kill();
        a.reset();
        fs::remove(linkA, ec);
        // The node comes back as soon as the loader lets the dead line go:
        // lower free numbers are held meanwhile, as the lowest is given first.
        const auto numberOf = [](const std::string& path) { return std::stoi(path.substr(path.rfind('/') + 1)); };
        std::vector<std::unique_ptr<korrin::testkit::PtyUnit>> lower;
        std::unique_ptr<korrin::testkit::PtyUnit> taken;
        korrin::testkit::WaitUntil([&] {
            auto pty = std::make_unique<korrin::testkit::PtyUnit>(0);
            if (pty->DevicePath() == node) {
                taken = std::move(pty);
            } else if (numberOf(pty->DevicePath()) < numberOf(node)) {
                lower.push_back(std::move(pty));
            }
            return taken != nullptr;
        }, 10s);
        if (!taken) GTEST_SKIP() << node << " was taken by another program";
        korrin::testkit::PtyUnit& other = *taken;
        fs::create_directories(fs::path(c.otherLink).parent_path());
        fs::create_symlink(node, c.otherLink);

        // Either COM1 opens the node and asks for a unit (the fault), or the
        // table is read again and remembers the other adapter by its own name.
        ASSERT_TRUE(korrin::testkit::WaitUntil(
            [&] { return other.Available() > 0 || ReadFile(table).find(c.otherName) != std::string::npos; }, 60s))
            << loader.Err();
        EXPECT_EQ(other.Drain(), "") << "COM1 opened the node its adapter had left\n" << loader.Err();
        EXPECT_NE(ReadFile(table).find("\n3 "), std::string::npos) << ReadFile(table);

        // A back (on whatever node): its unit is COM1's.
        fs::remove(c.otherLink);
        SimUnit back({"--link", linkA, "--store", "back.txt"}, "back" + bench);
        ASSERT_TRUE(back.Ready());
        const korrin::testkit::ChildEnding r = loader.Wait(60s);
        ASSERT_TRUE(r.ended);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(ReadFile("back.txt"), sample);
        EXPECT_EQ(ReadFile("b.txt"), sample);
        EXPECT_EQ(FinalText(r.out, "COM1"), "Transfer Complete") << r.out;
        EXPECT_EQ(other.Drain(), "");
        fs::remove_all(fs::path(c.otherLink).parent_path() == fs::path(dir.DeviceLinks())
                           ? fs::path(c.otherLink)
                           : fs::path(c.otherLink).parent_path());
    }
}

// A run started before its adapter is plugged in loads the unit once it is:
// the table is read again at every round, whatever the run.
TEST_F(MultiPort, AnAdapterPluggedInAfterTheStartIsLoaded) {
    const std::string name = "usb-Korrin_Late_SN0007-if00-port0";
    const struct {
        const char* name;
        std::vector<std::string> args;
        bool station;
    } cases[] = {
        {"station --port 1", {"station", "download", "sample.txt", "--port", "1", "--log", "results.csv"}, true},
        {"several ports", {"download", "sample.txt", "--port", "1", "--port", "2", "--passes", "0"}, false},
    };
    const std::string sample = RecordFile(5);
    WriteFile("sample.txt", sample);
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = std::to_string(++run);
        for (const char* file : {"COM1", "COM2", "results.csv", "late.txt", "two.txt"}) std::remove(file);
        fs::remove_all(dir.StateHome());
        // COM2, when asked for, is a unit there from the start.
        std::optional<SimUnit> two;
        if (!c.station) {
            two.emplace(std::vector<std::string>{"--link", "./COM2", "--store", "two.txt"}, "two" + tag);
            ASSERT_TRUE(two->Ready());
        }
        Child loader(KORRIN_DL, c.args, "loader" + tag);
        // Under way: COM1 has been looked for, with nothing behind it.
        ASSERT_TRUE(korrin::testkit::WaitUntil([&] { return loader.Err().find("COM1") != std::string::npos; }, 30s))
            << loader.Err();
        SimUnit late({"--link", dir.DeviceLinks() + "/" + name, "--store", "late.txt"}, "late" + tag);
        ASSERT_TRUE(late.Ready());
        if (c.station) {
            ASSERT_TRUE(korrin::testkit::WaitUntil([&] { return StationLogLines().size() == 2; }, 30s))
                << loader.Err();
            loader.Signal(SIGINT);
        }
        const korrin::testkit::ChildEnding r = loader.Wait(60s);
        ASSERT_TRUE(r.ended);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(ReadFile("late.txt"), sample);
        if (c.station) {
            EXPECT_EQ(r.out, "Units loaded: 1, failed: 0\n") << r.err;
        } else {
            EXPECT_EQ(FinalText(r.out, "COM1"), "Transfer Complete") << r.out;
            EXPECT_EQ(ReadFile("two.txt"), sample);
        }
    }
}

}  // namespace
