// korrin-dl as a new user meets it: what a failed file says, a missing file
// that must not start a search, a line pulled mid-transfer, JSON on stderr,
// an unusable TMPDIR or baud rate, a very long check, a narrow terminal, and
// a port captured with $(korrin-dl find). Each one through the real program.
#include "Blocks.h"
#include "ProcessKit.h"
#include "PtyKit.h"
#include "ScopedEnv.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

using namespace korrin::clitest;
using korrin::testkit::ScopedEnv;
using korrin::testkit::WaitUntil;
namespace fs = std::filesystem;
using nlohmann::json;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Every stderr line of a --progress json run, each parsed; fails the test on
// a line that is not a JSON object.
std::vector<json> JsonLines(const std::string& err) {
    std::vector<json> objects;
    for (const std::string& line : Lines(err)) {
        json value = json::parse(line, nullptr, false);
        EXPECT_TRUE(!value.is_discarded() && value.is_object()) << "not a JSON object: " << line;
        if (!value.is_discarded()) objects.push_back(std::move(value));
    }
    return objects;
}

// The last object that has key, if any.
std::optional<json> Last(const std::vector<json>& objects, const char* key) {
    for (auto it = objects.rbegin(); it != objects.rend(); ++it) {
        if (it->is_object() && it->contains(key)) return *it;
    }
    return std::nullopt;
}

class FirstUse : public ::testing::Test {
protected:
    korrin::testkit::TempWorkDir dir;
};

// The failure text first, as always; then the file that was tried, as the
// naming rule names it, and what the system says about it now.
TEST_F(FirstUse, AFileFailureNamesThePathTriedAndTheReason) {
    fs::create_directory("folder.txt");
    fs::create_symlink("/proc/self/mem", "memory.txt");  // opens, but its read fails with EIO
    WriteFile("Config.txt", "1\n9600\n");
    SimUnit unit({"--generate", "1"});
    ASSERT_TRUE(unit.Ready());
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> lastLines;
    } cases[] = {
        {{"download", "data"}, {"Failed to Open File", "data.txt (\".txt\" added to the name given): No such file or directory"}},
        {{"verify", "data.txt"}, {"Failed to Open File", "data.txt: No such file or directory"}},
        {{"check", "folder"}, {"Failed to Open File", "folder.txt (\".txt\" added to the name given): Is a directory"}},
        {{"download", "memory.txt"}, {"Failed to Read File", "memory.txt: Input/output error"}},
        {{"download", "fw.hex"}, {"Failed to Open File: fw.hex", "fw.hex: No such file or directory"}},
        // The upload opens its file only once the unit is found.
        {{"upload", "no/such/folder/x.txt"},
         {"Failed to Open File", "no/such/folder/x.txt: No such file or directory (folder no/such/folder)"}},
        {{"upload", "folder.txt"}, {"Failed to Open File", "folder.txt: Is a directory"}},
        {{"upload", "Config.txt/x.txt"}, {"Failed to Open File", "Config.txt/x.txt: Not a directory"}},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        const RunResult r = RunLoader(c.args);
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_EQ(r.out, "");
        const auto lines = Lines(r.err);
        ASSERT_GE(lines.size(), 2u) << r.err;
        EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()), c.lastLines) << r.err;
    }
}

// The upload's file removed while records arrive: the engine's own text, then
// the file and why, as the system says it now.
TEST_F(FirstUse, AWriteFailureNamesTheFileAndTheReason) {
    SimUnit unit({"--generate", "400", "--line-baud", "9600"});
    ASSERT_TRUE(unit.Ready());
    korrin::testkit::Child loader(KORRIN_DL, {"upload", "part.txt"}, "loader");
    ASSERT_TRUE(WaitUntil([] { return fs::exists("part.txt") && fs::file_size("part.txt") >= 3 * kRecordLineBytes; }, 30s));
    fs::remove("part.txt");
    const korrin::testkit::ChildEnding end = loader.Wait(60s);
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.code, 1) << end.err;
    const auto lines = Lines(end.err);
    ASSERT_GE(lines.size(), 2u) << end.err;
    EXPECT_EQ(lines[lines.size() - 2].rfind("Failed to Write File at Address: ", 0), 0u) << end.err;
    EXPECT_EQ(lines.back(), "part.txt: No such file or directory");
}

