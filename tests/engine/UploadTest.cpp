// The upload machine, driven call by call against a unit played by hand on a
// pseudo-terminal.
#include "Blocks.h"
#include "DlInterface.h"
#include "Files.h"
#include "PtyKit.h"
#include "TransferFixture.h"
#include "RecordFile.h"
#ifndef _WIN32
#include "UnitSim.h"
#endif

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

#ifndef _WIN32
using korrin::testkit::OpenDescriptors;
#endif

using namespace std::chrono_literals;
using korrin::testkit::ReadFile;
using korrin::testkit::WaitUntil;
using korrin::testkit::WriteFile;

const std::string kData = "0123456789ABCDEF0123456789abcdef";

// The 37 bytes the unit sends for a record; checksumDelta spoils the sum.
std::string UnitBlock(const std::string& address, int checksumDelta = 0, const std::string& data = kData) {
    return korrin::testkit::UnitBlock(address + data, checksumDelta);
}

std::string EndBlock(int checksumDelta = 0) { return UnitBlock("FFFF", checksumDelta, std::string(32, 'F')); }

std::string Address(int address) {
    char text[16];
    std::snprintf(text, sizeof text, "%04X", address);
    return text;
}

std::string Line(const std::string& address, const std::string& data = kData) { return address + data + "\r\n"; }

// kData with the character at position `at` replaced by c.
std::string DataWith(size_t at, char c) {
    std::string data = kData;
    data[at] = c;
    return data;
}

class UploadTest : public TransferFixture {
protected:
    UploadTest() : TransferFixture(&DlInterface::UploadData, UploadCloseFile) {}

    // Restart, "U" answered "r": the machine is receiving.
    void Start(const std::string& name) {
        Begin(name, "U");
        if (HasFatalFailure()) return;
        ASSERT_EQ(engine.interfaceState, UploadReceive);
    }

    // One block from the unit, one call; returns the engine's reply byte, or
    // "" when it sends none.
    std::string Exchange(const std::string& block) {
        Reply(block);
        EXPECT_EQ(Step(), ResultPending);
        return MoreOnTheLine() ? unit.Read(1) : "";
    }
};

TEST_F(UploadTest, EndBlockFirstLeavesAnEmptyFile) {
    Start("out");
    EXPECT_EQ(Exchange(EndBlock()), "A");
    ExpectOutcome(ResultComplete);
    EXPECT_EQ(Status(), "Transfer Complete");
    EXPECT_EQ(ReadFile("out.txt"), "");
}

TEST_F(UploadTest, EachRecordIsOnDiskBeforeItsAck) {
    Start("out");
    EXPECT_EQ(Exchange(UnitBlock("0000")), "A");
    EXPECT_EQ(ReadFile("out.txt"), Line("0000"));
    EXPECT_EQ(Status(), "Address: 0000 (Naks = 0)");
    EXPECT_EQ(Exchange(UnitBlock("0010")), "A");
    EXPECT_EQ(ReadFile("out.txt"), Line("0000") + Line("0010"));
    EXPECT_EQ(Status(), "Address: 0010 (Naks = 0)");
    EXPECT_EQ(Exchange(EndBlock()), "A");
    EXPECT_EQ(Status(), "Address: 0010 (Naks = 0)");
    ExpectOutcome(ResultComplete);
    EXPECT_EQ(Status(), "Transfer Complete");
    EXPECT_EQ(ReadFile("out.txt").size(), 2u * 38u);
    EXPECT_EQ(ReadFile("out.txt"), Line("0000") + Line("0010"));
}

