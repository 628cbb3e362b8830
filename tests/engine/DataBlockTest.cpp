// Data blocks, the transfer file naming rule and the record line reader and
// writer.
#include "DlInterface.h"
#ifndef _WIN32
#include "FailingStream.h"
#endif
#include "Files.h"
#include "PtyKit.h"
#include "RecordFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Checks the path a record takes between a file and the line: a transfer name becomes a path, the
// opened file is read line by line, each line is completed to 36 characters, and the block adds
// two bytes to make 38. The writer is checked for the way back, from record to CR LF line. Buffers
// are prefilled with a marker byte or letter, so a write too far or a missing write shows.
// ReadLines and ReadRecords turn a whole file into a short list of strings that the reader tests
// compare. Files are mostly made in a temporary work directory, set up before the first relative
// name is used.
const uint8_t* Bytes(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

using korrin::testkit::ReadFile;
using korrin::testkit::WriteFile;

// 4 + 16 + 16 = 36 characters, exactly one full record. Several expected values rest on this text,
// among them the checksum 0x05, so a change here means working them out again.
const std::string kDataLine = "0010" + std::string("0123456789ABCDEF") + "0123456789ABCDEF";

// ---------------------------------------------------------------- checksum

TEST(DlChecksumTest, AddsBytesModulo256) {
    struct Case {
        const char* name;
        std::string bytes;
        uint8_t expected;
    };
    const Case cases[] = {
        {"end record", std::string(36, 'F'), 0xD8},
        {"all zeros", std::string(36, '0'), 0xC0},
        {"data line", kDataLine, 0x05},
        {"carries dropped", std::string(3, '\xFF'), 0xFD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DlChecksum(Bytes(c.bytes), static_cast<uint16_t>(c.bytes.size())), c.expected);
    }
    // A null pointer gives 0 even with a length of 36, and so does a length of 0 with good data.
    EXPECT_EQ(DlChecksum(nullptr, 36), 0);
    EXPECT_EQ(DlChecksum(Bytes(kDataLine), 0), 0);
}

// ---------------------------------------------------------------- blocks

TEST(DownloadCreateDataBlockTest, BuildsOnlyFromExactly36Characters) {
    // 39 characters, so the case that passes a length of 37 still points at memory that exists and
    // is refused for its length alone.
    const std::string source = kDataLine + "XYZ";
    struct Case {
        const char* name;
        bool nullBuffer;
        bool nullData;
        uint16_t length;
        // 0 stands for a refusal; a block that was built returns 38, the 36 characters and two
        // bytes after them.
        uint16_t expected;
    };
    const Case cases[] = {
        {"35 characters", false, false, 35, 0},  {"36 characters", false, false, 36, 38},
        {"37 characters", false, false, 37, 0},  {"null destination", true, false, 36, 0},
        {"null data", false, true, 36, 0},       {"no characters", false, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t block[64];
        std::memset(block, 0xAA, sizeof block);
        const uint16_t result = DownloadCreateDataBlock(c.nullBuffer ? nullptr : block,
                                                        c.nullData ? nullptr : Bytes(source), c.length);
        EXPECT_EQ(result, c.expected);
        // A refused call must leave the destination as it was, so all 64 marker bytes are counted.
        // With the null destination the local block is not passed at all and the count holds by
        // itself.
        if (result == 0) {
            EXPECT_EQ(std::count(block, block + sizeof block, 0xAA), static_cast<long>(sizeof block)) << "written to";
            continue;
        }
        EXPECT_EQ(std::string(reinterpret_cast<char*>(block), 36), kDataLine);
        EXPECT_EQ(block[36], 0x05);
        // The byte after the checksum is 0, not the carry: the full sum 2053 is 0x0805, and its
        // 0x08 appears nowhere in the block.
        EXPECT_EQ(block[37], 0x00);
        EXPECT_EQ(block[38], 0xAA) << "written past the block";
    }
}

TEST(DownloadCreateDataBlockPacketTest, ArmsTenAttemptsOfAHundredTicks) {
    DlInterface engine;
    // Copies the characters without a terminating zero; dataLength alone tells the engine how much
    // of dataBuffer counts.
    std::memcpy(engine.dataBuffer, std::string(36, 'F').data(), 36);
    engine.dataLength = 36;
    // Values as an earlier packet could leave them. The state and the retry count differ from what
    // arming must set, so the checks below fail if either is not reset.
    engine.packetState = PacketFailed;
    engine.retryCount = 4;
    engine.nakCount = 7;
    engine.timeoutCount = 3;

    EXPECT_TRUE(engine.DownloadCreateDataBlockPacket());
    EXPECT_EQ(engine.txLength, 38);
    EXPECT_EQ(engine.txBuffer[36], 0xD8);
    EXPECT_EQ(engine.txBuffer[37], 0x00);
    EXPECT_EQ(engine.packetState, PacketTransmit);
    EXPECT_EQ(engine.retryCount, 0);
    EXPECT_EQ(engine.maxRetries, 10);
    ASSERT_NE(engine.goodResponse, nullptr);
    ASSERT_NE(engine.badResponse, nullptr);
    // The replies are compared as zero-terminated strings, while responseLength gives 1: the
    // terminator is not part of the expected reply.
    EXPECT_STREQ(reinterpret_cast<const char*>(engine.goodResponse), "A");
    EXPECT_STREQ(reinterpret_cast<const char*>(engine.badResponse), "N");
    EXPECT_EQ(engine.responseLength, 1);
    EXPECT_EQ(engine.responseTimeout, 100);
    // Arming leaves the transfer's counters alone.
    EXPECT_EQ(engine.nakCount, 7);
    EXPECT_EQ(engine.timeoutCount, 3);
}

// ---------------------------------------------------------------- naming rule

TEST(DlTransferFileNameTest, AddsTxtUnlessTheNameHasAnExtension) {
    // One character below the limit still gets ".txt", so the opened name may be three characters
    // longer than the limit and the buffer must hold that and the terminator. A name exactly at
    // the limit has no extension either, yet is used unchanged.
    const std::string name499(kDlFileNameLimit - 1, 'a');
    const std::string name500(kDlFileNameLimit, 'a');
    struct Case {
        std::string given;
        std::string opened;
    };
    const Case cases[] = {
        {"data", "data.txt"},
        {"data.hex", "data.hex"},
        {"data.", "data."},
        {"C:\\run.1\\data", "C:\\run.1\\data.txt"},
        // '/' separates folders as '\\' does: a folder's dot is no extension.
        {"C:/run.1/data", "C:/run.1/data.txt"},
        {"run.1/data", "run.1/data.txt"},
        {"../data", "../data.txt"},
        {"./back", "./back.txt"},
        {"run.1/data.bin", "run.1/data.bin"},
        {"run.1\\data.bin", "run.1\\data.bin"},
        {"/tmp/run/data", "/tmp/run/data.txt"},
        {"dir/.hidden", "dir/.hidden"},
        {name499, name499 + ".txt"},
        {name500, name500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given.substr(0, 40));
        char buffer[kDlFileNameBufferSize];
        // With no zero byte left in the buffer, the end of the string read below has to come from
        // the call itself.
        std::memset(buffer, 'X', sizeof buffer);
        // Bytes passes no length, so the name has to be zero-terminated; std::string::data()
        // guarantees that.
        EXPECT_TRUE(DlTransferFileName(Bytes(c.given), buffer));
        EXPECT_EQ(std::string(buffer), c.opened);
    }
}

TEST(DlTransferFileNameTest, ANameOverTheLimitIsRefusedNotCut) {
    korrin::testkit::TempWorkDir dir;
    // Cut at the limit, the name would be that of this other file.
    const std::string kept(kDlFileNameLimit, 'b');
    WriteFile(kept, kDataLine + "\r\n");
    // One character over the limit and a hundred over: the first catches a comparison that is off
    // by one.
    for (const std::string& given : {kept + "c", kept + std::string(100, 'c')}) {
        SCOPED_TRACE(given.size());
        char buffer[kDlFileNameBufferSize];
        std::memset(buffer, 'X', sizeof buffer);
        EXPECT_FALSE(DlTransferFileName(Bytes(given), buffer));
        // On refusal the buffer holds an empty string, not a shortened name that a caller could go
        // on to open.
        EXPECT_STREQ(buffer, "");
        EXPECT_EQ(DlOpenTransferFile(Bytes(given), "rb"), nullptr);
    }
}

TEST(DlTransferFileNameTest, EmptyNameOpensNothing) {
    korrin::testkit::TempWorkDir dir;
    char buffer[kDlFileNameBufferSize];
    EXPECT_FALSE(DlTransferFileName(Bytes(""), buffer));
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(DlOpenTransferFile(Bytes(""), "w+"), nullptr);
    EXPECT_EQ(DlOpenTransferFile(nullptr, "w+"), nullptr);
    // Mode "w+" creates files, so adding the extension to an empty name would have left a file
    // called ".txt" here.
    EXPECT_FALSE(std::ifstream(".txt").good());
}

TEST(DlOpenTransferFileTest, OpensTheNameTheRuleGives) {
    korrin::testkit::TempWorkDir dir;
    // A path as long as the limit: folders of 100 characters keep each
    // component within the file system's limit.
    constexpr size_t kLimit = kDlFileNameLimit;
    std::string path;
    // Each round adds 101 characters, a folder and its slash. With a limit of 500, four rounds
    // give 404 and the file name fills the other 96. The part left over is at most 100 characters,
    // so it is a valid component too.
    while (path.size() + 101 <= kLimit) {
        path += std::string(100, 'd');
        // create_directory makes a single level, so each folder has to exist before the next one
        // is appended.
        ASSERT_TRUE(std::filesystem::create_directory(path));
        path += "/";
    }
    path += std::string(kLimit - path.size(), 'f');
    ASSERT_EQ(path.size(), kLimit);

    for (const std::string& given : {std::string("data"), std::string("data.hex"), path}) {
        SCOPED_TRACE(given.substr(0, 40));
        FILE* file = DlOpenTransferFile(Bytes(given), "w+");
        ASSERT_NE(file, nullptr);
        std::fclose(file);
    }
    EXPECT_TRUE(std::ifstream("data.txt").good());
    EXPECT_TRUE(std::ifstream("data.hex").good());
    EXPECT_TRUE(std::ifstream(path).good());
    // The path is exactly as long as the limit, so it must have been opened without the extension.
    EXPECT_FALSE(std::ifstream(path + ".txt").good());
}

#ifndef _WIN32  // a FIFO, a symbolic link and /proc/self/fd are POSIX's
// The type that counts is that of the file a name leads to: a link to a regular file opens, a
// folder or a FIFO does not. The names in the table lack ".txt" because the naming rule adds it.
TEST(DlOpenTransferFileTest, OnlyARegularFileOpensForReading) {
    korrin::testkit::TempWorkDir dir;
    WriteFile("plain.txt", kDataLine + "\r\n");
    ASSERT_EQ(mkdir("folder.txt", 0755), 0);
    ASSERT_EQ(mkfifo("pipe.txt", 0644), 0);
    ASSERT_EQ(symlink("plain.txt", "link.txt"), 0);
    struct Case {
        const char* name;
        bool opens;
    };
    const Case cases[] = {
        {"plain", true}, {"link", true}, {"folder", false}, {"pipe", false}, {"missing", false},
    };
    // Taken before the first open. As the loop closes each file it gets, a higher count afterwards
    // can only come from a refused open.
    const int before = korrin::testkit::OpenDescriptors();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // On a thread, so an open that waits for a FIFO's writer fails the
        // test instead of hanging it.
        FILE* file = nullptr;
        // Set after file is assigned, so seeing true means the open has come back. The pointer
        // itself is read only after join, which makes the plain variable safe to share.
        std::atomic<bool> returned{false};
        std::thread opener([&] {
            file = DlOpenTransferFile(Bytes(c.name), "rb");
            returned = true;
        });
        const bool inTime = korrin::testkit::WaitUntil([&] { return returned.load(); });
        // Without a writer the blocked open would never return and the join below would hang.
        // Opening the other end releases it, and the case still fails through inTime.
        if (!inTime) close(open("pipe.txt", O_WRONLY));  // the writer the open waits for
        opener.join();
        EXPECT_TRUE(inTime) << "the open waited";
        EXPECT_EQ(file != nullptr, c.opens);
        if (file != nullptr) std::fclose(file);
    }
    EXPECT_EQ(korrin::testkit::OpenDescriptors(), before) << "a refused file left its descriptor open";
    // Writing modes are not restricted here: the upload creates its file.
    FILE* written = DlOpenTransferFile(Bytes("new"), "w+");
    ASSERT_NE(written, nullptr);
    std::fclose(written);
}
#endif

// ---------------------------------------------------------------- line reader

// What the download makes of a file: each line as sent (completed to 36
// characters), "end" for the end block, or the kind of line that stops it.
// Reading stops there.
std::vector<std::string> ReadLines(FILE* file) {
    std::vector<std::string> lines;
    uint8_t line[300];
    // Bounds the loop in case the reader never reports an end; the longest file used here needs
    // far fewer rounds.
    for (int i = 0; i < 10; ++i) {
        // Starts at a wrong value, so the zero lengths checked below must have been stored by the
        // call.
        uint16_t length = 999;
        std::memset(line, 0xAA, sizeof line);
        const DlLineKind kind = DlReadRecordLine(file, line, &length);
        // The reader adds no terminator after the characters it keeps, so the line is valid only
        // together with its length.
        EXPECT_EQ(line[length], 0xAA) << "written past the characters kept";
        if (kind == DlLineTooLong || kind == DlLineReadError) {
            EXPECT_EQ(length, 0);
        }
        if (kind == DlLineTooLong) lines.push_back("too long");
        if (kind == DlLineNotHex) lines.push_back("not hex");
        if (kind == DlLineReadError) lines.push_back("read error");
        // A line of a bad kind has been noted by now and ends the reading; nothing of it is
        // completed or compared.
        if (kind != DlLineRecord && kind != DlLineEnd) break;
        if (kind == DlLineEnd) {
            EXPECT_EQ(length, 0);
        }
        // Fills up with 'F' to 36 characters. At the end of the file the length is 0, so the
        // result is 36 'F', which is the end record; a line "FFFF" becomes the same. Lower case
        // 'f' does not count as one.
        DlCompleteRecordLine(line, &length);
        EXPECT_EQ(length, 36);
        if (DlIsEndRecord(line, length)) {
            lines.push_back("end");
            break;
        }
        lines.push_back(std::string(reinterpret_cast<char*>(line), length));
    }
    return lines;
}

std::vector<std::string> ReadRecords(const std::string& content) {
    WriteFile("records.txt", content);
    FILE* file = DlOpenTransferFile(Bytes(std::string("records")), "rb");
    // EXPECT and not ASSERT, because an ASSERT cannot be used in a function that returns a value.
    // A null file can still go on to ReadLines, where it reads as the end.
    EXPECT_NE(file, nullptr);
    std::vector<std::string> lines = ReadLines(file);
    if (file != nullptr) std::fclose(file);
    return lines;
}

TEST(DlReadRecordLineTest, Cases) {
    korrin::testkit::TempWorkDir dir;
    const std::string f28(28, 'F');
    const std::string line37 = kDataLine + "7";
    const std::string line38 = line37 + "8";
    // 4 + 8 + 24 = 36 characters, a full record with nothing to fill in, so the expected text
    // shows that the case of the letters is kept.
    const std::string lower = "00a0" + std::string("deadbeef") + std::string(24, '0');
    const std::string endLine(36, 'F');
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::string> lines;
    };
    // Length is judged before content: a byte order mark before 8 characters makes 11 and is "not
    // hex", before 36 it makes 39 and is "too long". Only one CR directly before the LF belongs to
    // the line end; any other CR is content and not hex. The UTF-16 text needs its length of 14
    // spelled out, as its zero bytes would otherwise cut it short.
    const Case cases[] = {
        {"empty file", "", {"end"}},
        {"CR LF", kDataLine + "\r\n", {kDataLine, "end"}},
        {"LF alone", kDataLine + "\n", {kDataLine, "end"}},
        {"no line end", kDataLine, {kDataLine, "end"}},
        {"LF lines, the last without one", kDataLine + "\n" + lower, {kDataLine, lower, "end"}},
        {"short line completed with F", "0010ABCD\r\n", {"0010ABCD" + f28, "end"}},
        {"short line with LF", "0010ABCD\n", {"0010ABCD" + f28, "end"}},
        {"short line without a line end", "0010ABCD", {"0010ABCD" + f28, "end"}},
        {"lower case kept as written", lower + "\r\n", {lower, "end"}},
        {"lone LF is the empty line", "\n" + kDataLine + "\n", {"end"}},
        {"lone CR LF is the empty line", "\r\n" + kDataLine + "\r\n", {"end"}},
        {"empty line ends the file", kDataLine + "\r\n\r\n" + kDataLine + "\r\n", {kDataLine, "end"}},
        {"empty LF line ends the file", kDataLine + "\n\n" + lower + "\n", {kDataLine, "end"}},
        {"own end record ends the file", kDataLine + "\r\n" + endLine + "\r\n" + lower + "\r\n", {kDataLine, "end"}},
        {"short line of F is the end record", "FFFF\n" + kDataLine + "\n", {"end"}},
        {"36 lower case f are a record", std::string(36, 'f') + "\n", {std::string(36, 'f'), "end"}},
        {"37 characters and CR LF", line37 + "\r\n", {"too long"}},
        {"37 characters and LF", line37 + "\n", {"too long"}},
        {"37 characters, no line end", line37, {"too long"}},
        {"38 characters and LF", line38 + "\n", {"too long"}},
        {"long line after good ones", kDataLine + "\r\n" + line37 + "\r\n", {kDataLine, "too long"}},
        {"line past any buffer", std::string(150, '0') + "\r\n", {"too long"}},
        {"NUL", "0010AB" + std::string(1, '\0') + "D\r\n", {"not hex"}},
        {"UTF-8 byte order mark", "\xEF\xBB\xBF" "0010ABCD\r\n", {"not hex"}},
        {"UTF-8 byte order mark before a full line", "\xEF\xBB\xBF" + kDataLine + "\r\n", {"too long"}},
        {"UTF-16", std::string("\xFF\xFE" "0\0" "0\0" "1\0" "0\0" "\r\0" "\n\0", 14), {"not hex"}},
        {"space", "0010 ABCD\r\n", {"not hex"}},
        {"stray CR inside", "0010\rABCD\r\n", {"not hex"}},
        {"CR CR LF", "0010ABCD\r\r\n", {"not hex"}},
        {"CR alone ends no line", "0010ABCD\r0020ABCD\r", {"not hex"}},
        {"letter beyond F", "0010ABCG\r\n", {"not hex"}},
        {"non-hex after good lines", kDataLine + "\n0020 \n", {kDataLine, "not hex"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReadRecords(c.content), c.lines);
    }
}

#ifndef _WIN32  // a stream failing mid-file (fopencookie) and /proc/self/mem are Linux's
TEST(DlReadRecordLineTest, AReadErrorIsNotTheEndOfTheFile) {
    korrin::testkit::TempWorkDir dir;
    struct Case {
        const char* name;
        std::string readable;  // what reads before the error
        std::vector<std::string> lines;
    };
    // A line counts only once its end is known. "0020AB" before the error is not completed with
    // 'F', and even 36 good characters and a CR are dropped, since the next byte could not be
    // read. Taken for the end of the file, an error would pass off a cut transfer as a complete
    // one.
    const Case cases[] = {
        {"after whole lines", kDataLine + "\r\n" + kDataLine + "\n", {kDataLine, kDataLine, "read error"}},
        {"inside a line", kDataLine + "\r\n0020AB", {kDataLine, "read error"}},
        {"after a CR", kDataLine + "\r", {"read error"}},
        {"at once", "", {"read error"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FILE* file = korrin::testkit::OpenFailingStream(c.readable);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(ReadLines(file), c.lines);
        std::fclose(file);
    }

    // A real one: the kernel answers a read of this process's memory at
    // offset 0 (never mapped) with EIO. The file is regular, so it opens.
    ASSERT_EQ(symlink("/proc/self/mem", "memory.bin"), 0);
    // The name has an extension, so the link is opened under exactly this name.
    FILE* file = DlOpenTransferFile(Bytes(std::string("memory.bin")), "rb");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(ReadLines(file), std::vector<std::string>{"read error"});
    std::fclose(file);
}
#endif

TEST(DlReadRecordLineTest, NoFileReadsAsTheEnd) {
    uint8_t line[300];
    // Not 0 at the start, so the check below shows that the length is stored even without a file.
    uint16_t length = 5;
    EXPECT_EQ(DlReadRecordLine(nullptr, line, &length), DlLineEnd);
    EXPECT_EQ(length, 0);
}

// ---------------------------------------------------------------- line writer

TEST(DlWriteRecordLineTest, Writes36CharactersAndCrLf) {
    korrin::testkit::TempWorkDir dir;
    FILE* file = std::fopen("out.txt", "w+");
    ASSERT_NE(file, nullptr);
    uint8_t buffer[300];
    std::string record = kDataLine + "Q";  // only 36 characters belong to the record
    EXPECT_TRUE(DlWriteRecordLine(file, Bytes(record), buffer));
    // Flushed at once: the bytes are in the file before it is closed.
    EXPECT_EQ(ReadFile("out.txt"), kDataLine + "\r\n");
    // 8 characters, a zero byte and 27 more make 36. The writer stops at the zero byte, so the
    // ones after it must not turn up in the file, and the line is not filled up with 'F'.
    std::string shortRecord = "0020ABCD";
    shortRecord.push_back('\0');
    shortRecord += std::string(27, '1');
    EXPECT_TRUE(DlWriteRecordLine(file, Bytes(shortRecord), buffer));
    std::fclose(file);
    // The second record follows the first in the same stream: 38 bytes, then 10.
    EXPECT_EQ(ReadFile("out.txt"), kDataLine + "\r\n0020ABCD\r\n");
}

#ifndef _WIN32  // /dev/full is Linux's
// Opening /dev/full works, and the C library may hold a short line in its buffer without an error.
// The failure appears when that buffer is flushed, so the writer must flush before it can report
// success.
TEST(DlWriteRecordLineTest, ReportsARecordThatDidNotReachTheFile) {
    FILE* file = std::fopen("/dev/full", "w");
    ASSERT_NE(file, nullptr);
    uint8_t buffer[300];
    EXPECT_FALSE(DlWriteRecordLine(file, Bytes(kDataLine), buffer));
    std::fclose(file);
    EXPECT_FALSE(DlWriteRecordLine(nullptr, Bytes(kDataLine), buffer));
}
#endif

}  // namespace
