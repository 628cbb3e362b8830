// --port: the one device a run searches, and why a search found no unit.
#pragma once

#include "PortMap.h"
#include "PortTable.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class Serial;

namespace korrin::loader {

// What a reading of the table tells a person that this process has not yet
// said: its changes, why it holds for this run only, adapters left without a
// number. Each line is returned once per process; every face says them,
// also when quiet (the table is read again at every search round).
std::vector<std::string> NewTableWarnings(const serial::PortTable& table);

// What --port names: a port number 1 to 9 (named by the usual rule) or a
// device path, kept as given.
struct PortChoice {
    int32_t number = 0;  // 1 to 9 for a number, else 0
    std::string path;    // the device path as given, for a path

    // What a run prints for the port it found: the path as given, or COM<n>.
    std::string Name() const;
};

// "COM3" or "3" (any case): the number, else 0.
int32_t ComNumber(const std::string& text);

// A text of digits or COM<digits> (any case) is a port number (1 to 9, else
// an error); anything else is a path (./COM3 names the entry itself).
std::optional<PortChoice> ParsePortChoice(const std::string& text, std::string& error);

// The port map that makes a search probe only the chosen device. A path takes
// port number 1, the first one discovery tries.
serial::PortMap PortMapFor(const PortChoice& choice);

// The engine's status as a line shows it: nothing while the engine passes
// over a port number that is not searched, and where the engine's "Port N"
// is not the port the user knows as label (a device named by path is the
// engine's port 1), the label in brackets after it.
std::string ShownStatus(const Serial& serial, int32_t enginePort, const std::string& status,
                        const std::string& label);

struct PortReason {
    std::string port;    // COM<n>, or the path as given with --port
    std::string device;  // the path the attempt used
    std::string key;     // a fixed word for machines (no-answer, busy, ...)
    std::string text;    // the reason for a person
};

// One reason per port the last search probed, in port order.
std::vector<PortReason> WhyNoUnit(const Serial& serial, const std::optional<PortChoice>& choice);

}  // namespace korrin::loader
