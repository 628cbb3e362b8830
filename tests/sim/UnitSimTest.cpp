// The simulated unit driven from the loader's side of a real pseudo-terminal:
// the test opens ./COM3 raw, as the loader would, and plays the PC.
#include "Blocks.h"
#include "ChildProcess.h"
#include "Files.h"
#include "PtyKit.h"
#include "UnitProgram.h"
#include "UnitSim.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <poll.h>
#include <sys/ioctl.h>
#include <csignal>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

using namespace korrin::sim;
using namespace std::chrono_literals;
using korrin::testkit::ReadFile;
using korrin::testkit::TempWorkDir;

namespace {

using korrin::testkit::LoaderEnd;

// Four address characters and then 32 data characters, 36 in all; PcBlock and UnitBlock turn such
// a record into the bytes that cross the line.
std::string Record(const char* address, char fill) { return std::string(address) + std::string(32, fill); }

// A 36-character record whose checksum is the given byte.
std::string RecordWithChecksum(uint8_t checksum) {
    // Starts from all zeros and raises the data characters from the left until the sum fits. '9'
    // steps to 'A', and a character that has reached 'F' is left behind for the next one, so the
    // text stays upper-case hex throughout. i starts at 4 to keep the address 0020.
    std::string r = Record("0020", '0');
    size_t i = 4;
    while (korrin::testkit::BlockSum(r) != checksum) {
        if (r[i] == '9') r[i] = 'A';
        else if (r[i] == 'F') ++i;
        else ++r[i];
    }
    return r;
}

using korrin::testkit::PcBlock;
using korrin::testkit::UnitBlock;

// A block from the unit as the PC sees it: its address, and "!" when the checksum is wrong.
std::string Label(const std::string& block) {
    // The size is tested first, so a short read is labelled "!" and byte 36 is not touched. A
    // sound block for 0010 gives "0010", and one with a changed checksum gives "0010!".
    const bool sumOk = block.size() == 37 && static_cast<uint8_t>(block[36]) == korrin::testkit::BlockSum(block.substr(0, 36));
    return block.substr(0, 4) + (sumOk ? "" : "!");
}

// t is in seconds, as the tests compare it with 10.0 / 1200 and 0.2. dir is "rx" for a byte the
// unit took in and "tx" for one it sent.
struct TraceLine {
    double t;
    std::string dir;
    unsigned byte;
};

// Returns the trace in file order. A line that does not scan as a time, a direction and a hex byte
// is skipped, and a file that cannot be opened gives an empty list, so callers check the size
// before they index.
std::vector<TraceLine> ReadTrace(const std::string& path) {
    std::vector<TraceLine> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        TraceLine l;
        char dir[8];
        // %7s leaves room for the terminator in the eight characters of dir.
        if (std::sscanf(line.c_str(), "%lf %7s %x", &l.t, dir, &l.byte) == 3) {
            l.dir = dir;
            lines.push_back(l);
        }
    }
    return lines;
}

// Holds a running unit and the loader's end of its line. A test starts the unit, writes as the PC
// would, and uses Counted or WaitForIdle to wait for the unit in place of fixed sleeps. Tests that
// run several cases close the line and reset the unit before they call StartUnit again.
class UnitOnPty : public ::testing::Test {
protected:
    // Start must succeed before the line is opened, because it is what puts the unit's device
    // behind ./COM3. The ASSERTs return from this helper alone; the calling test carries on after
    // a failure.
    void StartUnit(UnitOptions options = {}) {
        options.link = "./COM3";
        unit = std::make_unique<UnitSim>(std::move(options));
        std::string error;
        ASSERT_TRUE(unit->Start(error)) << error;
        ASSERT_TRUE(line.Open("./COM3"));
    }
    // "D" answered "r": the unit is receiving.
    void BeginDownload() {
        line.Write("D");
        ASSERT_EQ(line.Read(1), "r");
    }
    // Waits up to five seconds for the counter to equal value exactly, so ask for a count at which
    // the counter comes to rest, not one it may run past.
    bool Counted(uint64_t UnitCounters::*field, uint64_t value) {
        return unit->WaitUntil([&](const UnitCounters& c) { return c.*field == value; }, 5s);
    }

    // Declared first, so it is built first and destroyed last: the line closes and the unit goes
    // while the folder that holds the link still exists.
    TempWorkDir dir;
    std::unique_ptr<UnitSim> unit;
    LoaderEnd line;
};

}  // namespace

