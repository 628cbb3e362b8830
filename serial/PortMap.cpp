/*
 * Holds one choice for each port number, with the two factories building a restricted map and the
 * look-ups checking the range before they touch an entry.
 */
#include "PortMap.h"

#include <cstring>

namespace korrin::serial {

// A port outside 1..9 matches no entry, which leaves all nine numbers not selected.
PortMap PortMap::OnlyPort(int32_t port) {
    PortMap map;
    for (int32_t p = kFirstPort; p <= kLastPort; ++p) {
        if (p != port) map.entries[p - 1].choice = Choice::NotSelected;
    }
    return map;
}

bool PortMap::OnlyDevice(int32_t port, const char* devicePath, PortMap& map, std::string& error) {
    if (!InRange(port)) {
        error = "port number " + std::to_string(port) + " is not 1 to 9";
        return false;
    }
    const size_t length = devicePath == nullptr ? 0 : std::strlen(devicePath);
    if (length == 0) {
        error = "no device path given";
        return false;
    }
    // The NUL needs a place too: 255 characters fit, 256 do not.
    if (length >= kPathCapacity) {
        error = "device path longer than " + std::to_string(kPathCapacity - 1) + " characters";
        return false;
    }
    // map is assigned only after the checks have passed, so a refused call leaves it unchanged.
    map = OnlyPort(port);
    Entry& entry = map.entries[port - 1];
    entry.choice = Choice::Device;
    std::memcpy(entry.path, devicePath, length + 1);
    return true;
}

PortMap::Choice PortMap::ChoiceFor(int32_t port) const {
    return InRange(port) ? entries[port - 1].choice : Choice::Usual;
}

const char* PortMap::DeviceFor(int32_t port) const {
    return ChoiceFor(port) == Choice::Device ? entries[port - 1].path : nullptr;
}

// After OnlyPort(3) the search runs down from 9 and stops at 3.
int32_t PortMap::LastSelectedPort() const {
    for (int32_t p = kLastPort; p >= kFirstPort; --p) {
        if (entries[p - 1].choice != Choice::NotSelected) return p;
    }
    return kFirstPort - 1;
}

}  // namespace korrin::serial
