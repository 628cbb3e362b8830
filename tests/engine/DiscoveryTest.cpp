#include "DlConfig.h"
#include "DlInterface.h"
#include "Files.h"
#include "PtyKit.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using korrin::testkit::PtyUnit;
using korrin::testkit::TempWorkDir;
using korrin::testkit::WaitUntil;

// The unit's side of the find exchange on one port: it takes every "T" the
// loader sends and writes its reply once, at the moment the case chooses.
struct Unit {
    enum When { AfterFind, BeforeFind };

    explicit Unit(int portValue, std::string replyText = "", When whenValue = AfterFind, int waitingCallsValue = 0)
        : port(portValue), pty(portValue), reply(std::move(replyText)), when(whenValue), waitingCalls(waitingCallsValue) {}

    int port;
    PtyUnit pty;
    std::string reply;  // empty: a silent unit
    When when;
    int waitingCalls;  // AfterFind: how many waiting calls pass before the reply is written
    bool answered = false;
    int finds = 0;

    void Serve(DlInterface& engine) {
        if (engine.portNumber != port) return;
        const bool exchanging = engine.interfaceState == InitAwaitReady || engine.interfaceState == InitNextPort;
        const bool justSent = engine.packetSentFlag;
        if (justSent) {
            EXPECT_EQ(pty.Read(1), "T");
            ++finds;
        }
        if (answered || reply.empty()) return;
        bool due = engine.interfaceState == InitSendFind;
        if (when == AfterFind) due = waitingCalls == 0 ? justSent : exchanging && engine.responseTicks == waitingCalls;
        if (!due) return;
        answered = true;
        const int32_t before = engine.ReadDataWaiting();
        pty.Write(reply);
        if (engine.IsOpened()) {
            const int32_t want = before + static_cast<int32_t>(reply.size());
            ASSERT_TRUE(WaitUntil([&] { return engine.ReadDataWaiting() >= want; }));
        }
    }
};

struct Pass {
    StepResult result = ResultPending;
    int resultCall = 0;  // the call that returned result; 0 when every call was pending
    int openedAt = 0;    // first call after which the port was open
    std::vector<std::string> statuses;  // each new status text ...
    std::vector<int> statusCalls;       // ... and the call that wrote it
};

// Calls InitInterface once per "tick" until it stops returning ResultPending.
Pass Discover(DlInterface& engine, DlConfig* configPtr, const std::vector<Unit*>& units, int maxCalls = 2000) {
    Pass pass;
    std::string status = engine.GetStatusMessage();
    for (int call = 1; call <= maxCalls; ++call) {
        const StepResult result = engine.InitInterface(false, configPtr);
        if (status != engine.GetStatusMessage()) {
            status = engine.GetStatusMessage();
            pass.statuses.push_back(status);
            pass.statusCalls.push_back(call);
        }
        if (pass.openedAt == 0 && engine.IsOpened()) pass.openedAt = call;
        for (Unit* unit : units) unit->Serve(engine);
        if (result != ResultPending) {
            pass.result = result;
            pass.resultCall = call;
            break;
        }
    }
    return pass;
}

// Whether another program could take the port now, i.e. the engine does not hold it.
bool PortIsFree(int port) {
    Serial probe;
    probe.SetPortA(port);
    return probe.Open();
}

std::string Checking(int port) { return "Checking Port " + std::to_string(port); }
std::string Ready(int port) { return "Data Loader Ready on Port " + std::to_string(port); }

// A port that does not open costs 37 calls, a silent one 289; a found unit
// adds the settle and open (37), arming (1), sending (1), the waiting calls
// up to the reply, and the call that reports it.
constexpr int kUnopenable = 37;
constexpr int kSilent = 289;

struct AnswerCase {
    const char* name;
    std::string reply;
    Unit::When when;
    int waitingCalls;
    StepResult result;
    int resultCall;
};

const AnswerCase kAnswerCases[] = {
    {"answers r", "r", Unit::AfterFind, 0, ResultComplete, 41},
    {"answers R", "R", Unit::AfterFind, 0, ResultFailed, kSilent + 8 * kUnopenable + 2},
    {"answers another byte, then r", "Rr", Unit::AfterFind, 0, ResultComplete, 42},
    {"answers after 249 waiting calls", "r", Unit::AfterFind, 249, ResultComplete, 290},
    {"answers after 250 waiting calls: too late", "r", Unit::AfterFind, 250, ResultFailed,
     kSilent + 8 * kUnopenable + 2},
    {"answers before the find command", "r", Unit::BeforeFind, 0, ResultFailed, kSilent + 8 * kUnopenable + 2},
};

TEST(Discovery, AnswersOfAUnitOnCom1) {
    for (const AnswerCase& c : kAnswerCases) {
        SCOPED_TRACE(c.name);
        TempWorkDir dir;
        Unit unit(1, c.reply, c.when, c.waitingCalls);
        DlInterface engine;
        engine.InitInterface(true, nullptr);

        const Pass pass = Discover(engine, nullptr, {&unit});

        EXPECT_EQ(pass.result, c.result);
        EXPECT_EQ(pass.resultCall, c.resultCall);
        EXPECT_EQ(unit.finds, 1);
        const bool found = c.result == ResultComplete;
        EXPECT_EQ(engine.IsOpened(), found);
        EXPECT_EQ(engine.GetStatusMessage(), found ? Ready(1) : Checking(9));
        // Final until restarted.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(engine.InitInterface(false, nullptr), c.result);
        EXPECT_EQ(engine.IsOpened(), found);
    }
}

