#include "DlConfig.h"
#include "Files.h"
#include "PtyKit.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

constexpr const char* kFile = kDlConfigFileName;

void WriteFile(const std::string& content) { korrin::testkit::WriteFile(kFile, content); }

// nullopt when the settings file cannot be opened at all.
std::optional<std::string> ReadFile() {
    if (!std::ifstream(kFile, std::ios::binary)) return std::nullopt;
    return korrin::testkit::ReadFile(kFile);
}

#ifdef _WIN32
// Makes Config.txt refuse writes: the read-only attribute.
class WriteProtect {
public:
    WriteProtect() { chmod(kFile, _S_IREAD); }
    ~WriteProtect() { chmod(kFile, _S_IREAD | _S_IWRITE); }
    WriteProtect(const WriteProtect&) = delete;
    WriteProtect& operator=(const WriteProtect&) = delete;
};
#else
// Makes Config.txt refuse writes. chmod alone does not stop root, so the file
// is also made immutable where the file system and our privileges allow; the
// flag is cleared again so the work directory can be removed.
class WriteProtect {
public:
    WriteProtect() {
        chmod(kFile, 0444);
        fd = open(kFile, O_RDONLY | O_CLOEXEC);
        int flags = 0;
        if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            immutable = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
    }
    ~WriteProtect() {
        if (immutable) {
            int flags = 0;
            ioctl(fd, FS_IOC_GETFLAGS, &flags);
            flags &= ~FS_IMMUTABLE_FL;
            ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        if (fd >= 0) close(fd);
        chmod(kFile, 0644);
    }
    WriteProtect(const WriteProtect&) = delete;
    WriteProtect& operator=(const WriteProtect&) = delete;

private:
    int fd = -1;
    bool immutable = false;
};
#endif

using State = DlConfig::FileState;

struct LoadCase {
    const char* name;
    std::optional<std::string> content;  // none: no file
    bool writeProtected;
    int32_t baudRate;
    State state;
    std::optional<std::string> fileAfter;  // none: still no file
};

const std::string kLongBlanks(150, ' ');

const LoadCase kLoadCases[] = {
    {"missing file", std::nullopt, false, 9600, State::Missing, "1\n9600\n"},
    {"version 1", "1\n19200\n", false, 19200, State::Settings, "1\n19200\n"},
    {"version 2", "2\n19200\n", false, 9600, State::Foreign, "2\n19200\n"},
    {"another program's file", "[serial]\nport=COM1\n", false, 9600, State::Foreign, "[serial]\nport=COM1\n"},
    {"atoi rules", " 1abc\n19200 baud\n", false, 19200, State::Settings, "1\n19200\n"},
    {"sign and zeros", "+01\n-5\n", false, -5, State::Settings, "1\n-5\n"},
    {"CR LF lines", "1\r\n19200\r\n", false, 19200, State::Settings, "1\n19200\n"},
    {"Notepad: byte order mark and CR LF", "\xEF\xBB\xBF" "1\r\n19200\r\n", false, 19200, State::Settings,
     "1\n19200\n"},
    {"byte order mark only", "\xEF\xBB\xBF", false, 9600, State::Settings, "1\n9600\n"},
    {"byte order mark before other text", "\xEF\xBB\xBF" "baud=19200\r\n", false, 9600, State::Foreign,
     "\xEF\xBB\xBF" "baud=19200\r\n"},
    {"rate without digits", "1\nfast\n", false, 9600, State::Foreign, "1\nfast\n"},
    {"rate beyond 32 bits", "1\n99999999999\n", false, 9600, State::Foreign, "1\n99999999999\n"},
    {"empty file", "", false, 9600, State::Settings, "1\n9600\n"},
    // A NUL is content: such a file is not empty, and not ours.
    {"binary bytes without a line end", std::string("\0\0\0" "35", 5), false, 9600, State::Foreign,
     std::string("\0\0\0" "35", 5)},
    {"third line dropped", "1\n19200\n57600\n", false, 19200, State::Settings, "1\n19200\n"},
    {"one line", "1\n", false, 9600, State::Settings, "1\n9600\n"},
    {"one line without end", "1", false, 9600, State::Settings, "1\n9600\n"},
    // The rest of an over-long line is not the rate.
    {"first line longer than the buffer", "1" + kLongBlanks + "\n19200\n", false, 19200, State::Settings,
     "1\n19200\n"},
    {"long foreign first line", std::string(300, 'x') + "\n1\n19200\n", false, 9600, State::Foreign,
     std::string(300, 'x') + "\n1\n19200\n"},
    // Honoured although it cannot be rewritten; the failed rewrite leaves it alone.
    {"write-protected", "1\n19200\n", true, 19200, State::Settings, "1\n19200\n"},
    {"write-protected, other version", "2\n19200\n", true, 9600, State::Foreign, "2\n19200\n"},
};

TEST(DlConfigLoad, FileCases) {
    for (const LoadCase& c : kLoadCases) {
        SCOPED_TRACE(c.name);
        korrin::testkit::TempWorkDir dir;
        if (c.content) WriteFile(*c.content);
        std::optional<WriteProtect> protect;
        if (c.writeProtected) protect.emplace();

        DlConfig config;

        EXPECT_EQ(config.GetDataLoaderBaudRate(), c.baudRate);
        EXPECT_EQ(config.GetFileState(), c.state);
        EXPECT_EQ(ReadFile(), c.fileAfter);
    }
}

// Read only: the same rate and verdict as above, and the file's bytes as they were.
TEST(DlConfigLoad, ReadOnlyLeavesEveryFileAsItWas) {
    for (const LoadCase& c : kLoadCases) {
        SCOPED_TRACE(c.name);
        korrin::testkit::TempWorkDir dir;
        if (c.content) WriteFile(*c.content);

        DlConfig config(DlConfig::Rewrite::No);

        EXPECT_EQ(config.GetDataLoaderBaudRate(), c.baudRate);
        EXPECT_EQ(config.GetFileState(), c.state);
        EXPECT_EQ(ReadFile(), c.content);
    }
}

// Every way of writing refuses a file that is not ours, whatever is asked.
TEST(DlConfigSave, ForeignFileIsNeverWritten) {
    for (const char* content : {"2\n19200\n", "[serial]\nport=COM1\n", "1\nfast\n"}) {
        SCOPED_TRACE(content);
        korrin::testkit::TempWorkDir dir;
        WriteFile(content);
        DlConfig config;

        EXPECT_EQ(config.SaveDataLoaderBaudRate(19200), 0);
        EXPECT_EQ(config.GetDataLoaderBaudRate(), 9600);
        config.DefaultData();
        EXPECT_FALSE(config.WriteConfigurationToFile());
        EXPECT_EQ(ReadFile(), content);
    }
}

// The file turning into another program's between the start and a save.
TEST(DlConfigSave, FileReplacedAfterTheStartIsNotWritten) {
    korrin::testkit::TempWorkDir dir;
    WriteFile("1\n19200\n");
    DlConfig config;
    ASSERT_EQ(config.GetFileState(), State::Settings);
    WriteFile("[serial]\n");

    EXPECT_EQ(config.SaveDataLoaderBaudRate(38400), 0);
    EXPECT_EQ(ReadFile(), "[serial]\n");
}

TEST(DlConfigLoad, RateIsNotReadAgainFromTheFile) {
    korrin::testkit::TempWorkDir dir;
    WriteFile("1\n19200\n");
    DlConfig config;
    WriteFile("1\n38400\n");
    EXPECT_EQ(config.GetDataLoaderBaudRate(), 19200);
}

TEST(DlConfigSave, WritableFileTakesTheNewRate) {
    korrin::testkit::TempWorkDir dir;
    DlConfig config;
    EXPECT_EQ(config.SaveDataLoaderBaudRate(19200), 1);
    EXPECT_EQ(config.GetDataLoaderBaudRate(), 19200);
    EXPECT_EQ(ReadFile(), "1\n19200\n");
}

// Write failures that hold for root too: a folder where the file should be,
// and a device whose every write fails at the flush (a full disk). Neither is
// a settings file, so both are refused before any write.
TEST(DlConfigSave, FailedWriteKeepsTheOldRate) {
    struct Case {
        const char* name;
        void (*block)();
    };
    const Case cases[] = {
        {"folder named Config.txt", [] { ASSERT_TRUE(std::filesystem::create_directory(kFile)); }},
#ifndef _WIN32  // Windows has no device that fails every write
        {"disk full", [] { ASSERT_EQ(symlink("/dev/full", kFile), 0); }},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        korrin::testkit::TempWorkDir dir;
        c.block();
        DlConfig config;
        ASSERT_EQ(config.GetDataLoaderBaudRate(), 9600);

        EXPECT_EQ(config.SaveDataLoaderBaudRate(19200), 0);
        EXPECT_EQ(config.GetDataLoaderBaudRate(), 9600);
        EXPECT_FALSE(config.WriteConfigurationToFile());
    }
}

#ifndef _WIN32  // Windows has no file size limit for a process
// A write that really fails, as on a full disk: a file size limit of a few
// bytes (root is bound by it too) lets a file be created but not filled. The
// settings that were there stay whole.
TEST(DlConfigSave, WriteFailingAtTheFlushKeepsTheOldRate) {
    korrin::testkit::TempWorkDir dir;
    WriteFile("1\n9600\n");
    std::optional<korrin::testkit::FileSizeLimit> limit;
    limit.emplace(3);
    DlConfig config;
    const uint8_t saved = config.SaveDataLoaderBaudRate(19200);
    const int32_t rate = config.GetDataLoaderBaudRate();
    limit.reset();

    EXPECT_EQ(saved, 0);
    EXPECT_EQ(rate, 9600);
    EXPECT_EQ(ReadFile(), "1\n9600\n");
}
#endif

// A file that is there but does not open is neither ours nor foreign: its
// settings are not known, its error is kept, and nothing is ever written.
// Root opens any file, so on Linux a link to itself stands for it.
TEST(DlConfigLoad, FileThatDoesNotOpenIsToldByItsError) {
    korrin::testkit::TempWorkDir dir;
#ifdef _WIN32
    WriteFile("1\n19200\n");
    // Held as another program holds it: no sharing at all.
    const HANDLE held = CreateFileA(kFile, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const int expected = EACCES;
#else
    ASSERT_EQ(symlink("Config.txt", kFile), 0);
    const int expected = ELOOP;
#endif
    for (const auto rewrite : {DlConfig::Rewrite::No, DlConfig::Rewrite::Yes}) {
        DlConfig config(rewrite);
        EXPECT_EQ(config.GetFileState(), State::Unreadable);
        EXPECT_EQ(config.GetFileError(), expected);
        EXPECT_EQ(config.SaveDataLoaderBaudRate(38400), 0);
        EXPECT_FALSE(config.WriteConfigurationToFile());
    }
#ifdef _WIN32
    CloseHandle(held);
    EXPECT_EQ(ReadFile(), "1\n19200\n");
#else
    char link[32] = {};
    EXPECT_EQ(readlink(kFile, link, sizeof link - 1), 10);
    EXPECT_STREQ(link, "Config.txt");
#endif
}

TEST(DlConfigDefaults, DefaultDataRestoresAndWrites) {
    korrin::testkit::TempWorkDir dir;
    WriteFile("1\n19200\n");
    DlConfig config;
    config.DefaultData();
    EXPECT_EQ(config.GetDataLoaderBaudRate(), 9600);
    EXPECT_EQ(ReadFile(), "1\n9600\n");
}

}  // namespace
