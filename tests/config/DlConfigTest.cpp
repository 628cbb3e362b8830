#include "DlConfig.h"
#include "PtyKit.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace {

constexpr const char* kFile = kDlConfigFileName;

void WriteFile(const std::string& content) {
    std::ofstream out(kFile, std::ios::binary | std::ios::trunc);
    out << content;
}

std::optional<std::string> ReadFile() {
    std::ifstream in(kFile, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Makes Config.txt refuse writes. chmod alone does not stop root, so the file
// is also made immutable where the file system and our privileges allow; the
// flag is cleared again so the work directory can be removed.
class WriteProtect {
public:
    WriteProtect() {
        chmod(kFile, 0444);
        fd_ = open(kFile, O_RDONLY | O_CLOEXEC);
        int flags = 0;
        if (fd_ >= 0 && ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            immutable_ = ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
        }
    }
    ~WriteProtect() {
        if (immutable_) {
            int flags = 0;
            ioctl(fd_, FS_IOC_GETFLAGS, &flags);
            flags &= ~FS_IMMUTABLE_FL;
            ioctl(fd_, FS_IOC_SETFLAGS, &flags);
        }
        if (fd_ >= 0) close(fd_);
        chmod(kFile, 0644);
    }
    WriteProtect(const WriteProtect&) = delete;
    WriteProtect& operator=(const WriteProtect&) = delete;

private:
    int fd_ = -1;
    bool immutable_ = false;
};

struct LoadCase {
    const char* name;
    std::optional<std::string> content;  // none: no file
    bool writeProtected;
    int32_t baudRate;
    std::string fileAfter;
};

const LoadCase kLoadCases[] = {
    {"missing file", std::nullopt, false, 9600, "1\n9600\n"},
    {"version 1", "1\n19200\n", false, 19200, "1\n19200\n"},
    {"version 2", "2\n19200\n", false, 9600, "1\n9600\n"},
    {"atoi rules", " 1abc\n19200 baud\n", false, 19200, "1\n19200\n"},
    {"sign and zeros", "+01\n-5\n", false, -5, "1\n-5\n"},
    {"CR LF lines", "1\r\n19200\r\n", false, 19200, "1\n19200\n"},
    {"rate without digits", "1\nfast\n", false, 0, "1\n0\n"},
    {"empty file", "", false, 9600, "1\n9600\n"},
    {"third line dropped", "1\n19200\n57600\n", false, 19200, "1\n19200\n"},
    {"one line", "1\n", false, 9600, "1\n9600\n"},
    {"one line without end", "1", false, 9600, "1\n9600\n"},
    // Honoured although it cannot be rewritten; the failed rewrite leaves it alone.
    {"write-protected", "1\n19200\n", true, 19200, "1\n19200\n"},
    {"write-protected, other version", "2\n19200\n", true, 9600, "2\n19200\n"},
};

TEST(DlConfigLoad, FileCases) {
    for (const LoadCase& c : kLoadCases) {
        SCOPED_TRACE(c.name);
        testkit::TempWorkDir dir;
        if (c.content) WriteFile(*c.content);
        std::optional<WriteProtect> protect;
        if (c.writeProtected) protect.emplace();

        DlConfig config;

        EXPECT_EQ(config.GetDataLoaderBaudRate(), c.baudRate);
        EXPECT_EQ(ReadFile(), c.fileAfter);
    }
}

TEST(DlConfigLoad, RateIsNotReadAgainFromTheFile) {
    testkit::TempWorkDir dir;
    WriteFile("1\n19200\n");
    DlConfig config;
    WriteFile("1\n38400\n");
    EXPECT_EQ(config.GetDataLoaderBaudRate(), 19200);
}

TEST(DlConfigSave, WritableFileTakesTheNewRate) {
    testkit::TempWorkDir dir;
    DlConfig config;
    EXPECT_EQ(config.SaveDataLoaderBaudRate(19200), 1);
    EXPECT_EQ(config.GetDataLoaderBaudRate(), 19200);
    EXPECT_EQ(ReadFile(), "1\n19200\n");
}

// Write failures that hold for root too: a folder where the file should be,
// and a device whose every write fails at the flush (a full disk).
TEST(DlConfigSave, FailedWriteKeepsTheOldRate) {
    struct Case {
        const char* name;
        void (*block)();
    };
    const Case cases[] = {
        {"folder named Config.txt", [] { ASSERT_EQ(mkdir(kFile, 0755), 0); }},
        {"disk full", [] { ASSERT_EQ(symlink("/dev/full", kFile), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::TempWorkDir dir;
        c.block();
        DlConfig config;
        ASSERT_EQ(config.GetDataLoaderBaudRate(), 9600);

        EXPECT_EQ(config.SaveDataLoaderBaudRate(19200), 0);
        EXPECT_EQ(config.GetDataLoaderBaudRate(), 9600);
        EXPECT_FALSE(config.WriteConfigurationToFile());
    }
}

TEST(DlConfigDefaults, DefaultDataRestoresAndWrites) {
    testkit::TempWorkDir dir;
    WriteFile("1\n19200\n");
    DlConfig config;
    config.DefaultData();
    EXPECT_EQ(config.GetDataLoaderBaudRate(), 9600);
    EXPECT_EQ(ReadFile(), "1\n9600\n");
}

}  // namespace
