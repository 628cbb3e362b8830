// A run of several ports: one engine per port, every one stepped on one
// tick loop (or each on its own grid with fast timing); a station's watch
// for the unit to leave and its log are in Station.cpp.
#pragma once

#include "AwaitedReply.h"
#include "DlConfig.h"
#include "MultiDisplay.h"
#include "MultiRun.h"
#include "MultiUnit.h"
#include "JobLayer.h"
#include "Session.h"
#include "StationLog.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korrin::cli::multi {

class Run {
public:
    Run(const std::vector<PortChoice>& ports, DlConfig& configRef, TickLoop& loopRef, const MultiOptions& optionsRef,
        MultiDisplay& displayRef, const volatile std::sig_atomic_t& stopFlagRef)
        : config(configRef), loop(loopRef), options(optionsRef), display(displayRef), stopFlag(stopFlagRef) {
        for (const PortChoice& choice : ports) Add(choice);
    }

    // A port to load units on; the labels of all are found again, as a new
    // port may share the end of a path with one already there.
    Unit& Add(const PortChoice& choice) {
        Unit& unit = units.emplace_back();
        unit.choice = choice;
        unit.driver.Choose(choice);
        std::vector<PortChoice> choices;
        for (const Unit& each : units) choices.push_back(each.choice);
        const std::vector<std::string> labels = PortLabels(choices);
        for (size_t i = 0; i < units.size(); ++i) units[i].label = labels[i];
        return unit;
    }

    UnitList& Units() { return units; }

    // Every port's file is set before the run starts.
    void Go() {
        // The ports start one tick apart. Opening a port looks through /proc
        // for other programs holding its device, a few milliseconds on a busy
        // machine: dozens of ports opened in the same tick would overrun it.
        for (size_t i = 0; i < units.size(); ++i) {
            units[i].driver.StartSearch();
            units[i].startWait = i;
        }
        if (loop.GetTiming() == Timing::Fast) {
            GoFast();
            return;
        }
        size_t active = units.size();
        while (active > 0 || (options.watchEveryCom && stopFlag == 0)) {
            loop.Wait();
            const bool stopped = stopFlag != 0;
            if (!stopped && options.watchEveryCom && loop.Ticks() >= nextComLook) {
                nextComLook = loop.Ticks() + kComLookTicks;
                active += WatchNewComPorts();
            }
            if (!stopped) ReadTableForNewRound();
            for (Unit& unit : units) {
                if (unit.phase == Phase::Done) continue;
                StepUnit(unit, stopped);
                if (unit.phase == Phase::Done) --active;
            }
            display.Draw(units, loop.Ticks(), active == 0);
        }
    }

private:
    // One step of one port, whatever it is doing.
    void StepUnit(Unit& unit, bool stopped) {
        if (stopped) {
            // A station between units simply stops.
            if (!options.station || unit.phase == Phase::Transfer) {
                End(unit, Outcome::Interrupted, kInterruptedText);
            }
            unit.phase = Phase::Done;
        } else if (unit.phase == Phase::Search) {
            if (unit.startWait > 0) {
                --unit.startWait;
            } else {
                Search(unit);
            }
        } else if (unit.phase == Phase::Transfer) {
            Transfer(unit);
        } else {
            AwaitLeaving(unit);
        }
    }

    // The reply a port's next step waits for: none while it waits its turn to
    // start or for a loaded unit to leave.
    static int32_t Awaited(const Unit& unit) {
        if (unit.phase == Phase::Gone || (unit.phase == Phase::Search && unit.startWait > 0)) return 0;
        return AwaitedReplyBytes(*unit.engine);
    }

