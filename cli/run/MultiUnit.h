// One port of a run of several: its engine, where it is, and what it has
// shown; stepped by the run (MultiRunner.h), drawn by MultiDisplay.
#pragma once

#include "DlInterface.h"
#include "JobLayer.h"
#include "Reporter.h"
#include "TickLoop.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korrin::cli::multi {

using serial::PortMap;

// A station asks a loaded unit whether it is still there every 100 ms, on
// the port it loaded it on, which stays open: a unit swapped for another
// between two looks would pass for the one already loaded and go unloaded.
// One "T" and one "r" each time is nothing beside a load on the same line.
constexpr int kPresenceProbeTicks = 10;
// A unit left in place counts as gone only once it has let several probes
// go unanswered over as long as discovery itself waits for a "r": a slow
// unit is never taken for a new one and loaded again. A device that hangs
// up or vanishes is gone at once.
constexpr int kPresenceGoneTicks = 250;
constexpr int kPresenceGoneProbes = 3;
// A unit back under the same by-id name this soon after its load is the same
// unit come back (re-enumerated after programming), not a new one.
constexpr auto kSameUnitWindow = std::chrono::seconds(10);
// With --port COM, a station looks for newly present ports once a second.
constexpr uint64_t kComLookTicks = 100;

// Gone: a station waits for the loaded unit to leave.
enum class Phase { Search, Transfer, Gone, Done };

struct Unit {
    PortChoice choice;
    std::string label;
    std::unique_ptr<DlInterface> engine = std::make_unique<DlInterface>();
    PortDriver driver{*engine};
    Phase phase = Phase::Search;
    JobFiles files;  // what this port's jobs read and write
    std::optional<PortJob> job;  // the job under way, or the port's last
    std::string differAddress;  // where the read-back first differs, "" when it did not
    Progress progress;  // the transfer's, as shown; none between a station's units
    TickLoop::Clock::duration jobStarted{};  // the load's (or the one transfer's) start
    double transferSeconds = 0;  // from jobStarted to the port's end; 0 when nothing was sent
    Throttle shown;  // its status and progress as last shown
    Outcome outcome = Outcome::Complete;
    std::string finalText;
    std::vector<std::string> details;
    std::vector<PortReason> reasons;  // why no unit was found
    std::string byId;  // the unit's adapter as it was found (by-id name), for the log
    bool logFailed = false;  // a station's line for this unit could not be written
    double seconds = 0;
    int probeWait = 0;   // ticks until the next presence probe
    int silentTicks = 0;  // ticks since the unit last said "r"
    int unanswered = 0;   // probes sent since then
    size_t startWait = 0;  // ticks before this port's search begins
    // Fast timing: this port's own grid, its next slot, the reply its next
    // step waits for, the looks at a reply partly in, and the bytes last
    // seen waiting (-1: look again).
    TickGrid grid;
    TickGrid::Slot slot;
    int32_t awaited = 0;
    int looks = 0;
    int32_t seen = -1;

    // Whether the port did its job: a result the log lacks is no result.
    bool Ok() const { return Succeeded(outcome) && !logFailed; }

    // What the port's job did, for its line in the table or the log: a
    // read-back reports the load's records, and the naks and time-outs of
    // both transfers.
    Progress JobProgress() const {
        if (!job || !job->ReadingBack()) return progress;
        Progress both = job->JobProgress();
        both.seconds = transferSeconds;
        return both;
    }
};

// A deque: a port added during the run (a station's --port COM) leaves the
// others, and the jobs that refer to their drivers, where they are.
using UnitList = std::deque<Unit>;

}  // namespace korrin::cli::multi
