// What the loader shows its user, in-process: the progress bar's text, the
// JSON encoder, the choice of display, and the reporter writing into files
// read back byte for byte.
#include "Reporter.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <unistd.h>

namespace {

using korrin::cli::Display;
using korrin::cli::Progress;
using korrin::cli::Reporter;

Progress Figures(uint32_t records, std::optional<uint32_t> total, double seconds, uint16_t naks = 0,
                 uint16_t timeouts = 0) {
    Progress p;
    p.records = records;
    p.total = total;
    p.naks = naks;
    p.timeouts = timeouts;
    p.seconds = seconds;
    return p;
}

TEST(FormatBar, Rows) {
    struct Case {
        const char* name;
        Progress progress;
        const char* expected;
    } const cases[] = {
        {"half way", Figures(50, 100, 10, 1, 2),
         "[##########..........] 50/100  50%  5.0 rec/s  naks 1  timeouts 2  ETA 0:10"},
        {"no rate yet", Figures(0, 300, 0), "[....................] 0/300   0%  0.0 rec/s  naks 0  timeouts 0  ETA --:--"},
        // Neither the bar nor the percentage round up to done before the last record.
        {"one record short", Figures(299, 300, 29.9),
         "[###################.] 299/300  99%  10.0 rec/s  naks 0  timeouts 0  ETA 0:00"},
        {"all sent", Figures(300, 300, 30), "[####################] 300/300 100%  10.0 rec/s  naks 0  timeouts 0  ETA 0:00"},
        // More blocks than the file's count (a retried last block): full, and no ETA
        // worked out from a negative remainder.
        {"past the total", Figures(310, 300, 31),
         "[####################] 310/300 100%  10.0 rec/s  naks 0  timeouts 0  ETA --:--"},
        {"an empty file", Figures(0, 0, 1), "[####################] 0/0 100%  0.0 rec/s  naks 0  timeouts 0  ETA --:--"},
        {"ETA over an hour", Figures(10, 4096, 10),
         "[....................] 10/4096   0%  1.0 rec/s  naks 0  timeouts 0  ETA 68:06"},
        // 11 records left at 5/3 rec/s: 6.6 s.
        {"ETA to the nearest second", Figures(5, 16, 3),
         "[######..............] 5/16  31%  1.7 rec/s  naks 0  timeouts 0  ETA 0:07"},
        // An upload does not know how many records the unit holds.
        {"no total", Figures(42, std::nullopt, 4, 3, 1), "42 records  10.5 rec/s  naks 3"},
        {"no total, no rate yet", Figures(0, std::nullopt, 0), "0 records  0.0 rec/s  naks 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(korrin::cli::FormatBar(c.progress), c.expected);
    }
}

// On a narrow terminal the bar keeps what matters most and never reaches the
// last column, where the terminal would wrap it and the next "\r" redraw
// would leave the first row behind.
TEST(FormatBar, FitsTheColumns) {
    struct Case {
        const char* name;
        Progress progress;
        int columns;
        const char* expected;
    } const cases[] = {
        {"wide enough", Figures(50, 100, 10, 1, 2), 80,
         "[##########..........] 50/100  50%  5.0 rec/s  naks 1  timeouts 2  ETA 0:10"},
        {"one column short of the full bar", Figures(50, 100, 10, 1, 2), 75,
         "[#####.....] 50/100  50%  naks 1  ETA 0:10"},
        {"45 columns", Figures(299, 300, 29.9, 0, 0), 45, "[#########.] 299/300  99%  naks 0  ETA 0:00"},
        {"40 columns", Figures(299, 300, 29.9, 0, 0), 40, "[#########.] 299/300  99%  ETA 0:00"},
        {"30 columns", Figures(299, 300, 29.9), 30, "[#########.] 299/300  99%"},
        {"20 columns", Figures(299, 300, 29.9), 20, "299/300  99%"},
        {"8 columns: cut", Figures(299, 300, 29.9), 8, "299/300"},
        {"no total, 25 columns", Figures(42, std::nullopt, 4, 3, 1), 25, "42 records  naks 3"},
        {"no total, 10 columns", Figures(42, std::nullopt, 4, 3, 1), 10, "42 record"},
        {"width unknown", Figures(42, std::nullopt, 4, 3, 1), 0, "42 records  10.5 rec/s  naks 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bar = korrin::cli::FormatBar(c.progress, c.columns);
        EXPECT_EQ(bar, c.expected);
        if (c.columns > 0) {
            EXPECT_LT(static_cast<int>(bar.size()), c.columns);
        }
    }
}

TEST(FormatJson, Rows) {
    struct Case {
        const char* name;
        Progress progress;
        const char* expected;
    } const cases[] = {
        {"download", Figures(2, 2, 0.09), R"({"records":2,"total":2,"naks":0,"timeouts":0,"rate":22.2})"},
        {"upload: no total", Figures(5, std::nullopt, 2, 1, 2),
         R"({"records":5,"total":null,"naks":1,"timeouts":2,"rate":2.5})"},
        {"no rate yet", Figures(0, 4096, 0), R"({"records":0,"total":4096,"naks":0,"timeouts":0,"rate":0.0})"},
        {"largest counters", Figures(4096, 4096, 0, 65535, 65535),
         R"({"records":4096,"total":4096,"naks":65535,"timeouts":65535,"rate":0.0})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(korrin::cli::FormatJson(c.progress), c.expected);
    }
}

// The replacement character U+FFFD in UTF-8.
#define U_FFFD "\xef\xbf\xbd"

TEST(JsonString, Rows) {
    struct Case {
        const char* name;
        std::string text;
        const char* expected;
    } const cases[] = {
        {"plain text", "Transfer Complete", R"("Transfer Complete")"},
        {"empty", "", R"("")"},
        {"quotes", R"(say "hi")", R"("say \"hi\"")"},
        {"backslashes", R"(C:\dir\)", R"("C:\\dir\\")"},
        {"a backslash before a quote", R"(\")", R"("\\\"")"},
        {"line ends and tab", "a\r\n\tb", R"("a\r\n\tb")"},
        {"a NUL inside", std::string("a\0b", 3), R"("a\u0000b")"},
        {"escape sequence and DEL", "\x1b[K\x7f", R"("\u001b[K\u007f")"},
        {"last control byte, first and last printable", "\x1f ~", R"("\u001f ~")"},
        // UTF-8 passes as it is; a byte that is no part of well-formed UTF-8
        // (another encoding, an overlong form, a surrogate) becomes U+FFFD,
        // one for a sequence cut short.
        {"UTF-8", "caf\xc3\xa9 \xf0\x9f\x94\x8c", "\"caf\xc3\xa9 \xf0\x9f\x94\x8c\""},
        {"Latin-1 and a lone FF", "caf\xe9 \xff", "\"caf" U_FFFD " " U_FFFD "\""},
        {"overlong slash", "\xc0\xaf", "\"" U_FFFD U_FFFD "\""},
        {"overlong three bytes", "\xe0\x80\xaf", "\"" U_FFFD U_FFFD U_FFFD "\""},
        {"surrogate", "\xed\xa0\x80", "\"" U_FFFD U_FFFD U_FFFD "\""},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\"" U_FFFD U_FFFD U_FFFD U_FFFD "\""},
        {"sequence cut at the end", "x\xe2\x82", "\"x" U_FFFD "\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string encoded = korrin::cli::JsonString(c.text);
        EXPECT_EQ(encoded, c.expected);
        // Whatever went in, a strict reader takes what came out.
        EXPECT_TRUE(nlohmann::json::accept(encoded)) << encoded;
    }
}

// A non-ASCII name reads back as itself.
TEST(JsonString, Utf8ReadsBackAsItself) {
    const std::string name = "./\xc3\xa9t\xc3\xa9-\xe2\x86\x92-COM3";
    EXPECT_EQ(nlohmann::json::parse(korrin::cli::JsonString(name)).get<std::string>(), name);
}

// A FILE* on a temporary file of its own, read back whole, so a test sees
// exactly what was written (open_memstream is not in every C library).
class CapturedStream {
public:
    CapturedStream() {
        path = (std::filesystem::temp_directory_path() / "korrin-reporter-XXXXXX").string();
        const int fd = mkstemps(path.data(), 0);
        if (fd >= 0) file = fdopen(fd, "w+b");
        if (fd >= 0 && file == nullptr) close(fd);
    }
    ~CapturedStream() {
        if (file != nullptr) std::fclose(file);
        std::remove(path.c_str());
    }
    CapturedStream(const CapturedStream&) = delete;
    CapturedStream& operator=(const CapturedStream&) = delete;

    std::FILE* File() const { return file; }
    std::string Text() {
        std::fflush(file);
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    std::string path;
    std::FILE* file = nullptr;
};

// The calls a command makes on its reporter, in the order a run makes them.
using Script = void (*)(Reporter&);

void Download(Reporter& r) {
    r.Status("Checking Port 1");
    r.Status("Checking Port 1");  // the same text on the next tick
    r.Status("Data Loader Ready on Port 3");
    r.TransferProgress(Figures(0, 2, 0), 100);
    r.Status("Address: 0000 (Naks = 0, Timeouts = 0)");
    r.TransferProgress(Figures(1, 2, 0.5), 101);
    r.TransferProgress(Figures(1, 2, 0.6), 102);  // the same counts
    r.TransferProgress(Figures(2, 2, 1.0, 1), 110);
    r.EndTransfer(Figures(2, 2, 1.2, 1));
    r.Success("Transfer Complete");
    r.Summary(R"({"ticks":110})");
}

void NoUnit(Reporter& r) {
    r.Status("Checking Port 1");
    r.Status("Checking Port 2");
    r.Failure("No Remote Unit Found");
    r.Summary(R"({"ticks":40})");
}

void FailureShownAsStatus(Reporter& r) {
    r.Status("Error Parsing File");
    r.Failure("Error Parsing File");
}

void VerboseFind(Reporter& r) {
    r.Status("Checking Port 1");
    r.Status("Data Loader Ready on Port 1");
    r.Success("Data Loader Ready on Port 1");
    r.Success("COM1");
    r.Note("Ticks: 12");
}

void Check(Reporter& r) {
    r.Info(R"(line 2: 1 non-hex character, first "G" at column 36)");
    r.Success("bad.txt: 3 lines, 2 records, 1 problem");
}

// The process ends while a status is on the live line.
void EndsOnStatus(Reporter& r) { r.Status("Checking Port 1"); }

// Texts from the engine, a file or the command line may hold any byte.
void ControlBytes(Reporter& r) {
    r.Status("Bad\r\x1b[2Jname\x07");
    r.Info("line 1: \"\t\"");
    r.Failure("Cannot Open \x1b]0;x\x07");
}

void FileFailure(Reporter& r) {
    r.Failure("Failed to Open File");
    r.Detail("data.txt: No such file or directory");
}

void Warn(Reporter& r) {
    r.Success("Baud rate: 0");
    r.Warning("no port will open");
}

struct ReporterRun {
    const char* name;
    Script script;
    Display display;
    bool quiet;
    std::string out, err;
};

void PrintTo(const ReporterRun& run, std::ostream* os) { *os << run.name; }

// The live line: back to column 0, the text, clear the rest of the line.
std::string Live(const std::string& text) { return "\r" + text + "\x1b[K"; }
const std::string kClearLive = "\r\x1b[K";

const ReporterRun kRuns[] = {
    {"DownloadLines", Download, Display::Lines, false, "Transfer Complete\n",
     "Checking Port 1\nData Loader Ready on Port 3\nAddress: 0000 (Naks = 0, Timeouts = 0)\n"},
    {"DownloadLinesQuiet", Download, Display::Lines, true, "Transfer Complete\n", ""},
    // Redrawn at most every ten ticks; the per-block texts give way to the bar,
    // which stays on screen with the last figures.
    {"DownloadBar", Download, Display::Bar, false, "Transfer Complete\n",
     Live("Checking Port 1") + Live("Data Loader Ready on Port 3") +
         Live("[....................] 0/2   0%  0.0 rec/s  naks 0  timeouts 0  ETA --:--") +
         Live("[####################] 2/2 100%  2.0 rec/s  naks 1  timeouts 0  ETA 0:00") +
         Live("[####################] 2/2 100%  1.7 rec/s  naks 1  timeouts 0  ETA 0:00") + "\n"},
    {"DownloadBarQuiet", Download, Display::Bar, true, "Transfer Complete\n", ""},
    // A progress line when the counts change, not each time the rate does.
    {"DownloadJson", Download, Display::Json, false, "Transfer Complete\n",
     R"({"status":"Checking Port 1"})"
     "\n"
     R"({"status":"Data Loader Ready on Port 3"})"
     "\n"
     R"({"records":0,"total":2,"naks":0,"timeouts":0,"rate":0.0})"
     "\n"
     R"({"records":1,"total":2,"naks":0,"timeouts":0,"rate":2.0})"
     "\n"
     R"({"records":2,"total":2,"naks":1,"timeouts":0,"rate":2.0})"
     "\n"
     R"({"ticks":110})"
     "\n"},
    {"DownloadJsonQuiet", Download, Display::Json, true, "Transfer Complete\n", ""},

    {"NoUnitLines", NoUnit, Display::Lines, false, "", "Checking Port 1\nChecking Port 2\nNo Remote Unit Found\n"},
    {"NoUnitLinesQuiet", NoUnit, Display::Lines, true, "", "No Remote Unit Found\n"},
    {"NoUnitBar", NoUnit, Display::Bar, false, "",
     Live("Checking Port 1") + Live("Checking Port 2") + kClearLive + "No Remote Unit Found\n"},
    {"NoUnitBarQuiet", NoUnit, Display::Bar, true, "", "No Remote Unit Found\n"},
    {"NoUnitJson", NoUnit, Display::Json, false, "",
     R"({"status":"Checking Port 1"})"
     "\n"
     R"({"status":"Checking Port 2"})"
     "\n"
     R"({"failure":"No Remote Unit Found"})"
     "\n"
     R"({"ticks":40})"
     "\n"},
    {"NoUnitJsonQuiet", NoUnit, Display::Json, true, "", R"({"failure":"No Remote Unit Found"})" "\n"},

    // The failure is the last status line already: once is enough.
    {"FailureShownAsStatusLines", FailureShownAsStatus, Display::Lines, false, "", "Error Parsing File\n"},
    {"FailureShownAsStatusLinesQuiet", FailureShownAsStatus, Display::Lines, true, "", "Error Parsing File\n"},
    // The live line goes, the failure stays.
    {"FailureShownAsStatusBar", FailureShownAsStatus, Display::Bar, false, "",
     Live("Error Parsing File") + kClearLive + "Error Parsing File\n"},
    {"FailureShownAsStatusJson", FailureShownAsStatus, Display::Json, false, "",
     R"({"status":"Error Parsing File"})"
     "\n"
     R"({"failure":"Error Parsing File"})"
     "\n"},

    {"VerboseFindLines", VerboseFind, Display::Lines, false, "Data Loader Ready on Port 1\nCOM1\n",
     "Checking Port 1\nData Loader Ready on Port 1\nTicks: 12\n"},
    {"VerboseFindLinesQuiet", VerboseFind, Display::Lines, true, "Data Loader Ready on Port 1\nCOM1\n", ""},
    {"VerboseFindBar", VerboseFind, Display::Bar, false, "Data Loader Ready on Port 1\nCOM1\n",
     Live("Checking Port 1") + Live("Data Loader Ready on Port 1") + kClearLive + "Ticks: 12\n"},

    {"CheckLines", Check, Display::Lines, false,
     "line 2: 1 non-hex character, first \"G\" at column 36\nbad.txt: 3 lines, 2 records, 1 problem\n", ""},
    {"CheckLinesQuiet", Check, Display::Lines, true, "bad.txt: 3 lines, 2 records, 1 problem\n", ""},
    {"CheckJson", Check, Display::Json, false,
     "line 2: 1 non-hex character, first \"G\" at column 36\nbad.txt: 3 lines, 2 records, 1 problem\n", ""},

    {"EndsOnStatusLines", EndsOnStatus, Display::Lines, false, "", "Checking Port 1\n"},
    // Nothing of the live line is left behind the shell's prompt.
    {"EndsOnStatusBar", EndsOnStatus, Display::Bar, false, "", Live("Checking Port 1") + kClearLive},

    {"ControlBytesLines", ControlBytes, Display::Lines, false, "line 1: \"\\x09\"\n",
     R"(Bad\x0D\x1B[2Jname\x07)"
     "\n"
     R"(Cannot Open \x1B]0;x\x07)"
     "\n"},
    {"ControlBytesJson", ControlBytes, Display::Json, false, "line 1: \"\\x09\"\n",
     R"({"status":"Bad\\x0D\\x1B[2Jname\\x07"})"
     "\n"
     R"({"failure":"Cannot Open \\x1B]0;x\\x07"})"
     "\n"},

    // A failure about a file, the file and why: the detail stays when quiet.
    {"FileFailureLines", FileFailure, Display::Lines, false, "", "Failed to Open File\ndata.txt: No such file or directory\n"},
    {"FileFailureLinesQuiet", FileFailure, Display::Lines, true, "",
     "Failed to Open File\ndata.txt: No such file or directory\n"},
    {"FileFailureJson", FileFailure, Display::Json, false, "",
     R"({"failure":"Failed to Open File"})"
     "\n"
     R"({"detail":"data.txt: No such file or directory"})"
     "\n"},
    {"WarningJsonQuiet", Warn, Display::Json, true, "Baud rate: 0\n", R"({"warning":"no port will open"})" "\n"},
    {"WarningLinesQuiet", Warn, Display::Lines, true, "Baud rate: 0\n", "no port will open\n"},
    {"VerboseFindJson", VerboseFind, Display::Json, false, "Data Loader Ready on Port 1\nCOM1\n",
     R"({"status":"Checking Port 1"})"
     "\n"
     R"({"status":"Data Loader Ready on Port 1"})"
     "\n"
     R"({"note":"Ticks: 12"})"
     "\n"},
};

class ReporterOutput : public testing::TestWithParam<ReporterRun> {};

TEST_P(ReporterOutput, StdoutAndStderr) {
    const ReporterRun& run = GetParam();
    CapturedStream out, err;
    ASSERT_NE(out.File(), nullptr);
    ASSERT_NE(err.File(), nullptr);
    {
        Reporter reporter(run.display, run.quiet, out.File(), err.File());
        run.script(reporter);
    }  // the reporter's last words at exit count too
    EXPECT_EQ(out.Text(), run.out);
    EXPECT_EQ(err.Text(), run.err);
}

INSTANTIATE_TEST_SUITE_P(Runs, ReporterOutput, testing::ValuesIn(kRuns),
                         [](const testing::TestParamInfo<ReporterRun>& row) { return std::string(row.param.name); });

TEST(ChooseDisplay, Rows) {
    struct Case {
        const char* name;
        bool jsonAsked, terminal;
        Display expected;
    } const cases[] = {
        {"a terminal", false, true, Display::Bar},
        {"a file or pipe", false, false, Display::Lines},
        {"json on a terminal", true, true, Display::Json},
        {"json into a file or pipe", true, false, Display::Json},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(korrin::cli::ChooseDisplay(c.jsonAsked, c.terminal), c.expected);
    }
}

// Off a terminal a log or a wrapping tool gets lines of printable text: no
// carriage return, escape sequence or bell, whatever the texts held.
TEST(ReporterOffATerminal, NoControlBytes) {
    const Script scripts[] = {Download,     NoUnit,       FailureShownAsStatus, VerboseFind, Check,
                              EndsOnStatus, ControlBytes, FileFailure,          Warn};
    for (const bool jsonAsked : {false, true}) {
        const Display display = korrin::cli::ChooseDisplay(jsonAsked, false);
        for (const bool quiet : {false, true}) {
            for (size_t i = 0; i < std::size(scripts); ++i) {
                SCOPED_TRACE(testing::Message() << "json " << jsonAsked << ", quiet " << quiet << ", script " << i);
                CapturedStream out, err;
                ASSERT_NE(out.File(), nullptr);
                ASSERT_NE(err.File(), nullptr);
                {
                    Reporter reporter(display, quiet, out.File(), err.File());
                    scripts[i](reporter);
                }
                for (const std::string& text : {out.Text(), err.Text()}) {
                    for (const unsigned char c : text) {
                        EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << "byte " << static_cast<int>(c) << " in\n" << text;
                    }
                }
            }
        }
    }
}

}  // namespace
