/*
 * Accepts a path that leads to a character device, unless it resolves to a ttyS port whose type in
 * sysfs reads 0.
 */
#include "PortPresence.h"

#include "SerialDevicePath.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace korrin::serial {

namespace {

// A /dev/ttyS<n> the kernel reserves without hardware behind it reports UART type 0.
bool SerialPortWithoutHardware(const std::string& device) {
    const std::string name = std::filesystem::path(device).filename().string();
    if (name.rfind("ttyS", 0) != 0) return false;
    std::ifstream type("/sys/class/tty/" + name + "/type");
    // A type that cannot be read makes the result false, so the port still counts as present.
    int value = -1;
    return type >> value && value == 0;
}

}  // namespace

bool PortPresent(const char* devicePath) {
    struct stat status {};
    if (stat(devicePath, &status) != 0 || !S_ISCHR(status.st_mode)) return false;
    // Links are resolved first because the ttyS test looks at the last part of the name, which a
    // link such as COM3 would hide.
    const std::string resolved = ResolvedPath(devicePath);
    return resolved.empty() || !SerialPortWithoutHardware(resolved);
}

}  // namespace korrin::serial
