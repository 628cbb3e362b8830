// Unplugging: the unit's pseudo-terminal closed (UnitSim::Hangup) or the unit
// program killed, in the middle of a download, an upload and a discovery pass.
// The engine must end with its failure text within its time-outs; the loader
// program ends at once with "Line Lost". Both keep the records an upload had
// accepted, close the file, use little CPU while they wait on a dead line,
// and find the unit again when it comes back.
#include "DlConfig.h"
#include "HardeningKit.h"
#include "PtyKit.h"
#include "Records.h"
#include "UnitProgram.h"
#include "UnitSim.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <unistd.h>

using namespace korrin::hardening;
using korrin::sim::RecordMap;
using korrin::sim::UnitOptions;
using korrin::sim::UnitSim;

namespace {

constexpr int kRecords = 60;
// Blocks that cross the line before the unit goes away.
constexpr uint64_t kBlocksBefore = 8;
// The loader program is watched from outside, so the unit must still be busy
// when the test gets round to unplugging it: on a loaded machine a short
// transfer could end first (fast timing crosses 60 records in 30 ms).
constexpr int kLoaderRecords = 4096;
// The engine's own limits, in calls: ten attempts of 100 per block; 1500
// quiet calls in an upload; a pass over nine ports of at most 289 each.
constexpr int kDownloadGiveUp = 10 * 100 + 5;
constexpr int kUploadGiveUp = 1500 + 5;
constexpr int kDiscoveryPass = 9 * 289 + 5;
// A loader waiting on a dead line sleeps through its ticks; one that spun
// would use a whole core. Half a core at most leaves room for its start and
// transfer under the sanitizers on a busy machine (a count of CPU time, not a speed).
constexpr double kMaxCpuShare = 0.5;

// The loader program does not wait out the time-outs of a line that is gone.
constexpr const char* kLineLost = "Line Lost on Port 3 (./COM3): the device has gone away";

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

UnitOptions Unit(int records, bool silent = false) {
    UnitOptions o;
    o.link = "./COM3";
    o.records = korrin::sim::GenerateRecords(records, 5);
    o.silent = silent;
    return o;
}

RecordMap Load(const std::string& path) {
    RecordMap records;
    std::string error;
    korrin::sim::LoadRecordFile(path, records, error);
    return records;
}

// The upload file holds exactly the first count records of the unit, whole lines.
void ExpectAcceptedRecords(const std::string& path, const RecordMap& unit, size_t count) {
    const std::string text = ReadFile(path);
    EXPECT_EQ(text.size(), count * 38) << "only whole CR LF lines";
    RecordMap want;
    for (const auto& [address, chars] : unit) {
        if (want.size() == count) break;
        want[address] = chars;
    }
    EXPECT_EQ(Load(path), want);
}

// Discovery from the start until it ends; the engine is left as it ended.
Drive Discover(DlInterface& engine, DlConfig& config, const std::function<void(int)>& afterCall = {}) {
    engine.InitInterface(true, nullptr);
    return DriveEngine([&] { return engine.InitInterface(false, &config); }, kDiscoveryPass, afterCall);
}

class UnplugEngine : public ::testing::Test {
protected:
    korrin::testkit::TempWorkDir dir;
    DlInterface engine;