TEST_F(UnitOnPty, FindIsAnsweredThroughReopensAndOtherBytesAreIgnored) {
    StartUnit();
    line.Write("x\x11\x13T");  // flow-control bytes must neither stop the line nor vanish silently
    EXPECT_EQ(line.Read(1), "r");
    line.Close();
    ASSERT_TRUE(line.Open("./COM3"));
    line.Write("T");
    EXPECT_EQ(line.Read(1), "r");
    // Four bytes came before the reopening and one after it. Bytes that are not commands count as
    // received too.
    EXPECT_TRUE(Counted(&UnitCounters::bytesReceived, 5));
    EXPECT_EQ(unit->Counters().findsAnswered, 2u);
}

TEST_F(UnitOnPty, DownloadBlocksAreCheckedStoredAndEndWithTheStoreFile) {
    StartUnit({.storeFile = "store.txt"});
    BeginDownload();
    // 0x13 is the flow-control stop character, so a line that did not treat it as data would lose
    // the last part of this block.
    const std::string sum13 = RecordWithChecksum(0x13);
    struct Case {
        const char* name;
        std::string block;
        const char* reply;
    } cases[] = {
        {"good block", PcBlock(Record("0010", '1')), "A"},
        {"checksum 0x13 passes the line", PcBlock(sum13), "A"},
        {"bad checksum", PcBlock(Record("0030", '3'), 1), "N"},
        {"bad trailer byte", PcBlock(Record("0030", '3'), 0, '\x01'), "N"},
        {"same address replaces", PcBlock(Record("0010", '2')), "A"},
        {"lower-case address", PcBlock(Record("00a0", 'a')), "A"},
        {"end block", PcBlock(EndRecord()), "A"},
    };
    // Counts the blocks sent, good or bad, because blocksReceived rises for a refused block as
    // well.
    uint64_t blocks = 0;
    for (const Case& c : cases) {
        line.Write(c.block);
        EXPECT_EQ(line.Read(1), c.reply) << c.name;
        EXPECT_TRUE(Counted(&UnitCounters::blocksReceived, ++blocks)) << c.name;
    }
    ASSERT_TRUE(unit->WaitForIdle(5s));
    // Three records remain from seven blocks: two were refused, one replaced 0010, and the end
    // block is not kept. Keys are numbers, so "00a0" is filed under 0x00A0 while its text keeps
    // its lower case.
    const RecordMap expected = {{0x0010, Record("0010", '2')}, {0x0020, sum13}, {0x00A0, Record("00a0", 'a')}};
    EXPECT_EQ(unit->Records(), expected);
    EXPECT_EQ(ReadFile("store.txt"), Record("0010", '2') + "\r\n" + sum13 + "\r\n" + Record("00a0", 'a') + "\r\n");
    const UnitCounters c = unit->Counters();
    // The end block is among the five accepted, beside four data blocks, one of them a
    // replacement.
    EXPECT_EQ(c.blocksAccepted, 5u);
    EXPECT_EQ(c.blocksNaked, 2u);
    EXPECT_EQ(c.downloadsEnded, 1u);
    line.Write("T");  // receiving has ended: a find is a find again
    EXPECT_EQ(line.Read(1), "r");
}

TEST_F(UnitOnPty, PartialBlockIsDroppedAfterAQuietLine) {
    StartUnit();
    BeginDownload();
    const std::string block = PcBlock(Record("0000", '5'));
    line.Write(block.substr(0, 20));
    // The whole block must wait until the unit has dropped the 20 bytes. Sent sooner, its first 18
    // bytes would be taken as the rest of the broken one.
    ASSERT_TRUE(Counted(&UnitCounters::partialsDropped, 1));
    line.Write(block);
    EXPECT_EQ(line.Read(1), "A");
    EXPECT_EQ(unit->Records().at(0x0000), Record("0000", '5'));
    // The dropped piece never became a block, so it is not counted here.
    EXPECT_EQ(unit->Counters().blocksReceived, 1u);
}

TEST_F(UnitOnPty, LoneCommandWhileReceivingMeansTheLoaderGaveUp) {
    StartUnit();
    BeginDownload();
    line.Write(PcBlock(Record("0000", '5')));
    EXPECT_EQ(line.Read(1), "A");
    // While the unit is receiving, this "T" could be the first byte of a block. It is taken as a
    // command once the line has stayed quiet after it, so the "r" comes late by that gap.
    line.Write("T");
    EXPECT_EQ(line.Read(1), "r");
    EXPECT_EQ(unit->Counters().transfersAbandoned, 1u);
    EXPECT_EQ(unit->State(), UnitState::Idle);
}

