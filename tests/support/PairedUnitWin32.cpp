/*
 * Plays a UnitMachine against a serial line on a thread of its own. Each pass drains the incoming
 * bytes, feeds them to the machine, collects the output that is due and writes it back. The mutex
 * guards the machine and the error text, which callers read from other threads.
 */
#include "PairedUnit.h"

#include <exception>

namespace korrin::testkit {

namespace {

korrin::sim::UnitOptions Holding(korrin::sim::RecordMap records) {
    korrin::sim::UnitOptions options;
    options.records = std::move(records);
    return options;
}

}  // namespace

PairedUnit::PairedUnit(korrin::sim::RecordMap records) : machine(Holding(std::move(records))) {
    thread = std::thread([this] { Run(); });
}

PairedUnit::~PairedUnit() {
    stopping = true;
    // The loop sees the flag at its next pass; joining here keeps the members alive until then.
    thread.join();
}

void PairedUnit::Run() {
    try {
        while (!stopping) {
            const std::string in = line.Drain();
            const auto now = korrin::sim::UnitClock::now();
            std::string out;
            {
                std::lock_guard lock(mu);
                for (char c : in) machine.Receive(static_cast<uint8_t>(c), now);
                machine.Tick(now, in.empty());
                uint8_t byte = 0;
                while (machine.OutputDue(now, byte)) {
                    out += static_cast<char>(byte);
                    machine.PopOutput(true);
                }
            }
            // Written outside the lock, so a slow line does not hold up Counters or Records.
            if (!out.empty()) line.Write(out);
            if (in.empty() && out.empty()) std::this_thread::sleep_for(1ms);
        }
    } catch (const std::exception& e) {
        // An exception leaving the thread's function would end the process, so it is kept for
        // Error instead.
        std::lock_guard lock(mu);
        error = e.what();
    }
}

korrin::sim::UnitCounters PairedUnit::Counters() const {
    std::lock_guard lock(mu);
    return machine.Counters();
}

korrin::sim::RecordMap PairedUnit::Records() const {
    std::lock_guard lock(mu);
    return machine.Records();
}

void PairedUnit::SetRecords(korrin::sim::RecordMap records) {
    std::lock_guard lock(mu);
    machine.SetRecords(std::move(records));
}

std::string PairedUnit::Error() const {
    std::lock_guard lock(mu);
    return error;
}

}  // namespace korrin::testkit
