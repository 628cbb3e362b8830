// Fault soak: download and upload round trips through the simulated unit with
// each fault switch on in turn, then all together. A transfer that completes
// must give back the exact records; one that fails must say so with the
// engine's failure text (and, for the loader program, its exit code); none
// may run past the engine's own time-outs.
//
// KORRIN_SOAK_ROUNDS and KORRIN_SOAK_RECORDS make it longer (scripts/soak).
// Each case prints its counts, and the run its totals.
#include "HardeningKit.h"
#include "PtyKit.h"
#include "Records.h"
#include "UnitSim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using namespace korrin::hardening;
using korrin::sim::RecordMap;
using korrin::sim::UnitOptions;
using korrin::sim::UnitSim;

namespace {

struct FaultCase {
    const char* name;
    int nakEvery;
    int dropEvery;
    int corruptEvery;
    int repeatEvery;
    bool noise;
    int replyDelayMs;
};

const FaultCase kFaultCases[] = {
    {"naks", 3, 0, 0, 0, false, 0},
    {"dropped_replies", 0, 4, 0, 0, false, 0},
    {"corrupted_blocks", 0, 0, 3, 0, false, 0},
    {"repeated_blocks", 0, 0, 0, 4, false, 0},
    {"noise", 0, 0, 0, 0, true, 0},
    {"slow_replies", 0, 0, 0, 0, false, 30},
    {"all_together", 7, 9, 5, 6, true, 5},
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

struct Counts {
    int transfers = 0;
    int failed = 0;
    uint64_t faults = 0;
    uint64_t retries = 0;
    uint64_t recordsVerified = 0;
    int mismatches = 0;
};

Counts totals;

int EnvOr(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

UnitOptions OptionsFor(const FaultCase& c, uint32_t seed) {
    UnitOptions o;
    o.link = "./COM3";
    o.seed = seed;
    o.nakEvery = c.nakEvery;
    o.dropEvery = c.dropEvery;
    o.corruptEvery = c.corruptEvery;
    o.repeatEvery = c.repeatEvery;
    o.noise = c.noise;
    o.replyDelayMs = c.replyDelayMs;
    return o;
}

RecordMap LoadOrEmpty(const std::string& path) {
    RecordMap records;
    std::string error;
    korrin::sim::LoadRecordFile(path, records, error);
    return records;
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Every call of a block may wait 100 calls, ten times; the start 250. A
// transfer that runs longer than this has hung.
int CallBound(size_t records) { return static_cast<int>((records + 2) * 10 * 100 + 2000); }

// What a record file left by a failed upload may hold: the unit's records
// from 0000 on without a gap.
bool IsAcceptedPrefix(const RecordMap& got, const RecordMap& unit) {
    auto u = unit.begin();
    for (const auto& [address, chars] : got) {
        if (u == unit.end() || u->first != address || u->second != chars) return false;
        ++u;
    }
    return true;
}

class Soak : public ::testing::TestWithParam<FaultCase> {
protected:
    korrin::testkit::TempWorkDir dir;
    Counts counts;

    void Report(const char* name) {
        std::printf("soak: %s: transfers %d (failed %d), faults injected %llu, retries %llu, records verified %llu, "
                    "mismatches %d\n",
                    name, counts.transfers, counts.failed, static_cast<unsigned long long>(counts.faults),
                    static_cast<unsigned long long>(counts.retries),
                    static_cast<unsigned long long>(counts.recordsVerified), counts.mismatches);
        totals.transfers += counts.transfers;
        totals.failed += counts.failed;
        totals.faults += counts.faults;
        totals.retries += counts.retries;
        totals.recordsVerified += counts.recordsVerified;
        totals.mismatches += counts.mismatches;
    }

    // One download then one upload of the same records, the engine driven call by call.
    void EngineRoundTrip(const FaultCase& c, uint32_t seed, int recordCount) {
        const RecordMap sent = korrin::sim::GenerateRecords(recordCount, seed);
        std::string error;
        ASSERT_TRUE(korrin::sim::WriteRecordFile("sent.txt", sent, error)) << error;
        UnitSim unit(OptionsFor(c, seed));
        ASSERT_TRUE(unit.Start(error)) << error;
        DlInterface engine;
        ASSERT_TRUE(OpenPort(engine, 3));

        engine.DownloadData(true, reinterpret_cast<const uint8_t*>("sent.txt"), nullptr);
        Drive down = DriveEngine([&] { return engine.DownloadData(false, nullptr, nullptr); }, CallBound(sent.size()));
        ++counts.transfers;
        counts.retries += engine.nakCount + engine.timeoutCount;
        ASSERT_NE(down.result, ResultPending) << c.name << ": download still running after " << down.calls << " calls";
        EXPECT_EQ(engine.transferFile, nullptr);
        const std::string downStatus = engine.GetStatusMessage();
        if (down.result == ResultComplete) {
            EXPECT_EQ(downStatus, "Transfer Complete");
            const bool same = unit.Records() == sent;
            EXPECT_TRUE(same) << c.name << ": the unit holds other records than were sent";
            if (same) counts.recordsVerified += sent.size();
            counts.mismatches += same ? 0 : 1;
        } else {
            ++counts.failed;
            EXPECT_TRUE(StartsWith(downStatus, "Failure at Address: ") ||
                        downStatus == "Failed to Start Transfer")
                << downStatus;
        }

        engine.UploadData(true, reinterpret_cast<const uint8_t*>("received.txt"), nullptr);
        Drive up = DriveEngine([&] { return engine.UploadData(false, nullptr, nullptr); }, CallBound(sent.size()));
        ++counts.transfers;
        counts.retries += engine.nakCount;
        ASSERT_NE(up.result, ResultPending) << c.name << ": upload still running after " << up.calls << " calls";
        EXPECT_EQ(engine.transferFile, nullptr);
        const RecordMap held = unit.Records();
        const RecordMap received = LoadOrEmpty("received.txt");
        const std::string upStatus = engine.GetStatusMessage();
        if (up.result == ResultComplete) {
            EXPECT_EQ(upStatus, "Transfer Complete");
            const bool same = received == held;
            EXPECT_TRUE(same) << c.name << ": the file holds other records than the unit";
            if (same) counts.recordsVerified += received.size();
            counts.mismatches += same ? 0 : 1;
        } else {
            ++counts.failed;
            EXPECT_TRUE(StartsWith(upStatus, "Transfer Failed at Address: ") ||
                        StartsWith(upStatus, "Transfer Timed Out at Address: ") ||
                        upStatus == "Failed to Start Transfer")
                << upStatus;
            // Whatever it kept, it had accepted.
            const bool prefix = IsAcceptedPrefix(received, held);
            EXPECT_TRUE(prefix) << c.name << ": a failed upload kept a record it had not accepted";
            counts.mismatches += prefix ? 0 : 1;
        }
        counts.faults += unit.Counters().faultsInjected;
    }

    // What one leg of a loader round trip ended with: its exit code and the
    // naks and time-outs of its last progress line.
    struct LegEnding {
        int code = -1;
        long naks = -1;
        long timeouts = -1;
        bool operator==(const LegEnding&) const = default;
    };

    static long JsonCount(const std::string& err, const char* key) {
        const size_t line = err.rfind("{\"records\":");
        if (line == std::string::npos) return -1;
        const size_t at = err.find(std::string("\"") + key + "\":", line);
        return at == std::string::npos ? -1 : std::atol(err.c_str() + at + std::strlen(key) + 3);
    }

    // The same round trip through the loader program: exit code and the text on its output.
    std::vector<LegEnding> LoaderRoundTrip(const FaultCase& c, uint32_t seed, int recordCount,
                                           const std::string& timing = "ticks") {
        std::vector<LegEnding> endings;
        const RecordMap sent = korrin::sim::GenerateRecords(recordCount, seed);
        std::string error;
        EXPECT_TRUE(korrin::sim::WriteRecordFile("sent.txt", sent, error)) << error;
        UnitSim unit(OptionsFor(c, seed));
        if (!unit.Start(error)) {
            ADD_FAILURE() << error;
            return endings;
        }

        struct Leg {
            const char* command;
            const char* file;
        };
        for (const Leg leg : {Leg{"download", "sent.txt"}, Leg{"upload", "received.txt"}}) {
            Child loader(KORRIN_DL, {"--timing", timing, "--progress", "json", leg.command, leg.file}, "loader");
            const ChildEnding end = loader.Wait(120s);
            ++counts.transfers;
            if (!end.ended) {
                ADD_FAILURE() << c.name << ": korrin-dl " << leg.command << " did not end";
                return endings;
            }
            endings.push_back({end.code, JsonCount(end.err, "naks"), JsonCount(end.err, "timeouts")});
            const bool download = std::string(leg.command) == "download";
            if (end.code == 0) {
                EXPECT_NE(end.out.find("Transfer Complete"), std::string::npos) << end.out;
                const bool same = download ? unit.Records() == sent : LoadOrEmpty(leg.file) == unit.Records();
                EXPECT_TRUE(same) << c.name << ": korrin-dl " << leg.command << " reported success with other records";
                if (same) counts.recordsVerified += sent.size();
                counts.mismatches += same ? 0 : 1;
            } else {
                ++counts.failed;
                EXPECT_EQ(end.code, 1) << end.err;
                const bool named = end.err.find(download ? "Failure at Address: " : "Transfer ") != std::string::npos ||
                                   end.err.find("Failed to Start Transfer") != std::string::npos;
                EXPECT_TRUE(named) << c.name << ": failure without the engine's text: " << end.err;
                EXPECT_EQ(end.out.find("Transfer Complete"), std::string::npos);
            }
        }
        counts.faults += unit.Counters().faultsInjected;
        return endings;
    }
};

TEST_P(Soak, RoundTripsGiveBackTheRecordsOrSayTheyFailed) {
    const FaultCase& c = GetParam();
    const int rounds = EnvOr("KORRIN_SOAK_ROUNDS", 1);
    const int records = EnvOr("KORRIN_SOAK_RECORDS", 24);
    for (int round = 0; round < rounds && !HasFatalFailure(); ++round) {
        EngineRoundTrip(c, static_cast<uint32_t>(1000 * round + (&c - kFaultCases) + 1), records);
    }
    if (!HasFatalFailure()) LoaderRoundTrip(c, 7, 8);
    Report(c.name);
    EXPECT_EQ(counts.mismatches, 0);
}

// Fast timing changes only when steps run: every fault is counted and ends
// the transfer as it does on the tick, records exact.
TEST_P(Soak, FastTimingCountsAndEndsAsTheTickDoes) {
    const FaultCase& c = GetParam();
    const std::vector<LegEnding> ticks = LoaderRoundTrip(c, 11, 8, "ticks");
    const std::vector<LegEnding> fast = LoaderRoundTrip(c, 11, 8, "fast");
    Report(c.name);
    ASSERT_EQ(ticks.size(), 2u);
    ASSERT_EQ(fast.size(), 2u);
    for (size_t leg = 0; leg < 2; ++leg) {
        SCOPED_TRACE(leg == 0 ? "download" : "upload");
        EXPECT_EQ(fast[leg].code, ticks[leg].code);
        EXPECT_EQ(fast[leg].naks, ticks[leg].naks);
        EXPECT_EQ(fast[leg].timeouts, ticks[leg].timeouts);
        EXPECT_GE(fast[leg].naks, 0) << "no progress figures";
    }
    EXPECT_EQ(counts.mismatches, 0);
}

// One row of the several-port summary table: result, records, naks, time-outs.
struct PortRow {
    std::string result;
    long records = -1;
    long naks = -1;
    long timeouts = -1;
    double seconds = 0;  // not compared: the time from the run's start to the port's end
    bool operator==(const PortRow& o) const {
        return result == o.result && records == o.records && naks == o.naks && timeouts == o.timeouts;
    }
};

std::map<std::string, PortRow> SummaryRows(const std::string& out) {
    std::map<std::string, PortRow> rows;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string port;
        PortRow row;
        if (fields >> port >> row.result >> row.records >> row.naks >> row.timeouts >> row.seconds &&
            port.rfind("COM", 0) == 0) {
            rows[port] = row;
        }
    }
    return rows;
}

// Three ports with fast timing, the fault on the middle one only: each port
// steps on its own grid, so every port ends, counts and stores exactly as
// the same run on the tick does, and the fault never reaches its neighbours.
TEST_P(Soak, SeveralPortsFastCountAndEndAsTheTickDoes) {
    const FaultCase& c = GetParam();
    const FaultCase clean{"clean", 0, 0, 0, 0, false, 0};
    const RecordMap sent = korrin::sim::GenerateRecords(8, 13);
    std::string error;
    ASSERT_TRUE(korrin::sim::WriteRecordFile("sent.txt", sent, error)) << error;
    std::map<std::string, std::map<std::string, PortRow>> byTiming;
    for (const char* timing : {"ticks", "fast"}) {
        SCOPED_TRACE(timing);
        std::vector<std::unique_ptr<UnitSim>> units;
        for (int n = 1; n <= 3; ++n) {
            UnitOptions o = OptionsFor(n == 2 ? c : clean, 21);
            o.link = "./COM" + std::to_string(n);
            units.push_back(std::make_unique<UnitSim>(o));
            ASSERT_TRUE(units.back()->Start(error)) << error;
        }
        Child loader(KORRIN_DL,
                     {"--timing", timing, "download", "sent.txt", "--port", "COM1", "--port", "COM2", "--port", "COM3"},
                     "loader");
        const ChildEnding end = loader.Wait(120s);
        ASSERT_TRUE(end.ended) << c.name << ": korrin-dl did not end";
        const auto rows = SummaryRows(end.out);
        ASSERT_EQ(rows.size(), 3u) << end.out;
        for (int n = 1; n <= 3; ++n) {
            const PortRow& row = rows.at("COM" + std::to_string(n));
            if (n != 2) {
                EXPECT_EQ(row, (PortRow{"complete", 8, 0, 0})) << "COM" << n << " felt COM2's fault\n" << end.out;
            }
            if (row.result == "complete") {
                EXPECT_EQ(units[n - 1]->Records(), sent) << "COM" << n << " completed with other records";
            }
            // Each time-out waits its 100 ticks on the port's own grid, noise or not.
            EXPECT_GE(row.seconds + 0.05, row.timeouts * 1.0) << "COM" << n << "\n" << end.out;
        }
        EXPECT_EQ(end.code, rows.at("COM2").result == "complete" ? 0 : 1) << end.err;
        byTiming[timing] = rows;
    }
    EXPECT_EQ(byTiming["fast"], byTiming["ticks"]);
}

// A far end that answers the find and the download command, then never
// acknowledges a block and babbles a noise byte every 2 ms instead.
class Babbler {
public:
    explicit Babbler(int number) : unit(number), thread([this] { Run(); }) {}
    ~Babbler() {
        stop = true;
        thread.join();
    }

private:
    void Run() {
        bool babbling = false;
        while (!stop) {
            const std::string got = unit.Drain();
            if (got.find('T') != std::string::npos) unit.Write("r");
            if (got.find('D') != std::string::npos) {
                unit.Write("r");
                babbling = true;
            }
            if (babbling) unit.Write("x");
            std::this_thread::sleep_for(2ms);
        }
    }

    korrin::testkit::PtyUnit unit;
    std::atomic<bool> stop{false};
    std::thread thread;
};

// Noise on one port with fast timing: the port's time-outs each still wait
// their 100 ticks (noise runs steps early, never the one that times out), and
// the ports beside it load as if it were quiet.
TEST(SeveralPortsFast, NoiseOnOnePortNeitherShortensItsTimeOutsNorReachesTheOthers) {
    korrin::testkit::TempWorkDir dir;
    const RecordMap sent = korrin::sim::GenerateRecords(8, 17);
    std::string error;
    ASSERT_TRUE(korrin::sim::WriteRecordFile("sent.txt", sent, error)) << error;
    std::vector<std::unique_ptr<UnitSim>> units;
    for (int n : {1, 3}) {
        UnitOptions o;
        o.link = "./COM" + std::to_string(n);
        units.push_back(std::make_unique<UnitSim>(o));
        ASSERT_TRUE(units.back()->Start(error)) << error;
    }
    Babbler noisy(2);
    Child loader(KORRIN_DL,
                 {"--timing", "fast", "download", "sent.txt", "--port", "COM1", "--port", "COM2", "--port", "COM3"},
                 "loader");
    const ChildEnding end = loader.Wait(120s);
    ASSERT_TRUE(end.ended) << "korrin-dl did not end";
    EXPECT_EQ(end.code, 1) << end.err;
    const auto rows = SummaryRows(end.out);
    ASSERT_EQ(rows.size(), 3u) << end.out;
    const PortRow& com2 = rows.at("COM2");
    EXPECT_EQ(com2, (PortRow{"failed", 0, 0, 10})) << end.out;
    EXPECT_GE(com2.seconds, 10.0) << "a time-out was cut short\n" << end.out;
    EXPECT_NE(end.out.find("Failure at Address: 0000 (Naks = 0, Timeouts = 10)"), std::string::npos) << end.out;
    for (const char* port : {"COM1", "COM3"}) {
        EXPECT_EQ(rows.at(port), (PortRow{"complete", 8, 0, 0})) << port << "\n" << end.out;
    }
    for (const auto& unit : units) EXPECT_EQ(unit->Records(), sent);
}

INSTANTIATE_TEST_SUITE_P(EachFault, Soak, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& row) { return row.param.name; });

class SoakTotals : public ::testing::Environment {
public:
    void TearDown() override {
        if (totals.transfers == 0) return;
        std::printf("soak: total: transfers %d (failed %d), faults injected %llu, retries %llu, records verified %llu, "
                    "mismatches %d\n",
                    totals.transfers, totals.failed, static_cast<unsigned long long>(totals.faults),
                    static_cast<unsigned long long>(totals.retries),
                    static_cast<unsigned long long>(totals.recordsVerified), totals.mismatches);
    }
};

const auto* const kTotals = ::testing::AddGlobalTestEnvironment(new SoakTotals);

}  // namespace