    // Fast timing: every port steps on its own grid, on its tick or at once
    // when the reply its engine waits for is complete, with the rules of one
    // port's fast timing (TickLoop). One wait covers every port's line and
    // the nearest deadline; a port never holds another back.
    void GoFast() {
        loop.Wait();  // anchors the run's clock
        for (Unit& unit : units) unit.slot = TickGrid::Slot{{}, {}, true};
        std::vector<Serial::DataWatch> watches;
        watches.reserve(units.size());
        size_t active = units.size();
        auto nextComLookAt = loop.Now();
        while (active > 0 || (options.watchEveryCom && stopFlag == 0)) {
            const bool stopped = stopFlag != 0;
            if (!stopped && options.watchEveryCom && loop.Now() >= nextComLookAt) {
                nextComLookAt = loop.Now() + kComLookTicks * TickLoop::kTick;
                active += WatchNewComPorts();  // a new port's first step is due at once
            }
            if (!stopped) ReadTableForNewRound();
            bool stepped = false;
            for (Unit& unit : units) {
                if (unit.phase == Phase::Done) continue;
                const auto now = loop.Now();
                bool early = false;
                bool due = stopped || unit.slot.dueNow || now >= unit.slot.deadline;
                if (!due && unit.awaited > 0 && now >= unit.slot.opens && !unit.engine->LineLost()) {
                    if (unit.seen < 0) unit.seen = unit.engine->ReadDataWaiting();
                    due = early = unit.seen >= unit.awaited;
                }
                if (!due) continue;
                stepped = true;
                if (unit.grid.Anchored()) {
                    unit.grid.Begin(now, early);
                } else {
                    unit.grid.Anchor(now);
                }
                const StepMark mark = MarkStep(*unit.engine);
                StepUnit(unit, stopped);
                if (unit.phase == Phase::Done) {
                    --active;
                    loop.Merge(unit.grid);
                    continue;
                }
                const auto after = loop.Now();
                if (early && StepTookReply(mark, *unit.engine)) unit.grid.TookReply(after);
                unit.slot = unit.grid.Next(after);
                unit.awaited = Awaited(unit);
                unit.looks = 0;
                unit.seen = -1;
            }
            if (stepped) {
                display.Draw(units, static_cast<uint64_t>(loop.Elapsed() / TickLoop::kTick), active == 0);
                continue;
            }
            const auto now = loop.Now();
            auto until = options.watchEveryCom ? nextComLookAt : TickLoop::Clock::time_point::max();
            watches.clear();
            for (Unit& unit : units) {
                if (unit.phase == Phase::Done) continue;
                until = std::min(until, unit.slot.deadline);
                if (unit.awaited <= 0) continue;
                if (now < unit.slot.opens) {
                    until = std::min(until, unit.slot.opens);
                } else {
                    watches.push_back(Serial::DataWatch{unit.engine.get(), unit.awaited, &unit.looks, &unit.seen});
                }
            }
            Serial::WaitForAnyData(watches.data(), watches.size(), until);
        }
    }

private:
    // The ports 1..9 whose device has appeared since the last look, each
    // unless it leads to a device already watched; returns how many.
    size_t WatchNewComPorts();
    // The port table read again now, its warnings shown.
    void ReadPortTable();
    // Once a port's round has ended: the next round's opens follow the
    // adapters plugged and pulled meanwhile. One read serves every port
    // whose round ended since the last.
    void ReadTableForNewRound() {
        if (!roundEnded) return;
        roundEnded = false;
        ReadPortTable();
    }

    void End(Unit& unit, Outcome outcome, const std::string& text) {
        unit.driver.Abandon();
        unit.transferSeconds = unit.phase == Phase::Transfer
                                   ? std::chrono::duration<double>(loop.Elapsed() - unit.jobStarted).count()
                                   : 0;
        unit.phase = Phase::Done;
        unit.outcome = outcome;
        unit.finalText = text;
        if (!options.station) {
            unit.seconds = std::chrono::duration<double>(loop.Elapsed()).count();
            display.Ended(unit, false);
            return;
        }
        unit.seconds = unit.transferSeconds;
        LogResult(unit, text);
        ++(unit.Ok() ? loaded : failed);
        if (unit.Ok() && !unit.byId.empty()) loadedAt[unit.byId] = loop.Elapsed();
        display.SetCounts(loaded, failed);
        display.Ended(unit, true);
        unit.details.clear();
        unit.differAddress.clear();
        unit.job.reset();
        unit.logFailed = false;
        unit.phase = Phase::Gone;
        unit.probeWait = kPresenceProbeTicks;
        unit.silentTicks = 0;
        unit.unanswered = 0;
    }

