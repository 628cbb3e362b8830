// A sleeper of the bench's own that runs beside the loader, waking every
// millisecond, and notes each time it woke late by more than kLate. On a virtual machine the
// host now and then holds every vCPU for tens of milliseconds; a loader stall
// that falls in such a moment is the machine's, which this shows, since a
// loader busy with its own work leaves the other core (and this sleeper) free.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace korrin::bench {

class MachineWatch {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kGrid{1};
    static constexpr std::chrono::milliseconds kLate{5};

    struct Late {
        Clock::time_point due;
        Clock::time_point woke;
    };

    MachineWatch();
    ~MachineWatch();
    MachineWatch(const MachineWatch&) = delete;
    MachineWatch& operator=(const MachineWatch&) = delete;

    // Ends the watch; the record may be read from then on.
    void Stop();
    const std::vector<Late>& Record() const { return late; }
    // The longest it was held, zero when never past kLate.
    Clock::duration Longest() const;

private:
    void Run();

    std::atomic<bool> stop{false};
    std::vector<Late> late;
    std::thread thread;
};

// A stall the loader lists in its run figures: the step due at `due` ran no
// earlier than `noticed`, and `skipped` slots were passed over.
struct LoaderStall {
    MachineWatch::Clock::time_point due;
    MachineWatch::Clock::time_point noticed;
    uint64_t skipped = 0;
};
std::vector<LoaderStall> LoaderStalls(const std::string& runFigures);

// The slots skipped in those stalls that overlap a moment the sleeper was held.
uint64_t SkippedWhileHeld(const std::vector<LoaderStall>& stalls, const std::vector<MachineWatch::Late>& held);

}  // namespace korrin::bench
