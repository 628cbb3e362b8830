// Which device a port number names on Linux (./COM<n>, the port table,
// /dev/ttyS<n-1>), and the by-id name a device has.
#include "PortTable.h"
#include "Serial.h"
#include "SerialDevicePath.h"

#include <cstdio>
#include <filesystem>
#include <sys/stat.h>

bool Serial::DevicePath(int32_t portValue, char* buffer, size_t bufferSize) {
    if (buffer == nullptr || bufferSize == 0) return false;
    int n = std::snprintf(buffer, bufferSize, "./COM%d", static_cast<int>(portValue));
    if (n < 0 || static_cast<size_t>(n) >= bufferSize) return false;
    struct stat st;
    if (lstat(buffer, &st) == 0) return true;  // present, even as a dangling link
    if (const char* device = korrin::serial::TableDeviceFor(portValue)) {
        n = std::snprintf(buffer, bufferSize, "%s", device);
        return n >= 0 && static_cast<size_t>(n) < bufferSize;
    }
    n = std::snprintf(buffer, bufferSize, "%s/ttyS%lld", korrin::serial::FallbackFolder(),
                      static_cast<long long>(portValue) - 1);
    return n >= 0 && static_cast<size_t>(n) < bufferSize;
}

namespace korrin::serial {

std::string ByIdName(const std::string& path, const std::string& folder) {
    const std::string device = ResolvedPath(path);
    if (device.empty()) return {};
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (ResolvedPath(entry.path().string()) == device) return entry.path().string();
    }
    return {};
}

}  // namespace korrin::serial
