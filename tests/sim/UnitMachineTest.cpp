// The unit's protocol machine in-process, on a hand-driven clock: each row
// feeds bytes at given times and lets time run to the row's end, jumping
// from one of the machine's deadlines to the next as its host would, then
// checks every byte that went out (and when), the records held and counters.
#include "Blocks.h"
#include "UnitMachine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <vector>

using namespace korrin::sim;
using namespace std::chrono_literals;

namespace {

// Gives the 36 characters that a block carries: a four-digit address and 32 copies of one data
// character. Record("0010", '2') is "0010" followed by 32 twos.
std::string Record(const char* address, char fill) { return std::string(address) + std::string(32, fill); }

using korrin::testkit::PcBlock;
using korrin::testkit::UnitBlock;

// These constants must stand above kRows, which is built from them: objects at namespace scope in
// one file are initialised in the order they are written.
const std::string kR0 = Record("0000", '1');
const std::string kR1 = Record("0010", '2');
const std::string kEnd = EndRecord();
const RecordMap kTwoRecords = {{0x0000, kR0}, {0x0010, kR1}};

// Inputs must be listed in rising atMs, since Drive runs the clock forward to each one in turn and
// does not sort them.
struct Input {
    int atMs;
    std::string bytes;  // all arrive at atMs
};

// A pointer to member lets a row name the counters it cares about. Those it leaves out are not
// checked, apart from bytesSent, which the test compares for all rows.
struct Count {
    const char* name;
    uint64_t UnitCounters::*field;
    uint64_t value;
};
// Takes the field name once and produces both the text for a failure message and the member
// pointer, so the two cannot drift apart.
#define COUNT(field, value) Count{#field, &UnitCounters::field, value}

// outAtMs is sparse: it pins down the bytes whose timing matters, while out must match in full. In
// an upload the "r" is byte 0 and blocks are 37 bytes long, so they begin at 1, 38 and 75.
struct Row {
    const char* name;
    UnitOptions options;
    std::vector<Input> inputs;
    int endMs;
    std::string out;                   // every byte sent, in order
    std::map<size_t, int> outAtMs;     // byte index in out -> the millisecond it left
    RecordMap held;                    // the unit's memory at the end
    std::vector<Count> counts;
    UnitState state;
    int stores;                        // times the store file became due
    bool finishing;
};

// outAt has one entry for each byte of out, at the same index, which is how the test finds the
// time a byte left.
struct Played {
    std::string out;
    std::vector<UnitTime> outAt;
    int stores = 0;
};

// Plays the host: bytes leave when due, Tick runs at every deadline, and a
// pass that received bytes is not a quiet line.
Played Drive(UnitMachine& m, const Row& row, UnitTime t0) {
    Played run;
    UnitTime now = t0;
    // Sends all that is due at the present time. A byte stays queued until PopOutput takes it, so
    // without that call the loop would stay on the same byte.
    auto flush = [&] {
        uint8_t b;
        while (m.OutputDue(now, b)) {
            run.out.push_back(static_cast<char>(b));
            run.outAt.push_back(now);
            m.PopOutput(true);
        }
    };
    // Moves the clock to target by way of the deadlines between, so that a timer fires at its own
    // time and not at the time of the next input. With a reply due at 151 ms and a row that ends
    // at 300, the byte is stamped 151.
    auto runUntil = [&](UnitTime target) {
        // Bounds the passes, because a machine whose deadline stays in the past would hold the
        // clock still and loop for good.
        int passes = 0;
        for (; passes < 100000; ++passes) {
            UnitTime next = m.NextTimer();
            // Output has its own deadline beside the timer, and the earlier of the two comes
            // first.
            if (m.HasOutput()) next = std::min(next, m.NextOutputDue());
            if (next > target) break;
            // A deadline may already have passed, and max keeps the clock from running backwards
            // to it.
            now = std::max(now, next);
            // Bytes already due leave before Tick can change the state; the second flush sends
            // what Tick queued for this same moment.
            flush();
            m.Tick(now, true);
            flush();
            run.stores += m.TakeStoreRequests();
        }
        // This assertion returns from the lambda alone, before the clock is set to target. Drive
        // itself goes on, and the test is marked as failed.
        ASSERT_LT(passes, 100000) << "the machine never settles";
        // No deadline is left up to target, so the clock can jump there for one last quiet pass.
        now = target;
        flush();
        m.Tick(now, true);
        flush();
        run.stores += m.TakeStoreRequests();
    };
    for (const Input& in : row.inputs) {
        runUntil(t0 + std::chrono::milliseconds(in.atMs));
        for (char c : in.bytes) m.Receive(static_cast<uint8_t>(c), now);
        // The false tells the machine that bytes came in during this pass.
        m.Tick(now, false);
        flush();
        run.stores += m.TakeStoreRequests();
    }
    runUntil(t0 + std::chrono::milliseconds(row.endMs));
    return run;
}

// The timings can be worked out by hand. At 1200 baud and ten bits a byte, one byte takes 8.33 ms,
// so the "r" leaves at 8. The first block byte follows 100 ms and one byte time later, at 116.67,
// and the block's last byte 36 byte times after that, at 416.67. In the lone command row the "T"
// of 100 ms is held as the possible start of a block until the line has been quiet for 51 ms,
// hence a reply at 151.
const Row kRows[] = {
    // ---- idle ----
    {"find answered, other bytes ignored", {}, {{0, "x\x11\x13T"}}, 100, "r", {{0, 0}}, {},
     {COUNT(bytesReceived, 4), COUNT(findsAnswered, 1), COUNT(bytesSent, 1), COUNT(faultsInjected, 0)},
     UnitState::Idle, 0, false},
    {"find reply fault", {.findReply = 'R'}, {{0, "T"}}, 100, "R", {}, {},
     {COUNT(findsAnswered, 1), COUNT(faultsInjected, 1)}, UnitState::Idle, 0, false},
    {"silent unit answers nothing", {.silent = true}, {{0, "TDU"}}, 2000, "", {}, {},
     {COUNT(commandsIgnored, 3), COUNT(faultsInjected, 3), COUNT(bytesSent, 0)}, UnitState::Idle, 0, false},
    {"reply delay holds the reply back", {.replyDelayMs = 200}, {{0, "T"}}, 500, "r", {{0, 200}}, {},
     {COUNT(faultsInjected, 1)}, UnitState::Idle, 0, false},
    {"paced line: a byte leaves one byte time after its due", {.lineBaud = 1200}, {{0, "T"}}, 100, "r", {{0, 8}}, {},
     {}, UnitState::Idle, 0, false},

    // ---- receiving ----
    {"download stores good blocks and naks bad ones", {},
     {{0, "D"}, {10, PcBlock(kR1)}, {20, PcBlock(kR0, 1)}, {30, PcBlock(kR0, 0, '\x01')},
      {40, PcBlock(Record("0010", '3'))}, {50, PcBlock(kEnd)}, {60, "T"}},
     100, "rANNAAr", {}, {{0x0010, Record("0010", '3')}},
     {COUNT(blocksReceived, 5), COUNT(blocksAccepted, 3), COUNT(blocksNaked, 2), COUNT(downloadsEnded, 1),
      COUNT(transfersEnded, 1), COUNT(faultsInjected, 0)},
     UnitState::Idle, 1, false},
    {"a block arriving in pieces is still one block", {},
     {{0, "D"}, {10, PcBlock(kR0).substr(0, 20)}, {40, PcBlock(kR0).substr(20)}}, 200, "rA", {}, {{0x0000, kR0}},
     {COUNT(blocksReceived, 1), COUNT(partialsDropped, 0)}, UnitState::Receiving, 0, false},
    {"partial block dropped after a quiet line", {},
     {{0, "D"}, {10, PcBlock(kR0).substr(0, 20)}, {100, PcBlock(kR1)}}, 200, "rA", {}, {{0x0010, kR1}},
     {COUNT(blocksReceived, 1), COUNT(partialsDropped, 1), COUNT(transfersAbandoned, 0)}, UnitState::Receiving, 0,
     false},
    {"lone command while receiving: the loader gave up", {},
     {{0, "D"}, {10, PcBlock(kR0)}, {100, "T"}}, 300, "rAr", {{2, 151}}, {{0x0000, kR0}},
     {COUNT(partialsDropped, 1), COUNT(transfersAbandoned, 1), COUNT(findsAnswered, 1)}, UnitState::Idle, 1, false},
    {"nak every 2nd block", {.nakEvery = 2},
     {{0, "D"}, {10, PcBlock(kR0)}, {20, PcBlock(kR1)}, {30, PcBlock(kEnd)}, {40, "T"}}, 300, "rANAr", {}, {{0x0000, kR0}},
     {COUNT(blocksNaked, 1), COUNT(faultsInjected, 1), COUNT(downloadsEnded, 1)}, UnitState::Idle, 1, false},
    {"drop every 2nd block", {.dropEvery = 2},
     {{0, "D"}, {10, PcBlock(kR0)}, {20, PcBlock(kR1)}, {30, PcBlock(kEnd)}, {40, "T"}}, 300, "rAAr", {}, {{0x0000, kR0}},
     {COUNT(blocksReceived, 3), COUNT(faultsInjected, 1), COUNT(downloadsEnded, 1)}, UnitState::Idle, 1, false},
    {"misstore every 2nd data block: acknowledged, kept changed", {.misstoreEvery = 2},
     {{0, "D"}, {10, PcBlock(kR0)}, {20, PcBlock(kR1)}, {30, PcBlock(kEnd)}, {40, "T"}}, 300, "rAAAr", {},
     {{0x0000, kR0}, {0x0010, kR1.substr(0, 35) + "0"}},
     {COUNT(blocksAccepted, 3), COUNT(faultsInjected, 1), COUNT(downloadsEnded, 1)}, UnitState::Idle, 1, false},
    {"no end ack: receiving goes on until the loader gives up", {.noEndAck = true},
     {{0, "D"}, {10, PcBlock(kR0)}, {20, PcBlock(kR1)}, {30, PcBlock(kEnd)}, {40, "T"}}, 300, "rAAr", {},
     kTwoRecords,
     {COUNT(downloadsEnded, 0), COUNT(transfersAbandoned, 1), COUNT(faultsInjected, 1), COUNT(blocksAccepted, 3)},
     UnitState::Idle, 2, false},
    {"exit after 1: the last reply goes, later commands are not answered", {.exitAfter = 1},
     {{0, "D"}, {10, PcBlock(kEnd)}, {100, "T"}}, 300, "rA", {}, {},
     {COUNT(downloadsEnded, 1), COUNT(findsAnswered, 0)}, UnitState::Idle, 1, true},

    // ---- sending ----
    {"upload: every row, first block after the ready, each waits for its reply", {.records = kTwoRecords},
     {{0, "U"}, {200, "A"}, {300, "A"}, {400, "A"}}, 2000, "r" + UnitBlock(kR0) + UnitBlock(kR1) + UnitBlock(kEnd),
     {{0, 0}, {1, 100}, {38, 200}, {75, 300}}, kTwoRecords,
     {COUNT(blocksSent, 3), COUNT(resends, 0), COUNT(uploadsEnded, 1)}, UnitState::Idle, 0, false},
    {"upload: rows never written read as their address and 'F'", {.records = {{0x0010, kR1}}},
     {{0, "U"}, {200, "A"}, {300, "A"}, {400, "A"}}, 500,
     "r" + UnitBlock(Record("0000", 'F')) + UnitBlock(kR1) + UnitBlock(kEnd), {}, {{0x0010, kR1}},
     {COUNT(uploadsEnded, 1)}, UnitState::Idle, 0, false},
    {"upload resends on nak and after a second of silence", {.records = {{0x0000, kR0}}},
     {{0, "U"}, {200, "N"}, {1300, "A"}, {1400, "A"}}, 1500,
     "r" + UnitBlock(kR0) + UnitBlock(kR0) + UnitBlock(kR0) + UnitBlock(kEnd), {{38, 200}, {75, 1200}, {112, 1300}},
     {{0x0000, kR0}}, {COUNT(blocksSent, 4), COUNT(resends, 2), COUNT(uploadsEnded, 1)}, UnitState::Idle, 0, false},
    {"upload gives up after 10 sends of one block", {.records = {{0x0000, kR0}}},
     {{0, "U"}, {200, "N"}, {300, "N"}, {400, "N"}, {500, "N"}, {600, "N"}, {700, "N"}, {800, "N"}, {900, "N"},
      {1000, "N"}, {1100, "N"}, {1200, "T"}},
     5000, "r" + [] { std::string s; for (int i = 0; i < 10; ++i) s += UnitBlock(kR0); return s; }() + "r", {},
     {{0x0000, kR0}}, {COUNT(blocksSent, 10), COUNT(resends, 9), COUNT(uploadsGivenUp, 1), COUNT(findsAnswered, 1)},
     UnitState::Idle, 0, false},
    // The abandon is counted once: the next "T" is an ordinary find.
    {"a command while sending abandons the upload", {.records = {{0x0000, kR0}}},
     {{0, "U"}, {200, "xT"}, {300, "T"}}, 3000, "r" + UnitBlock(kR0) + "rr", {}, {{0x0000, kR0}},
     {COUNT(transfersAbandoned, 1), COUNT(blocksSent, 1), COUNT(uploadsEnded, 0), COUNT(findsAnswered, 2)},
     UnitState::Idle, 0, false},
    {"corrupt every 2nd sent block", {.records = kTwoRecords, .corruptEvery = 2},
     {{0, "U"}, {200, "A"}, {300, "N"}, {400, "A"}, {500, "N"}, {600, "A"}}, 700,
     "r" + UnitBlock(kR0) + UnitBlock(kR1, 1) + UnitBlock(kR1) + UnitBlock(kEnd, 1) + UnitBlock(kEnd), {},
     kTwoRecords, {COUNT(faultsInjected, 2), COUNT(blocksSent, 5), COUNT(uploadsEnded, 1)}, UnitState::Idle, 0,
     false},
    {"repeat every 2nd sent block", {.records = kTwoRecords, .repeatEvery = 2},
     {{0, "U"}, {200, "A"}, {300, "N"}, {400, "A"}, {500, "N"}, {600, "A"}}, 700,
     "r" + UnitBlock(kR0) + UnitBlock(kR0) + UnitBlock(kR1) + UnitBlock(kR1) + UnitBlock(kEnd), {},
     kTwoRecords, {COUNT(faultsInjected, 2), COUNT(blocksSent, 5), COUNT(uploadsEnded, 1)}, UnitState::Idle, 0,
     false},
    {"paced upload: 37 bytes at 1200 baud after the first-block delay", {.records = {{0x0000, kR0}}, .lineBaud = 1200},
     {{0, "U"}}, 500, "r" + UnitBlock(kR0), {{0, 8}, {1, 116}, {37, 416}}, {{0x0000, kR0}}, {COUNT(blocksSent, 1)},
     UnitState::Sending, 0, false},
};

class UnitMachineTable : public ::testing::TestWithParam<Row> {};

}  // namespace

