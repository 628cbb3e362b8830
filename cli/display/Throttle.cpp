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
    Progress counts = p;
    counts.seconds = 0;
    std::string key = FormatJson(counts);
    if (key == lastCounts) return false;
    lastCounts = std::move(key);
    return true;
}

bool Throttle::RedrawDue(uint64_t tick, bool force) {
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
