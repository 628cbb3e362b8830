// The window's behaviour without a toolkit: the controller driven through a
// recording view, its timers fired by hand, against a simulated unit on a
// pseudo-terminal (on Windows the unit's machine on the far end of the pair
// of ports the test run links). Each fault a user met in the window is a case
// here.
#include "DlConfig.h"
#include "DlInterface.h"
#include "Files.h"
#include "FormatFiles.h"
#include "PtyKit.h"
#include "Records.h"
#include "ScopedEnv.h"
#include "WindowController.h"
#ifdef _WIN32
#include "PairedUnit.h"
#else
#include "UnitSim.h"
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace {

using korrin::sim::RecordMap;
using korrin::window::Timer;
namespace fs = std::filesystem;

#ifdef _WIN32
using Unit = korrin::testkit::PairedUnit;
#else
using Unit = korrin::sim::UnitSim;
#endif

// The unit on COM3, holding records for an upload.
std::unique_ptr<Unit> StartUnit(RecordMap records) {
#ifdef _WIN32
    return std::make_unique<Unit>(std::move(records));
#else
    korrin::sim::UnitOptions options;
    options.link = "./COM3";
    options.records = std::move(records);
    auto sim = std::make_unique<Unit>(std::move(options));
    std::string error;
    EXPECT_TRUE(sim->Start(error)) << error;
    return sim;
#endif
}

// The variable that names the folder scratch folders are made in.
#ifdef _WIN32
constexpr const char* kTempVariable = "TMP";
#else
constexpr const char* kTempVariable = "TMPDIR";
#endif

class RecordingView : public korrin::window::WindowView {
public:
    void StartTimer(Timer timer) override { running.insert(timer); }
    void StopTimer(Timer timer) override { running.erase(timer); }
    void SetStatus(const std::string& text) override { status = text; }
    void SetStatusTip(const std::string& text) override { tip = text; }
    void SetFileControlsEnabled(bool enabled) override { controlsEnabled = enabled; }
    void Note(const std::string& line) override { notes.push_back(line); }

    std::set<Timer> running{Timer::Form1Update};
    std::string status;
    std::string tip;
    bool controlsEnabled = false;
    std::vector<std::string> notes;
};

// A controller with its own engine and settings in a fresh working
// directory where COM1..COM9 lead nowhere unless a unit is linked there (on
// Windows the test run hides them, and links the pair as COM3 and COM4).
class WindowController : public ::testing::Test {
protected:
    void SetUp() override {
        unit = StartUnit({});
        engine = std::make_unique<DlInterface>();
        config = std::make_unique<DlConfig>();
        controller = std::make_unique<korrin::window::WindowController>(*engine, *config, view);
        controller->Shown();
        ASSERT_TRUE(Until([&] { return view.status == "Data Loader Ready on Port 3" && view.controlsEnabled; }));
    }
    void TearDown() override {
        controller.reset();
        engine.reset();
#ifdef _WIN32
        if (unit) {
            EXPECT_EQ(unit->Error(), "") << "the unit stopped playing its end of the line";
        }
#endif
    }

    // The window's timers as its event loop fires them, until done holds;
    // counts the ticks it took.
    bool Until(const std::function<bool()>& done, int maxTicks = 3000) {
        for (ticks = 0; ticks < maxTicks; ++ticks) {
            for (Timer timer : {Timer::InterfaceInit, Timer::Download, Timer::Upload}) {
                if (view.running.count(timer) != 0) controller->TimerFired(timer);
            }
            if (ticks % 25 == 0 && view.running.count(Timer::Form1Update) != 0) {
                controller->TimerFired(Timer::Form1Update);
            }
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    bool Refreshed(const std::string& status) {
        return Until([&] { return view.status == status && view.controlsEnabled; });
    }

    static void WriteHex(const std::string& name, const RecordMap& records) {
        std::string error;
        ASSERT_TRUE(korrin::sim::WriteRecordFile("records-as-sent.txt", records, error)) << error;
        const auto image = korrin::formats::ReadFormatFile("records-as-sent.txt", korrin::formats::Format::Records, 0)
                               .read.image;
        ASSERT_TRUE(image);
        const auto bytes = korrin::formats::Encode(*image, korrin::formats::Format::IntelHex, 0,
                                                   korrin::formats::kDefaultFill, std::nullopt, error);
        ASSERT_TRUE(bytes) << error;
        std::ofstream(name, std::ios::binary) << *bytes;
    }

    korrin::testkit::TempWorkDir dir;
    std::unique_ptr<Unit> unit;
    RecordingView view;
    std::unique_ptr<DlInterface> engine;
    std::unique_ptr<DlConfig> config;
    std::unique_ptr<korrin::window::WindowController> controller;
    int ticks = 0;
};

// Each page's transfer runs to its end: a download (records, or a firmware
// file sent as records) leaves every block with the unit, which stores the
// records exactly; an upload's file holds every record the unit sent.
TEST_F(WindowController, TransfersRunToTheirEndWithEveryBlock) {
    const RecordMap records = korrin::sim::GenerateRecords(40, 4);
    struct Case {
        std::string name;
        bool download;
    };
    const Case cases[] = {{"send.txt", true}, {"send.hex", true}, {"received.txt", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const korrin::sim::UnitCounters before = unit->Counters();
        if (c.download) {
            unit->SetRecords({});
            if (c.name.ends_with(".hex")) {
                WriteHex(c.name, records);
            } else {
                std::string error;
                ASSERT_TRUE(korrin::sim::WriteRecordFile(c.name, records, error)) << error;
            }
            controller->DownloadPressed(c.name);
        } else {
            unit->SetRecords(records);
            controller->UploadPressed(c.name);
        }
        ASSERT_TRUE(controller->TransferRunning()) << view.status << "\n" << view.tip;
        ASSERT_TRUE(Refreshed("Transfer Complete")) << view.status << "\n" << view.tip;
        if (c.download) {
            ASSERT_TRUE(Until([&] { return unit->Counters().downloadsEnded == before.downloadsEnded + 1; }));
            const korrin::sim::UnitCounters after = unit->Counters();
            EXPECT_EQ(after.blocksReceived - before.blocksReceived, records.size() + 1) << "and the end block";
            EXPECT_EQ(after.blocksNaked, before.blocksNaked);
            EXPECT_EQ(unit->Records(), records);
        } else {
            RecordMap received;
            std::string error;
            ASSERT_TRUE(korrin::sim::LoadRecordFile(c.name, received, error)) << error;
            EXPECT_EQ(received, records);
        }
    }
}

#ifndef _WIN32  // Windows has no file size limit for a process
// A firmware file whose records cannot be written whole into scratch (the
// disk full: a short write) sends nothing, and says why.
TEST_F(WindowController, AFirmwareFileNotPreparedWholeSendsNothing) {
    WriteHex("fw.hex", korrin::sim::GenerateRecords(400, 5));
    {
        const korrin::testkit::FileSizeLimit small(4096);  // the records run to some 15 KB
        controller->DownloadPressed("fw.hex");
    }

    EXPECT_FALSE(controller->TransferRunning());
    EXPECT_EQ(view.status, "Failed to Create a Temporary File");
    EXPECT_NE(view.tip.find("File too large"), std::string::npos) << view.tip;
    EXPECT_TRUE(Refreshed("Failed to Create a Temporary File"));
    EXPECT_EQ(unit->Counters().blocksReceived, 0u);
    EXPECT_TRUE(unit->Records().empty());
}
#endif

// An upload into a firmware name that cannot be written keeps the records
// received in a folder that outlives the window, says where, and never says
// "Transfer Complete"; the named file is not made.
TEST_F(WindowController, AnUploadAsThatCannotBeWrittenKeepsTheRecords) {
    const RecordMap records = korrin::sim::GenerateRecords(30, 9);
    unit->SetRecords(records);
    std::ofstream("not-a-folder") << "x";
    controller->UploadPressed("not-a-folder/fw.hex");
    ASSERT_TRUE(controller->TransferRunning());
    ASSERT_TRUE(Until([&] { return !controller->TransferRunning(); }));
    controller.reset();  // the window closed: what is kept must outlive it

    EXPECT_EQ(view.status, "Failed to Write File") << view.tip;
    const std::string kept = "The records received are kept in ";
    const size_t at = view.tip.find(kept);
    ASSERT_NE(at, std::string::npos) << view.tip;
    const std::string keptFile = view.tip.substr(at + kept.size());
    RecordMap received;
    std::string error;
    ASSERT_TRUE(korrin::sim::LoadRecordFile(keptFile, received, error)) << error;
    EXPECT_EQ(received, records);
    EXPECT_FALSE(fs::exists("not-a-folder/fw.hex"));
    fs::remove_all(fs::path(keptFile).parent_path());
}

#ifndef _WIN32  // hangs the line up, which the pair of ports on Windows cannot
// A unit pulled mid-download ends the transfer within a few steps with the
// Line Lost text, not after its time-outs; the window then searches again
// and finds the unit once it is back.
TEST_F(WindowController, APulledUnitIsToldAtOnceAndFoundAgain) {
    std::string error;
    ASSERT_TRUE(korrin::sim::WriteRecordFile("send.txt", korrin::sim::GenerateRecords(4096, 2), error)) << error;
    controller->DownloadPressed("send.txt");
    ASSERT_TRUE(Until([&] { return unit->Counters().blocksAccepted >= 5; }));
    unit->Hangup();
    ASSERT_TRUE(Until([&] { return !controller->TransferRunning(); }));
    EXPECT_LT(ticks, 20) << "a lost line waits out no time-outs";
    EXPECT_EQ(view.status.rfind("Line Lost on Port 3 (", 0), 0u) << view.status;
    EXPECT_EQ(view.running.count(Timer::InterfaceInit), 1u) << "searching again";
    EXPECT_FALSE(view.controlsEnabled);

    unit = StartUnit({});
    EXPECT_TRUE(Refreshed("Data Loader Ready on Port 3"));
}
#endif

// A record file that cannot be opened: the engine's text, and in the tooltip
// the path tried and why.
TEST_F(WindowController, ARecordFileThatCannotBeOpenedNamesThePathTried) {
    controller->DownloadPressed("missing");
    ASSERT_TRUE(Refreshed("Failed to Open File"));
    EXPECT_NE(view.tip.find("missing.txt"), std::string::npos) << view.tip;
    EXPECT_NE(view.tip.find("No such file"), std::string::npos) << view.tip;
}

// A name the file box had to cut is refused, never sent as the shorter name.
TEST_F(WindowController, ANameTheBoxCutIsRefused) {
    std::string error;
    ASSERT_TRUE(korrin::sim::WriteRecordFile("fw-v2.txt", korrin::sim::GenerateRecords(3, 1), error)) << error;
    controller->DownloadPressed("fw-v2.txt", true);
    controller->UploadPressed("out.txt", true);
    EXPECT_FALSE(controller->TransferRunning());
    EXPECT_EQ(view.status, "File Name Too Long");
    EXPECT_TRUE(Refreshed("File Name Too Long"));
    EXPECT_EQ(unit->Counters().blocksReceived, 0u);
    EXPECT_FALSE(fs::exists("out.txt"));
}

// Closing the window during an upload into a firmware name gives the
// transfer up and leaves no scratch folder behind.
TEST_F(WindowController, ClosingDuringATransferLeavesNoScratch) {
    const fs::path tmp = fs::path(dir.Path()) / "tmp";
    fs::create_directory(tmp);
    const korrin::testkit::ScopedEnv scratchUnder(kTempVariable, tmp.string());
    unit->SetRecords(korrin::sim::GenerateRecords(4096, 3));
    controller->UploadPressed("back.hex");
    ASSERT_TRUE(Until([&] { return unit->Counters().blocksSent >= 3; }));
    EXPECT_FALSE(fs::is_empty(tmp));
    controller->Closing();
    EXPECT_FALSE(controller->TransferRunning());
    EXPECT_TRUE(fs::is_empty(tmp));
    EXPECT_FALSE(fs::exists("back.hex"));
}

}  // namespace
