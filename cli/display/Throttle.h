// What a display shows only when it has changed, and redraws only so often:
// one for the one-port lines and bar, one per port of a run of several.
#pragma once

#include "JobLayer.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace korrin::cli {

class Throttle {
public:
    // True when text differs from the status last given, which it becomes.
    bool StatusChanged(const std::string& text);
    const std::string& LastStatus() const { return lastStatus; }
    // True when the progress counts differ from the last shown (the rate,
    // which changes every tick, aside), which they become.
    bool CountsChanged(const Progress& p);
    void ForgetCounts() { lastCounts.reset(); }
    // True when a redraw is due at tick: kRedrawTicks after the last, or forced.
    bool RedrawDue(uint64_t tick, bool force = false);
    void ForgetRedraw() { lastDrawTick.reset(); }

private:
    std::string lastStatus;
    // Compared field by field: this runs once a block, and a fast line
    // moves thousands of blocks a second.
    struct Counts {
        uint32_t records = 0;
        std::optional<uint32_t> total;
        uint16_t naks = 0;
        uint16_t timeouts = 0;
        bool operator==(const Counts&) const = default;
    };
    std::optional<Counts> lastCounts;
    std::optional<uint64_t> lastDrawTick;
};

// The width of the terminal stream is on, asked at each call (it may be
// resized); 0 when it is no terminal.
int TerminalColumns(std::FILE* stream);

}  // namespace korrin::cli
