#include "MultiRunner.h"

#include "PortTable.h"
#include "SerialDevicePath.h"

namespace korrin::cli::multi {

size_t Run::WatchNewComPorts() {
    // An adapter plugged in since the last look gets its number now.
    for (const std::string& line : NewTableWarnings(serial::RefreshPortTable())) display.Warning("korrin-dl: " + line);
    size_t added = 0;
    for (const PortChoice& choice : EveryComPort()) {
        const bool known = std::any_of(units.begin(), units.end(), [&](const Unit& unit) {
            return unit.choice.number == choice.number ||
                   (unit.choice.number == 0 && serial::ResolvedDevice(unit.choice.number, unit.choice.path) ==
                                                   serial::ResolvedDevice(choice.number, choice.path));
        });
        if (known) continue;
        Unit& unit = Add(choice);
        unit.file = sendFile;
        unit.total = sendTotal;
        // Without a file to read back into, the read-back fails and says so.
        if (options.verifyAfter && scratch != nullptr) unit.verifyFile = scratch->NewRecordFile();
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
        r.fileRecords = expectedCount;
        char device[PortMap::kPathCapacity];
        if (unit.engine->PortDevicePath(unit.engine->portNumber, device, sizeof device)) {
            r.byId = serial::ByIdName(device);
        }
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
// asks, on the port still open from its load) until it does not answer
// with "r" in time or its device has gone; then the next unit is looked
// for. The port is never closed meanwhile, so a device that goes away
// hangs it up and is seen within a tick, before another unit can take its
// place and pass for the one already loaded.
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
    if (unit.probeReply > 0) {
        if (answered) {
            unit.probeReply = 0;
            unit.probeWait = kPresenceProbeTicks;
        } else if (--unit.probeReply == 0) {
            LookForNext(unit);
        }
        return;
    }
    if (--unit.probeWait > 0) return;
    engine.SendByte('T');
    unit.probeReply = kPresenceReplyTicks;
}

void Run::LookForNext(Unit& unit) {
    unit.phase = Phase::Search;
    unit.progress = Progress{};
    unit.shown.ForgetCounts();
    unit.driver.StartSearch();
    display.Status(unit, "Waiting for a Unit");
}

}  // namespace korrin::cli::multi
