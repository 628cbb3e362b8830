/*
 * Runs the packet exchange one PacketSend call at a time against a unit played on a
 * pseudo-terminal, and checks every result, the bytes on the line and the NAK and time-out counts.
 * A case pairs an Arming, which Arm loads into the engine, with a list of Ops that RunScript
 * carries out in order. Time is counted in calls, not on a clock, so a timeout of 3 means the
 * third waiting call. The port has to be open and the exchange armed before a script starts. The
 * later tests cover arming by itself, a newly built engine, state names, closing of the transfer
 * file and FlushInterface.
 */
#include "DlInterface.h"
#include "EnginePort.h"
#include "PtyKit.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using korrin::testkit::PtyUnit;
using korrin::testkit::TempWorkDir;
using korrin::testkit::WaitUntil;

// The port the unit is played on: on Windows the kit's pair of ports has COM3.
constexpr int kPort = 3;

const uint8_t* Bytes(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

// How a case arms the exchange: through CreateStringPacket, or by setting the
// fields directly as the data blocks do.
struct Arming {
    // Chooses the path in Arm. When true, bad, responseLength and maxRetries are ignored, because
    // CreateStringPacket sets those itself.
    bool byCommand;
    std::string packet;
    const char* good;
    const char* bad;
    uint16_t responseLength;
    uint16_t timeout;
    // Counts transmissions in total, not repeats after the first: 2 puts the packet out twice, and
    // 0 still sends it once.
    uint8_t maxRetries;
};

Arming Command(std::string packet, const char* good, uint16_t timeout) {
    return {true, std::move(packet), good, nullptr, 0, timeout, 0};
}

Arming Direct(std::string packet, const char* good, const char* bad, uint16_t length, uint16_t timeout,
              uint8_t maxRetries) {
    return {false, std::move(packet), good, bad, length, timeout, maxRetries};
}

// Returns void because the fatal gtest assertions can only be used in a function without a return
// value.
void Arm(DlInterface& engine, const Arming& a) {
    if (a.byCommand) {
        ASSERT_TRUE(engine.CreateStringPacket(Bytes(a.packet.c_str()), Bytes(a.good), a.timeout));
        return;
    }
    // Copies the bytes without a terminator, so txLength alone marks the end. The packet has to
    // fit in txBuffer; the direct ones here are one or two bytes long.
    memcpy(engine.txBuffer, a.packet.data(), a.packet.size());
    engine.txLength = static_cast<uint16_t>(a.packet.size());
    // nakCount, timeoutCount and responseTicks are left as they are, so the counts a case expects
    // start from those of a newly built engine.
    engine.packetState = PacketTransmit;
    engine.retryCount = 0;
    engine.maxRetries = a.maxRetries;
    // Null and "" are different cases: without a good reply the exchange can only end by time-out,
    // while an empty one completes on the first waiting call.
    engine.goodResponse = a.good == nullptr ? nullptr : Bytes(a.good);
    engine.badResponse = a.bad == nullptr ? nullptr : Bytes(a.bad);
    engine.responseLength = a.responseLength;
    engine.responseTimeout = a.timeout;
}

// One line of a case's script.
struct Op {
    // Only Call steps the engine. Reply writes from the unit's side, Sent reads there, and Waiting
    // and Kept just look at the engine, so none of these uses up a waiting call.
    enum Kind { Call, Reply, Sent, Waiting, Kept } kind;
    std::string bytes;  // Reply: what the unit writes; Sent: what the unit must receive;
                        // Kept: what rxBuffer must start with
    StepResult result;  // Call: what each call returns
    int count;          // Call: how many calls; Waiting: bytes left waiting at the engine
};

// These builders fill the fields their kind does not use with 0 or ""; RunScript reads result for
// Call only, so the 0 there is no expected outcome.
Op Calls(StepResult result, int count = 1) { return {Op::Call, "", result, count}; }
Op Reply(std::string bytes) { return {Op::Reply, std::move(bytes), 0, 0}; }
Op Sent(std::string bytes) { return {Op::Sent, std::move(bytes), 0, 0}; }
Op Waiting(int count) { return {Op::Waiting, "", 0, count}; }
Op Kept(std::string bytes) { return {Op::Kept, std::move(bytes), 0, 0}; }

std::vector<Op> Repeat(int times, const std::vector<Op>& ops) {
    std::vector<Op> out;
    for (int i = 0; i < times; ++i) out.insert(out.end(), ops.begin(), ops.end());
    return out;
}

std::vector<Op> Join(std::initializer_list<std::vector<Op>> parts) {
    std::vector<Op> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

constexpr StepResult P = ResultPending;
constexpr StepResult C = ResultComplete;
constexpr StepResult F = ResultFailed;

struct ExchangeCase {
    const char* name;
    Arming arming;
    std::vector<Op> ops;
    // Totals over the whole script, the last attempt included: ten bad replies give 10 although
    // only nine of them cause a retransmission.
    uint16_t naks;
    uint16_t timeouts;
};

// In each script the first call transmits and waiting calls are counted after it. With a timeout
// of 3 and two attempts, call 1 sends, calls 2 and 3 wait, call 4 times out and sends again, calls
// 5 and 6 wait and call 7 fails, giving two time-outs. A reply present on the last allowed call
// still wins: the split "ok" completes on the second waiting call of a timeout of 2. An incomplete
// reply stays in the port until responseLength bytes have arrived.
const std::vector<ExchangeCase>& ExchangeCases() {
    static const std::vector<ExchangeCase> cases = {
        {"good reply", Command("T", "r", 250), {Calls(P), Sent("T"), Reply("r"), Calls(C)}, 0, 0},
        {"reply matching neither text is dropped, good reply still counts",
         Direct("X", "A", "N", 1, 100, 10),
         {Calls(P), Sent("X"), Reply("x"), Calls(P), Waiting(0), Reply("A"), Calls(C)},
         0,
         0},
        {"bad reply retransmits in the same call", Direct("X", "A", "N", 1, 100, 10),
         {Calls(P), Sent("X"), Reply("N"), Calls(P), Sent("X"), Reply("A"), Calls(C)}, 1, 0},
        {"ten bad replies use up the ten attempts", Direct("X", "A", "N", 1, 100, 10),
         Join({{Calls(P), Sent("X")}, Repeat(9, {Reply("N"), Calls(P), Sent("X")}), {Reply("N"), Calls(F)}}), 10, 0},
        {"time-out retransmits in the same call", Direct("T", "r", nullptr, 1, 3, 2),
         {Calls(P), Sent("T"), Calls(P, 2), Calls(P), Sent("T"), Calls(P, 2), Calls(F)}, 0, 2},
        {"command gives up on the 250th waiting call", Command("T", "r", 250),
         {Calls(P), Sent("T"), Calls(P, 249), Calls(F)}, 0, 1},
        {"maxRetries 0 acts like 1", Direct("T", "r", nullptr, 1, 2, 0), {Calls(P), Sent("T"), Calls(P), Calls(F)}, 0, 1},
        {"reply split over calls", Direct("Q", "ok", nullptr, 2, 2, 1),
         {Calls(P), Sent("Q"), Reply("o"), Calls(P), Waiting(1), Reply("k"), Calls(C)}, 0, 0},
        {"two replies waiting: one examined per call", Command("T", "r", 250),
         {Calls(P), Sent("T"), Reply("xr"), Calls(P), Waiting(1), Calls(C)}, 0, 0},
        {"retransmission drains the reply behind a bad one", Direct("X", "A", "N", 1, 100, 2),
         {Calls(P), Sent("X"), Reply("NA"), Calls(P), Sent("X"), Waiting(0), Calls(P), Reply("N"), Calls(F)}, 2, 0},
        {"responseTimeout 0 times out on the first waiting call", Command("T", "r", 0),
         {Calls(P), Sent("T"), Calls(F)}, 0, 1},
        {"empty good reply succeeds on the first waiting call", Command("T", "", 5),
         {Calls(P), Sent("T"), Calls(C)}, 0, 0},
        {"no good reply: replies are consumed, only time-out ends", Direct("T", nullptr, nullptr, 1, 3, 1),
         {Calls(P), Sent("T"), Reply("r"), Calls(P), Waiting(0), Reply("A"), Calls(P), Kept("A"), Calls(F)}, 0, 1},
        {"no good reply: the bad reply is not compared either", Direct("T", nullptr, "N", 1, 3, 2),
         {Calls(P), Sent("T"), Reply("N"), Calls(P), Kept("N"), Waiting(0), Calls(P), Calls(P), Sent("T"), Calls(P, 2),
          Calls(F)},
         0,
         2},
        {"bytes before the transmission are drained", Command("T", "r", 250),
         {Reply("r"), Calls(P), Sent("T"), Waiting(0), Calls(P, 2), Reply("r"), Calls(C)}, 0, 0},
        {"complete repeats without port I/O", Command("T", "r", 250),
         {Calls(P), Sent("T"), Reply("r"), Calls(C), Reply("zz"), Calls(C, 3), Waiting(2)}, 0, 0},
        {"failed repeats without port I/O", Direct("T", "r", nullptr, 1, 1, 1),
         {Calls(P), Sent("T"), Calls(F), Reply("zz"), Calls(F, 3), Waiting(2)}, 0, 1},
        {"empty packet sends nothing and waits as usual", Command("", "r", 5),
         {Calls(P), Sent(""), Calls(P), Reply("r"), Calls(C)}, 0, 0},
        {"command longer than the buffer is cut to 300 bytes", Command(std::string(301, 'a'), "r", 5),
         {Calls(P), Sent(std::string(300, 'a')), Reply("r"), Calls(C)}, 0, 0},
    };
    return cases;
}

// The engine's packetSentFlag must name exactly the calls after which the
// script reads a packet (Sent), so every Sent follows a call that set it and
// no other call sets it.
void RunScript(DlInterface& engine, PtyUnit& unit, const std::vector<Op>& ops) {
    // Calls are numbered from 1, which leaves 0 in sentCall free to mean that no packet is waiting
    // to be read.
    int call = 0;
    int sentCall = 0;  // the last call that said it sent, until a Sent op reads it
    for (const Op& op : ops) {
        switch (op.kind) {
        case Op::Call:
            for (int i = 0; i < op.count; ++i) {
                // Checked before every call, so in Calls(P, 249) a packet sent by any call but the
                // last stops the script at the call after it.
                ASSERT_EQ(sentCall, 0) << "call " << sentCall << " said it sent a packet the script does not read";
                ++call;
                ASSERT_EQ(engine.PacketSend(), op.result) << "call " << call;
                if (engine.packetSentFlag) sentCall = call;
            }
            break;
        case Op::Reply: {
            const int32_t before = engine.ReadDataWaiting();
            unit.Write(op.bytes);
            const auto want = before + static_cast<int32_t>(op.bytes.size());
            // Delivery over the line takes time. Without this wait the next PacketSend could run
            // before the reply arrives and count as an empty waiting call. Bytes already there are
            // added to the target: with "o" still waiting, "k" has to bring the total to 2.
            ASSERT_TRUE(WaitUntil([&] { return engine.ReadDataWaiting() >= want; }));
            break;
        }
        case Op::Sent:
            // Sent has to come directly after the call that transmitted. Sent("") relies on this
            // check: the flag must be set even though an empty packet puts no byte on the line.
            ASSERT_EQ(sentCall, call) << "call " << call << " sent without saying so";
            sentCall = 0;
            ASSERT_EQ(unit.Read(op.bytes.size()), op.bytes) << "after call " << call;
            break;
        case Op::Waiting:
            // Compared exactly, so 0 shows that bytes were consumed or drained, and 2 after
            // further calls on a finished exchange shows that the port was left alone.
            ASSERT_EQ(engine.ReadDataWaiting(), op.count) << "after call " << call;
            break;
        case Op::Kept:
            // Compares only as many bytes as the script gives; whatever follows them in rxBuffer
            // is not looked at.
            ASSERT_EQ(std::string(reinterpret_cast<const char*>(engine.rxBuffer), op.bytes.size()), op.bytes)
                << "after call " << call;
            break;
        }
    }
    // Catches a packet sent by the script's final call, which has no later call to run the check
    // in the loop.
    EXPECT_EQ(sentCall, 0) << "call " << sentCall << " said it sent a packet the script does not read";
}

TEST(PacketSend, ExchangeRules) {
    for (const ExchangeCase& c : ExchangeCases()) {
        SCOPED_TRACE(c.name);
        TempWorkDir dir;
        PtyUnit unit(kPort);
        DlInterface engine;
        // Opened before the script runs because a case may begin with a Reply, whose wait needs an
        // open port to see the bytes arrive.
        ASSERT_TRUE(korrin::testkit::OpenPort(engine, kPort));
        Arm(engine, c.arming);

        RunScript(engine, unit, c.ops);

        // Read before the marker exchange below, so the counts belong to the script alone.
        EXPECT_EQ(engine.nakCount, c.naks);
        EXPECT_EQ(engine.timeoutCount, c.timeouts);
        // Bytes keep their order on the line: if the engine sent anything the
        // script did not read, it arrives before this marker.
        engine.CreateStringPacket(Bytes("#"), Bytes("r"), 1);
        // One call is enough: arming puts the exchange back to PacketTransmit whether the script
        // left it complete or failed. No case uses "#" in its own packet, so it cannot be mistaken
        // for one.
        engine.PacketSend();
        EXPECT_EQ(unit.Read(1), "#");
    }
}

TEST(PacketSend, PortThatCannotBeOpenedEndsByTimeOuts) {
    TempWorkDir dir;  // COM1 leads nowhere
    DlInterface engine;
    engine.SetPortA(1);
    Arm(engine, Direct("T", "r", nullptr, 1, 3, 2));
    // The same rhythm as on a working port: call 1 tries to send, call 4 is the first time-out and
    // tries again, call 7 is the second and fails. Call 8 repeats the failure without raising
    // timeoutCount above 2.
    const StepResult expected[] = {P, P, P, P, P, P, F, F};
    for (size_t i = 0; i < std::size(expected); ++i) {
        ASSERT_EQ(engine.PacketSend(), expected[i]) << "call " << i + 1;
    }
    EXPECT_EQ(engine.timeoutCount, 2);
    EXPECT_FALSE(engine.IsOpened());
}

#ifndef _WIN32  // hangs the line up, which the pair of ports on Windows cannot
TEST(PacketSend, DeadLineEndsByTimeOut) {
    TempWorkDir dir;
    PtyUnit unit(kPort);
    DlInterface engine;
    engine.SetPortA(kPort);
    ASSERT_TRUE(engine.Open());
    // Comes after the open, so the engine holds a port whose other end has gone. The sending call
    // still returns pending, and the failure arrives with the second waiting call.
    unit.Hangup();
    Arm(engine, Direct("T", "r", nullptr, 1, 2, 1));
    EXPECT_EQ(engine.PacketSend(), P);
    EXPECT_EQ(engine.PacketSend(), P);
    EXPECT_EQ(engine.PacketSend(), F);
}
#endif

// A snapshot of every field that arming touches.
struct Armed {
    // responseTicks, naks and timeouts are included to show that arming leaves them alone.
    uint16_t txLength, packetState, responseLength, responseTimeout, responseTicks, naks, timeouts;
    uint8_t retryCount, maxRetries, firstByte;
    // Compared as addresses, not as text, so a pointer to an equal string elsewhere would count as
    // a change.
    const uint8_t *good, *bad;
    // Compares member by member, so a field added to the struct is covered without further work,
    // provided Snapshot fills it.
    bool operator==(const Armed&) const = default;
};

Armed Snapshot(const DlInterface& e) {
    // Filled by position, so the order must follow the declaration. Many neighbours share a type,
    // and two swapped values would still compile.
    return {e.txLength,     e.packetState, e.responseLength, e.responseTimeout, e.responseTicks, e.nakCount,
            e.timeoutCount, e.retryCount,  e.maxRetries,     e.txBuffer[0],     e.goodResponse,  e.badResponse};
}

TEST(CreateStringPacket, NoneTextChangesNothing) {
    DlInterface engine;
    Arm(engine, Direct("XY", "A", "N", 1, 100, 10));
    // Puts the exchange in the middle of a wait, with values a successful arming would overwrite;
    // the timeout of 7 below differs from 100 for the same reason.
    engine.retryCount = 4;
    engine.packetState = PacketAwaitReply;
    const Armed before = Snapshot(engine);

    EXPECT_FALSE(engine.CreateStringPacket(nullptr, Bytes("r"), 7));
    EXPECT_FALSE(engine.CreateStringPacket(Bytes("T"), nullptr, 7));
    EXPECT_TRUE(Snapshot(engine) == before);
}

TEST(CreateStringPacket, RearmsAUsedExchangeForOneAttempt) {
    DlInterface engine;
    Arm(engine, Direct("XY", "A", "N", 1, 100, 10));
    engine.retryCount = 4;
    engine.packetState = PacketFailed;
    engine.responseTicks = 33;
    engine.nakCount = 5;
    engine.timeoutCount = 6;

    ASSERT_TRUE(engine.CreateStringPacket(Bytes("T"), Bytes("ok"), 250));
    // The length 2 comes from "ok" and the single attempt from CreateStringPacket; 33, 5 and 6 are
    // the old ticks and counts, carried over. goodResponse is taken from the engine itself, so
    // this line says nothing about it and its text is checked separately below.
    const Armed want{1, PacketTransmit, 2, 250, 33, 5, 6, 0, 1, 'T', engine.goodResponse, nullptr};
    EXPECT_TRUE(Snapshot(engine) == want);
    EXPECT_STREQ(reinterpret_cast<const char*>(engine.goodResponse), "ok");
}

TEST(DlInterfaceRecord, StartsEmptyAndClosed) {
    DlInterface engine;
    const char* status = engine.GetStatusMessage();
    EXPECT_STREQ(status, "");
    // Compares addresses: a second call must return the same pointer, not just equal text.
    EXPECT_EQ(engine.GetStatusMessage(), status);
    EXPECT_EQ(engine.interfaceState, InitOpenPort);
    EXPECT_EQ(engine.packetState, PacketTransmit);
    EXPECT_EQ(engine.maxRetries, 1);
    EXPECT_EQ(engine.transferFile, nullptr);
    EXPECT_FALSE(engine.IsOpened());
    EXPECT_FALSE(engine.packetSentFlag);
    EXPECT_EQ(engine.recordCount, 0u);
}

// The names the wire trace prints: every state under its own name, anything
// else "Unknown".
TEST(DlInterfaceRecord, EachStateHasItsName) {
    // The list is written by hand, so a new state needs its own row. If it is given the value 25,
    // the first "Unknown" row has to change as well.
    const struct {
        uint16_t state;
        const char* name;
    } cases[] = {
        {InitNextPort, "InitNextPort"},
        {InitSettle, "InitSettle"},
        {InitOpenPort, "InitOpenPort"},
        {InitSendFind, "InitSendFind"},
        {InitAwaitReady, "InitAwaitReady"},
        {InitReady, "InitReady"},
        {InitFailed, "InitFailed"},
        {PacketTransmit, "PacketTransmit"},
        {PacketAwaitReply, "PacketAwaitReply"},
        {PacketGood, "PacketGood"},
        {PacketFailed, "PacketFailed"},
        {DownloadOpenFile, "DownloadOpenFile"},
        {DownloadSendStart, "DownloadSendStart"},
        {DownloadAwaitStart, "DownloadAwaitStart"},
        {DownloadSettle, "DownloadSettle"},
        {DownloadNextBlock, "DownloadNextBlock"},
        {DownloadAwaitAck, "DownloadAwaitAck"},
        {DownloadCloseFile, "DownloadCloseFile"},
        {DownloadFinish, "DownloadFinish"},
        {UploadOpenFile, "UploadOpenFile"},
        {UploadSendStart, "UploadSendStart"},
        {UploadAwaitStart, "UploadAwaitStart"},
        {UploadReceive, "UploadReceive"},
        {UploadCloseFile, "UploadCloseFile"},
        {UploadFinish, "UploadFinish"},
        {25, "Unknown"},
        {0xFFFF, "Unknown"},
    };
    for (const auto& c : cases) EXPECT_STREQ(DlStateName(c.state), c.name) << "state " << c.state;
}

#ifndef _WIN32  // pipe() and fdopen on it are POSIX's
TEST(DlInterfaceRecord, DestructionClosesTheTransferFile) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        DlInterface engine;
        // The stream takes over the write end, so closing the stream also closes fds[1]; the test
        // itself closes only fds[0].
        engine.transferFile = fdopen(fds[1], "w");
        ASSERT_NE(engine.transferFile, nullptr);
        fputs("last", engine.transferFile);
    }
    // Buffered bytes flushed, then end of file: the stream was closed.
    char buf[16] = {};
    EXPECT_EQ(read(fds[0], buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "last");
    // Returns 0 only once no write end is open. If the destructor left the stream open, this read
    // would block instead of failing.
    EXPECT_EQ(read(fds[0], buf, sizeof buf), 0);
    close(fds[0]);
}
#endif

TEST(FlushInterface, ReopensAClosedPortAndDropsWhatWaits) {
    TempWorkDir dir;
    PtyUnit unit(kPort);
    DlInterface engine;
    engine.SetPortA(kPort);
    ASSERT_TRUE(engine.Open());
    unit.Write("abc");
    // Makes sure the bytes have reached the engine before the port is closed, so that the 0 at the
    // end cannot just mean they were still on their way.
    ASSERT_TRUE(WaitUntil([&] { return engine.ReadDataWaiting() >= 3; }));
    engine.Close();

    engine.FlushInterface();
    EXPECT_TRUE(engine.IsOpened());
    EXPECT_EQ(engine.ReadDataWaiting(), 0);
}

TEST(FlushInterface, PortThatCannotBeOpenedStaysClosed) {
    TempWorkDir dir;
    DlInterface engine;
    // No unit is set up on port 1, so the reopening attempted by FlushInterface has nothing to
    // open.
    engine.SetPortA(1);
    engine.FlushInterface();
    EXPECT_FALSE(engine.IsOpened());
}

}  // namespace
