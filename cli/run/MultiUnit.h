// One port of a run of several: its engine, where it is, and what it has
// shown; stepped by the run (MultiRunner.h), drawn by MultiDisplay.
#pragma once

#include "DlInterface.h"
#include "Outcome.h"
#include "PortChoice.h"
#include "PortDriver.h"
#include "Reporter.h"
#include "TickLoop.h"

#include <algorithm>
#include <cstdint>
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
// The unit's "r" must come within the find exchange's own time.
constexpr int kPresenceReplyTicks = 25;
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
    std::string file;  // the record file this port's transfer reads or writes
    std::string verifyFile;  // download --verify: the unit's records read back
    bool verifying = false;  // the transfer under way is that read-back
    std::string differAddress;  // where the read-back first differs, "" when it did not
    std::optional<uint32_t> total;
    Progress progress;  // the transfer's, as shown; none between a station's units
    Progress loaded;    // download --verify: the load's, kept while its read-back runs
    TickLoop::Clock::duration jobStarted{};  // the load's (or the one transfer's) start
    double transferSeconds = 0;  // from jobStarted to the port's end; 0 when nothing was sent
    Throttle shown;  // its status and progress as last shown
    Outcome outcome = Outcome::Complete;
    std::string finalText;
    std::vector<std::string> details;
    std::vector<PortReason> reasons;  // why no unit was found
    bool logFailed = false;  // a station's line for this unit could not be written
    double seconds = 0;
    int probeWait = 0;   // ticks until the next presence probe
    int probeReply = 0;  // ticks left for the answer to the probe sent, 0 when none is out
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
        if (!verifying) return progress;
        Progress job = loaded;
        job.naks = Sum(loaded.naks, progress.naks);
        job.timeouts = Sum(loaded.timeouts, progress.timeouts);
        job.seconds = transferSeconds;
        return job;
    }

private:
    static uint16_t Sum(uint16_t a, uint16_t b) {
        return static_cast<uint16_t>(std::min<uint32_t>(uint32_t{a} + b, UINT16_MAX));
    }
};

}  // namespace korrin::cli::multi
