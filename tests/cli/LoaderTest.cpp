// korrin-dl as a program, against korrin-unit-sim on ./COM3 in a fresh
// working directory whose other COM ports lead nowhere.
#include "Process.h"
#include "ProcessKit.h"
#include "PtyKit.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <vector>

namespace {

using namespace korrin::clitest;
namespace fs = std::filesystem;

std::string LastLine(const std::string& text) {
    const auto lines = Lines(text);
    return lines.empty() ? "" : lines.back();
}

int CountLinesWith(const std::string& text, const std::string& part) {
    int n = 0;
    for (const auto& line : Lines(text)) n += line.find(part) != std::string::npos;
    return n;
}

void ExpectPlainText(const RunResult& r) {
    EXPECT_FALSE(HasControlCharacters(r.out)) << r.out;
    EXPECT_FALSE(HasControlCharacters(r.err)) << r.err;
}

class Loader : public ::testing::Test {
protected:
    korrin::testkit::TempWorkDir dir;
};

TEST_F(Loader, UsageErrorsExit2WithOneLine) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* says;  // part of the line
    } cases[] = {
        {"no command", {}, "a command is required"},
        {"unknown command", {"fetch"}, "fetch"},
        {"download without a file", {"download"}, "FILE is required"},
        {"passes not a number", {"find", "--passes", "x"}, "x"},
        {"baud rate 0", {"config", "--baud", "0"}, "baud rate 0 not in range 1 to 4000000"},
        {"baud rate too high", {"find", "--baud", "4000001"}, "baud rate 4000001 not in range 1 to 4000000"},
        {"baud rate not a number", {"find", "--baud", "abc"}, "abc is not a number"},
        {"saved baud rate not a number", {"config", "--baud", "9600x"}, "9600x is not a number"},
        {"unknown progress display", {"find", "--progress", "bar"}, "bar"},
        {"unknown option", {"find", "--fast"}, "--fast"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = RunLoader(c.args);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out, "");
        ASSERT_EQ(Lines(r.err).size(), 1u) << r.err;
        EXPECT_EQ(r.err.rfind("korrin-dl: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

TEST_F(Loader, NoUnitExit3AfterThePassesAsked) {
    // Nine ports that cannot be opened: one pass is 335 ticks.
    for (const char* command : {"find", "upload"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> args = {command};
        if (std::string(command) == "upload") args.push_back("never");
        args.insert(args.end(), {"--passes", "1", "--progress", "json"});
        const RunResult r = RunLoader(args);
        EXPECT_EQ(r.code, 3);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(CountLinesWith(r.err, "No Remote Unit Found"), 1) << r.err;
        EXPECT_EQ(CountLinesWith(r.err, "{\"status\":\"Checking Port 9\"}"), 1) << r.err;
        EXPECT_NE(r.err.find("\"ticks\":335,"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists("never.txt"));  // the transfer never started
    }
}

TEST_F(Loader, FindDownloadUploadVerifyAgainstTheUnit) {
    SimUnit unit({"--generate", "4"});
    ASSERT_TRUE(unit.Ready());
    const int records = 24;
    const std::string sample = RecordFile(records);
    WriteFile("sample.txt", sample);

    RunResult r = RunLoader({"find"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "COM3\n");
    std::vector<std::string> errLines = Lines(r.err);
    ASSERT_EQ(errLines.size(), 5u) << r.err;
    // The device the port is, after the engine's texts.
    EXPECT_EQ(errLines.back().rfind("COM3: ./COM3 = /dev/pts/", 0), 0u) << r.err;
    errLines.pop_back();
    EXPECT_EQ(errLines, (std::vector<std::string>{"Checking Port 1", "Checking Port 2", "Checking Port 3",
                                                  "Data Loader Ready on Port 3"}));
    ExpectPlainText(r);

    r = RunLoader({"-q", "find"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "COM3\n");
    EXPECT_EQ(r.err, "");

    // The download, named as in the window (".txt" added), with a wire trace and JSON progress.
    r = RunLoader({"download", "sample", "--trace", "wire.log", "--progress", "json"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Transfer Complete\n");
    ExpectPlainText(r);
    EXPECT_EQ(CountLinesWith(r.err, "{\"records\":24,\"total\":24,\"naks\":0,\"timeouts\":0,"), 1) << r.err;
    EXPECT_EQ(CountLinesWith(r.err, "\"records\":25"), 0) << "the end block is not a record";
    // One line per byte: "T", "D", the blocks and the end block of 38 bytes each; "r", "r" and an "A" per block.
    const std::string wire = ReadFile("wire.log");
    EXPECT_EQ(CountLinesWith(wire, " TX "), 2 + (records + 1) * kRecordLineBytes);
    EXPECT_EQ(CountLinesWith(wire, " RX "), 2 + (records + 1));
    std::vector<std::string> sent;
    for (const auto& line : Lines(wire)) {
        if (line.find(" TX ") != std::string::npos) sent.push_back(line.substr(line.find(" TX ")));
    }
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0], " TX 54 T");
    EXPECT_EQ(sent[1], " TX 44 D");
    EXPECT_EQ(CountLinesWith(wire, "state 16 DownloadAwaitAck"), 1) << "a marker at each state change";
    EXPECT_EQ(CountLinesWith(wire, "state 18 DownloadFinish"), 1);

    r = RunLoader({"upload", "back.txt"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Transfer Complete\n");
    ExpectPlainText(r);
    EXPECT_EQ(ReadFile("back.txt"), sample);

    r = RunLoader({"verify", "sample.txt"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Records Match (24 records)\n");
    ExpectPlainText(r);

    std::string changed = sample;
    const size_t at = 5 * kRecordLineBytes + 10;  // a data digit of the record at 0050
    changed[at] = changed[at] == '0' ? '1' : '0';
    WriteFile("changed.txt", changed);
    r = RunLoader({"verify", "changed.txt"});
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(LastLine(r.err).rfind("Difference at Address: 0050 (file " + changed.substr(5 * kRecordLineBytes, 36), 0),
              0u)
        << r.err;
    ExpectPlainText(r);
}

TEST_F(Loader, DownloadFailsWhenEveryBlockIsNaked) {
    SimUnit unit({"--nak-every", "1"});
    ASSERT_TRUE(unit.Ready());
    WriteFile("sample.txt", RecordFile(3));
    const RunResult r = RunLoader({"download", "sample.txt"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(LastLine(r.err), "Failure at Address: 0000 (Naks = 10, Timeouts = 0)");
    EXPECT_EQ(CountLinesWith(r.err, "Failure at Address"), 1) << "reported once";

    // The block the unit never acknowledged is not reported as sent.
    const RunResult json = RunLoader({"download", "sample.txt", "--progress", "json"});
    EXPECT_EQ(json.code, 1);
    EXPECT_GE(CountLinesWith(json.err, "{\"records\":0,\"total\":3,\"naks\":10,"), 1) << json.err;
    EXPECT_EQ(CountLinesWith(json.err, "\"records\":1"), 0) << json.err;
}

TEST_F(Loader, CheckReportsEveryKindOfProblem) {
    const std::string good = RecordFile(1);  // 0000...
    WriteFile("clean.txt", RecordFile(3));
    WriteFile("bad.txt",
              good +                                               // 1 fine
                  "0010AABBCCDDEEFF0011223344556677889G\r\n"       // 2 non-hex character
                  "0030AABBCCDDEEFF00112233445566778899\r\n"       // 3 out of sequence
                  "0030AABBCCDDEEFF00112233445566778899\r\n"       // 4 duplicate
                  "0040AABBCCDDEEFF00112233445566778899AA\r\n"     // 5 Error Parsing File
                  "0040AABBCCDDEEFF0011223344556677\x1b" "899\n"   // 6 LF alone, escape character
                  "\r\n"                                           // 7 empty line: the end
                  "0050AABBCCDDEEFF00112233445566778899\r\n"       // 8 never sent
                  "\r\n"                                           // 9
                  "0060AABBCCDDEEFF00112233445566778899");        // 10 never sent
    RunResult r = RunLoader({"check", "clean"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "clean.txt: 3 lines, 3 records, 0 problems\n");

    r = RunLoader({"check", "bad.txt"});
    EXPECT_EQ(r.code, 4) << r.err;
    ExpectPlainText(r);
    EXPECT_EQ(Lines(r.out), (std::vector<std::string>{
                                "line 2: 1 non-hex character, first \"G\" at column 36: \"Error Parsing File\"",
                                "line 3: address 0030 out of sequence, expected 0010",
                                "line 4: duplicate address 0030 (first on line 3)",
                                "line 5: longer than 36 characters: \"Error Parsing File\"",
                                "line 6: 1 non-hex character, first \"\\x1B\" at column 33: \"Error Parsing File\"",
                                "line 8: note: not sent: the empty line 7 ends the file",
                                "line 10: note: not sent: the empty line 7 ends the file",
                                "bad.txt: 10 lines, 3 records, 5 problems, 2 notes",
                            }));

    r = RunLoader({"check", "missing.txt"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Failed to Open File\nmissing.txt: No such file or directory\n");
}

// What the rules do with a file on purpose is noted, not counted as a problem;
// line ends written by Linux tools are no problem at all.
TEST_F(Loader, CheckNotesWhatTheRulesDoAndRefusesWhatCannotBeRead) {
    WriteFile("lf.txt", "0000" + std::string(32, 'A') + "\n0010" + std::string(32, 'B') + "\n0020ABCD");
    WriteFile("notes.txt", "0000ABCD\n0010" + std::string(32, 'B') + "\n" + std::string(36, 'F') + "\n0020" +
                               std::string(32, 'C') + "\n");
    WriteFile("empty.txt", "");
    WriteFile("bom.txt", "\xEF\xBB\xBF" "0000" + std::string(32, 'A') + "\r\n");
    WriteFile("utf16.txt", std::string("\xFF\xFE" "0\0" "0\0" "\r\0" "\n\0", 10));
    fs::create_directory("folder.txt");
    fs::create_symlink("/proc/self/mem", "memory.rec");  // the kernel fails its read with EIO
    const struct {
        const char* file;
        int code;
        std::vector<std::string> out;
        std::string err;
    } cases[] = {
        {"lf", 0, {"line 3: note: shorter than 36 characters: completed with 'F'", "lf.txt: 3 lines, 3 records, 0 problems, 1 note"}, ""},
        {"notes",
         0,
         {"line 1: note: shorter than 36 characters: completed with 'F'",
          "line 3: note: the end record: sent as the end block, it ends the file",
          "line 4: note: not sent: the end record on line 3 ends the file",
          "notes.txt: 4 lines, 2 records, 0 problems, 3 notes"},
         ""},
        {"empty", 0, {"note: no record: only the end block is sent", "empty.txt: 0 lines, 0 records, 0 problems, 1 note"}, ""},
        {"bom", 4, {"line 1: 3 non-hex characters, first \"\\xEF\" at column 1 (a UTF-8 byte order mark: save the file as UTF-8 without it): \"Error Parsing File\"", "bom.txt: 1 line, 0 records, 1 problem"}, ""},
        {"utf16", 4, {"line 1: 6 non-hex characters, first \"\\xFF\" at column 1 (UTF-16 text, Notepad's \"Unicode\": save the file as UTF-8 or ANSI): \"Error Parsing File\"", "line 2: 1 non-hex character, first \"\\x00\" at column 1: \"Error Parsing File\"", "utf16.txt: 2 lines, 0 records, 2 problems"}, ""},
        {"memory.rec", 4, {"line 1: cannot be read: \"Failed to Read File\"", "memory.rec: 1 line, 0 records, 1 problem"}, ""},
        {"folder", 1, {}, "Failed to Open File\nfolder.txt (\".txt\" added to the name given): Is a directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const RunResult r = RunLoader({"check", c.file});
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_EQ(Lines(r.out), c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// The records a file's lines mean, by the rules alone, as the unit stores them
// (CR LF lines): each line without its CR LF or LF, completed with 'F', up to
// the first empty line or end record. For files of hex lines in address order.
std::string RecordsMeant(const std::string& content) {
    std::string records;
    size_t pos = 0;
    while (pos < content.size()) {
        const size_t lf = content.find('\n', pos);
        std::string line = content.substr(pos, lf == std::string::npos ? std::string::npos : lf - pos);
        if (lf != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;
        line.resize(36, 'F');
        if (line == std::string(36, 'F')) break;
        records += line + "\r\n";
        if (lf == std::string::npos) break;
        pos = lf + 1;
    }
    return records;
}

enum class RecordFileKind { File, Directory, ReadFault };

struct RecordFileCase {
    const char* name;
    RecordFileKind kind;
    std::string content;
    int code;          // of download and of verify
    std::string last;  // the failure text of either
    std::string detail = "";  // the line after it, for a file that fails to open or read
};

void PrintTo(const RecordFileCase& c, std::ostream* os) { *os << c.name; }

std::vector<RecordFileCase> RecordFileCases() {
    const std::string a = "0000" + std::string(32, 'A');
    const std::string b = "0010" + std::string(32, 'B');
    const std::string c2 = "0020" + std::string(32, 'C');
    const std::string end(36, 'F');
    using enum RecordFileKind;
    return {
        {"CrLf", File, a + "\r\n" + b + "\r\n", 0, ""},
        {"Lf", File, a + "\n" + b + "\n", 0, ""},
        {"NoFinalLineEnd", File, a + "\n" + b, 0, ""},
        {"ShortLines", File, "0000ABCD\n0010\n", 0, ""},
        {"EmptyFile", File, "", 0, ""},
        {"OwnEndRecord", File, a + "\n" + end + "\n", 0, ""},
        {"LinesAfterTheEndRecord", File, a + "\n" + end + "\n" + b + "\n" + c2 + "\n", 0, ""},
        {"LinesAfterTheEmptyLine", File, a + "\r\n\r\n" + b + "\r\n", 0, ""},
        {"Nul", File, a + "\n0010" + std::string(1, '\0') + std::string(31, 'B') + "\n", 1, "Error Parsing File"},
        {"ByteOrderMark", File, "\xEF\xBB\xBF" "0000ABCD\r\n", 1, "Error Parsing File"},
        {"Utf16", File, std::string("\xFF\xFE" "0\0" "0\0" "0\0" "0\0" "\r\0" "\n\0", 14), 1, "Error Parsing File"},
        {"NonHex", File, a + "\n" + b + "\n0020 GHIJ\n", 1, "Error Parsing File"},
        {"Directory", Directory, "", 1, "Failed to Open File", "case.rec: Is a directory"},
        {"ReadError", ReadFault, "", 1, "Failed to Read File", "case.rec: Input/output error"},
    };
}

class LoaderRecordFile : public Loader, public ::testing::WithParamInterface<RecordFileCase> {};

// Each record file through download and then verify, each against a fresh
// unit. Whenever either command exits 0, the unit holds exactly the records
// the file's lines mean.
TEST_P(LoaderRecordFile, DownloadAndVerifySucceedOnlyWhenTheUnitHoldsWhatTheLinesMean) {
    const RecordFileCase& c = GetParam();
    if (c.kind == RecordFileKind::File) WriteFile("case.rec", c.content);
    if (c.kind == RecordFileKind::Directory) fs::create_directory("case.rec");
    if (c.kind == RecordFileKind::ReadFault) fs::create_symlink("/proc/self/mem", "case.rec");
    SimUnit unit({"--store", "store.txt"});
    ASSERT_TRUE(unit.Ready());

    for (const char* command : {"download", "verify"}) {
        SCOPED_TRACE(command);
        const RunResult r = RunLoader({command, "case.rec"});
        EXPECT_EQ(r.code, c.code) << r.err;
        if (r.code == 0) {
            EXPECT_EQ(ReadFile("store.txt"), RecordsMeant(c.content)) << "the unit does not hold what the lines mean";
        } else if (c.detail.empty()) {
            EXPECT_EQ(LastLine(r.err), c.last);
        } else {
            const auto lines = Lines(r.err);
            ASSERT_GE(lines.size(), 2u) << r.err;
            EXPECT_EQ(lines[lines.size() - 2], c.last);
            EXPECT_EQ(lines.back(), c.detail);
        }
    }
    // Nothing reached the unit as the end of a file that failed.
    if (c.code != 0) {
        EXPECT_FALSE(fs::exists("store.txt"));
    }
}

INSTANTIATE_TEST_SUITE_P(Each, LoaderRecordFile, ::testing::ValuesIn(RecordFileCases()),
                         [](const ::testing::TestParamInfo<RecordFileCase>& row) { return std::string(row.param.name); });

// verify reads the file by the download's rules: a unit holding what the old
// two-character cut would have sent (the last digit of each LF line made 'F')
// does not match an LF file.
TEST_F(Loader, VerifyNeverConfirmsRecordsTheFileDoesNotMean) {
    const std::string a = "0000" + std::string(32, 'A');
    const std::string b = "0010" + std::string(32, 'B');
    WriteFile("held.txt", a.substr(0, 35) + "F\r\n" + b.substr(0, 35) + "F\r\n");
    WriteFile("sent.txt", a + "\n" + b + "\n");
    SimUnit unit({"--records", "held.txt"});
    ASSERT_TRUE(unit.Ready());
    const RunResult r = RunLoader({"verify", "sent.txt"});
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_EQ(LastLine(r.err), "Difference at Address: 0000 (file " + a + ", unit " + a.substr(0, 35) + "F)");
}

TEST_F(Loader, ConfigShowsAndSavesTheBaudRate) {
    RunResult r = RunLoader({"config"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(LastLine(r.out), "Baud rate: 9600");
    EXPECT_FALSE(fs::exists("Config.txt")) << "showing the settings only reads them";

    r = RunLoader({"config", "--baud", "19200"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadFile("Config.txt"), "1\n19200\n");
    r = RunLoader({"config"});
    EXPECT_EQ(LastLine(r.out), "Baud rate: 19200");

    // A directory in its place cannot be written, not even by root.
    fs::remove("Config.txt");
    fs::create_directory("Config.txt");
    r = RunLoader({"config", "--baud", "19200"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "./Config.txt is not a settings file of this loader: left untouched, using 9600 baud\n"
              "Failed to Save Baud Rate to ./Config.txt (still 9600)\n");

    // A file that does not open (a link to itself stands for one held by
    // another program) stops every command that needs the settings: its
    // rate is not known.
    fs::remove("Config.txt");
    fs::create_symlink("Config.txt", "Config.txt");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"config"},
                                                  std::vector<std::string>{"config", "--baud", "19200"},
                                                  std::vector<std::string>{"find"}}) {
        r = RunLoader(args);
        EXPECT_EQ(r.code, 1) << args.back();
        EXPECT_EQ(r.out, "") << args.back();
        EXPECT_EQ(r.err, "korrin-dl: cannot read the settings: ./Config.txt: Too many levels of symbolic links\n");
        EXPECT_TRUE(fs::is_symlink("Config.txt"));
    }
}

// Config.txt's bytes before and after each command. check never looks at the
// settings, config reads them and writes only a rate it is asked to save, and
// the commands that use a port rewrite a settings file in normal form; a file
// that is not ours is never written, and each command that reads it says so
// once on stderr.
TEST_F(Loader, SettingsFileBeforeAndAfterEachCommand) {
    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: no file
        int rate;                            // what config shows
        bool foreign;
        std::string normal;  // the file after find, when it is ours
    };
    const Case cases[] = {
        {"no file", std::nullopt, 9600, false, "1\n9600\n"},
        {"valid", "1\n19200\n", 19200, false, "1\n19200\n"},
        {"Notepad: byte order mark, CR LF", "\xEF\xBB\xBF" "1\r\n19200\r\n", 19200, false, "1\n19200\n"},
        {"CR LF", "1\r\n57600\r\n", 57600, false, "1\n57600\n"},
        {"one line", "1\n", 9600, false, "1\n9600\n"},
        {"first line longer than the buffer", "1" + std::string(150, ' ') + "\n19200\n", 19200, false,
         "1\n19200\n"},
        {"foreign text", "[serial]\r\nport=COM1\r\n", 9600, true, ""},
        {"version 2", "2\n19200\n", 9600, true, ""},
    };
    SimUnit unit({"--generate", "1"});
    ASSERT_TRUE(unit.Ready());
    WriteFile("sample.txt", RecordFile(2));
    const char* const kNote = "./Config.txt is not a settings file of this loader: left untouched, using 9600 baud";

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto reset = [&] {
            fs::remove("Config.txt");
            if (c.content) WriteFile("Config.txt", *c.content);
        };
        auto bytes = [] {
            return fs::exists("Config.txt") ? std::optional<std::string>(ReadFile("Config.txt")) : std::nullopt;
        };

        reset();
        RunResult r = RunLoader({"check", "sample.txt"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(bytes(), c.content) << "check";
        EXPECT_EQ(CountLinesWith(r.err, "Config.txt"), 0) << r.err;

        reset();
        r = RunLoader({"config"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(LastLine(r.out), "Baud rate: " + std::to_string(c.rate));
        EXPECT_EQ(bytes(), c.content) << "config";
        EXPECT_EQ(CountLinesWith(r.err, kNote), c.foreign ? 1 : 0) << r.err;

        reset();
        r = RunLoader({"find"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, "COM3\n");
        EXPECT_EQ(bytes(), c.foreign ? c.content : std::optional<std::string>(c.normal)) << "find";
        EXPECT_EQ(CountLinesWith(r.err, kNote), c.foreign ? 1 : 0) << r.err;

        reset();
        r = RunLoader({"config", "--baud", "38400"});
        EXPECT_EQ(r.code, c.foreign ? 1 : 0) << r.err;
        EXPECT_EQ(bytes(), c.foreign ? c.content : std::optional<std::string>("1\n38400\n")) << "config --baud";
        EXPECT_EQ(CountLinesWith(r.err, kNote), c.foreign ? 1 : 0) << r.err;
    }
}

TEST_F(Loader, InterruptDuringUploadKeepsTheRecordsReceived) {
    // Paced like a 9600 baud line, so the upload is still running when interrupted.
    SimUnit unit({"--generate", "500", "--line-baud", "9600"});
    ASSERT_TRUE(unit.Ready());
    Child loader(KORRIN_DL, {"upload", "part.txt", "--progress", "json"}, "loader");
    ASSERT_TRUE(korrin::testkit::WaitUntil(
        [] { return fs::exists("part.txt") && fs::file_size("part.txt") >= 20 * kRecordLineBytes; }, 20s));
    loader.Signal(SIGINT);
    const korrin::testkit::ChildEnding r = loader.Wait(30s);
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.code, 130);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(CountLinesWith(r.err, "Interrupted"), 1) << r.err;

    // Whole records in sequence, at least as many as were reported received.
    const std::string part = ReadFile("part.txt");
    ASSERT_EQ(part.size() % kRecordLineBytes, 0u);
    const size_t count = part.size() / kRecordLineBytes;
    EXPECT_LT(count, 500u);
    for (size_t i = 0; i < count; ++i) {
        char address[24];
        std::snprintf(address, sizeof address, "%04zX", i * 16);
        ASSERT_EQ(part.substr(i * kRecordLineBytes, 4), address);
        ASSERT_EQ(part.substr(i * kRecordLineBytes + 36, 2), "\r\n");
    }
    size_t reported = 0;
    for (const auto& line : Lines(r.err)) {
        if (line.rfind("{\"records\":", 0) == 0) reported = std::stoul(line.substr(11));
    }
    EXPECT_GE(count, reported);
    EXPECT_GE(reported, 20u);
}

// A pipe holds 64 KiB. A reader that does not keep up (a terminal held with
// Ctrl-S, a wrapper busy elsewhere, a log on a busy disk) must not hold the
// transfer: the unit gets every record while nobody reads a line.
TEST_F(Loader, AnUnreadStderrDoesNotHoldTheTransfer) {
    constexpr int kCount = 3000;  // about 190 KiB of progress lines
    WriteFile("sample.txt", RecordFile(kCount));
    SimUnit unit({"--store", "store.txt"});
    ASSERT_TRUE(unit.Ready());
    korrin::process::Child loader({KORRIN_DL,
                                   {"--timing", "fast", "--progress", "json", "download", "sample.txt"},
                                   "",
                                   "loader.out",
                                   "",  // stderr: a pipe, read only below
                                   {}});
    ASSERT_TRUE(loader.Started());
    EXPECT_TRUE(korrin::testkit::WaitUntil(
        [] { return fs::exists("store.txt") && fs::file_size("store.txt") == kCount * kRecordLineBytes; }, 90s))
        << "the unit did not get every record while the loader's stderr went unread";

    const auto deadline = korrin::process::Clock::now() + 60s;
    const std::vector<korrin::process::Line> lines = loader.ReadLines(deadline);
    const korrin::process::Exit exit = loader.Wait(deadline);
    EXPECT_EQ(exit.code, 0);
    EXPECT_EQ(ReadFile("loader.out"), "Transfer Complete\n");
    // Nothing was dropped to keep up: every count from the first to the last.
    std::optional<size_t> records;
    for (const auto& line : lines) {
        if (line.text.rfind("{\"records\":", 0) != 0) continue;
        const size_t now = std::stoul(line.text.substr(11));
        if (records) {
            EXPECT_EQ(now, *records + 1) << line.text;
        }
        records = now;
    }
    EXPECT_EQ(records, std::optional<size_t>(kCount));
}

}  // namespace

// Intel HEX straight to the unit: converted to records from 0000 up to the
// last row with data, gaps FF, sent, and the records came back as the same bytes.
TEST_F(Loader, DownloadsAnIntelHexFileAsRecords) {
    // The loader's scratch folders go here, to see them removed afterwards.
    fs::create_directory("tmp");
    const std::string previousTmp = std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "";
    setenv("TMPDIR", (fs::current_path() / "tmp").c_str(), 1);
    struct Restore {
        std::string value;
        ~Restore() { value.empty() ? unsetenv("TMPDIR") : setenv("TMPDIR", value.c_str(), 1); }
    } restore{previousTmp};

    SimUnit unit({"--store", "stored.txt"});
    ASSERT_TRUE(unit.Ready());
    // Three bytes at 0012 and two at 0040, LF line ends as printf writes them.
    WriteFile("fw.hex", ":03001200ABCDEF84\n:020040001234" "78\n:00000001FF\n");
    const std::string expected =
        "0000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF\r\n"
        "0010FFFFABCDEFFFFFFFFFFFFFFFFFFFFFFF\r\n"
        "0020FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF\r\n"
        "0030FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF\r\n"
        "00401234FFFFFFFFFFFFFFFFFFFFFFFFFFFF\r\n";

    RunResult r = RunLoader({"download", "fw.hex"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Transfer Complete\n");
    EXPECT_EQ(CountLinesWith(r.err, "fw.hex: Intel HEX, 5 bytes set from 0012 to 0041: 5 records from 0000"), 1)
        << r.err;
    ExpectPlainText(r);
    EXPECT_EQ(ReadFile("stored.txt"), expected);

    r = RunLoader({"verify", "fw.hex"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Records Match (5 records)\n");

    r = RunLoader({"upload", "back.hex", "--to", "ihex"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Lines(r.out), (std::vector<std::string>{"Transfer Complete",
                                                      "back.hex: Intel HEX, 80 bytes set from 0000 to 004F"}));
    r = RunLoader({"convert", "back.hex", "back.txt"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadFile("back.txt"), expected);

    // A file that does not convert: nothing reaches the unit, the line is named.
    fs::remove("stored.txt");
    WriteFile("bad.hex", ":03001200ABCDEF84\n:020040001234" "79\n:00000001FF\n");
    r = RunLoader({"download", "bad.hex", "--trace", "wire.log"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(LastLine(r.err), "bad.hex: line 2: checksum 79 is wrong (the line's bytes need 78)");
    EXPECT_EQ(CountLinesWith(ReadFile("wire.log"), " TX "), 0);
    EXPECT_FALSE(fs::exists("stored.txt"));

    EXPECT_TRUE(fs::is_empty("tmp")) << "every scratch folder removed";
}

TEST_F(Loader, ConvertAndCheckToolchainFiles) {
    WriteFile("fw.s19", "S1060012ABCDEF80\nS10500401234" "74\nS9030000FC\n");
    RunResult r = RunLoader({"convert", "fw.s19", "fw.hex"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "fw.s19 -> fw.hex: S-record to Intel HEX, 5 bytes set from 0012 to 0041\n");
    EXPECT_EQ(ReadFile("fw.hex"), ":03001200ABCDEF84\r\n:02004000123478\r\n:00000001FF\r\n");
    EXPECT_FALSE(fs::exists("Config.txt")) << "convert is offline";

    r = RunLoader({"convert", "fw.hex", "fw.bin", "--base", "0x10", "--fill", "00"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadFile("fw.bin"), std::string("\0\0\xAB\xCD\xEF", 5) + std::string(0x40 - 0x15, '\0') + "\x12\x34");
    EXPECT_EQ(r.err, "");
    // Intel HEX and S-records have no gaps to fill: said, not silently ignored.
    r = RunLoader({"convert", "fw.hex", "again.s19", "--fill", "00"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "--fill has no effect on S-record output: it holds only the bytes set\n");

    r = RunLoader({"convert", "fw.bin", "again.txt", "--base", "10"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Lines(ReadFile("again.txt")).size(), 5u);

    r = RunLoader({"convert", "fw.bin", "x.txt", "--base", "FFF0"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "fw.bin: byte 16: data at address 10000 is outside the unit's 64 KiB space (0000 to FFFF); "
                     "50 bytes from base FFF0: --base sets the address of the file's first byte\n");
    EXPECT_FALSE(fs::exists("x.txt"));

    r = RunLoader({"check", "fw.s19"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "fw.s19: S-record, 3 lines, 5 bytes set from 0012 to 0041, 5 records to send, 0 problems\n");

    WriteFile("cut.hex", ":03001200ABCDEF84\n");
    r = RunLoader({"check", "cut.hex"});
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(Lines(r.out), (std::vector<std::string>{
                                "no end-of-file record (:00000001FF) after line 1: the file may be cut short",
                                "cut.hex: Intel HEX, 1 line, 1 problem: nothing would be sent"}));
    // The summary counts the whole file, not the lines read up to the fault.
    WriteFile("early.hex", ":03001200ABCDEF85\r\n:020040001234" "78\r\n:00000001FF\r\n");
    r = RunLoader({"check", "early.hex"});
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(Lines(r.out), (std::vector<std::string>{
                                "line 1: checksum 85 is wrong (the line's bytes need 84)",
                                "early.hex: Intel HEX, 3 lines, 1 problem: nothing would be sent"}));

    // A read error is an answer, never a crash or a short file.
    fs::create_symlink("/proc/self/mem", "memory.bin");
    for (const char* command : {"check", "convert"}) {
        SCOPED_TRACE(command);
        r = command == std::string("check") ? RunLoader({"check", "memory.bin"})
                                            : RunLoader({"convert", "memory.bin", "m.txt"});
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_NE((r.out + r.err).find("Failed to Read File"), std::string::npos) << r.out << r.err;
        EXPECT_FALSE(fs::exists("m.txt"));
    }

    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"convert", "fw.hex", "x", "--fill", "100"},
                                               {"convert", "fw.hex", "x", "--to", "elf"},
                                               {"download", "fw.hex", "--base", "10000"},
                                               {"upload", "x", "--to", "hex"}}) {
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        SCOPED_TRACE(joined);
        r = RunLoader(args);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
    }
}
