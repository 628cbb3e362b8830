#include "MultiRunner.h"

#include "PortTable.h"
#include "SerialDevicePath.h"

#include <cstdlib>
#include <filesystem>

namespace korrin::cli::multi {

void Run::ReadPortTable() {
    for (const std::string& line : NewTableWarnings(serial::RefreshPortTable())) display.Warning("korrin-dl: " + line);
}

size_t Run::WatchNewComPorts() {
    // An adapter plugged in since the last look gets its number now.
    ReadPortTable();
    roundEnded = false;
    size_t added = 0;
    for (const PortChoice& choice : EveryComPort()) {
        const bool known = std::any_of(units.begin(), units.end(), [&](const Unit& unit) {
            return unit.choice.number == choice.number ||
                   (unit.choice.number == 0 && serial::ResolvedDevice(unit.choice.number, unit.choice.path) ==
                                                   serial::ResolvedDevice(choice.number, choice.path));
        });
        if (known) continue;
        Unit& unit = Add(choice);
        unit.files = sharedFiles;
        // Without a file to read back into, the read-back fails and says so.
        if (scratch != nullptr) PreparePortFiles(spec, *scratch, unit.files);
        unit.driver.StartSearch();
        ++added;
    }
    return added;
}

void Run::LogResult(Unit& unit, const std::string& text) {
    if (log != nullptr) {
        StationResult r;
        r.time = UtcNow();
        r.host = host;
        r.port = unit.label;
        r.file = options.fileName;
        r.sha256 = sendSha256;
        r.fileRecords = sharedFiles.count.value_or(0);
        r.byId = unit.byId;
        r.result = OutcomeWord(unit.outcome);
        const Progress job = unit.JobProgress();
        r.records = job.records;
        r.naks = job.naks;
        r.timeouts = job.timeouts;
        r.seconds = unit.seconds;
        if (options.verifyAfter && unit.outcome == Outcome::Match) r.verify = "match";
        if (options.verifyAfter && !unit.differAddress.empty()) {
            r.verify = "differ";
            r.differAddress = unit.differAddress;
        }
        r.finalText = Printable(text);
        std::string error;
        if (!log->Append(r, error)) {
            // A result that is not in the log is no result a line can rely on.
            unit.details.push_back("Failed to Write the Log: " + error);
            unit.logFailed = true;
        }
    }
}

// A station: the loaded unit is asked for now and then ("T", as discovery
// asks, on the port still open from its load). The port is never closed
// meanwhile, so a device that goes away hangs it up and is seen within a
// tick, before another unit can take its place and pass for the one already
// loaded. A unit that stays but stops answering is gone once it has been
// silent as long as discovery waits, over several probes; a "r" at any time
// (a slow unit's late answer too) says it is still there.
void Run::AwaitLeaving(Unit& unit) {
    DlInterface& engine = *unit.engine;
    uint8_t bytes[64];
    int32_t got = 0;
    bool answered = false;
    while ((got = engine.ReadData(bytes, sizeof bytes)) > 0) {
        answered = answered || std::find(bytes, bytes + got, 'r') != bytes + got;
    }
    if (engine.LineLost() || !engine.IsOpened()) {
        LookForNext(unit);
        return;
    }
    if (answered) {
        unit.silentTicks = 0;
        unit.unanswered = 0;
    } else if (++unit.silentTicks >= kPresenceGoneTicks && unit.unanswered >= kPresenceGoneProbes) {
        // Gone without its device going: a unit swapped on an adapter that
        // stays, which the next one's by-id name (the adapter's) cannot tell
        // from this one. Only a unit that takes its device with it can come
        // back re-enumerated.
        loadedAt.erase(unit.byId);
        LookForNext(unit);
        return;
    }
    if (--unit.probeWait > 0) return;
    engine.SendByte('T');
    ++unit.unanswered;
    unit.probeWait = kPresenceProbeTicks;
}

std::string Run::IdentityOf(const DlInterface& engine) {
    // The device opened, not the one the number names after another reading.
    const std::string device = engine.OpenedDevicePath();
    if (device.empty()) return {};
    // Adapters presented through the device-list folder have their by-id names there.
    const char* list = std::getenv(serial::kDeviceListVariable);
    return list != nullptr && *list != '\0' ? serial::ByIdName(device, list) : serial::ByIdName(device);
}

bool Run::LoadedJustNow(Unit& unit) {
    if (!options.station || options.loadAgain || unit.byId.empty()) return false;
    const auto last = loadedAt.find(unit.byId);
    if (last == loadedAt.end()) return false;
    const auto since = loop.Elapsed() - last->second;
    if (since >= kSameUnitWindow) return false;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    display.Status(unit, std::filesystem::path(unit.byId).filename().string() + " loaded " +
                             std::to_string(seconds) + " s ago; not loaded again");
    unit.phase = Phase::Gone;
    unit.probeWait = kPresenceProbeTicks;
    unit.silentTicks = 0;
    unit.unanswered = 0;
    return true;
}

void Run::LookForNext(Unit& unit) {
    unit.phase = Phase::Search;
    unit.progress = Progress{};
    unit.shown.ForgetCounts();
    unit.driver.StartSearch();
    roundEnded = true;  // the next unit may be behind another adapter
    display.Status(unit, "Waiting for a Unit");
}

}  // namespace korrin::cli::multi
