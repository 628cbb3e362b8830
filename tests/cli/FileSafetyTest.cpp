// The user's files around convert, upload --to, --trace and --log: what stood
// there before a failed write is still there after it, a device or a link is
// written through and never replaced, and no file is both read and written.
#include "FileWrite.h"
#include "ProcessKit.h"
#include "PtyKit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>

namespace {

using namespace korrin::clitest;
namespace fs = std::filesystem;

// Files written or read by a run, by path; nullopt: the path must not exist.
using Files = std::map<std::string, std::optional<std::string>>;

constexpr size_t kDiskRoom = 4096;

// A folder with kDiskRoom bytes of room: a tmpfs of two pages with one taken
// where mount is allowed (root), else a file size limit on the loader's run.
class SmallDisk {
public:
    explicit SmallDisk(const std::string& name) : folder(fs::absolute(name)) {
        fs::create_directory(folder);
        mounted = mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=8k") == 0;
    }
    ~SmallDisk() {
        if (mounted) umount2(folder.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // The error a write past the room gives.
    std::string Reason() const { return mounted ? "No space left on device" : "File too large"; }

    RunResult Run(const std::vector<std::string>& args) const {
        std::optional<korrin::testkit::FileSizeLimit> limit;
        if (!mounted) limit.emplace(kDiskRoom);
        Child child(KORRIN_DL, args, "loader");
        limit.reset();
        const korrin::testkit::ChildEnding end = child.Wait(30s);
        return {end.ended ? end.code : -1, end.out, end.err};
    }

private:
    std::string folder;
    bool mounted = false;
};

// count records from 0000 as Intel HEX; past kDiskRoom as records and as Intel HEX from 110 on.
std::string HexRows(int count) {
    std::string hex;
    for (int i = 0; i < count; ++i) {
        char line[64];
        unsigned sum = 16 + ((i * 16) >> 8) + ((i * 16) & 0xFF);
        std::snprintf(line, sizeof line, ":10%04X00", i * 16);
        hex += line;
        for (int b = 0; b < 16; ++b) {
            std::snprintf(line, sizeof line, "%02X", (i + b) & 0xFF);
            hex += line;
            sum += (i + b) & 0xFF;
        }
        std::snprintf(line, sizeof line, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
        hex += line;
    }
    return hex + ":00000001FF\n";
}

const std::string kOld = "0000" + std::string(32, '0') + "\r\n";

void ExpectFiles(const Files& files) {
    for (const auto& [path, content] : files) {
        SCOPED_TRACE(path);
        if (!content) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << "must not exist";
        } else {
            EXPECT_EQ(ReadFile(path), *content);
        }
    }
}

// No temporary file left behind in a folder.
void ExpectOnly(const std::string& folder, const std::vector<std::string>& names) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    std::vector<std::string> expected = names;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected) << folder;
}

// The loader's scratch folders, kept ones too, go into the work directory.
class FileSafety : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* tmpdir = std::getenv("TMPDIR")) previousTmp = tmpdir;
        fs::create_directory("tmp");
        setenv("TMPDIR", (fs::current_path() / "tmp").c_str(), 1);
    }
    void TearDown() override {
        previousTmp ? setenv("TMPDIR", previousTmp->c_str(), 1) : unsetenv("TMPDIR");
    }

    std::optional<std::string> previousTmp;

    korrin::testkit::TempWorkDir dir;
};

