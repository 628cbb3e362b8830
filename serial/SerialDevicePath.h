// Facts about the device a port or a path leads to, for those who name or
// log it; Serial::DevicePath is the naming rule itself.
#pragma once

#include <cstdint>
#include <string>

namespace korrin::serial {

// The device path leads to, links followed; "" when it leads nowhere.
std::string ResolvedPath(const std::string& path);

// The device port number (the usual naming rule) or, for number 0, path
// leads to, links followed; the path itself when it leads nowhere, "" when
// the number names no path. Two ports with the same answer are one device.
std::string ResolvedDevice(int32_t number, const std::string& path);

// The entry of folder (the system's by-id names) that leads to the same
// device as path, or "". Windows has no such names: always "" there.
std::string ByIdName(const std::string& path, const std::string& folder = "/dev/serial/by-id");

}  // namespace korrin::serial