// A record file that cannot be read fails before any port is tried; with
// --passes 0 the search would otherwise never end.
TEST_F(FirstUse, AMissingRecordFileFailsBeforeTheSearch) {
    fs::create_directory("folder.txt");
    const struct {
        std::vector<std::string> args;
        std::string failure;
    } cases[] = {
        {{"download", "missing", "--passes", "0"}, "Failed to Open File"},
        {{"verify", "missing", "--passes", "0"}, "Failed to Open File"},
        {{"download", "folder", "--passes", "0"}, "Failed to Open File"},
        {{"download", "missing.hex", "--passes", "0"}, "Failed to Open File: missing.hex"},
        {{"verify", "missing.s19", "--passes", "0"}, "Failed to Open File: missing.s19"},
        {{"download", "missing", "--passes", "0", "--progress", "json"}, R"({"failure":"Failed to Open File"})"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        const RunResult r = RunLoader(c.args);
        EXPECT_EQ(r.code, 1) << r.err;
        const auto lines = Lines(r.err);
        ASSERT_EQ(lines.size(), 2u) << r.err;  // the failure and its detail, no port checked, no ticks
        EXPECT_EQ(lines[0], c.failure);
        EXPECT_FALSE(Has(r.err, "Checking Port")) << r.err;
    }
}

// The unit's line is closed under a running transfer, as a USB adapter pulled
// out: the loader ends with exit 1 at once, not after its time-outs (100 calls
// for one block's reply in a download, 1500 quiet calls in an upload). The test
// plays the unit on the pty itself, so it knows exactly what crossed the line.
TEST_F(FirstUse, ALineClosedMidTransferEndsTheRunAtOnce) {
    constexpr int kBlocksBefore = 3;
    // What the engine would wait out on a dead line: one block's reply, the upload's silence.
    constexpr int kBlockReplyTicks = 100;
    constexpr int kUploadSilenceTicks = 1500;
    WriteFile("sent.txt", RecordFile(20));
    for (const bool download : {true, false}) {
        SCOPED_TRACE(download ? "download" : "upload");
        fs::remove("part.txt");
        korrin::testkit::PtyUnit unit(3);
        korrin::testkit::Child loader(
            KORRIN_DL, {download ? "download" : "upload", download ? "sent.txt" : "part.txt", "--progress", "json"},
            "loader");
        ASSERT_EQ(unit.Read(1, 30s), "T") << loader.Err();
        unit.Write("r");
        ASSERT_EQ(unit.Read(1, 30s), download ? "D" : "U");
        unit.Write("r");
        for (int i = 0; i < kBlocksBefore; ++i) {
            if (download) {
                ASSERT_EQ(unit.Read(kRecordLineBytes, 30s).substr(0, 36), Record(i));
                unit.Write("A");
            } else {
                // The loader drops what waits when the "r" arrives: a first
                // block sent too soon after it is sent again.
                std::string reply;
                for (int attempt = 0; attempt < 10 && reply.empty(); ++attempt) {
                    unit.Write(korrin::testkit::UnitBlock(Record(i)));
                    reply = unit.Read(1, i == 0 ? 1s : 30s);
                }
                ASSERT_EQ(reply, "A");
            }
        }
        if (download) {
            ASSERT_EQ(unit.Read(kRecordLineBytes, 30s).size(), 38u);  // the fourth block, never answered
        }
        unit.Hangup();

        const korrin::testkit::ChildEnding end = loader.Wait(60s);
        ASSERT_TRUE(end.ended);
        EXPECT_EQ(end.code, 1) << end.err;
        EXPECT_EQ(end.out, "");
        const std::vector<json> objects = JsonLines(end.err);
        const auto failure = Last(objects, "failure");
        ASSERT_TRUE(failure) << end.err;
        EXPECT_EQ(failure->at("failure").get<std::string>().rfind(
                      "Line Lost on Port 3 (./COM3): the device has gone away (", 0),
                  0u)
            << end.err;
        const auto progress = Last(objects, "records");
        ASSERT_TRUE(progress) << end.err;
        EXPECT_EQ(progress->at("records"), kBlocksBefore);
        EXPECT_EQ(progress->at("timeouts"), 0) << "a time-out was waited out on a dead line";
        const auto figures = Last(objects, "transferTicks");
        ASSERT_TRUE(figures) << end.err;
        EXPECT_LT(figures->at("transferTicks").get<int>(), download ? kBlockReplyTicks : kUploadSilenceTicks)
            << end.err;
        if (!download) {
            // The records accepted stay, whole, as after any failed upload.
            EXPECT_EQ(ReadFile("part.txt"), RecordFile(kBlocksBefore));
        }
    }
}

// With --progress json a wrapping tool reads stderr line by line as JSON:
// failures, their details, notes, warnings, usage errors and "Interrupted" too.
TEST_F(FirstUse, EveryStderrLineIsAJsonObjectWithProgressJson) {
    WriteFile("Config.txt", "[serial]\n");  // another program's file: a note
    WriteFile("sample.txt", RecordFile(6));
    const std::vector<std::vector<std::string>> runs = {
        {"download", "missing.txt"},
        {"find", "--passes", "1"},
        {"config"},
        {"check", "missing.hex"},
        {"convert", "missing.hex", "out.txt"},
        {"find", "--fast"},
        {},
    };
    for (std::vector<std::string> args : runs) {
        args.insert(args.end(), {"--progress", "json"});
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        SCOPED_TRACE(joined);
        const RunResult r = RunLoader(args);
        EXPECT_FALSE(r.err.empty());
        JsonLines(r.err);
    }
    const std::vector<json> noUnit = JsonLines(RunLoader({"find", "--passes", "1", "--progress", "json"}).err);
    EXPECT_TRUE(Last(noUnit, "note")) << "the settings file's note";
    EXPECT_EQ(Last(noUnit, "failure").value_or(json::object()).value("failure", ""), "No Remote Unit Found");

    // A transfer that completes, and one interrupted.
    SimUnit unit({"--generate", "400", "--line-baud", "9600"});
    ASSERT_TRUE(unit.Ready());
    RunResult r = RunLoader({"download", "sample.txt", "--progress", "json", "--verbose"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Transfer Complete\n");
    JsonLines(r.err);

    korrin::testkit::Child loader(KORRIN_DL, {"upload", "part.txt", "--progress", "json"}, "loader");
    ASSERT_TRUE(WaitUntil([] { return fs::exists("part.txt") && fs::file_size("part.txt") >= 5 * kRecordLineBytes; }, 30s));
    loader.Signal(SIGINT);
    const korrin::testkit::ChildEnding end = loader.Wait(30s);
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.code, 130);
    const std::vector<json> objects = JsonLines(end.err);
    EXPECT_EQ(Last(objects, "failure").value_or(json::object()).value("failure", ""), "Interrupted") << end.err;
}

// verify needs a temporary file for what the unit sends back; without a usable
// TMPDIR it fails with a message (once an uncaught exception and exit 134),
// before any port is tried. So do the commands that convert through a scratch folder.
TEST_F(FirstUse, AnUnusableTmpdirFailsWithAMessage) {
    WriteFile("sample.txt", RecordFile(2));
    WriteFile("fw.hex", ":0100000055AA\n:00000001FF\n");
    WriteFile("plain", "not a folder");
    const std::string here = fs::current_path().string();
    const struct {
        const char* name;
        std::string tmpdir;
        std::vector<std::string> args;
        std::string detail;  // "" for none
    } cases[] = {
        {"missing", here + "/gone", {"verify", "sample.txt"}, "TMPDIR=" + here + "/gone: No such file or directory"},
        {"a file", here + "/plain", {"verify", "sample.txt"}, "TMPDIR=" + here + "/plain: Not a directory"},
        {"a file, toolchain input", here + "/plain", {"verify", "fw.hex"}, "TMPDIR=" + here + "/plain: Not a directory"},
        {"missing, download of a toolchain file", here + "/gone", {"download", "fw.hex"},
         "TMPDIR=" + here + "/gone: No such file or directory"},
        {"missing, upload into a toolchain file", here + "/gone", {"upload", "out.hex", "--to", "ihex"},
         "TMPDIR=" + here + "/gone: No such file or directory"},
        {"missing, download --verify", here + "/gone", {"download", "sample.txt", "--verify"},
         "TMPDIR=" + here + "/gone: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv tmpdir("TMPDIR", c.tmpdir);
        const RunResult r = RunLoader(c.args);
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(Has(r.err, "Checking Port")) << r.err;
        std::vector<std::string> expected{"Failed to Create a Temporary File"};
        if (!c.detail.empty()) expected.push_back(c.detail);
        EXPECT_EQ(Lines(r.err), expected);
    }
}

// config shows the stored rate, and says when no port can open with it.
TEST_F(FirstUse, ConfigSaysWhenTheStoredRateCannotBeUsed) {
    const char* const kNotOurs = "./Config.txt is not a settings file of this loader: left untouched, using 9600 baud";
    const struct {
        const char* name;
        std::string file;
        std::string shown;
        std::string err;
    } cases[] = {
        {"zero", "1\n0\n", "Baud rate: 0",
         "The baud rate 0 in ./Config.txt cannot be used: no port will open with it (save one with korrin-dl "
         "config --baud N)\n"},
        {"negative", "1\n-9600\n", "Baud rate: -9600",
         "The baud rate -9600 in ./Config.txt cannot be used: no port will open with it (save one with korrin-dl "
         "config --baud N)\n"},
        // Not a number: not our settings file; the loader runs at 9600 and says so.
        {"not a number", "1\nfast\n", "Baud rate: 9600", std::string(kNotOurs) + "\n"},
        {"usable", "1\n19200\n", "Baud rate: 19200", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile("Config.txt", c.file);
        for (const bool quiet : {false, true}) {
            const RunResult r = RunLoader(quiet ? std::vector<std::string>{"-q", "config"} : std::vector<std::string>{"config"});
            EXPECT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(Lines(r.out).back(), c.shown);
            // A warning stays when quiet; a note does not.
            const bool note = c.name == std::string("not a number");
            EXPECT_EQ(r.err, quiet && note ? "" : c.err);
        }
    }
}

// A file that is no record file at all has a problem on every line: the list
// stops after 100 of them and says how many more there are.
TEST_F(FirstUse, CheckListsAHundredProblemsAndCountsTheRest) {
    std::string text;
    for (int i = 0; i < 250; ++i) text += "Hello, world " + std::to_string(i) + "\n";
    text += "\n0000ABCD\n0010ABCD\n";  // after the empty line: two notes
    WriteFile("prose.txt", text);
    const RunResult r = RunLoader({"check", "prose.txt"});
    EXPECT_EQ(r.code, 4) << r.err;
    const auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 102u) << r.out;
    EXPECT_EQ(lines[0].rfind("line 1: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[99].rfind("line 100: ", 0), 0u) << lines[99];
    EXPECT_EQ(lines[100], "... and 150 more problems and 2 notes not listed");
    EXPECT_EQ(lines[101], "prose.txt: 253 lines, 0 records, 250 problems, 2 notes");

    // Exactly 100: nothing left to count.
    text.clear();
    for (int i = 0; i < 100; ++i) text += "Hello\n";
    WriteFile("hundred.txt", text);
    const RunResult h = RunLoader({"check", "hundred.txt"});
    EXPECT_EQ(Lines(h.out).size(), 101u) << h.out;
    EXPECT_FALSE(Has(h.out, "more problem"));
}

// The loader on a terminal 40 columns wide: no line of the live display
// reaches the last column (it would wrap, and each "\r" redraw would leave a
// row behind), and the bar is still drawn.
TEST_F(FirstUse, TheLiveLineFitsANarrowTerminal) {
    SimUnit unit({"--generate", "1"});
    ASSERT_TRUE(unit.Ready());
    WriteFile("sample.txt", RecordFile(40));
    korrin::testkit::PtyUnit terminal(0);
    struct winsize size {};
    size.ws_row = 24;
    size.ws_col = 40;
    ASSERT_EQ(ioctl(terminal.Master(), TIOCSWINSZ, &size), 0);

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int tty = open(terminal.DevicePath().c_str(), O_RDWR | O_NOCTTY);
        const int out = open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = open("/dev/null", O_RDONLY);
        if (tty < 0 || out < 0 || in < 0) _exit(120);
        dup2(in, 0);
        dup2(out, 1);
        dup2(tty, 2);
        execl(KORRIN_DL, KORRIN_DL, "download", "sample.txt", static_cast<char*>(nullptr));
        _exit(121);
    }
    std::string screen;
    int status = 0;
    bool ended = false;
    WaitUntil(
        [&] {
            screen += terminal.Drain();
            if (!ended) ended = waitpid(pid, &status, WNOHANG) == pid;
            return ended;
        },
        60s);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    WaitUntil([&] {
        const std::string more = terminal.Drain();
        screen += more;
        return more.empty();
    });
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;
    EXPECT_EQ(ReadFile("out.txt"), "Transfer Complete\n");

    // Each piece between carriage returns and line ends is what one row shows.
    int bars = 0;
    std::string row;
    for (size_t i = 0; i <= screen.size(); ++i) {
        const char c = i < screen.size() ? screen[i] : '\n';
        if (c != '\r' && c != '\n') {
            row += c;
            continue;
        }
        const size_t erase = row.find("\x1b[K");
        if (erase != std::string::npos) row.erase(erase, 3);
        EXPECT_LT(row.size(), 40u) << "\"" << row << "\"";
        bars += row.rfind("[", 0) == 0;
        row.clear();
    }
    EXPECT_GE(bars, 1) << screen;
}

// port=$(korrin-dl find) gets the port and nothing else, in every display;
// the texts around it go to stderr.
TEST_F(FirstUse, FindPrintsOnlyThePortOnStdout) {
    SimUnit unit({"--generate", "1"});
    ASSERT_TRUE(unit.Ready());
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"find"}, {"find", "--verbose"}, {"find", "--progress", "json"}, {"-q", "find"}}) {
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        SCOPED_TRACE(joined);
        const RunResult r = RunLoader(args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, "COM3\n");
        if (args[0] != "-q") {
            EXPECT_TRUE(Has(r.err, "Data Loader Ready on Port 3")) << r.err;
        }
    }
    // As a shell captures it.
    const RunResult shell = [] {
        korrin::testkit::Child sh("/bin/sh", {"-c", std::string("port=$(") + KORRIN_DL + " find) && printf '<%s>' \"$port\""}, "sh");
        const auto end = sh.Wait(30s);
        return RunResult{end.code, end.out, end.err};
    }();
    EXPECT_EQ(shell.code, 0) << shell.err;
    EXPECT_EQ(shell.out, "<COM3>");
}

}  // namespace
