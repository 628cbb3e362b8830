// One engine on one chosen port: the search with its round cut and passes,
// a transfer's steps and progress, the line-lost check, and how the port's
// run ended. A run of one port drives one (Session); a run of several, one
// per port on one loop (MultiRunner.h). Each host keeps its clock, its waits
// and its display.
#pragma once

#include "DlInterface.h"
#include "Outcome.h"
#include "PortChoice.h"
#include "Progress.h"

#include <chrono>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class DlConfig;

namespace korrin::loader {

class PortDriver {
public:
    using Clock = std::chrono::steady_clock;

    explicit PortDriver(DlInterface& engine);

    // Searches only the chosen device: the engine's port map is set for it,
    // and a round ends once discovery has passed the chosen port number.
    void Choose(const PortChoice& choice);
    const std::optional<PortChoice>& Chosen() const { return chosen; }

    // A search from port 1, its passes counted from 0.
    void StartSearch();
    // NewPass: a round ended without a unit and the next began in the same
    // step, as the window does. NoUnit: the last of passLimit rounds ended
    // (0: search for ever).
    enum class Search { Pending, Found, NewPass, NoUnit };
    Search StepSearch(DlConfig& config, int passLimit);
    int Passes() const { return passes; }

    // A download sends file, an upload writes it; total: the records a
    // download sends, for the progress. started: the host's clock now.
    void StartTransfer(bool download, const std::string& file, std::optional<uint32_t> total,
                       Clock::duration started);
    // One step of the transfer at now; nothing while it goes on, else
    // Complete, Failed or LineLost (the file then closed as after a failure).
    std::optional<Outcome> StepTransfer(DlConfig& config, Clock::duration now);
    // The engine's counters after the last step.
    const Progress& LastProgress() const { return progress; }
    // A transfer given up (interrupted): its file closed as the engine
    // closes it after any failure.
    void Abandon();

    // The engine's status as a line shows it, label naming the port.
    std::string Status(const std::string& label) const;
    // "Line Lost on Port n (device): ...", naming the device the transfer's
    // port was opened on, not the one its number names by now (the port
    // table may have been read again since the device went).
    std::string LostLineText() const;
    // After a failed transfer whose text is about the record file: the path
    // tried and why; empty otherwise.
    std::string FileReason() const;
    // One reason per port the last search probed.
    std::vector<PortReason> WhyNoUnit() const;

    DlInterface& Engine() { return engine; }

private:
    DlInterface& engine;
    std::optional<PortChoice> chosen;
    int32_t lastPort = serial::PortMap::kLastPort;
    int passes = 0;
    bool download = false;
    std::string file;
    std::optional<uint32_t> total;
    std::string device;  // the device the transfer's port was opened on
    Clock::duration started{};
    Progress progress;
};

// States that no longer use the line: a transfer that reached them ends as
// the engine decides, even if the device has gone in the meantime.
bool Ending(uint16_t state);

// A read-back compared with the file sent: Match with "Records Match (N
// records)", or Different with the first difference and its address.
struct ReadBackVerdict {
    Outcome outcome = Outcome::Match;
    std::string text;
    std::string address;  // four hex digits when Different
};
ReadBackVerdict CompareReadBack(const std::string& sentFile, uint32_t sentCount, const std::string& readBackFile);

}  // namespace korrin::loader
