// Which device each port number 1..9 names for one Serial: the usual rule
// (./COM<n> when present, else /dev/ttyS<n-1>), a device path the user chose,
// or nothing at all (the port fails to open without any device being touched).
// Fixed storage, so a Serial keeps its own copy and Open reads it without
// allocating. Numbers outside 1..9 always follow the usual rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace korrin::serial {

class PortMap {
public:
    static constexpr int32_t kFirstPort = 1;
    static constexpr int32_t kLastPort = 9;
    // Longest device path kept, terminating NUL included. /dev/serial/by-id
    // names of USB adapters run to about 100 characters.
    static constexpr size_t kPathCapacity = 256;

    enum class Choice : uint8_t { Usual, Device, NotSelected };

    // Every port by the usual rule.
    PortMap() = default;
    // Only port keeps the usual rule; every other number is not selected.
    static PortMap OnlyPort(int32_t port);
    // Only port names devicePath; every other number is not selected. False
    // (error says why) for a port outside 1..9, an empty path or one too long.
    static bool OnlyDevice(int32_t port, const char* devicePath, PortMap& map, std::string& error);

    Choice ChoiceFor(int32_t port) const;
    // The chosen path of a Device port, else nullptr.
    const char* DeviceFor(int32_t port) const;
    // The highest number that is not "not selected" (0 when none): a search
    // need not go past it.
    int32_t LastSelectedPort() const;

private:
    struct Entry {
        Choice choice = Choice::Usual;
        char path[kPathCapacity] = {};
    };
    static bool InRange(int32_t port) { return port >= kFirstPort && port <= kLastPort; }

    Entry entries[kLastPort];
};

}  // namespace korrin::serial
