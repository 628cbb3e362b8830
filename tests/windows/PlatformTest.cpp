// The POSIX calls of the shared code as the Windows build does them: files
// written whole replace the old one byte for byte, line ends are never
// translated, and the checks that tell files apart still tell them apart.
#include "Digest.h"
#include "FileWrite.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/statvfs.h>

namespace {

namespace fs = std::filesystem;

std::string Bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class PlatformTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "korrin-platform-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
        folder = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    std::string In(const char* name) const { return (folder / name).string(); }

    fs::path folder;
};

TEST_F(PlatformTest, WholeFileReplacesTheOldOneWithExactlyTheBytes) {
    const std::string target = In("Config.txt");
    std::ofstream(target, std::ios::binary) << "an older and longer text\r\n";
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"LF kept as LF", "1\n9600\n"},
        {"CR LF kept once", "0000FFFF\r\n0010AAAA\r\n"},
        {"NUL and CR alone", std::string("a\0b\rc", 5)},
    };
    for (const Case& c : cases) {
        korrin::files::WriteFailure failure;
        ASSERT_TRUE(korrin::files::WriteFileWhole(target, c.bytes, failure))
            << c.name << ": " << korrin::files::WriteFailureText(target, failure);
        EXPECT_EQ(Bytes(target), c.bytes) << c.name;
    }
    // Nothing of the temporary files is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(PlatformTest, FilesOpenedWithoutAModeKeepTheirBytes) {
    const std::string path = In("records.txt");
    std::FILE* out = std::fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fputs("00001122\r\n", out);
    std::fputs("0010\n", out);
    std::fclose(out);
    EXPECT_EQ(Bytes(path), "00001122\r\n0010\n");

    std::FILE* in = std::fopen(path.c_str(), "r");
    ASSERT_NE(in, nullptr);
    char line[32];
    ASSERT_NE(std::fgets(line, sizeof line, in), nullptr);
    std::fclose(in);
    EXPECT_STREQ(line, "00001122\r\n");
}

TEST_F(PlatformTest, TwoFilesAreNotTheSameFile) {
    const std::string a = In("a.txt");
    const std::string b = In("b.txt");
    std::ofstream(a) << "a";
    std::ofstream(b) << "b";
    EXPECT_FALSE(korrin::files::SameFile(a, b));
    EXPECT_TRUE(korrin::files::SameFile(a, a));
    EXPECT_TRUE(korrin::files::SameFile(a, (folder / "." / "a.txt").string()));
}

// Windows names are not case-sensitive, a drive letter may come in either
// case, ".." and a trailing dot are resolved away: every spelling of one
// file is that file, whether it exists yet or not.
TEST_F(PlatformTest, EverySpellingOfOneFileIsTheSameFile) {
    fs::create_directory(folder / "sub");
    std::ofstream(In("fw.txt")) << "firmware";
    std::ofstream(In("other.txt")) << "other";
    std::string full = In("fw.txt");
    std::string lowerDrive = full;
    lowerDrive[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(full[0])));
    std::string upperDrive = full;
    upperDrive[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(full[0])));
    const std::string name = folder.filename().string();
    std::string upperFolder = name;
    for (char& c : upperFolder) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const struct {
        std::string a;
        std::string b;
        bool same;
    } cases[] = {
        {In("fw.txt"), In("FW.TXT"), true},
        {lowerDrive, upperDrive, true},
        {In("fw.txt"), (folder / "sub" / ".." / "Fw.Txt").string(), true},
        {In("fw.txt"), (folder.parent_path() / upperFolder / "fw.txt").string(), true},
        {In("fw.txt"), In("fw.txt."), true},
        {In("fw.txt"), (folder.string() + "/SUB/../fw.txt"), true},
        {In("fw.txt"), In("other.txt"), false},
        {In("fw.txt"), In("fw.txt.bak"), false},
        {In("back.txt"), In("BACK.TXT"), true},
        {In("back.txt"), (folder / "SUB" / ".." / "Back.txt").string(), true},
        {(folder / "sub" / "new.txt").string(), (folder / "SUB" / "NEW.txt").string(), true},
        {In("back.txt"), In("back2.txt"), false},
        {(folder / "sub" / "new.txt").string(), In("new.txt"), false},
        {In("fw.txt"), In("fw"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(korrin::files::SameFile(c.a, c.b), c.same) << c.a << " and " << c.b;
        EXPECT_EQ(korrin::files::SameFile(c.b, c.a), c.same) << c.b << " and " << c.a;
    }
}

TEST_F(PlatformTest, TemporaryNamesAreNewEachTimeAndKeepTheirSuffix) {
    std::string first = In("verify-XXXXXX.txt");
    std::string second = first;
    const int fd1 = mkstemps(first.data(), 4);
    const int fd2 = mkstemps(second.data(), 4);
    ASSERT_GE(fd1, 0);
    ASSERT_GE(fd2, 0);
    EXPECT_NE(first, second);
    EXPECT_EQ(first.substr(first.size() - 4), ".txt");
    EXPECT_TRUE(fs::is_regular_file(first));
    // The flush to the disk works on a file and reports a handle that is none.
    EXPECT_EQ(fsync(fd1), 0);
    close(fd1);
    close(fd2);
    EXPECT_EQ(fsync(fd1), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(PlatformTest, FreeSpaceOfAFolderAndOfAFileNotYetMade) {
    struct statvfs space {};
    ASSERT_EQ(statvfs(folder.string().c_str(), &space), 0) << std::strerror(errno);
    EXPECT_GT(space.f_bavail, 0u);
    struct statvfs forNew {};
    ASSERT_EQ(statvfs(In("not-yet.txt").c_str(), &forNew), 0) << std::strerror(errno);
    EXPECT_GT(forNew.f_bavail, 0u);
}

// The station's log names the file by the SHA-256 sha256sum prints: the
// sums of known texts, given whole or in pieces, and a sum taken midway
// that leaves the rest to go on.
TEST(Sha256OnWindows, GivesTheSumsOfKnownTexts) {
    const struct {
        std::string text;
        const char* sum;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
    };
    for (const auto& c : cases) {
        korrin::files::Sha256 whole;
        whole.Add(c.text.data(), c.text.size());
        EXPECT_EQ(whole.Hex(), c.sum) << c.text.size();
        korrin::files::Sha256 pieces;
        for (char ch : c.text) pieces.Add(&ch, 1);
        EXPECT_EQ(pieces.Hex(), c.sum) << c.text.size();
    }
    korrin::files::Sha256 midway;
    midway.Add("ab", 2);
    EXPECT_EQ(midway.Hex(), "fb8e20fc2e4c3f248c60c39bd652f3c1347298bb977b8b4d5903b85055620603");
    midway.Add("c", 1);
    EXPECT_EQ(midway.Hex(), cases[1].sum);
}

}  // namespace
