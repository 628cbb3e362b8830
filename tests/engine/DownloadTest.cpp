// The download machine, driven call by call against a unit answered by hand
// on a pseudo-terminal, with the bytes on the wire checked.
#include "Blocks.h"
#include "DlInterface.h"
#ifndef _WIN32
#include "FailingStream.h"
#endif
#include "Files.h"
#include "PtyKit.h"
#include "TransferFixture.h"
#include "RecordFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

#ifndef _WIN32
using korrin::testkit::OpenDescriptors;
#endif

using namespace std::chrono_literals;
using korrin::testkit::WaitUntil;
using korrin::testkit::WriteFile;

const std::string kEndLine(36, 'F');
const std::string kLine0 = "0000" + std::string("0123456789ABCDEF") + "0123456789ABCDEF";
const std::string kLine1 = "0010" + std::string(32, '5');
const std::string kLine2 = "00a0" + std::string("deadbeef") + std::string(24, '0');

// The 38 bytes the PC must put on the line for a record line.
std::string Block(const std::string& line) { return korrin::testkit::PcBlock(line); }

class DownloadTest : public TransferFixture {
protected:
    DownloadTest() : TransferFixture(&DlInterface::DownloadData, DownloadCloseFile) {}

    // Restart, "D" answered "r", and the three settle calls; the next call
    // reads the first line and sends its block.
    void StartAndSettle(const std::string& name) {
        Begin(name, "D");
        if (HasFatalFailure()) return;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(engine.txLength, 1) << "block sent during the settle, call " << i;
            ASSERT_EQ(Step(), ResultPending);
        }
        ASSERT_EQ(engine.interfaceState, DownloadNextBlock);
        EXPECT_EQ(engine.txLength, 1);
    }
};

TEST_F(DownloadTest, SendsEachLineAsABlockThenTheEndBlock) {
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::string> sent;
    };
    const Case cases[] = {
        {"empty file", "", {kEndLine}},
        {"three lines, lower case address", kLine0 + "\r\n" + kLine1 + "\r\n" + kLine2 + "\r\n",
         {kLine0, kLine1, kLine2, kEndLine}},
        {"short line completed", "0010ABCD\r\n", {"0010ABCD" + std::string(28, 'F'), kEndLine}},
        {"empty line ends the data", kLine0 + "\r\n\r\n" + kLine1 + "\r\n", {kLine0, kEndLine}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile("records.txt", c.content);
        StartAndSettle("records");
        EXPECT_EQ(Step(), ResultPending);  // first block sent
        for (const std::string& line : c.sent) {
            EXPECT_EQ(unit.Read(38), Block(line));
            EXPECT_EQ(Status(), "Address: " + line.substr(0, 4) + " (Naks = 0, Timeouts = 0)");
            Reply("A");
            EXPECT_EQ(Step(), ResultPending);  // the next block goes out in this call
        }
        ExpectOutcome(ResultComplete);
        EXPECT_EQ(Status(), "Transfer Complete");
        EXPECT_EQ(engine.recordCount, c.sent.size() - 1) << "the end block is no record";
        EXPECT_FALSE(MoreOnTheLine()) << "sent after the end block";
    }
}