    // The unit is back on COM3: a new discovery finds it.
    void ExpectFoundAgain() {
        UnitSim back(Unit(1));
        std::string error;
        ASSERT_TRUE(back.Start(error)) << error;
        DlConfig config;
        const Drive found = Discover(engine, config);
        EXPECT_EQ(found.result, ResultComplete);
        EXPECT_STREQ(engine.GetStatusMessage(), "Data Loader Ready on Port 3");
    }
};

TEST_F(UnplugEngine, DownloadFailsWithinItsTimeOutsAndClosesTheFile) {
    UnitSim unit(Unit(0));
    std::string error;
    ASSERT_TRUE(unit.Start(error)) << error;
    ASSERT_TRUE(korrin::sim::WriteRecordFile("sent.txt", korrin::sim::GenerateRecords(kRecords, 9), error));
    ASSERT_TRUE(OpenPort(engine, 3));

    engine.DownloadData(true, reinterpret_cast<const uint8_t*>("sent.txt"), nullptr);
    int hangupCall = -1;
    const Drive d = DriveEngine([&] { return engine.DownloadData(false, nullptr, nullptr); }, 100000, [&](int call) {
        if (hangupCall < 0 && unit.Counters().blocksAccepted >= kBlocksBefore) {
            unit.Hangup();
            hangupCall = call;
        }
    });
    ASSERT_GT(hangupCall, 0) << "the download ended before the unit went away";
    EXPECT_EQ(d.result, ResultFailed);
    EXPECT_LE(d.calls - hangupCall, kDownloadGiveUp);
    EXPECT_TRUE(StartsWith(engine.GetStatusMessage(), "Failure at Address: ")) << engine.GetStatusMessage();
    EXPECT_EQ(engine.transferFile, nullptr);
    ExpectFoundAgain();
}

TEST_F(UnplugEngine, UploadKeepsTheAcceptedRecordsAndClosesTheFile) {
    UnitSim unit(Unit(kRecords));
    std::string error;
    ASSERT_TRUE(unit.Start(error)) << error;
    const RecordMap held = unit.Records();
    ASSERT_TRUE(OpenPort(engine, 3));

    engine.UploadData(true, reinterpret_cast<const uint8_t*>("received.txt"), nullptr);
    int hangupCall = -1;
    const Drive d = DriveEngine([&] { return engine.UploadData(false, nullptr, nullptr); }, 100000, [&](int call) {
        if (hangupCall < 0 && unit.Counters().blocksSent >= kBlocksBefore) {
            unit.Hangup();
            hangupCall = call;
        }
    });
    ASSERT_GT(hangupCall, 0);
    EXPECT_EQ(d.result, ResultFailed);
    EXPECT_LE(d.calls - hangupCall, kUploadGiveUp);
    EXPECT_TRUE(StartsWith(engine.GetStatusMessage(), "Transfer Timed Out at Address: ")) << engine.GetStatusMessage();
    EXPECT_EQ(engine.transferFile, nullptr);
    const size_t accepted = engine.recordCount;
    EXPECT_GE(accepted, kBlocksBefore - 1);
    ExpectAcceptedRecords("received.txt", held, accepted);
    ExpectFoundAgain();
}

TEST_F(UnplugEngine, DiscoveryPassEndsAndTheUnitIsFoundWhenItComesBack) {
    // A silent unit holds discovery on COM3 for its whole reply wait.
    UnitSim unit(Unit(0, true));
    std::string error;
    ASSERT_TRUE(unit.Start(error)) << error;
    DlConfig config;
    int hangupCall = -1;
    const Drive d = Discover(engine, config, [&](int call) {
        if (hangupCall < 0 && unit.Counters().commandsIgnored >= 1) {
            unit.Hangup();
            hangupCall = call;
        }
    });
    ASSERT_GT(hangupCall, 0);
    EXPECT_EQ(d.result, ResultFailed);
    EXPECT_STREQ(engine.GetStatusMessage(), "Checking Port 9");
    ExpectFoundAgain();
}

// The loader program, with the unit gone by a closed pty or a killed process.
enum class Phase { Download, Upload, Discovery };
enum class Loss { PtyClosed, Killed };

struct UnplugCase {
    const char* name;
    Phase phase;
    Loss loss;
    // korrin-dl --timing: fast watches the port between ticks, and a line
    // that has hung up must not turn that watch into a spin.
    const char* timing = "ticks";
    // --port given as a path to the unit's device (a link beside COM3), or none.
    const char* port = nullptr;
};

void PrintTo(const UnplugCase& c, std::ostream* os) { *os << c.name; }

const UnplugCase kUnplugCases[] = {
    {"download_pty_closed", Phase::Download, Loss::PtyClosed},
    {"download_unit_killed", Phase::Download, Loss::Killed},
    {"upload_pty_closed", Phase::Upload, Loss::PtyClosed},
    {"upload_unit_killed", Phase::Upload, Loss::Killed},
    {"discovery_pty_closed", Phase::Discovery, Loss::PtyClosed},
    {"discovery_unit_killed", Phase::Discovery, Loss::Killed},
    {"fast_download_pty_closed", Phase::Download, Loss::PtyClosed, "fast"},
    {"fast_download_unit_killed", Phase::Download, Loss::Killed, "fast"},
    {"fast_upload_pty_closed", Phase::Upload, Loss::PtyClosed, "fast"},
    {"fast_upload_unit_killed", Phase::Upload, Loss::Killed, "fast"},
    {"download_port_path_pty_closed", Phase::Download, Loss::PtyClosed, "ticks", "./U"},
    {"upload_port_path_unit_killed", Phase::Upload, Loss::Killed, "ticks", "./U"},
};

// The unit on ./COM3, as a thread of this test or as the program.
class AnyUnit {
public:
    AnyUnit(Loss loss, int records, bool silent) {
        if (loss == Loss::PtyClosed) {
            sim = std::make_unique<UnitSim>(Unit(records, silent));
            std::string error;
            ready = sim->Start(error);
            return;
        }
        std::vector<std::string> args{"--link",  "./COM3",     "--generate", std::to_string(records),
                                      "--seed",  "5",          "--trace",    "unit.trace"};
        if (silent) args.push_back("--silent");
        program = std::make_unique<korrin::testkit::UnitProgram>(args, "unit");
        ready = program->Ready();
    }
    bool Ready() const { return ready; }
    // A find command has reached the (silent) unit.
    bool HeardFind() const {
        if (sim) return sim->Counters().commandsIgnored >= 1;
        return ReadFile("unit.trace").find(" rx ") != std::string::npos;
    }
    void Lose() {
        if (sim) {
            sim->Hangup();
            return;
        }
        program->Kill();
    }

private:
    std::unique_ptr<UnitSim> sim;
    std::unique_ptr<korrin::testkit::UnitProgram> program;
    bool ready = false;
};

class UnplugLoader : public ::testing::TestWithParam<UnplugCase> {
protected:
    korrin::testkit::TempWorkDir dir;
};

TEST_P(UnplugLoader, EndsWithTheFailureTextWithoutSpinningAndFindsTheUnitAgain) {
    const UnplugCase& c = GetParam();
    const RecordMap held = korrin::sim::GenerateRecords(kLoaderRecords, 5);
    std::string error;
    ASSERT_TRUE(korrin::sim::WriteRecordFile("sent.txt", korrin::sim::GenerateRecords(kLoaderRecords, 9), error));

    AnyUnit unit(c.loss, c.phase == Phase::Upload ? kLoaderRecords : 0, c.phase == Phase::Discovery);
    ASSERT_TRUE(unit.Ready());
    std::vector<std::string> args;
    switch (c.phase) {
    case Phase::Download: args = {"download", "sent.txt"}; break;
    case Phase::Upload: args = {"upload", "received.txt"}; break;
    case Phase::Discovery: args = {"find", "--passes", "0"}; break;
    }
    args.insert(args.begin(), {"--timing", c.timing});
    // The text names the device the run opened, never the COM link of the number it probed it as.
    std::string lineLost = kLineLost;
    if (c.port != nullptr) {
        ASSERT_EQ(symlink(std::filesystem::read_symlink("COM3").c_str(), c.port), 0) << std::strerror(errno);
        args.insert(args.end(), {"--port", c.port});
        lineLost = std::string("Line Lost on Port 1 (") + c.port + "): the device has gone away";
    }
    Child loader(KORRIN_DL, args, "loader");

    // Mid-discovery: the loader waits for the silent unit's reply on COM3.
    if (c.phase == Phase::Discovery) {
        ASSERT_TRUE(korrin::testkit::WaitUntil([&] { return unit.HeardFind(); }, 30s)) << loader.Err();
    } else {
        // An upload may take two blocks in one call and so skip an address:
        // any address from the ninth block on will do.
        auto pastMidway = [&] {
            const std::string err = loader.Err();
            for (size_t at = err.find("Address: "); at != std::string::npos; at = err.find("Address: ", at + 1)) {
                if (std::strtoul(err.substr(at + 9, 4).c_str(), nullptr, 16) >= 0x80) return true;
            }
            return false;
        };
        ASSERT_TRUE(korrin::testkit::WaitUntil(pastMidway, 30s)) << loader.Err();
    }
    unit.Lose();

    std::unique_ptr<UnitSim> back;
    if (c.phase == Phase::Discovery) {
        // Searching goes on past the lost unit; it answers again on its return.
        ASSERT_TRUE(korrin::testkit::WaitUntil([&] { return loader.Err().find("Checking Port 4") != std::string::npos; }, 30s));
        back = std::make_unique<UnitSim>(Unit(1));
        ASSERT_TRUE(back->Start(error)) << error;
    }

    const ChildEnding end = loader.Wait(60s);
    ASSERT_TRUE(end.ended) << "the loader did not end";
    std::printf("unplug: %s: loader used %.3f s of CPU in %.3f s\n", c.name, end.cpuSeconds, end.wallSeconds);
    EXPECT_LT(end.cpuSeconds, kMaxCpuShare * end.wallSeconds)
        << end.cpuSeconds << " s of CPU in " << end.wallSeconds << " s";

    switch (c.phase) {
    case Phase::Download:
        EXPECT_EQ(end.code, 1);
        EXPECT_NE(end.err.find(lineLost), std::string::npos) << end.err;
        break;
    case Phase::Upload: {
        EXPECT_EQ(end.code, 1);
        EXPECT_NE(end.err.find(lineLost), std::string::npos) << end.err;
        const RecordMap kept = Load("received.txt");
        EXPECT_GE(kept.size(), kBlocksBefore);
        ExpectAcceptedRecords("received.txt", held, kept.size());
        break;
    }
    case Phase::Discovery:
        EXPECT_EQ(end.code, 0) << end.err;
        EXPECT_NE(end.out.find("COM3"), std::string::npos) << end.out;
        break;
    }
    EXPECT_EQ(end.out.find("Transfer Complete"), std::string::npos);

    if (c.phase != Phase::Discovery) {
        back = std::make_unique<UnitSim>(Unit(1));
        ASSERT_TRUE(back->Start(error)) << error;
        Child find(KORRIN_DL, {"find", "--passes", "1"}, "find");
        const ChildEnding found = find.Wait(60s);
        EXPECT_EQ(found.code, 0) << found.err;
        EXPECT_NE(found.out.find("COM3"), std::string::npos) << found.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Each, UnplugLoader, ::testing::ValuesIn(kUnplugCases),
                         [](const ::testing::TestParamInfo<UnplugCase>& row) { return row.param.name; });

}  // namespace
