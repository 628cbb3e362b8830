// The pty/link helper shared by the simulated unit, the test kit, the fuzz
// targets, the benchmark and the demo.
#include "PtyKit.h"
#include "PtyLink.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

using namespace korrin::sim;
using korrin::testkit::TempWorkDir;
namespace fs = std::filesystem;

namespace {

// read_symlink gives the link's own text without following it, so a link to a device that does not
// exist still returns its target. On error, as for a missing name or a name that is not a link,
// the result is an empty string instead of an exception.
std::string Target(const std::string& link) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(link, ec);
    return ec ? std::string() : target.string();
}

}  // namespace

TEST(PtyLink, PublishReplacesOnlyLinksAndLeavesNoTemporaryName) {
    TempWorkDir dir;
    struct Case {
        const char* name;
        void (*before)();
        bool ok;
        std::string target;  // where COM5 leads afterwards; "" when it is not a link
    } cases[] = {
        {"no name yet", [] { unlink("COM5"); }, true, "/dev/null"},
        {"a hidden port", [] {}, true, "/dev/null"},
        {"a link to something else", [] { TempWorkDir::Link(5, "/dev/zero"); }, true, "/dev/null"},
        {"a file", [] { unlink("COM5"); std::ofstream("COM5") << "data"; }, false, ""},
        {"a directory", [] { unlink("COM5"); fs::create_directory("COM5"); }, false, ""},
    };
    // The cases share one folder, so each starts from a hidden COM5 and the end of the loop puts
    // that state back. The before step then turns the name into what the case needs.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        std::string error;
        EXPECT_EQ(PublishLink("COM5", "/dev/null", error), c.ok) << error;
        EXPECT_EQ(Target("COM5"), c.target);
        if (!c.ok) {
            EXPECT_NE(error.find("not a link"), std::string::npos) << error;
        }
        // Counting directory entries shows up a temporary name left behind by a publish, whether
        // it succeeded or was refused. In the file and directory cases COM5 itself still counts as
        // one of the nine.
        int entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(".")) ++entries;
        EXPECT_EQ(entries, 9) << "COM1 to COM9 and nothing else";
        // remove_all rather than unlink, because the last case leaves a directory here.
        fs::remove_all("COM5");
        TempWorkDir::Hide(5);
    }
}

TEST(PtyLink, PublishIntoAMissingFolderFailsAndSaysWhere) {
    TempWorkDir dir;
    std::string error;
    EXPECT_FALSE(PublishLink("absent/COM1", "/dev/null", error));
    EXPECT_NE(error.find("absent"), std::string::npos) << error;
}

TEST(PtyLink, HiddenPortsLeadNowhereAndNameThePort) {
    TempWorkDir dir;
    fs::create_directory("run");
    std::string error;
    ASSERT_TRUE(HideComPorts("run", error)) << error;
    ASSERT_TRUE(HideComPorts("run", error)) << "hiding again replaces: " << error;
    for (int n = 1; n <= 9; ++n) {
        const std::string link = "run/COM" + std::to_string(n);
        struct stat st;
        // lstat looks at the link itself and must succeed, while stat follows it and must fail:
        // the name exists but leads nowhere.
        ASSERT_EQ(lstat(link.c_str(), &st), 0) << link;
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << link;
        EXPECT_NE(stat(link.c_str(), &st), 0) << link << " leads somewhere";
        EXPECT_EQ(Target(link), HiddenTarget(link));
        EXPECT_NE(Target(link).find("COM" + std::to_string(n)), std::string::npos) << Target(link);
    }
}

// Raw both ways: every byte value crosses unchanged, none is echoed, and
// 0x11/0x13 are data, not flow control.
TEST(PtyLink, PtyCarriesEveryByteUnchangedAndHangsUpOnClose) {
    TempWorkDir dir;
    Pty pty;
    std::string error;
    ASSERT_TRUE(pty.Open(error)) << error;
    ASSERT_TRUE(PublishLink("COM3", pty.DevicePath(), error)) << error;
    korrin::testkit::LoaderEnd loaderEnd;
    ASSERT_TRUE(loaderEnd.Open("COM3"));
    const int loader = loaderEnd.Fd();

    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    // Collects bytes until at least n have arrived or the deadline passes, and returns what it
    // has, so a short result shows in the caller's comparison.
    auto readAll = [](int fd, size_t n, std::chrono::milliseconds deadline = korrin::testkit::kDeadline) {
        std::string got;
        korrin::testkit::WaitUntil([&] {
            char buf[512];
            const ssize_t r = read(fd, buf, sizeof buf);
            if (r > 0) got.append(buf, static_cast<size_t>(r));
            return got.size() >= n;
        }, deadline);
        return got;
    };
    ASSERT_EQ(write(pty.Master(), all.data(), all.size()), 256);
    EXPECT_EQ(readAll(loader, 256), all) << "unit to loader";
    ASSERT_EQ(write(loader, all.data(), all.size()), 256);
    EXPECT_EQ(readAll(pty.Master(), 256), all) << "loader to unit";
    // Asking for one byte that should not come makes this read wait out its 200 ms.
    EXPECT_EQ(readAll(loader, 1, std::chrono::milliseconds(200)), "") << "nothing echoed";

    pty.Close();
    EXPECT_EQ(pty.Master(), -1);
    // poll reports POLLHUP whether or not it is asked for, so POLLIN in events is enough to see
    // the master close.
    pollfd p{loader, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_TRUE(p.revents & POLLHUP);
}