// The engine's own account of the line, held against what the unit receives:
// which call put a packet out, and how many records the unit has acknowledged.
TEST_F(DownloadTest, SaysWhichCallSentAPacketAndCountsAcknowledgedRecords) {
    WriteFile("records.txt", kLine0 + "\r\n" + kLine1 + "\r\n" + kLine2 + "\r\n");
    struct Exchange {
        std::string packet;  // what the unit receives
        std::string reply;   // its answer; "" lets the attempt time out
        uint32_t records;    // recordCount once the answer has been read
    };
    const Exchange exchanges[] = {
        {"D", "r", 0},
        {Block(kLine0), "A", 1},
        {Block(kLine1), "N", 1},
        {Block(kLine1), "A", 2},
        {Block(kLine2), "", 2},
        {Block(kLine2), "A", 3},
        {Block(kEndLine), "A", 3},
    };
    ASSERT_EQ(Restart("records"), ResultPending);
    EXPECT_FALSE(engine.packetSentFlag);
    size_t next = 0;
    StepResult result = ResultPending;
    for (int call = 1; call <= 1000 && result == ResultPending; ++call) {
        result = Step();
        if (!engine.packetSentFlag) continue;
        SCOPED_TRACE(call);
        ASSERT_LT(next, std::size(exchanges)) << "a packet beyond the script";
        // Each packet goes out in the call that read the answer to the one before.
        EXPECT_EQ(engine.recordCount, next == 0 ? 0u : exchanges[next - 1].records);
        ASSERT_EQ(unit.Read(exchanges[next].packet.size()), exchanges[next].packet);
        if (!exchanges[next].reply.empty()) Reply(exchanges[next].reply);
        ++next;
    }
    EXPECT_EQ(result, ResultComplete);
    EXPECT_EQ(next, std::size(exchanges));
    EXPECT_EQ(engine.recordCount, 3u);
    EXPECT_FALSE(MoreOnTheLine()) << "a packet no call said it sent";

    // A restart right after a transmission sends nothing and counts afresh.
    ASSERT_EQ(Restart("records"), ResultPending);
    EXPECT_EQ(engine.recordCount, 0u);
    ASSERT_EQ(Step(), ResultPending);
    ASSERT_EQ(Step(), ResultPending);
    EXPECT_TRUE(engine.packetSentFlag);
    ASSERT_EQ(unit.Read(1), "D");
    ASSERT_EQ(Restart("records"), ResultPending);
    EXPECT_FALSE(engine.packetSentFlag);
}