TEST_F(UnitOnPty, PacedLineSpacesEveryByteYetTakesWholeBlocks) {
    // At 1200 baud a block takes over 300 ms to arrive: far longer than the
    // resynchronisation gap, which must be measured between bytes.
    StartUnit({.lineBaud = 1200, .traceFile = "trace.txt"});
    BeginDownload();
    // Taken after the "D" has been answered, so that the difference below covers the block and its
    // reply.
    const uint64_t passesBefore = unit->LoopPasses();
    // One write, as korrin-dl sends a block: written byte by byte on a busy
    // machine, the bytes would arrive apart and each be a wake of its own.
    const std::string block = PcBlock(Record("0000", '7'));
    ASSERT_EQ(write(line.Fd(), block.data(), block.size()), static_cast<ssize_t>(block.size()));
    EXPECT_EQ(line.Read(1), "A");
    // The unit's thread wakes for the block, not for each of its 38 bytes:
    // many units on one machine must not cost a wake-up per byte.
    EXPECT_LT(unit->LoopPasses() - passesBefore, 19u);
    unit->Stop();

    // Counts ten bits to a byte, which makes 8.33 ms at 1200 baud.
    const double byteTime = 10.0 / 1200;
    const std::vector<TraceLine> trace = ReadTrace("trace.txt");
    // "D", "r", the 38 bytes of the block and "A" make 41 lines. Stopping here on another size
    // also keeps the indexing below in range.
    ASSERT_EQ(trace.size(), 1u + 1 + 38 + 1);
    int rxGaps = 0;
    for (size_t i = 1; i < trace.size(); ++i) {
        // Gaps are measured between neighbouring received bytes. The pairs that involve the "r" or
        // the final "A" are passed over, which leaves 37 gaps for the 38 bytes of the block.
        if (trace[i].dir != "rx" || trace[i - 1].dir != "rx") continue;
        // Two microseconds of slack allow for times that were read back from decimal text.
        EXPECT_GE(trace[i].t - trace[i - 1].t, byteTime - 2e-6) << "byte " << i;
        ++rxGaps;
    }
    EXPECT_EQ(rxGaps, 37);
    // The reply leaves a byte-time after the block's last byte, no sooner.
    ASSERT_EQ(trace.back().dir, "tx");
    EXPECT_GE(trace.back().t - trace[trace.size() - 2].t, byteTime - 2e-6);
}

TEST_F(UnitOnPty, UploadResendsOnNakAndOnSilenceAndWaitsForEachReply) {
    // The records are given with 0010 first, yet the steps expect 0000 first: the unit sends by
    // address.
    StartUnit({.records = {{0x0010, Record("0010", 'B')}, {0x0000, Record("0000", 'A')}}});
    line.Write("U");
    EXPECT_EQ(line.Read(1), "r");

    // The reply belongs to the block in the same row and decides what the next row sees. "N" and
    // silence bring 0000 back, so it is sent three times; with 0010 and the end block that makes
    // five sends, two of them resends.
    struct Step {
        const char* reply;  // what the PC answers to the block
        std::string expected;
    } steps[] = {
        {"N", UnitBlock(Record("0000", 'A'))},
        {"", UnitBlock(Record("0000", 'A'))},  // silence: sent again after a second
        {"A", UnitBlock(Record("0000", 'A'))},
        {"A", UnitBlock(Record("0010", 'B'))},
        {"A", UnitBlock(EndRecord())},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(line.Read(37), s.expected) << "before reply '" << s.reply << "'";
        // Checked before the reply is written, so a block that is already here was sent unasked.
        EXPECT_EQ(line.Available(), 0u) << "the next block came before the reply";
        line.Write(s.reply);
    }
    ASSERT_TRUE(Counted(&UnitCounters::uploadsEnded, 1));
    const UnitCounters c = unit->Counters();
    EXPECT_EQ(c.blocksSent, 5u);
    EXPECT_EQ(c.resends, 2u);
    EXPECT_EQ(unit->State(), UnitState::Idle);
}