// After `accepted` good blocks, one more block: is it answered as expected,
// and is the record then accepted when sent right?
TEST_F(UploadTest, BlockChecks) {
    struct Case {
        const char* name;
        int accepted;
        std::string block;
        std::string reply;
        std::string status;  // after the block
    };
    const Case cases[] = {
        {"wrong first address", 0, UnitBlock("0010"), "N", ""},
        {"bad checksum", 0, UnitBlock("0000", 1), "N", ""},
        {"bad end block", 0, EndBlock(1), "N", ""},
        {"repeated address", 1, UnitBlock("0000"), "N", "Address: 0000 (Naks = 0)"},
        {"address far ahead", 2, UnitBlock("0030"), "N", "Address: 0010 (Naks = 0)"},
        {"lower case address", 10, UnitBlock("00a0"), "A", "Address: 00a0 (Naks = 0)"},
        {"upper case address shown lower case", 10, UnitBlock("00A0"), "A", "Address: 00a0 (Naks = 0)"},
        // A right checksum does not make a record: only 36 hex digits are
        // a line that a download reads back as the same record.
        {"non-hex address", 0, UnitBlock("0g0z"), "N", ""},
        {"NUL in the data", 0, UnitBlock("0000", 0, DataWith(5, '\0')), "N", ""},
        {"NUL as the last character", 0, UnitBlock("0000", 0, DataWith(31, '\0')), "N", ""},
        {"CR in the data", 0, UnitBlock("0000", 0, DataWith(30, '\r')), "N", ""},
        {"LF in the data", 0, UnitBlock("0000", 0, DataWith(0, '\n')), "N", ""},
        {"letter beyond F", 0, UnitBlock("0000", 0, DataWith(12, 'G')), "N", ""},
        {"space", 0, UnitBlock("0000", 0, DataWith(20, ' ')), "N", ""},
        {"byte 0xFF", 0, UnitBlock("0000", 0, DataWith(7, '\xFF')), "N", ""},
        {"non-hex after a record", 1, UnitBlock("0010", 0, DataWith(3, 'x')), "N", "Address: 0000 (Naks = 0)"},
        {"end block with a NUL", 1, UnitBlock("FFFF", 0, std::string(31, 'F') + '\0'), "N",
         "Address: 0000 (Naks = 0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start("out");
        std::string expectedFile;
        for (int i = 0; i < c.accepted; ++i) {
            ASSERT_EQ(Exchange(UnitBlock(Address(i * kDlAddressStep))), "A");
            expectedFile += Line(Address(i * kDlAddressStep));
        }
        EXPECT_EQ(Exchange(c.block), c.reply);
        EXPECT_EQ(engine.interfaceState, UploadReceive);
        if (c.reply == "N") {
            EXPECT_EQ(engine.nakCount, 1);
            EXPECT_EQ(engine.blockAddress, c.accepted * kDlAddressStep);
            if (!c.status.empty()) {
                EXPECT_EQ(Status(), c.status);
            }
            // The record the unit should have sent is still taken.
            EXPECT_EQ(Exchange(UnitBlock(Address(c.accepted * kDlAddressStep))), "A");
            expectedFile += Line(Address(c.accepted * kDlAddressStep));
            EXPECT_EQ(Status(), "Address: " + Address(c.accepted * kDlAddressStep) + " (Naks = 1)");
        } else {
            EXPECT_EQ(engine.nakCount, 0);
            EXPECT_EQ(engine.blockAddress, (c.accepted + 1) * kDlAddressStep);
            EXPECT_EQ(Status(), c.status);
            expectedFile += c.block.substr(0, 36) + "\r\n";
        }
        EXPECT_EQ(Exchange(EndBlock()), "A");
        ExpectOutcome(ResultComplete);
        EXPECT_EQ(ReadFile("out.txt"), expectedFile);
    }
}

// Only the start command is a packet of the exchange; the one-byte answers
// are not. Each record written and answered "A" is counted, nothing else.
TEST_F(UploadTest, SaysWhichCallSentAPacketAndCountsWrittenRecords) {
    ASSERT_EQ(Restart("out"), ResultPending);
    EXPECT_FALSE(engine.packetSentFlag);
    ASSERT_EQ(Step(), ResultPending);  // file checked
    EXPECT_FALSE(engine.packetSentFlag);
    ASSERT_EQ(Step(), ResultPending);
    EXPECT_TRUE(engine.packetSentFlag);
    ASSERT_EQ(unit.Read(1), "U");
    Reply("r");
    ASSERT_EQ(Step(), ResultPending);
    EXPECT_FALSE(engine.packetSentFlag);

    const struct {
        const char* name;
        std::string block;
        std::string reply;
        uint32_t records;
    } blocks[] = {
        {"first record", UnitBlock(Address(0)), "A", 1},
        {"wrong checksum", UnitBlock(Address(kDlAddressStep), 1), "N", 1},
        {"second record", UnitBlock(Address(kDlAddressStep)), "A", 2},
        {"the second again", UnitBlock(Address(kDlAddressStep)), "N", 2},
        {"end block", EndBlock(), "A", 2},
    };
    for (const auto& b : blocks) {
        SCOPED_TRACE(b.name);
        EXPECT_EQ(Exchange(b.block), b.reply);
        EXPECT_FALSE(engine.packetSentFlag);
        EXPECT_EQ(engine.recordCount, b.records);
        EXPECT_EQ(engine.blockAddress, static_cast<int32_t>(b.records) * kDlAddressStep);
    }
    ExpectOutcome(ResultComplete);
    EXPECT_EQ(engine.recordCount, 2u);
    EXPECT_EQ(ReadFile("out.txt"), Line(Address(0)) + Line(Address(kDlAddressStep)));
}

TEST_F(UploadTest, EndBlockInLowerCaseEndsTheUpload) {
    Start("out");
    ASSERT_EQ(Exchange(UnitBlock("0000")), "A");
    EXPECT_EQ(Exchange(UnitBlock("ffff", 0, std::string(32, 'f'))), "A");
    ExpectOutcome(ResultComplete);
    EXPECT_EQ(ReadFile("out.txt"), Line("0000"));
}

TEST_F(UploadTest, TheTenthRejectionInARowEndsTheUpload) {
    Start("out");
    ASSERT_EQ(Exchange(UnitBlock("0000")), "A");
    // An accepted block starts the count afresh.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(Exchange(UnitBlock("0000")), "N") << i;
    ASSERT_EQ(Exchange(UnitBlock("0010")), "A");
    for (int i = 0; i < 9; ++i) {
        ASSERT_EQ(Exchange(i % 2 == 0 ? UnitBlock("0010") : UnitBlock("0020", 1)), "N") << i;
        ASSERT_EQ(engine.interfaceState, UploadReceive);
    }
    EXPECT_EQ(Exchange(UnitBlock("0020", 1)), "") << "the tenth rejection was answered";
    EXPECT_EQ(Status(), "Transfer Failed at Address: 0020");
    EXPECT_EQ(engine.nakCount, 14);
    ExpectOutcome(ResultFailed);
    EXPECT_EQ(Status(), "Transfer Failed at Address: 0020");
    EXPECT_EQ(ReadFile("out.txt"), Line("0000") + Line("0010"));
}

TEST_F(UploadTest, BytesBeyondABlock) {
    Start("out");
    // After a data block the rest is dropped before the "A"...
    EXPECT_EQ(Exchange(UnitBlock("0000") + "xyz"), "A");
    EXPECT_EQ(engine.ReadDataWaiting(), 0);
    EXPECT_EQ(Exchange(UnitBlock("0010") + UnitBlock("0020").substr(0, 30)), "A");
    EXPECT_EQ(engine.ReadDataWaiting(), 0);
    // ...and after a rejected one before the "N".
    EXPECT_EQ(Exchange(UnitBlock("0010") + "q"), "N");
    EXPECT_EQ(engine.ReadDataWaiting(), 0);
    // After the end block it stays for the next exchange to drop.
    EXPECT_EQ(Exchange(EndBlock() + "xy"), "A");
    EXPECT_EQ(engine.ReadDataWaiting(), 2);
    ExpectOutcome(ResultComplete);
    EXPECT_EQ(ReadFile("out.txt"), Line("0000") + Line("0010"));
}

TEST_F(UploadTest, SilenceEndsTheUpload) {
    struct Case {
        const char* name;
        std::string sent;  // after the start
        std::string reply;
        int calls;         // to the time-out, counted after the last reply (or the "r")
        std::string status;
    };
    const Case cases[] = {
        {"right after the start", "", "", 1499, "Transfer Timed Out at Address: 0000"},
        {"after an A", UnitBlock("0000"), "A", 1498, "Transfer Timed Out at Address: 0010"},
        {"after an N", UnitBlock("0010"), "N", 1498, "Transfer Timed Out at Address: 0000"},
        {"a partial block is never read", UnitBlock("0000").substr(0, 36), "", 1499,
         "Transfer Timed Out at Address: 0000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start("out");
        if (!c.reply.empty()) {
            ASSERT_EQ(Exchange(c.sent), c.reply);
        } else if (!c.sent.empty()) {
            unit.Write(c.sent);
            ASSERT_TRUE(WaitUntil([&] { return engine.ReadDataWaiting() == static_cast<int32_t>(c.sent.size()); }));
        }
        int calls = 0;
        while (engine.interfaceState == UploadReceive && calls < 2000) {
            ASSERT_EQ(Step(), ResultPending);
            ++calls;
        }
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(Status(), c.status);
        EXPECT_EQ(engine.ReadDataWaiting(), static_cast<int32_t>(c.reply.empty() ? c.sent.size() : 0));
        ExpectOutcome(ResultFailed);
        EXPECT_EQ(Status(), c.status);
        EXPECT_FALSE(MoreOnTheLine()) << "replied after the time-out";
    }
}

TEST_F(UploadTest, EmptyNameOpensNothingAndSendsNothing) {
    EXPECT_EQ(Restart(""), ResultPending);
    EXPECT_EQ(Step(), ResultPending);
    EXPECT_EQ(Status(), "Failed to Open File");
    ExpectOutcome(ResultFailed);
    EXPECT_EQ(Status(), "Failed to Open File");
    EXPECT_FALSE(MoreOnTheLine());
    EXPECT_FALSE(std::filesystem::exists(".txt"));
}

// The file is opened at the restart (so a name that cannot be opened fails
// before "U"), but an existing file keeps its content until the unit has
// answered "r": a unit that never answers leaves the user's file as it was.
TEST_F(UploadTest, AnExistingFileIsEmptiedOnlyOnceTheUnitAgrees) {
    const std::string old = Line("0100") + Line("0110") + Line("0120");
    struct Case {
        const char* name;
        bool answered;
        std::vector<std::string> blocks;  // after the "r", each answered "A"
        StepResult result;
        std::string status;
        std::string file;
    };
    const Case cases[] = {
        {"unit never answers", false, {}, ResultFailed, "Failed to Start Transfer", old},
        {"end block first", true, {EndBlock()}, ResultComplete, "Transfer Complete", ""},
        {"fewer records than the file held", true, {UnitBlock("0000"), EndBlock()}, ResultComplete,
         "Transfer Complete", Line("0000")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile("out.txt", old);
        struct stat before {};
        ASSERT_EQ(stat("out.txt", &before), 0);
        ASSERT_EQ(Restart("out"), ResultPending);
        EXPECT_EQ(ReadFile("out.txt"), old) << "emptied by the restart";
        EXPECT_EQ(Step(), ResultPending);
        EXPECT_EQ(Step(), ResultPending);
        ASSERT_EQ(unit.Read(1), "U");
        EXPECT_EQ(ReadFile("out.txt"), old) << "emptied before the unit answered";
        if (c.answered) {
            Reply("r");
            ASSERT_EQ(Step(), ResultPending);
            ASSERT_EQ(engine.interfaceState, UploadReceive);
            EXPECT_EQ(ReadFile("out.txt"), "") << "not emptied when the unit agreed";
            for (const std::string& block : c.blocks) EXPECT_EQ(Exchange(block), "A");
        } else {
            for (int call = 1; call < 250; ++call) ASSERT_EQ(Step(), ResultPending);
            EXPECT_EQ(engine.interfaceState, UploadAwaitStart);
            EXPECT_EQ(Step(), ResultPending);
        }
        ExpectOutcome(c.result);
        EXPECT_EQ(Status(), c.status);
        EXPECT_EQ(ReadFile("out.txt"), c.file);
        struct stat after {};
        ASSERT_EQ(stat("out.txt", &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced, not kept";
    }
}

TEST_F(UploadTest, AFileThatCannotBeOpenedFailsBeforeTheUnitIsAsked) {
    ASSERT_TRUE(std::filesystem::create_directory("out.txt"));
    EXPECT_EQ(Restart("out"), ResultPending);
    EXPECT_EQ(Step(), ResultPending);
    EXPECT_EQ(Status(), "Failed to Open File");
    ExpectOutcome(ResultFailed);
    EXPECT_FALSE(MoreOnTheLine()) << "the unit was asked";
}

#ifndef _WIN32  // a device behind a file name, a file that lives on without its name, /dev/full: Linux's
// A device takes the records without being emptied first, as it took them
// when opening it emptied nothing.
TEST_F(UploadTest, ADeviceIsWrittenWithoutEmptying) {
    ASSERT_EQ(symlink("/dev/null", "null.txt"), 0);
    Start("null");
    EXPECT_EQ(Exchange(UnitBlock("0000")), "A");
    EXPECT_EQ(Exchange(EndBlock()), "A");
    ExpectOutcome(ResultComplete);
    EXPECT_EQ(Status(), "Transfer Complete");
}

// Linux lets writes succeed into a file whose name has been removed: such a
// file is lost, so no "A" goes out for a record in it and the upload fails.
TEST_F(UploadTest, AFileWithNoNameLeftFailsTheUpload) {
    struct Case {
        const char* name;
        void (*change)();
        int before;  // the change comes before block 1 (0010), 2 (end) or 3 (the close)
        bool kept;
        std::string status;
    };
    const Case cases[] = {
        {"removed before a record", [] { EXPECT_EQ(unlink("out.txt"), 0); }, 1, false, "Failed to Write File at Address: 0010"},
        {"removed before the end block", [] { EXPECT_EQ(unlink("out.txt"), 0); }, 2, false,
         "Failed to Write File at Address: 0020"},
        {"removed before the close", [] { EXPECT_EQ(unlink("out.txt"), 0); }, 3, false, "Failed to Write File at Address: 0020"},
        {"removed and made anew", [] {
             EXPECT_EQ(unlink("out.txt"), 0);
             WriteFile("out.txt", "");
         }, 1, false, "Failed to Write File at Address: 0010"},
        {"renamed", [] { EXPECT_EQ(rename("out.txt", "kept.txt"), 0); }, 1, true, "Transfer Complete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start("out");
        const std::string blocks[] = {UnitBlock("0000"), UnitBlock("0010"), EndBlock()};
        bool answered = true;
        for (int i = 0; i < 3 && answered; ++i) {
            if (i == c.before) c.change();
            const std::string reply = Exchange(blocks[i]);
            answered = reply == "A";
            EXPECT_EQ(answered, i < c.before || c.kept) << "block " << i << " answered \"" << reply << "\"";
        }
        if (c.before == 3) c.change();
        ExpectOutcome(c.kept ? ResultComplete : ResultFailed);
        EXPECT_EQ(Status(), c.status);
        if (c.kept) {
            EXPECT_EQ(ReadFile("kept.txt"), Line("0000") + Line("0010"));
        }
    }
}

TEST_F(UploadTest, ARecordThatCannotBeWrittenIsNotAcknowledged) {
    // /dev/full takes the open but refuses every write, for root as well.
    ASSERT_EQ(symlink("/dev/full", "full.txt"), 0);
    Start("full");
    EXPECT_EQ(Exchange(UnitBlock("0000")), "") << "acknowledged a record that is not on disk";
    EXPECT_EQ(Status(), "Failed to Write File at Address: 0000");
    ExpectOutcome(ResultFailed);
    EXPECT_EQ(Status(), "Failed to Write File at Address: 0000");
}
#endif

TEST_F(UploadTest, AFileThatCannotBeSyncedAndClosedIsNotComplete) {
    Start("out");
    ASSERT_EQ(Exchange(UnitBlock("0000")), "A");
    // The descriptor behind the engine's stream goes away: the sync and the
    // close after the end block fail.
    ASSERT_NE(engine.transferFile, nullptr);
    ASSERT_EQ(close(fileno(engine.transferFile)), 0);
    EXPECT_EQ(Exchange(EndBlock()), "A");
    ExpectOutcome(ResultFailed);
    EXPECT_EQ(Status(), "Failed to Write File at Address: 0010");
}

#ifndef _WIN32  // counts the descriptors in /proc/self/fd; the round trip runs the simulated unit on a pty
TEST_F(UploadTest, ARestartClosesTheFileOfAnEarlierTransfer) {
    const int before = OpenDescriptors();
    Restart("first");
    ASSERT_NE(engine.transferFile, nullptr);
    EXPECT_EQ(OpenDescriptors(), before + 1);
    Start("second");
    EXPECT_EQ(OpenDescriptors(), before + 1) << "the earlier file was left open";
    EXPECT_EQ(Exchange(UnitBlock("0000")), "A");
    EXPECT_EQ(ReadFile("second.txt"), Line("0000"));
    EXPECT_EQ(ReadFile("first.txt"), "");
}

// Drives a transfer to its end, pacing each call by the unit's bytes: while
// the engine awaits something, the next call waits until it has arrived.
// Returns the final result, or ResultPending when the call budget ran out.
template <typename StepFn, typename NeedFn>
StepResult RunTransfer(DlInterface& engine, StepFn step, NeedFn bytesNeeded, int maxCalls) {
    for (int call = 0; call < maxCalls; ++call) {
        const StepResult result = step();
        if (result != ResultPending) return result;
        const int32_t needed = bytesNeeded();
        if (needed > 0 && !WaitUntil([&] { return engine.ReadDataWaiting() >= needed; })) {
            ADD_FAILURE() << "nothing from the unit after call " << call << ", state " << engine.interfaceState;
            return ResultPending;
        }
    }
    return ResultPending;
}

// The simulated unit on ./COM3 and the engine on that port, both in a fresh
// working directory; a record file sent down and the unit's memory uploaded
// back into another, each transfer paced by the unit's bytes.
class RoundTripTest : public ::testing::Test {
protected:
    void SetUp() override {
        korrin::sim::UnitOptions options;
        options.link = "./COM3";
        unit = std::make_unique<korrin::sim::UnitSim>(options);
        std::string error;
        ASSERT_TRUE(unit->Start(error)) << error;
        ASSERT_TRUE(korrin::testkit::OpenPort(engine, 3));
    }

    StepResult Download(const char* name, int maxCalls) {
        engine.DownloadData(true, reinterpret_cast<const uint8_t*>(name), nullptr);
        return RunTransfer(
            engine, [&] { return engine.DownloadData(false, nullptr, nullptr); },
            [&]() -> int32_t {
                return engine.packetSentFlag ? 1 : 0;
            },
            maxCalls);
    }

    StepResult Upload(const char* name, int maxCalls) {
        engine.UploadData(true, reinterpret_cast<const uint8_t*>(name), nullptr);
        return RunTransfer(
            engine, [&] { return engine.UploadData(false, nullptr, nullptr); },
            [&]() -> int32_t {
                if (engine.packetSentFlag) return 1;
                return engine.interfaceState == UploadReceive ? 37 : 0;
            },
            maxCalls);
    }

    korrin::testkit::TempWorkDir dir;
    std::unique_ptr<korrin::sim::UnitSim> unit;
    DlInterface engine;
};

TEST_F(RoundTripTest, FullMemoryComesBackByteForByte) {
    constexpr int kRecords = 4096;  // 0000 to FFF0
    const korrin::sim::RecordMap records = korrin::sim::GenerateRecords(kRecords, 7);
    ASSERT_EQ(records.size(), static_cast<size_t>(kRecords));
    std::string sent;
    for (const auto& [address, chars] : records) sent += chars + "\r\n";
    WriteFile("sent.txt", sent);
    ASSERT_EQ(sent.substr(sent.size() - 38, 4), "FFF0");
    const int maxCalls = 3 * kRecords + 1000;

    ASSERT_EQ(Download("sent", maxCalls), ResultComplete) << engine.GetStatusMessage();
    EXPECT_EQ(engine.nakCount + engine.timeoutCount, 0);
    EXPECT_EQ(unit->Records(), records);

    ASSERT_EQ(Upload("back", maxCalls), ResultComplete) << engine.GetStatusMessage();
    EXPECT_EQ(engine.nakCount, 0);
    EXPECT_EQ(engine.blockAddress, 0x10000);

    const std::string back = ReadFile("back.txt");
    EXPECT_EQ(back.size(), sent.size());
    EXPECT_TRUE(back == sent) << "the file came back different";
}

// A unit's memory has no gaps: rows never written come back as their address
// and 32 'F', so a file with gaps in its addresses can be uploaded back.
TEST_F(RoundTripTest, GapsComeBackAsRowsNeverWritten) {
    const std::string blank(32, 'F');
    WriteFile("sent.txt", Line("0010") + Line("0040") + Line("0050"));
    ASSERT_EQ(Download("sent", 1000), ResultComplete) << engine.GetStatusMessage();
    ASSERT_EQ(Upload("back", 1000), ResultComplete) << engine.GetStatusMessage();
    EXPECT_EQ(engine.nakCount, 0);
    EXPECT_EQ(ReadFile("back.txt"), Line("0000", blank) + Line("0010") + Line("0020", blank) +
                                              Line("0030", blank) + Line("0040") + Line("0050"));
}

#endif

}  // namespace