// Record files as Linux tools write them, and files that are not records:
// the blocks that reach the unit, in order, and how the download ends.
TEST_F(DownloadTest, RecordFileCases) {
    const std::string short28 = "0010ABCD" + std::string(28, 'F');
    struct Case {
        const char* name;
        std::string content;
        bool directory;
        std::vector<std::string> sent;  // each acknowledged in turn
        StepResult result;
        std::string status;
    };
    const std::string complete = "Transfer Complete";
    const std::string parsing = "Error Parsing File";
    const Case cases[] = {
        {"CR LF", kLine0 + "\r\n" + kLine1 + "\r\n", false, {kLine0, kLine1, kEndLine}, ResultComplete, complete},
        {"LF", kLine0 + "\n" + kLine1 + "\n", false, {kLine0, kLine1, kEndLine}, ResultComplete, complete},
        {"no final line end", kLine0 + "\n" + kLine1, false, {kLine0, kLine1, kEndLine}, ResultComplete, complete},
        {"short last line without a line end", "0010ABCD", false, {short28, kEndLine}, ResultComplete, complete},
        {"empty LF line ends the file", kLine0 + "\n\n" + kLine1 + "\n", false, {kLine0, kEndLine}, ResultComplete,
         complete},
        {"own end record", kLine0 + "\r\n" + kEndLine + "\r\n", false, {kLine0, kEndLine}, ResultComplete, complete},
        {"lines after the own end record", kLine0 + "\n" + kEndLine + "\n" + kLine1 + "\n" + kLine2 + "\n", false,
         {kLine0, kEndLine}, ResultComplete, complete},
        {"37 characters and LF", kLine0 + "7\n", false, {}, ResultFailed, parsing},
        {"NUL", kLine0 + "\r\n0010" + std::string(1, '\0') + std::string(31, '5') + "\r\n", false, {kLine0},
         ResultFailed, parsing},
        {"UTF-8 byte order mark", "\xEF\xBB\xBF" "0000ABCD\r\n", false, {}, ResultFailed, parsing},
        {"UTF-16", std::string("\xFF\xFE" "0\0" "0\0" "0\0" "0\0" "\r\0" "\n\0", 14), false, {}, ResultFailed,
         parsing},
        {"non-hex after good lines", kLine0 + "\n" + kLine1 + "\n0020 XYZ\n" + kLine2 + "\n", false, {kLine0, kLine1},
         ResultFailed, parsing},
        {"directory", "", true, {}, ResultFailed, "Failed to Open File"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all("records.txt");
        if (c.directory) {
            ASSERT_TRUE(std::filesystem::create_directory("records.txt"));
            EXPECT_EQ(Restart("records"), ResultPending);
            EXPECT_EQ(Step(), ResultPending);
        } else {
            WriteFile("records.txt", c.content);
            StartAndSettle("records");
            EXPECT_EQ(Step(), ResultPending);  // the first line: its block sent, or the end
        }
        for (const std::string& line : c.sent) {
            EXPECT_EQ(unit.Read(38), Block(line));
            Reply("A");
            EXPECT_EQ(Step(), ResultPending);  // the next block goes out in this call
        }
        ExpectOutcome(c.result);
        EXPECT_EQ(Status(), c.status);
        EXPECT_FALSE(MoreOnTheLine()) << "sent beyond the blocks listed";
    }
}

#ifndef _WIN32  // a stream failing mid-file (fopencookie) and /proc/self/mem are Linux's
// A read error is not the end of the file: the unit is not sent the end block.
TEST_F(DownloadTest, AReadErrorMidFileStopsWithoutTheEndBlock) {
    WriteFile("records.txt", "");
    StartAndSettle("records");
    // The machine reads whatever stream its restart left in transferFile; this
    // one holds two lines and then fails as a pulled USB stick does.
    std::fclose(engine.transferFile);
    engine.transferFile = korrin::testkit::OpenFailingStream(kLine0 + "\r\n" + kLine1 + "\r\n");
    ASSERT_NE(engine.transferFile, nullptr);
    EXPECT_EQ(Step(), ResultPending);
    for (const std::string& line : {kLine0, kLine1}) {
        ASSERT_EQ(unit.Read(38), Block(line));
        Reply("A");
        EXPECT_EQ(Step(), ResultPending);
    }
    EXPECT_EQ(Status(), "Failed to Read File");
    ExpectOutcome(ResultFailed);
    EXPECT_EQ(Status(), "Failed to Read File");
    EXPECT_FALSE(MoreOnTheLine()) << "an end block after the read error";

    // A real EIO from the kernel: this process's memory read at offset 0.
    ASSERT_EQ(symlink("/proc/self/mem", "memory.bin"), 0);
    StartAndSettle("memory.bin");
    EXPECT_EQ(Step(), ResultPending);
    EXPECT_EQ(Status(), "Failed to Read File");
    ExpectOutcome(ResultFailed);
    EXPECT_FALSE(MoreOnTheLine());
}
#endif

TEST_F(DownloadTest, NakResendsAtOnceAndShowsTheCountFromTheNextCall) {
    WriteFile("records.txt", kLine0 + "\r\n");
    StartAndSettle("records");
    Step();
    ASSERT_EQ(unit.Read(38), Block(kLine0));

    Reply("N");
    EXPECT_EQ(Step(), ResultPending);
    EXPECT_EQ(unit.Read(38), Block(kLine0)) << "not resent in the call that read the N";
    EXPECT_EQ(engine.nakCount, 1);
    EXPECT_EQ(Status(), "Address: 0000 (Naks = 0, Timeouts = 0)");
    EXPECT_EQ(Step(), ResultPending);
    EXPECT_EQ(Status(), "Address: 0000 (Naks = 1, Timeouts = 0)");

    Reply("A");
    EXPECT_EQ(Step(), ResultPending);
    EXPECT_EQ(unit.Read(38), Block(kEndLine));
    EXPECT_EQ(Status(), "Address: FFFF (Naks = 1, Timeouts = 0)");
}

TEST_F(DownloadTest, ABlockWithoutReplyIsResentAfterAHundredCalls) {
    WriteFile("records.txt", kLine0 + "\r\n");
    StartAndSettle("records");
    Step();
    ASSERT_EQ(unit.Read(38), Block(kLine0));

    for (int call = 1; call < 100; ++call) {
        ASSERT_EQ(Step(), ResultPending);
        ASSERT_EQ(engine.timeoutCount, 0) << "timed out on call " << call;
    }
    EXPECT_EQ(Step(), ResultPending);
    EXPECT_EQ(engine.timeoutCount, 1);
    EXPECT_EQ(unit.Read(38), Block(kLine0));
    EXPECT_EQ(Step(), ResultPending);
    EXPECT_EQ(Status(), "Address: 0000 (Naks = 0, Timeouts = 1)");
}

TEST_F(DownloadTest, TenFailedAttemptsMidFileEndTheDownload) {
    WriteFile("records.txt", kLine0 + "\r\n" + kLine1 + "\r\n" + kLine2 + "\r\n");
    StartAndSettle("records");
    Step();
    ASSERT_EQ(unit.Read(38), Block(kLine0));
    Reply("A");
    Step();

    // Five "N" and five time-outs, alternating.
    for (int attempt = 1; attempt <= 10; ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_EQ(unit.Read(38), Block(kLine1));
        if (attempt % 2 == 1) {
            Reply("N");
            EXPECT_EQ(Step(), ResultPending);
        } else {
            for (int call = 0; call < 100; ++call) ASSERT_EQ(Step(), ResultPending);
        }
    }
    EXPECT_EQ(Status(), "Failure at Address: 0010 (Naks = 5, Timeouts = 5)");
    ExpectOutcome(ResultFailed);
    EXPECT_EQ(Status(), "Failure at Address: 0010 (Naks = 5, Timeouts = 5)");
    EXPECT_EQ(engine.recordCount, 1u) << "the block never acknowledged is not counted";
    EXPECT_FALSE(MoreOnTheLine()) << "an end block or resend after the failure";
}

TEST_F(DownloadTest, AnEndBlockNeverAcknowledgedIsAFailure) {
    WriteFile("records.txt", "");
    StartAndSettle("records");
    Step();
    for (int attempt = 1; attempt <= 10; ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_EQ(unit.Read(38), Block(kEndLine));
        for (int call = 0; call < 100; ++call) ASSERT_EQ(Step(), ResultPending);
    }
    EXPECT_EQ(Status(), "Failure at Address: FFFF (Naks = 0, Timeouts = 10)");
    ExpectOutcome(ResultFailed);
    EXPECT_EQ(engine.recordCount, 0u);
    EXPECT_EQ(Status(), "Failure at Address: FFFF (Naks = 0, Timeouts = 10)");
    EXPECT_FALSE(MoreOnTheLine());
}

TEST_F(DownloadTest, ALongLineStopsWithoutAnEndBlock) {
    WriteFile("records.txt", kLine0 + "\r\n" + kLine1 + "\r\n" + kLine1 + "7\r\n" + kLine2 + "\r\n");
    StartAndSettle("records");
    Step();
    for (const std::string& line : {kLine0, kLine1}) {
        ASSERT_EQ(unit.Read(38), Block(line));
        Reply("A");
        EXPECT_EQ(Step(), ResultPending);
    }
    EXPECT_EQ(Status(), "Error Parsing File");
    ExpectOutcome(ResultFailed);
    EXPECT_EQ(Status(), "Error Parsing File");
    EXPECT_FALSE(MoreOnTheLine());
}

TEST_F(DownloadTest, FilesThatDoNotOpenSendNothing) {
    WriteFile("present.hex", kLine0 + "\r\n");
    ASSERT_TRUE(std::filesystem::create_directory("folder.txt"));
#ifndef _WIN32  // no named pipe in a folder on Windows: "pipe" is then a missing file
    ASSERT_EQ(mkfifo("pipe.txt", 0644), 0);  // no writer: an open that waited would hang here
#endif
    // The name cut at the limit is a file that exists: it must not be sent.
    const std::string cut(kDlFileNameLimit, 'n');
    WriteFile(cut, kLine0 + "\r\n");
    for (const std::string& name : {std::string(""), std::string("missing"), std::string("present"),
                                   std::string("folder"), std::string("pipe"), cut + "x"}) {
        SCOPED_TRACE(name.substr(0, 40));
        EXPECT_EQ(Restart(name), ResultPending);
        EXPECT_EQ(Step(), ResultPending);
        EXPECT_EQ(Status(), "Failed to Open File");
        ExpectOutcome(ResultFailed);
        EXPECT_EQ(Status(), "Failed to Open File");
    }
    EXPECT_FALSE(MoreOnTheLine());
}

TEST_F(DownloadTest, AWriteProtectedFileIsSent) {
    // A regular file without write permission, and (where it exists) a file no
    // one may open for writing, not even root.
    WriteFile("protected.txt", kLine0 + "\r\n");
    ASSERT_EQ(chmod("protected.txt", 0444), 0);
    struct Case {
        const char* name;
        std::string line;
    };
    std::vector<Case> cases = {{"protected", kLine0}};
#ifndef _WIN32  // /proc is Linux's
    const char* procFile = "/proc/sys/kernel/random/poolsize";  // digits, read only for everyone
    FILE* probe = std::fopen(procFile, "r+b");
    if (probe == nullptr && symlink(procFile, "kernel.txt") == 0) {
        char text[100] = {};
        FILE* in = std::fopen(procFile, "rb");
        if (in != nullptr && std::fgets(text, sizeof text, in) != nullptr && std::strlen(text) >= 2) {
            std::string line(text, std::strlen(text) - 1);  // without its LF
            cases.push_back({"kernel", line + std::string(36 - line.size(), 'F')});
        }
        if (in != nullptr) std::fclose(in);
    }
    if (probe != nullptr) std::fclose(probe);
#endif

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartAndSettle(c.name);
        Step();
        for (const std::string& line : {c.line, kEndLine}) {
            ASSERT_EQ(unit.Read(38), Block(line));
            Reply("A");
            Step();
        }
        ExpectOutcome(ResultComplete);
    }
}

