/*
 * Remembers the last status, counts and redraw tick, so that callers can skip output that would
 * repeat or come too soon; a check that answers true also stores what it was given.
 */
#include "Throttle.h"

#include "OutputPump.h"
#include "Reporter.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace korrin::cli {

bool Throttle::StatusChanged(const std::string& text) {
    if (text == lastStatus) return false;
    lastStatus = text;
    return true;
}

bool Throttle::CountsChanged(const Progress& p) {
    const Counts counts{p.records, p.total, p.naks, p.timeouts};
    if (lastCounts == counts) return false;
    lastCounts = counts;
    return true;
}

bool Throttle::RedrawDue(uint64_t tick, bool force) {
    // After a draw at tick 100, tick 109 is refused and 110 passes.
    if (!force && lastDrawTick && tick < *lastDrawTick + kRedrawTicks) return false;
    lastDrawTick = tick;
    return true;
}

int TerminalColumns(std::FILE* stream) {
    struct winsize size {};
    if (ioctl(StreamDescriptor(stream), TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

}  // namespace korrin::cli
