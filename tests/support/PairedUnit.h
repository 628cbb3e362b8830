// The simulated unit's protocol machine played on the far end of the pair of
// ports the Windows test run links (PtyKit.h): the loader finds it on COM3.
// Windows only; on Linux the simulated unit (UnitSim) makes its own pty.
// The machine runs on a thread of its own, as a unit runs beside the loader.
#pragma once

#include "PtyKit.h"
#include "UnitMachine.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace korrin::testkit {

class PairedUnit {
public:
    // Holding records, for an upload to send.
    explicit PairedUnit(korrin::sim::RecordMap records = {});
    ~PairedUnit();
    PairedUnit(const PairedUnit&) = delete;
    PairedUnit& operator=(const PairedUnit&) = delete;

    korrin::sim::UnitCounters Counters() const;
    korrin::sim::RecordMap Records() const;
    void SetRecords(korrin::sim::RecordMap records);
    // Why the unit stopped playing its end of the line; empty while it plays.
    std::string Error() const;

private:
    void Run();

    PtyUnit line{3};
    mutable std::mutex mu;
    korrin::sim::UnitMachine machine;
    std::string error;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

}  // namespace korrin::testkit