TEST_F(FileSafety, ConvertOutputs) {
    SmallDisk disk("disk");
    WriteFile("fw.hex", HexRows(120));
    WriteFile("disk/fw.txt", kOld);
    WriteFile("disk/fw.hex", ":0100000011EE\n:00000001FF\n");
    const std::string converted = ReadFile("fw.hex");
    fs::create_directory("sub");
    WriteFile("sub/real.srec", "old");
    fs::create_symlink("sub/real.srec", "link.srec");
    // A device node of our own where allowed (root): one like /dev/full.
    const std::string full = mknod("full", S_IFCHR | 0666, makedev(1, 7)) == 0 ? "full" : "/dev/full";
    mkfifo("pipe", 0600);

    const struct {
        const char* name;
        std::vector<std::string> args;
        int code;
        std::string errLine;  // a line of stderr, "" for none expected
        Files after;
    } cases[] = {
        {"full disk: the old file stays", {"convert", "fw.hex", "disk/fw.txt"}, 1,
         "disk/fw.txt: " + disk.Reason() + " (write)", {{"disk/fw.txt", kOld}}},
        {"full disk, Intel HEX out", {"convert", "fw.hex", "disk/fw.hex", "--from", "ihex"}, 1,
         "disk/fw.hex: " + disk.Reason() + " (write)", {{"disk/fw.hex", ":0100000011EE\n:00000001FF\n"}}},
        {"a device that is full: written in place, never removed", {"convert", "fw.hex", full, "--to", "ihex"}, 1,
         full + ": No space left on device (write)", {}},
        {"/dev/null: written in place", {"convert", "fw.hex", "/dev/null", "--to", "srec"}, 0, "", {}},
        {"a link: its target replaced, the link kept", {"convert", "fw.hex", "link.srec"}, 0, "", {}},
        {"the input as the output", {"convert", "fw.hex", "./fw.hex"}, 2, "", {{"fw.hex", converted}}},
        {"the input as the output by the name rule", {"convert", "disk/fw.txt", "disk/fw"}, 2, "",
         {{"disk/fw.txt", kOld}}},
        {"a folder as the output", {"convert", "fw.hex", "sub", "--to", "srec"}, 2,
         "korrin-dl: the output sub names a folder, not a file (see korrin-dl --help)", {}},
        {"a name ending in a separator", {"convert", "fw.hex", "sub/"}, 2,
         "korrin-dl: the output sub/ names a folder, not a file (see korrin-dl --help)", {}},
        {"a folder not yet made, ending in a separator", {"convert", "fw.hex", "new/", "--to", "ihex"}, 2, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = disk.Run(c.args);
        EXPECT_EQ(r.code, c.code) << r.err;
        if (!c.errLine.empty()) {
            EXPECT_NE(r.err.find(c.errLine + "\n"), std::string::npos) << r.err;
        }
        if (c.code != 0) {
            EXPECT_EQ(r.out, "");
        }
        ExpectFiles(c.after);
    }
    struct stat st {};
    ASSERT_EQ(stat(full.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_TRUE(fs::is_symlink("link.srec"));
    EXPECT_EQ(ReadFile("sub/real.srec").substr(0, 10), "S0030000FC");
    ExpectOnly("sub", {"real.srec"});
    ExpectOnly("disk", {"fw.txt", "fw.hex"});

    // A FIFO is written in place for whoever reads it.
    std::string fromPipe;
    std::thread reader([&fromPipe] { fromPipe = ReadFile("pipe"); });
    const RunResult r = RunLoader({"convert", "fw.hex", "pipe", "--to", "ihex"});
    reader.join();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(fromPipe.substr(0, 9), ":10000000");
    EXPECT_TRUE(fs::is_fifo("pipe"));
}

// Ctrl-C while convert runs: the output is left as it was, no hidden
// temporary file of it stays, and convert says it was interrupted.
TEST_F(FileSafety, AnInterruptedConvertLeavesNoTemporaryFile) {
    WriteFile("out.txt", kOld);
    const std::string hex = HexRows(120);
    WriteFile("in.hex", hex);
    // Started with Ctrl-C blocked and sent at once: it waits until convert
    // takes it, wherever convert then is, and no sooner than it may.
    sigset_t interrupt;
    sigset_t was;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &interrupt, &was), 0);
    Child convert(KORRIN_DL, {"convert", "in.hex", "out.txt"}, "convert");
    convert.Signal(SIGINT);
    ASSERT_EQ(sigprocmask(SIG_SETMASK, &was, nullptr), 0);
    const korrin::testkit::ChildEnding r = convert.Wait(30s);
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.code, 130) << r.err;
    EXPECT_NE(r.err.find("Interrupted\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("out.txt was left as it was"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile("out.txt"), kOld);

    // Interrupted between writing the new file and giving it the name.
    const volatile std::sig_atomic_t stop = 1;
    for (const bool existed : {true, false}) {
        SCOPED_TRACE(existed ? "an old file" : "a new name");
        fs::create_directory("w");
        if (existed) WriteFile("w/fw.txt", kOld);
        korrin::files::WriteFailure failure;
        EXPECT_FALSE(korrin::files::WriteFileWhole("w/fw.txt", hex, failure, &stop));
        EXPECT_EQ(failure.call, "interrupted");
        ExpectOnly("w", existed ? std::vector<std::string>{"fw.txt"} : std::vector<std::string>{});
        if (existed) {
            EXPECT_EQ(ReadFile("w/fw.txt"), kOld);
        }
        fs::remove_all("w");
    }
    ExpectOnly(".", {"COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7", "COM8", "COM9", "tmp", "out.txt", "in.hex",
                     "convert.out", "convert.err"});
}

// Record lines are named as the download will look for them.
TEST_F(FileSafety, ConvertNamesRecordFilesAsTheDownloadReadsThem) {
    WriteFile("fw.hex", ":0100100011DE\n:00000001FF\n");
    fs::create_directory("run.1");
    const struct {
        std::vector<std::string> args;
        std::string written;
        std::string missing;
    } cases[] = {
        {{"convert", "fw.hex", "data"}, "data.txt", "data"},
        {{"convert", "fw.hex", "run.1/data"}, "run.1/data.txt", "run.1/data"},
        {{"convert", "fw.hex", "data.rec"}, "data.rec", "data.rec.txt"},
        {{"convert", "fw.hex", "plain", "--to", "ihex"}, "plain", "plain.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        const RunResult r = RunLoader(c.args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out.rfind("fw.hex -> " + c.written + ": ", 0), 0u) << r.out;
        EXPECT_TRUE(fs::exists(c.written));
        EXPECT_FALSE(fs::exists(c.missing));
    }
}

// A trace, log or output over the file sent or received would destroy it:
// refused before anything is opened for writing.
TEST_F(FileSafety, NoFileIsBothTransferredAndWritten) {
    WriteFile("fw.txt", kOld);
    WriteFile("fw.hex", ":0100000011EE\n:00000001FF\n");
    WriteFile("back.hex", "old back");
    fs::create_symlink("fw.txt", "alias.log");
    const Files untouched = {{"fw.txt", kOld}, {"fw.hex", ":0100000011EE\n:00000001FF\n"}, {"back.hex", "old back"}};
    const std::vector<std::vector<std::string>> cases = {
        {"download", "fw.txt", "--trace", "fw.txt"},
        {"download", "fw", "--trace", "fw.txt"},
        {"download", "fw.txt", "--trace", "alias.log"},
        {"download", "fw.hex", "--trace", "./fw.hex"},
        {"verify", "fw", "--trace", "fw.txt"},
        {"upload", "fw.txt", "--trace", "fw.txt"},
        {"upload", "back.hex", "--to", "ihex", "--trace", "back.hex"},
        {"station", "download", "fw", "--log", "fw.txt", "--port", "COM3"},
        {"station", "download", "fw.txt", "--port", "COM3", "--log", "alias.log"},
    };
    for (const auto& args : cases) {
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        SCOPED_TRACE(joined);
        const RunResult r = RunLoader(args, 10s);
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_EQ(r.out, "");
        ASSERT_EQ(Lines(r.err).size(), 1u) << r.err;
        EXPECT_EQ(r.err.rfind("korrin-dl: ", 0), 0u) << r.err;
        ExpectFiles(untouched);
        EXPECT_FALSE(fs::exists("Config.txt")) << "refused before the settings are touched";
    }
}

// The unit's records are what a failed upload --to must not lose.
TEST_F(FileSafety, UploadToAFullDiskKeepsTheRecordsReceived) {
    SmallDisk disk("disk");
    WriteFile("disk/back.hex", "old back");
    SimUnit unit({"--generate", "100"});
    ASSERT_TRUE(unit.Ready());

    const RunResult r = disk.Run({"upload", "disk/back.hex", "--to", "ihex"});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.out, "") << "no \"Transfer Complete\" for a run that failed";
    EXPECT_NE(r.err.find("disk/back.hex: " + disk.Reason() + " (write)\n"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile("disk/back.hex"), "old back");
    ExpectOnly("disk", {"back.hex"});
    const std::string kept = "The records received are kept in ";
    const size_t at = r.err.find(kept);
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::string path = r.err.substr(at + kept.size(), r.err.find('\n', at) - at - kept.size());
    const std::string records = ReadFile(path);
    ASSERT_EQ(records.size(), 100u * kRecordLineBytes) << path;
    EXPECT_EQ(records.substr(0, 4), "0000");
    EXPECT_EQ(records.substr(99 * kRecordLineBytes, 4), "0630");
    EXPECT_EQ(records.substr(records.size() - 2), "\r\n");
}

// A binary at a base: the rows below it that a unit holds erased are no data.
TEST_F(FileSafety, UploadAsBinaryAtABase) {
    const std::string erased = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";
    WriteFile("unit.txt", "0000" + erased + "\r\n0010" + erased + "\r\n0020" + "0102030405060708090A0B0C0D0E0F10\r\n");
    SimUnit unit({"--records", "unit.txt"});
    ASSERT_TRUE(unit.Ready());
    RunResult r = RunLoader({"upload", "fw.bin", "--to", "bin", "--base", "20"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Lines(r.out), (std::vector<std::string>{"Transfer Complete",
                                                      "fw.bin: binary, 48 bytes set from 0000 to 002F"}));
    EXPECT_EQ(ReadFile("fw.bin"), "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F\x10");

    // Data below the base: refused, named, and the records kept.
    r = RunLoader({"upload", "high.bin", "--to", "bin", "--base", "30"});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("data at address 0020 (01) lies below the binary's base 0030"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("The records received are kept in " + (fs::current_path() / "tmp").string()),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists("high.bin"));
}

// A line of any length is looked at without being held: checking a 64 MiB
// line takes no more memory than a short one, give or take 8 MiB (the
// program's own size differs from build to build, sanitizers included).
TEST_F(FileSafety, CheckHoldsNoWholeLine) {
    constexpr size_t kLine = 64u << 20;
    auto checkLineOf = [](const char* name, size_t length) {
        std::FILE* f = std::fopen(name, "wb");
        EXPECT_NE(f, nullptr);
        if (f == nullptr) return korrin::testkit::ChildEnding{};
        const std::string chunk(1 << 20, 'A');
        for (size_t left = length; left > 0; left -= std::min(left, chunk.size())) {
            std::fwrite(chunk.data(), 1, std::min(left, chunk.size()), f);
        }
        std::fputs("x\r\n", f);
        std::fclose(f);
        Child loader(KORRIN_DL, {"check", name}, "loader");
        return loader.Wait(60s);
    };
    const korrin::testkit::ChildEnding shortLine = checkLineOf("short.txt", 40);
    const korrin::testkit::ChildEnding end = checkLineOf("long.txt", kLine);
    ASSERT_TRUE(shortLine.ended && end.ended);
    EXPECT_EQ(end.code, 4) << end.err;
    EXPECT_EQ(Lines(end.out).front(),
              "line 1: 1 non-hex character, first \"x\" at column " + std::to_string(kLine + 1) +
                  ": \"Error Parsing File\"");
    EXPECT_LT(end.peakKiB - shortLine.peakKiB, 8L * 1024) << end.peakKiB << " KiB against " << shortLine.peakKiB;
}

}  // namespace