TEST_P(UnitMachineTable, BytesOutRecordsAndCounters) {
    const Row& row = GetParam();
    UnitMachine m(row.options);
    // The start lies an hour past the clock's zero, so a default-constructed time cannot equal a
    // time in the row.
    const UnitTime t0 = UnitTime{} + 1h;
    const Played run = Drive(m, row, t0);

    EXPECT_EQ(run.out, row.out);
    for (const auto& [index, ms] : row.outAtMs) {
        // Stops before outAt is indexed past its end when fewer bytes left than the row expects.
        ASSERT_LT(index, run.outAt.size()) << "byte " << index;
        // duration_cast drops the fraction, so a byte that left at 8.33 ms compares as 8.
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(run.outAt[index] - t0).count(), ms)
            << "byte " << index;
    }
    EXPECT_EQ(m.Records(), row.held);
    for (const Count& c : row.counts) EXPECT_EQ(m.Counters().*c.field, c.value) << c.name;
    // Covers the rows that do not list bytesSent as well: the machine's own count must agree with
    // the bytes the row expects.
    EXPECT_EQ(m.Counters().bytesSent, row.out.size());
    EXPECT_EQ(m.State(), row.state);
    EXPECT_EQ(run.stores, row.stores);
    EXPECT_EQ(m.Finishing(), row.finishing);
}