TEST(Discovery, UnitOnCom3BehindTwoSilentPorts) {
    TempWorkDir dir;
    Unit com1(1);
    Unit com2(2);
    Unit com3(3, "r");
    DlInterface engine;
    engine.InitInterface(true, nullptr);

    const Pass pass = Discover(engine, nullptr, {&com1, &com2, &com3});

    EXPECT_EQ(pass.result, ResultComplete);
    EXPECT_EQ(pass.resultCall, 2 * kSilent + 41);
    EXPECT_EQ(pass.statuses, (std::vector<std::string>{Checking(1), Checking(2), Checking(3), Ready(3)}));
    EXPECT_EQ(com1.finds, 1);
    EXPECT_EQ(com2.finds, 1);
    EXPECT_EQ(com3.finds, 1);
    EXPECT_TRUE(PortIsFree(1));
    EXPECT_TRUE(PortIsFree(2));
    EXPECT_FALSE(PortIsFree(3));
    EXPECT_TRUE(engine.IsOpened());
    EXPECT_EQ(engine.GetPort(), 3);
}

TEST(Discovery, CallCounts) {
    struct Case {
        const char* name;
        bool silentCom1;
        int openedAt;
        std::vector<int> announced;  // call that announced COM1..COM9
        int failedAt;
    };
    auto announcements = [](int com1Cost) {
        std::vector<int> calls{1};
        for (int port = 2; port <= 9; ++port) calls.push_back(calls.back() + (port == 2 ? com1Cost : kUnopenable));
        return calls;
    };
    const Case cases[] = {
        {"no port opens", false, 0, announcements(kUnopenable), 335},
        {"silent unit on COM1", true, 37, announcements(kSilent), kSilent + 8 * kUnopenable + 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempWorkDir dir;
        std::vector<Unit*> units;
        std::optional<Unit> com1;
        if (c.silentCom1) units.push_back(&com1.emplace(1));
        DlInterface engine;
        engine.InitInterface(true, nullptr);

        const Pass pass = Discover(engine, nullptr, units);

        EXPECT_EQ(pass.result, ResultFailed);
        EXPECT_EQ(pass.resultCall, c.failedAt);
        EXPECT_EQ(pass.openedAt, c.openedAt);
        std::vector<std::string> texts;
        for (int port = 1; port <= 9; ++port) texts.push_back(Checking(port));
        EXPECT_EQ(pass.statuses, texts);
        EXPECT_EQ(pass.statusCalls, c.announced);
    }
}

TEST(Discovery, RestartClosesTheFoundPortAndStartsAtCom1) {
    TempWorkDir dir;
    Unit unit(1, "r");
    DlInterface engine;
    engine.InitInterface(true, nullptr);
    ASSERT_EQ(Discover(engine, nullptr, {&unit}).result, ResultComplete);
    const uint16_t ticks = engine.tickCounter;

    EXPECT_EQ(engine.InitInterface(true, nullptr), ResultPending);

    EXPECT_FALSE(engine.IsOpened());
    EXPECT_TRUE(PortIsFree(1));
    EXPECT_EQ(engine.GetStatusMessage(), Ready(1));
    EXPECT_EQ(engine.tickCounter, ticks);
    EXPECT_EQ(engine.InitInterface(false, nullptr), ResultPending);
    EXPECT_EQ(engine.GetStatusMessage(), Checking(1));
}

// A unit too slow on one pass is found on the next: its late "r" is still in
// the line when the port is opened again, and must not be taken for the reply.
TEST(Discovery, LateAnswerIsDrainedAndTheUnitFoundOnTheNextPass) {
    TempWorkDir dir;
    Unit unit(1, "r", Unit::AfterFind, 250);
    DlInterface engine;
    engine.InitInterface(true, nullptr);
    ASSERT_EQ(Discover(engine, nullptr, {&unit}).result, ResultFailed);

    EXPECT_EQ(engine.InitInterface(true, nullptr), ResultPending);
    unit.answered = false;
    unit.waitingCalls = 2;
    const Pass pass = Discover(engine, nullptr, {&unit});

    EXPECT_EQ(pass.result, ResultComplete);
    EXPECT_EQ(pass.resultCall, 43);
    EXPECT_EQ(unit.finds, 2);
}

TEST(Discovery, BaudRateComesFromTheSettingsAtEachOpen) {
    struct Case {
        const char* name;
        const char* file;    // Config.txt before the settings are loaded; null: no settings object
        int32_t savedLater;  // rate saved after loading, before discovery; 0: none
        int32_t expected;
    };
    const Case cases[] = {
        {"no settings object", nullptr, 0, 9600},
        {"rate from the file", "1\n19200\n", 0, 19200},
        {"rate saved after loading", "1\n19200\n", 38400, 38400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempWorkDir dir;
        std::optional<DlConfig> config;
        if (c.file != nullptr) {
            korrin::testkit::WriteFile(kDlConfigFileName, c.file);
            config.emplace();
            if (c.savedLater != 0) {
                ASSERT_EQ(config->SaveDataLoaderBaudRate(c.savedLater), 1);
            }
        }
        Unit unit(1, "r");
        DlInterface engine;
        engine.InitInterface(true, nullptr);

        ASSERT_EQ(Discover(engine, config ? &*config : nullptr, {&unit}).result, ResultComplete);
        EXPECT_EQ(engine.GetBaudRate(), c.expected);
    }
}

}  // namespace
