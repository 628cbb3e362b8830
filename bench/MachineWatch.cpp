/*
 * Separates loader stalls that fall in a moment when the machine itself was held from the rest. A
 * thread started by the constructor sleeps to one deadline after another and records the late
 * wake-ups. Once Stop has joined it, that record is set against the stalls parsed from the
 * loader's figures, and the skipped slots of those that overlap are summed.
 */
#include "MachineWatch.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sys/prctl.h>

namespace korrin::bench {

namespace {
constexpr size_t kLateKept = 4096;  // a run with more is swamped; the first ones tell enough
}

MachineWatch::MachineWatch() {
    late.reserve(kLateKept);
    thread = std::thread([this] { Run(); });
}

MachineWatch::~MachineWatch() { Stop(); }

void MachineWatch::Stop() {
    stop = true;
    // The list has no lock; this join is what lets Record and Longest read it. A second call finds
    // nothing to join.
    if (thread.joinable()) thread.join();
}

void MachineWatch::Run() {
    // Without this the kernel may defer each wake-up by 50 us, at random.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    auto due = Clock::now() + kGrid;
    while (!stop) {
        std::this_thread::sleep_until(due);
        const auto woke = Clock::now();
        if (woke - due > kLate && late.size() < kLateKept) late.push_back({due, woke});
        // Counted from the wake-up: after a 40 ms hold, stepping the old deadline by 1 ms would
        // log the same hold many times over.
        due = woke + kGrid;
    }
}

std::vector<LoaderStall> LoaderStalls(const std::string& runFigures) {
    std::vector<LoaderStall> stalls;
    const auto figures = nlohmann::json::parse(runFigures, nullptr, false);
    if (figures.is_discarded() || !figures.is_object() || !figures.contains("stalls")) return stalls;
    // The loader's steady clock is CLOCK_MONOTONIC, as ours.
    const auto at = [](double seconds) {
        return MachineWatch::Clock::time_point(
            std::chrono::duration_cast<MachineWatch::Clock::duration>(std::chrono::duration<double>(seconds)));
    };
    for (const auto& stall : figures["stalls"]) {
        if (!stall.is_object()) continue;
        const double due = stall.value("dueMonotonicSeconds", 0.0);
        stalls.push_back({at(due), at(due + stall.value("lateMs", 0.0) / 1000), stall.value("skipped", uint64_t{0})});
    }
    return stalls;
}

uint64_t SkippedWhileHeld(const std::vector<LoaderStall>& stalls, const std::vector<MachineWatch::Late>& held) {
    uint64_t skipped = 0;
    for (const LoaderStall& stall : stalls) {
        const bool overlaps = std::any_of(held.begin(), held.end(), [&](const MachineWatch::Late& l) {
            // Touching ends do not count; a stall of 100 to 130 ms and a hold of 125 to 140 ms do.
            return l.due < stall.noticed && stall.due < l.woke;
        });
        if (overlaps) skipped += stall.skipped;
    }
    return skipped;
}

MachineWatch::Clock::duration MachineWatch::Longest() const {
    Clock::duration longest{};
    for (const Late& l : late) longest = std::max(longest, l.woke - l.due);
    return longest;
}

}  // namespace korrin::bench