TEST_F(DownloadTest, NoReadyReplyFailsToStart) {
    WriteFile("records.txt", kLine0 + "\r\n");
    // Only "r" starts the transfer: a wrong reply is dropped and the wait goes on.
    for (const std::string reply : {"", "R"}) {
        SCOPED_TRACE(reply);
        EXPECT_EQ(Restart("records"), ResultPending);
        EXPECT_EQ(Step(), ResultPending);
        EXPECT_EQ(Step(), ResultPending);
        ASSERT_EQ(unit.Read(1), "D");
        if (!reply.empty()) Reply(reply);
        for (int call = 1; call < 250; ++call) {
            ASSERT_EQ(Step(), ResultPending);
            ASSERT_EQ(engine.interfaceState, DownloadAwaitStart) << "left the wait on call " << call;
        }
        EXPECT_EQ(Step(), ResultPending);
        EXPECT_EQ(Status(), "Failed to Start Transfer");
        ExpectOutcome(ResultFailed);
        EXPECT_EQ(engine.timeoutCount, 1);
        EXPECT_FALSE(MoreOnTheLine()) << "sent after the failed start";
    }
}

#ifndef _WIN32  // counts the descriptors in /proc/self/fd
TEST_F(DownloadTest, ARestartClosesTheFileOfAnEarlierTransfer) {
    WriteFile("a.txt", kLine0 + "\r\n");
    WriteFile("b.txt", kLine1 + "\r\n");
    const int before = OpenDescriptors();
    Restart("a");
    ASSERT_NE(engine.transferFile, nullptr);
    EXPECT_EQ(OpenDescriptors(), before + 1);
    StartAndSettle("b");
    EXPECT_EQ(OpenDescriptors(), before + 1) << "the earlier file was left open";
    Step();
    EXPECT_EQ(unit.Read(38), Block(kLine1));
}
#endif

}  // namespace