INSTANTIATE_TEST_SUITE_P(Rows, UnitMachineTable, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& row) {
                             // GoogleTest wants letters, digits and underscores in these names, so
                             // other characters become underscores and "find reply fault" turns
                             // into "find_reply_fault". Row names must stay distinct after this
                             // step.
                             std::string name;
                             for (const char* p = row.param.name; *p; ++p) {
                                 // isalnum needs a value in the range of unsigned char, and a
                                 // plain char may be negative.
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

// What the host reads between passes: quiet only when idle with nothing
// queued and no partial block.
TEST(UnitMachine, QuietOnlyWhenIdleWithNothingQueuedOrPartial) {
    UnitMachine m(UnitOptions{});
    const UnitTime t0 = UnitTime{} + 1h;
    EXPECT_TRUE(m.Quiet());
    m.Receive('T', t0);
    EXPECT_FALSE(m.Quiet()) << "the reply is still queued";
    // Takes the reply off the queue without asking whether it is due; the test needs the queue
    // empty, not the byte.
    m.PopOutput(true);
    EXPECT_TRUE(m.Quiet());
    m.Receive('D', t0);
    m.PopOutput(true);
    EXPECT_FALSE(m.Quiet()) << "receiving";
    // Receiving alone sets no deadline, and max stands for none.
    EXPECT_EQ(m.NextTimer(), UnitTime::max()) << "no partial block yet";
    m.Receive('0', t0);
    // One byte of a block is enough to start the quiet-line timer, which runs out 51 ms after that
    // byte arrived.
    EXPECT_EQ(m.NextTimer(), t0 + 51ms) << "the partial's quiet-line deadline";
}

// The span a benchmark compares loaders by: the first byte of a download's
// first block to the last byte of its end block, each download on its own.
TEST(UnitMachine, LastDownloadBlocksSpansFirstBlockByteToEndBlock) {
    UnitMachine m(UnitOptions{});
    const UnitTime t0 = UnitTime{} + 1h;
    // Byte i arrives at first plus i times apart. With apart at zero the whole text lands at one
    // instant; with 1 ms the 38 bytes of a block spread over 37 ms.
    auto feed = [&](const std::string& bytes, UnitTime first, std::chrono::milliseconds apart) {
        UnitTime at = first;
        for (char c : bytes) {
            m.Receive(static_cast<uint8_t>(c), at);
            at += apart;
        }
    };
    // The command's own time must stay out of the span: "D" comes at 0 and the first block at 30
    // ms, so the measurement starts at 30.
    feed("D", t0, 0ms);
    feed(PcBlock(kR0), t0 + 30ms, 0ms);
    EXPECT_EQ(m.Counters().lastDownloadBlocks, UnitClock::duration::zero()) << "no download has ended";
    feed(PcBlock(kEnd), t0 + 50ms, 1ms);  // its last byte at 50 + 37 ms
    // The end block's last byte comes at 87 ms, and 87 less 30 is 57.
    EXPECT_EQ(m.Counters().lastDownloadBlocks, 57ms);

    // A second download is measured from its own first block, not the first's.
    feed("D", t0 + 1s, 0ms);
    feed(PcBlock(kR1), t0 + 1s + 200ms, 0ms);
    feed(PcBlock(kEnd), t0 + 1s + 210ms, 0ms);
    // 210 less 200 gives 10 ms. Had the first download's start been kept, this would read 1180.
    EXPECT_EQ(m.Counters().lastDownloadBlocks, 10ms);
}
