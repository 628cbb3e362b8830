// A transfer's counts as every face shows them, and the engine's status text
// made safe to show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korrin::loader {

struct Progress {
    uint32_t records = 0;
    std::optional<uint32_t> total;  // unknown for an upload
    uint16_t naks = 0;
    uint16_t timeouts = 0;
    double seconds = 0;

    double Rate() const { return seconds > 0 ? records / seconds : 0; }
};

// The engine's status text with anything that is not printable ASCII escaped.
std::string CleanStatus(const char* text);

}  // namespace korrin::loader