// The unit's memory as an upload reads it: every row from 0000 to the highest
// one held, a row never written as its address and 32 'F'.
TEST_F(UnitOnPty, UploadSendsEveryRowUpToTheHighestHeld) {
    const std::string lower = "0000" + std::string(32, 'c');
    // The gaps case holds 0010 and 0040 and expects five rows, because 0000, 0020 and 0030 are
    // filled in. 0x0025 is not a multiple of 16, so it lies between rows: it is not sent, and it
    // does not make the upload run on to 0020 either.
    struct Case {
        const char* name;
        RecordMap held;
        std::vector<std::string> sent;  // the 36 characters of each block before the end block
    } cases[] = {
        {"nothing held", {}, {}},
        {"no gaps", {{0x0000, Record("0000", '1')}, {0x0010, Record("0010", '2')}},
         {Record("0000", '1'), Record("0010", '2')}},
        {"gaps", {{0x0010, Record("0010", '1')}, {0x0040, Record("0040", '4')}},
         {Record("0000", 'F'), Record("0010", '1'), Record("0020", 'F'), Record("0030", 'F'), Record("0040", '4')}},
        {"lower case kept as held", {{0x0000, lower}}, {lower}},
        {"a record off the rows is not sent", {{0x0000, Record("0000", '1')}, {0x0025, Record("0025", '2')}},
         {Record("0000", '1')}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartUnit({.records = c.held});
        line.Write("U");
        ASSERT_EQ(line.Read(1), "r");
        std::vector<std::string> sent;
        for (;;) {
            const std::string block = line.Read(37);
            ASSERT_EQ(block.size(), 37u);
            EXPECT_EQ(static_cast<uint8_t>(block[36]), korrin::testkit::BlockSum(block.substr(0, 36)));
            // The end block is answered too, before the loop is left. Without that "A" the unit
            // would send it again, and the wait for uploadsEnded below would not be met in the
            // normal way.
            line.Write("A");
            if (block.substr(0, 36) == EndRecord()) break;
            sent.push_back(block.substr(0, 36));
            // Ends the test once the unit sends more than the case expects, so an end block that
            // never comes cannot keep the loop going.
            ASSERT_LE(sent.size(), c.sent.size()) << "more rows than expected";
        }
        EXPECT_EQ(sent, c.sent);
        ASSERT_TRUE(Counted(&UnitCounters::uploadsEnded, 1));
        EXPECT_EQ(unit->Records(), c.held) << "sending changed what the unit holds";
        line.Close();
        unit.reset();
    }
}

TEST_F(UnitOnPty, UploadGivesUpAfterTenSendsOfOneBlock) {
    StartUnit({.records = {{0x0000, Record("0000", 'A')}}});
    line.Write("U");
    EXPECT_EQ(line.Read(1), "r");
    // The limit counts sends, not resends: the first one and nine more. The tenth "N" therefore
    // brings no further block, and the unit gives up.
    for (int send = 1; send <= 10; ++send) {
        EXPECT_EQ(line.Read(37), UnitBlock(Record("0000", 'A'))) << "send " << send;
        line.Write("N");
    }
    ASSERT_TRUE(Counted(&UnitCounters::uploadsGivenUp, 1));
    EXPECT_EQ(unit->Counters().blocksSent, 10u);
    // An answered find shows that the unit has left the upload and takes commands again.
    line.Write("T");
    EXPECT_EQ(line.Read(1), "r");
}

// Faults on the receiving side: two data blocks, the end block, then a lone
// "T"; every reply the PC sees, in order.
TEST_F(UnitOnPty, ReceivingFaults) {
    // A fault set for every second block strikes once here, as three blocks are sent: the second
    // is hit and a fourth never comes. A refused block shows as "N" in replies, while a dropped
    // one leaves no letter, so "AAAr" shrinks to "AAr".
    struct Case {
        const char* name;
        std::function<void(UnitOptions&)> set;
        const char* replies;
        std::vector<uint16_t> stored;
    } cases[] = {
        {"no fault", [](UnitOptions&) {}, "AAAr", {0x0000, 0x0010}},
        {"nak every 2", [](UnitOptions& o) { o.nakEvery = 2; }, "ANAr", {0x0000}},
        {"drop every 2", [](UnitOptions& o) { o.dropEvery = 2; }, "AAr", {0x0000}},
        {"no end ack", [](UnitOptions& o) { o.noEndAck = true; }, "AAr", {0x0000, 0x0010}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UnitOptions o;
        c.set(o);
        StartUnit(o);
        BeginDownload();
        const std::string blocks[] = {PcBlock(Record("0000", '1')), PcBlock(Record("0010", '2')), PcBlock(EndRecord())};
        uint64_t n = 0;
        for (const std::string& b : blocks) {
            line.Write(b);
            // Waits on the count and not on a reply, because a dropped block has none.
            ASSERT_TRUE(Counted(&UnitCounters::blocksReceived, ++n));
        }
        line.Write("T");
        // The replies were left unread until now and are collected in one go up to the "r". In the
        // no end ack case the unit is still receiving when the "T" comes, and answers it after the
        // quiet gap.
        EXPECT_EQ(line.ReadThrough('r'), c.replies);
        std::vector<uint16_t> stored;
        for (const auto& [address, chars] : unit->Records()) stored.push_back(address);
        EXPECT_EQ(stored, c.stored);
        // The case name decides the expected count, so renaming "no fault" would change what is
        // checked.
        EXPECT_EQ(unit->Counters().faultsInjected, std::string(c.name) == "no fault" ? 0u : 1u);
        line.Close();
        unit.reset();
    }
}

// Faults on the sending side. The test answers like the PC: "A" for a block
// with the expected address and a good checksum, "N" otherwise.
TEST_F(UnitOnPty, SendingFaults) {
    // Counting the sends explains the lists. With corruptEvery, sends 2 and 4 carry a bad checksum
    // and are refused, so 0010 and FFFF appear twice. With repeatEvery, sends 2 and 4 bring the
    // previous block again, which is refused because the next address is expected.
    struct Case {
        const char* name;
        std::function<void(UnitOptions&)> set;
        std::vector<std::string> seen;
    } cases[] = {
        {"corrupt every 2", [](UnitOptions& o) { o.corruptEvery = 2; }, {"0000", "0010!", "0010", "FFFF!", "FFFF"}},
        {"repeat every 2", [](UnitOptions& o) { o.repeatEvery = 2; }, {"0000", "0000", "0010", "0010", "FFFF"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UnitOptions o{.records = {{0x0000, Record("0000", '1')}, {0x0010, Record("0010", '2')}}};
        c.set(o);
        StartUnit(o);
        line.Write("U");
        ASSERT_EQ(line.Read(1), "r");
        std::vector<std::string> seen;
        const std::string expected[] = {"0000", "0010", "FFFF"};
        // next moves on when a block is accepted. The cap of ten blocks ends a case in which the
        // expected address never comes.
        for (size_t next = 0; next < 3 && seen.size() < 10;) {
            const std::string block = line.Read(37);
            ASSERT_EQ(block.size(), 37u);
            seen.push_back(Label(block));
            const bool accept = seen.back() == expected[next];
            next += accept ? 1 : 0;
            line.Write(accept ? "A" : "N");
        }
        EXPECT_EQ(seen, c.seen);
        ASSERT_TRUE(Counted(&UnitCounters::uploadsEnded, 1));
        EXPECT_EQ(unit->Counters().faultsInjected, 2u);
        line.Close();
        unit.reset();
    }
}

TEST_F(UnitOnPty, FindReplyFaultAnswersWithTheGivenByte) {
    StartUnit({.findReply = 'R'});
    line.Write("T");
    EXPECT_EQ(line.Read(1), "R");
}

TEST_F(UnitOnPty, SilentUnitSendsNothing) {
    StartUnit({.silent = true});
    line.Write("TDU");
    // "D" and "U" are counted as ignored just like the find, so none of the three starts a
    // transfer.
    ASSERT_TRUE(Counted(&UnitCounters::commandsIgnored, 3));
    ASSERT_TRUE(unit->WaitForIdle(5s));
    EXPECT_EQ(unit->Counters().bytesSent, 0u);
    EXPECT_EQ(line.Available(), 0u);
}

// A unit that stops answering in the middle of a download and later answers
// again: nothing is answered meanwhile, the cut download neither counts as
// ended nor rewrites the store, and the next find and download start clean.
TEST_F(UnitOnPty, StopsAnsweringMidDownloadThenStartsAfresh) {
    // exitAfter is 2 so that the cut download matters to the finish as well: it must not use up
    // one of the two transfers that have to end.
    StartUnit({.storeFile = "store.txt", .exitAfter = 2});
    BeginDownload();
    line.Write(PcBlock(Record("0000", '1')) + PcBlock(EndRecord()));
    EXPECT_EQ(line.Read(2), "AA");
    // Waits for the write itself, since firstStore must hold the finished file.
    ASSERT_TRUE(Counted(&UnitCounters::storeWrites, 1));
    const std::string firstStore = ReadFile("store.txt");

    BeginDownload();
    line.Write(PcBlock(Record("0010", '2')));
    EXPECT_EQ(line.Read(1), "A");
    const std::string cutBlock = PcBlock(Record("0020", '3'));
    line.Write(cutBlock.substr(0, 20));
    // One "D" and two blocks of 38 bytes, then a second "D", one whole block and 20 bytes of
    // another: 1 + 76 + 1 + 38 + 20 = 136.
    const uint64_t before = 1 + 2 * 38 + 1 + 38 + 20;
    // The cut has to fall inside a block, so the 20 bytes must be in before answering is switched
    // off.
    ASSERT_TRUE(Counted(&UnitCounters::bytesReceived, before));
    unit->SetAnswering(false);
    EXPECT_EQ(unit->State(), UnitState::Idle);
    line.Write(cutBlock.substr(20) + "TD");
    // The other 18 bytes of the block and "TD" are still read and counted, 156 in all, though none
    // of them is answered.
    ASSERT_TRUE(Counted(&UnitCounters::bytesReceived, before + 18 + 2));
    ASSERT_TRUE(unit->WaitForIdle(5s));
    EXPECT_EQ(line.Available(), 0u) << "answered while not answering";
    UnitCounters c = unit->Counters();
    EXPECT_EQ(c.transfersCut, 1u);
    EXPECT_EQ(c.transfersEnded, 1u);
    // Record 0010 was accepted before the cut but is not in the file yet, because no download has
    // ended since.
    EXPECT_EQ(ReadFile("store.txt"), firstStore);

    unit->SetAnswering(true);
    line.Write("T");
    EXPECT_EQ(line.Read(1), "r");
    BeginDownload();
    line.Write(PcBlock(Record("0030", '4')) + PcBlock(EndRecord()));
    EXPECT_EQ(line.Read(2), "AA");
    // The second download that ended is the last --exit-after waits for.
    EXPECT_TRUE(unit->WaitForFinish(5s));
    c = unit->Counters();
    EXPECT_EQ(c.downloadsEnded, 2u);
    // Accepted blocks stay in memory as a unit's flash keeps them, cut or not.
    EXPECT_EQ(ReadFile("store.txt"),
              Record("0000", '1') + "\r\n" + Record("0010", '2') + "\r\n" + Record("0030", '4') + "\r\n");
}

TEST_F(UnitOnPty, NoiseComesBeforeEveryReplyAndIsNeverAReplyByte) {
    StartUnit({.noise = true});
    for (const char* command : {"T", "D"}) {
        line.Write(command);
        // The number of noise bytes varies, so the test reads up to the reply byte: two to four
        // bytes mean one to three of noise and then the "r". BeginDownload would not do here, as
        // it expects the "r" first.
        const std::string got = line.ReadThrough('r');
        ASSERT_GE(got.size(), 2u) << command;
        ASSERT_LE(got.size(), 4u) << command;
        EXPECT_EQ(got.substr(0, got.size() - 1).find_first_of("rAN"), std::string::npos) << command;
    }
    line.Write(PcBlock(Record("0000", '1')));
    const std::string got = line.ReadThrough('A');
    EXPECT_GE(got.size(), 2u);
    // One fault is counted for each reply and not for each noise byte: "r", "r" and "A".
    EXPECT_EQ(unit->Counters().faultsInjected, 3u);
}

TEST_F(UnitOnPty, ReplyDelayHoldsEveryReplyBack) {
    StartUnit({.replyDelayMs = 200, .traceFile = "trace.txt"});
    line.Write("T");
    EXPECT_EQ(line.Read(1), "r");
    unit->Stop();
    // The times come from the unit's own trace, so the delay is measured without the time the test
    // needs to read the reply.
    const std::vector<TraceLine> trace = ReadTrace("trace.txt");
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_EQ(trace[0].dir, "rx");
    EXPECT_EQ(trace[0].byte, unsigned{'T'});
    EXPECT_EQ(trace[1].dir, "tx");
    EXPECT_EQ(trace[1].byte, unsigned{'r'});
    EXPECT_GE(trace[1].t - trace[0].t, 0.2);
}

TEST_F(UnitOnPty, ExitAfterFinishesOnceTheTransfersHaveEnded) {
    StartUnit({.exitAfter = 1});
    line.Write("T");
    EXPECT_EQ(line.Read(1), "r");
    // A find is not a transfer, so it does not use up the one that exitAfter waits for.
    EXPECT_FALSE(unit->Finished());
    BeginDownload();
    // An end block by itself ends a download, with no records before it.
    line.Write(PcBlock(EndRecord()));
    // The last reply goes out, and the unit stays until it has been read:
    // closing the line earlier would throw the "A" away unread.
    ASSERT_TRUE(korrin::testkit::WaitUntil([&] { return line.Available() == 1; }));
    EXPECT_FALSE(unit->WaitForFinish(300ms));
    EXPECT_EQ(line.Read(1), "A");
    EXPECT_TRUE(unit->WaitForFinish(5s));
}

TEST_F(UnitOnPty, HangupIsSeenByTheLoaderAsADeadLine) {
    StartUnit();
    unit->Hangup();
    pollfd p{line.Fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_TRUE(p.revents & POLLHUP);
    struct stat st;
    // The name must remain while the device behind it is gone, so lstat succeeds and stat fails.
    ASSERT_EQ(lstat("COM3", &st), 0) << "a missing name would mean the machine's own port";
    EXPECT_NE(stat("COM3", &st), 0);
}

TEST(UnitLink, StopTreatsTheLinkAsConfigured) {
    TempWorkDir dir;
    struct Case {
        LinkOnStop what;
        bool nameLeft;
        bool leadsToTheOldDevice;
    } cases[] = {
        {LinkOnStop::Remove, false, false},
        {LinkOnStop::Hide, true, false},
        {LinkOnStop::Leave, true, true},
    };
    for (const Case& c : cases) {
        UnitSim unit({.link = "./COM5", .linkOnStop = c.what});
        std::string error;
        ASSERT_TRUE(unit.Start(error)) << error;
        char target[256] = {};
        ASSERT_GT(readlink("COM5", target, sizeof target - 1), 0);
        EXPECT_EQ(unit.DevicePath(), target);
        // Copied before Stop, so the comparison below does not rest on what DevicePath returns
        // afterwards.
        const std::string device = unit.DevicePath();
        unit.Stop();
        struct stat st;
        EXPECT_EQ(lstat("COM5", &st) == 0, c.nameLeft);
        // readlink writes no terminator and gives no text when it fails. Clearing the buffer first
        // makes a removed link read as an empty string and not as the target from before Stop.
        std::fill(std::begin(target), std::end(target), '\0');
        readlink("COM5", target, sizeof target - 1);
        EXPECT_EQ(device == target, c.leadsToTheOldDevice);
        // Puts the hidden link back, whatever Stop left, so that the next case starts from the
        // same COM5.
        TempWorkDir::Hide(5);
    }
}

// A name that is no longer the unit's link when it stops is someone else's.
TEST(UnitLink, StopLeavesANameThatIsNoLongerItsLink) {
    TempWorkDir dir;
    struct Case {
        const char* name;
        void (*replace)();
        std::string file;    // what reading the name gives afterwards
        std::string target;  // where it leads, "" when it is not a link
    } cases[] = {
        {"a file", [] {
             EXPECT_EQ(unlink("COM5"), 0);
             korrin::testkit::WriteFile("COM5", "data");
         }, "data", ""},
        {"another link", [] {
             EXPECT_EQ(unlink("COM5"), 0);
             EXPECT_EQ(symlink("/dev/null", "COM5"), 0);
         }, "", "/dev/null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With Hide, stopping would normally point the name nowhere, so a unit that did not look
        // first would destroy what now stands at COM5.
        UnitSim unit({.link = "./COM5", .linkOnStop = LinkOnStop::Hide});
        std::string error;
        ASSERT_TRUE(unit.Start(error)) << error;
        c.replace();
        unit.Stop();
        // Reading through the link to /dev/null gives nothing, which is why that case expects an
        // empty text. For the plain file it is the readlink below that fails and leaves target
        // empty.
        EXPECT_EQ(ReadFile("COM5"), c.file);
        char target[256] = {};
        readlink("COM5", target, sizeof target - 1);
        EXPECT_EQ(std::string(target), c.target);
        unlink("COM5");
        TempWorkDir::Hide(5);
    }
}

TEST(UnitLink, RefusesToReplaceSomethingThatIsNotALink) {
    TempWorkDir dir;
    korrin::testkit::WriteFile("precious", "data");
    UnitSim unit({.link = "./precious"});
    std::string error;
    EXPECT_FALSE(unit.Start(error));
    EXPECT_NE(error.find("not a link"), std::string::npos) << error;
    EXPECT_EQ(ReadFile("precious"), "data");
}

TEST(UnitRecords, GeneratedRecordsAreWellFormedAndFollowTheSeed) {
    const RecordMap a = GenerateRecords(200, 7);
    ASSERT_EQ(a.size(), 200u);
    // Walks the expected addresses beside the map: 0, 16, 32 and so on, up to 199 times 16, which
    // is 0x0C70. A gap or a record off the rows would break the match.
    uint16_t address = 0;
    for (const auto& [key, chars] : a) {
        EXPECT_EQ(key, address);
        EXPECT_TRUE(IsHexRecord(chars)) << chars;
        EXPECT_EQ(RecordAddress(chars), key);
        address = static_cast<uint16_t>(address + 16);
    }
    EXPECT_EQ(GenerateRecords(200, 7), a);
    EXPECT_NE(GenerateRecords(200, 8), a);
    // A request above the limit is cut down to it, not refused.
    EXPECT_EQ(GenerateRecords(kMaxGeneratedRecords + 5, 1).size(), static_cast<size_t>(kMaxGeneratedRecords));
}

TEST(UnitRecords, RecordFilesReadUpToTheEndAndRejectBadLines) {
    TempWorkDir dir;
    // An empty line or an end record closes the list, so the good record after it is left out and
    // the count stays 1. A refused file leaves records empty.
    struct Case {
        const char* name;
        std::string content;
        bool ok;
        size_t count;
    } cases[] = {
        {"CR LF lines", Record("0010", '1') + "\r\n" + Record("0000", '2') + "\r\n", true, 2},
        {"LF lines", Record("0000", '1') + "\n", true, 1},
        {"stops at empty line", Record("0000", '1') + "\r\n\r\n" + Record("0010", '1') + "\r\n", true, 1},
        {"stops at end record", Record("0000", '1') + "\r\n" + EndRecord() + "\r\n" + Record("0010", '1'), true, 1},
        {"short line", Record("0000", '1').substr(0, 30) + "\r\n", false, 0},
        {"not hex", Record("0000", 'G') + "\r\n", false, 0},
    };
    for (const Case& c : cases) {
        korrin::testkit::WriteFile("in.txt", c.content);
        RecordMap records;
        std::string error;
        EXPECT_EQ(LoadRecordFile("in.txt", records, error), c.ok) << c.name;
        EXPECT_EQ(records.size(), c.count) << c.name;
        if (!c.ok) {
            EXPECT_NE(error.find("line 1"), std::string::npos) << c.name << ": " << error;
        }
    }
}

TEST(UnitProgram, AnswersAFindAndLeavesItsLinkLeadingNowhereOnTerm) {
    TempWorkDir dir;
    korrin::testkit::Child unit(KORRIN_UNIT_SIM, {"--generate", "64", "--link", "./COM3"}, "sim");
    // The ready line shows that ./COM3 can be opened; trying sooner would race the child process.
    ASSERT_TRUE(unit.WaitForOutput(std::string(korrin::testkit::kUnitReady) + " ./COM3\n")) << unit.Out();
    {
        // The inner scope closes the loader's end before the signal is sent.
        LoaderEnd line;
        ASSERT_TRUE(line.Open("./COM3"));
        line.Write("T");
        EXPECT_EQ(line.Read(1), "r");
    }
    unit.Signal(SIGTERM);
    EXPECT_TRUE(unit.WaitForOutput("records 64\n")) << unit.Out();
    const korrin::testkit::ChildEnding end = unit.Wait(30s);
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.code, 0) << end.err;
    // The comma is part of the search, so that a count such as 10 or 12 does not match.
    EXPECT_NE(end.out.find("finds 1,"), std::string::npos) << end.out;
    // A missing name would send the next loader run to the machine's own port.
    struct stat st;
    ASSERT_EQ(lstat("COM3", &st), 0) << "the link was removed";
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_NE(stat("COM3", &st), 0) << "the link still leads somewhere";
}