    // A station between units (Station.cpp): the loaded unit watched until
    // it has gone, then the next one looked for.
    void AwaitLeaving(Unit& unit);
    void LookForNext(Unit& unit);
    // The by-id name of the device the engine's port is open on ("" when none).
    static std::string IdentityOf(const DlInterface& engine);
    // A station: the unit found is one it loaded moments ago (a board that
    // comes back under its own USB serial after being programmed): said so,
    // and watched until it leaves instead of being loaded again.
    bool LoadedJustNow(Unit& unit);
    std::map<std::string, TickLoop::Clock::duration> loadedAt;  // by-id name: when its unit was last loaded
    // The unit's line in the station's log, when there is one.
    void LogResult(Unit& unit, const std::string& text);

public:
    int Loaded() const { return loaded; }
    int FailedUnits() const { return failed; }
    StationLog* log = nullptr;

private:

    void Search(Unit& unit) {
        const PortDriver::Search search = unit.driver.StepSearch(config, options.station ? 0 : options.passes);
        if (search == PortDriver::Search::NoUnit) {
            unit.reasons = unit.driver.WhyNoUnit();
            End(unit, Outcome::NoUnit, kNoUnitText);
            return;
        }
        if (search == PortDriver::Search::NewPass) {
            roundEnded = true;
            return;
        }
        display.Status(unit, unit.driver.Status(unit.label));
        if (search != PortDriver::Search::Found) return;
        if (options.command == MultiCommand::Find) {
            End(unit, Outcome::Found, unit.choice.Name());
            return;
        }
        // Who the unit is, taken while its device is there: a load that ends
        // with the device gone is logged after it has gone.
        unit.byId = IdentityOf(*unit.engine);
        if (LoadedJustNow(unit)) return;
        // As a single run does: the transfer starts within the tick that found the unit.
        unit.phase = Phase::Transfer;
        unit.jobStarted = loop.Elapsed();
        unit.job.emplace(unit.driver, spec, unit.files);
        unit.job->Start(loop.Elapsed());
    }

    void Transfer(Unit& unit) {
        const std::optional<JobResult> ended = unit.job->Step(config, loop.Elapsed());
        if (const auto load = unit.job->TakeLoaded()) {
            // Loaded: its counts and text shown, while its read-back begins on the same line.
            unit.progress = load->progress;
            display.TransferProgress(unit);
            display.Status(unit, CleanStatus(load->text.c_str()));
        }
        unit.progress = unit.driver.LastProgress();
        display.TransferProgress(unit);
        if (!ended) {
            display.Status(unit, CleanStatus(unit.engine->GetStatusMessage()));
            return;
        }
        unit.differAddress = unit.job->DifferAddress();
        unit.details.insert(unit.details.end(), ended->details.begin(), ended->details.end());
        // The engine's texts are shown escaped; the job's own are printable already.
        const bool engineText = ended->outcome == Outcome::Complete || ended->outcome == Outcome::Failed;
        End(unit, ended->outcome, engineText ? CleanStatus(ended->text.c_str()) : ended->text);
    }

public:
    // Every port's job, and the files all ports share (the records sent or
    // compared with), for ports watched from later on too.
    JobSpec spec;
    JobFiles sharedFiles;
    // Where read-backs go, for ports watched from later on.
    ScratchFolder* scratch = nullptr;
    // For the station's log: the SHA-256 of the file as given, and this machine.
    std::string sendSha256;
    std::string host = HostName();

private:
    DlConfig& config;
    TickLoop& loop;
    const MultiOptions& options;
    MultiDisplay& display;
    const volatile std::sig_atomic_t& stopFlag;
    UnitList units;
    uint64_t nextComLook = kComLookTicks;
    bool roundEnded = false;  // some port's search began a new round: the table is read before its next step
    int loaded = 0;
    int failed = 0;
};

}  // namespace korrin::cli::multi
