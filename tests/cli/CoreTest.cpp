// The loader's own logic, without processes: the record comparison of verify
// and the reasons given for a failed file.
#include "Convert.h"
#include "FileReason.h"
#include "Files.h"
#include "PtyKit.h"
#include "RecordScan.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <vector>

namespace {

std::string Record(const char* address, char fill) { return std::string(address) + std::string(32, fill); }

TEST(FirstDifference, ByAddress) {
    struct Case {
        const char* name;
        std::vector<std::string> file, unit;
        bool found;
        uint32_t address;
    } const cases[] = {
        {"equal", {Record("0000", 'A'), Record("0010", 'B')}, {Record("0000", 'A'), Record("0010", 'B')}, false, 0},
        {"hex digits in either case", {Record("00a0", 'b')}, {Record("00A0", 'B')}, false, 0},
        {"one changed record", {Record("0000", 'A'), Record("0010", 'B'), Record("0020", 'C')},
         {Record("0000", 'A'), Record("0010", '0'), Record("0020", '0')}, true, 0x10},
        {"missing on the unit", {Record("0000", 'A'), Record("0010", 'B')}, {Record("0000", 'A')}, true, 0x10},
        {"extra on the unit", {Record("0000", 'A')}, {Record("0000", 'A'), Record("0010", 'B')}, true, 0x10},
        // A unit stores by address: the file's later record for 0000 is the one it keeps.
        {"a repeated address: the later record counts", {Record("0000", 'A'), Record("0000", 'C')},
         {Record("0000", 'C')}, false, 0},
        {"a row the file does not hold, erased on the unit", {Record("0010", 'A')},
         {Record("0000", 'F'), Record("0010", 'A')}, false, 0},
        {"an erased row is compared where the file holds it", {Record("0000", 'A')}, {Record("0000", 'F')}, true, 0},
        {"a row the file does not hold, written on the unit", {Record("0010", 'A')},
         {Record("0000", 'f'), Record("0010", 'A'), Record("0020", '0')}, true, 0x20},
        {"file order does not matter", {Record("0010", 'B'), Record("0000", 'A')},
         {Record("0000", 'A'), Record("0010", 'B')}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto d = korrin::cli::FirstDifference(c.file, c.unit);
        EXPECT_EQ(d.found, c.found);
        if (c.found) {
            EXPECT_EQ(d.address, c.address);
        }
    }
}

// Why a file failed, found by looking at it again: each kind of file and
// folder, to read and to write, and the names the naming rule changes or refuses.
TEST(FileReason, EachKindOfFile) {
    korrin::testkit::TempWorkDir dir;
    using korrin::cli::FileUse;
    korrin::testkit::WriteFile("data.txt", "0000AB\n");
    korrin::testkit::WriteFile("plain", "x");
    std::filesystem::create_directory("folder");
    ASSERT_EQ(mkfifo("pipe.txt", 0600), 0);
    std::filesystem::create_symlink("/proc/self/mem", "memory.txt");
    const struct {
        std::string path;
        FileUse use;
        std::string expected;
    } cases[] = {
        {"missing.txt", FileUse::Read, "missing.txt: No such file or directory"},
        {"folder", FileUse::Read, "folder: Is a directory"},
        {"pipe.txt", FileUse::Read, "pipe.txt: a FIFO, not a regular file"},
        {"memory.txt", FileUse::Read, "memory.txt: Input/output error"},
        {"data.txt", FileUse::Read, "data.txt: opens and reads now (it did not when the loader tried)"},
        // A file that is gone from a folder that is there: removed while written.
        {"missing.txt", FileUse::Write, "missing.txt: No such file or directory"},
        {"no/such/x.txt", FileUse::Write, "no/such/x.txt: No such file or directory (folder no/such)"},
        {"plain/x.txt", FileUse::Write, "plain/x.txt: Not a directory"},
        {"folder", FileUse::Write, "folder: Is a directory"},
        {"data.txt", FileUse::Write, "data.txt: can be written now (it could not when the loader tried)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(korrin::cli::FileReason(c.path, c.use), c.expected);
    }
    EXPECT_EQ(korrin::cli::RecordFileReason("missing", FileUse::Read),
              "missing.txt (\".txt\" added to the name given): No such file or directory");
    EXPECT_EQ(korrin::cli::RecordFileReason("", FileUse::Read), "no file name given");
    EXPECT_EQ(korrin::cli::RecordFileReason(std::string(501, 'a'), FileUse::Read),
              std::string(40, 'a') + "...: the name is longer than 500 characters");
    for (const char* text : {"Failed to Open File", "Failed to Read File", "Failed to Write File at Address: 0010"}) {
        EXPECT_TRUE(korrin::cli::IsFileFailure(text)) << text;
    }
    for (const char* text : {"Error Parsing File", "Failed to Start Transfer", "Transfer Timed Out at Address: 0010"}) {
        EXPECT_FALSE(korrin::cli::IsFileFailure(text)) << text;
    }
}

// The scratch folder takes away the files it named and then itself, and
// nothing it did not make: a file someone put beside them keeps the folder.
TEST(ScratchFolder, RemovesOnlyWhatItMade) {
    korrin::testkit::TempWorkDir dir;
    namespace fs = std::filesystem;
    const std::string tmp = (fs::current_path() / "tmp").string();
    fs::create_directory(tmp);
    const char* previous = std::getenv("TMPDIR");
    const std::string saved = previous != nullptr ? previous : "";
    setenv("TMPDIR", tmp.c_str(), 1);
    for (const bool othersFile : {false, true}) {
        SCOPED_TRACE(othersFile ? "a file of someone else's in it" : "its own files only");
        std::string folder;
        {
            korrin::cli::ScratchFolder scratch;
            const std::string first = scratch.NewRecordFile();
            const std::string second = scratch.NewRecordFile();
            ASSERT_FALSE(first.empty()) << scratch.Error();
            EXPECT_NE(first, second);
            folder = fs::path(first).parent_path().string();
            EXPECT_EQ(fs::path(folder).parent_path(), fs::path(tmp));
            korrin::testkit::WriteFile(first, "0000AB\n");  // second is named but never written
            if (othersFile) korrin::testkit::WriteFile(folder + "/theirs.txt", "x");
        }
        std::vector<std::string> left;
        if (fs::exists(folder)) {
            for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename());
        }
        EXPECT_EQ(fs::exists(folder), othersFile);
        EXPECT_EQ(left, othersFile ? std::vector<std::string>{"theirs.txt"} : std::vector<std::string>{});
    }
    // Without a folder to make it in: why, naming the folder and the system's reason.
    setenv("TMPDIR", (tmp + "/gone").c_str(), 1);
    {
        korrin::cli::ScratchFolder scratch;
        EXPECT_EQ(scratch.NewRecordFile(), "");
        EXPECT_EQ(scratch.Error(), "TMPDIR=" + tmp + "/gone: No such file or directory");
    }
    previous != nullptr ? setenv("TMPDIR", saved.c_str(), 1) : unsetenv("TMPDIR");
}

// The same table through record files, as verify compares them: files in
// rising address order are read side by side, others in memory; both must
// agree with the comparison in memory, and the count is the download's.
TEST(FirstDifference, OfFilesAsVerifyReadsThem) {
    korrin::testkit::TempWorkDir dir;
    auto write = [](const char* name, const std::vector<std::string>& records, const char* tail) {
        FILE* f = std::fopen(name, "wb");
        ASSERT_NE(f, nullptr);
        for (const auto& r : records) std::fprintf(f, "%s\r\n", r.c_str());
        std::fputs(tail, f);
        std::fclose(f);
    };
    struct Case {
        const char* name;
        std::vector<std::string> file, unit;
        const char* fileTail;  // what follows the records in the file
        uint32_t expectedCount;
    } const cases[] = {
        {"equal", {Record("0000", 'A'), Record("0010", 'B')}, {Record("0000", 'A'), Record("0010", 'B')}, "", 2},
        {"a changed record", {Record("0000", 'A'), Record("0010", 'B'), Record("0020", 'C')},
         {Record("0000", 'A'), Record("0010", '0'), Record("0020", 'C')}, "", 3},
        {"missing on the unit", {Record("0000", 'A'), Record("0010", 'B')}, {Record("0000", 'A')}, "", 2},
        {"extra on the unit, erased then written", {Record("0010", 'A')},
         {Record("0000", 'F'), Record("0010", 'A'), Record("0020", '0')}, "", 1},
        {"lines after the end block are never sent", {Record("0000", 'A')}, {Record("0000", 'A')},
         "\r\n001099999999999999999999999999999999\r\n", 1},
        {"file out of order", {Record("0010", 'B'), Record("0000", 'A')}, {Record("0000", 'A'), Record("0010", 'B')},
         "", 2},
        {"a repeated address", {Record("0000", 'A'), Record("0000", 'C')}, {Record("0000", 'A')}, "", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write("file.txt", c.file, c.fileTail);
        write("unit.txt", c.unit, "");
        const auto inMemory = korrin::cli::FirstDifference(c.file, c.unit);
        const auto ofFiles = korrin::cli::FirstDifferenceOfFiles("file.txt", "unit.txt");
        EXPECT_EQ(ofFiles.found, inMemory.found);
        EXPECT_EQ(ofFiles.address, inMemory.address);
        EXPECT_EQ(ofFiles.fileRecord, inMemory.fileRecord);
        EXPECT_EQ(ofFiles.unitRecord, inMemory.unitRecord);
        const auto counted = korrin::cli::CountSentRecords("file.txt");
        EXPECT_TRUE(counted.opened);
        EXPECT_EQ(counted.count, c.expectedCount);
        EXPECT_TRUE(counted.records.empty()) << "counting keeps no records";
        EXPECT_EQ(korrin::cli::ReadSentRecords("file.txt").records.size(), c.expectedCount);
    }
    // A line the download stops on ends the count there and says why.
    write("bad.txt", {Record("0000", 'A'), "00G0"}, "");
    const auto bad = korrin::cli::CountSentRecords("bad.txt");
    EXPECT_TRUE(bad.parseError);
    EXPECT_EQ(bad.count, 1u);
    EXPECT_FALSE(korrin::cli::CountSentRecords("missing.txt").opened);
}

}  // namespace
