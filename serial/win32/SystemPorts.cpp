/*
 * Builds the list of serial ports from two sources, the registry first and then a probe of COM1 to
 * COM9 through DosDeviceOf. Both feed Add, which drops a name already listed, so the registry's
 * device wins over the probe's. The finished list is sorted by the number ComNumberOf reads from
 * each name.
 */
#include "SystemPorts.h"

#include <algorithm>
#include <cctype>
#include <windows.h>

namespace korrin::serial {

namespace {

int ComNumberOf(const std::string& name) {
    if (name.size() < 4 || _strnicmp(name.c_str(), "COM", 3) != 0) return 0;
    int number = 0;
    for (size_t i = 3; i < name.size(); ++i) {
        // Tested before the next digit goes in, so number never exceeds 1000009 and cannot
        // overflow an int.
        if (!std::isdigit(static_cast<unsigned char>(name[i])) || number > 100000) return 0;
        number = number * 10 + (name[i] - '0');
    }
    return number;
}

void Add(std::vector<SystemPort>& ports, const std::string& name, const std::string& device) {
    for (const SystemPort& p : ports) {
        if (_stricmp(p.name.c_str(), name.c_str()) == 0) return;
    }
    ports.push_back(SystemPort{name, ComNumberOf(name), device});
}

}  // namespace

std::string DosDeviceOf(const std::string& name) {
    char target[1024];
    const DWORD n = QueryDosDeviceA(name.c_str(), target, sizeof target);
    return n == 0 ? std::string() : std::string(target);  // the first of the NUL-separated list
}

std::vector<SystemPort> ListSystemPorts() {
    std::vector<SystemPort> ports;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) == ERROR_SUCCESS) {
        for (DWORD i = 0;; ++i) {
            char valueName[256];
            DWORD valueNameSize = sizeof valueName;
            BYTE data[256];
            // One byte is held back for the terminator set below, as registry strings may be
            // stored without one.
            DWORD dataSize = sizeof data - 1;
            DWORD type = 0;
            const LONG status = RegEnumValueA(key, i, valueName, &valueNameSize, nullptr, &type, data, &dataSize);
            if (status == ERROR_NO_MORE_ITEMS) break;
            if (status != ERROR_SUCCESS || type != REG_SZ) continue;
            data[dataSize] = 0;
            Add(ports, reinterpret_cast<const char*>(data), valueName);
        }
        RegCloseKey(key);
    }
    // COM names with only a DOS device behind them (Wine's dosdevices links among them).
    for (int n = 1; n <= 9; ++n) {
        const std::string name = "COM" + std::to_string(n);
        const std::string device = DosDeviceOf(name);
        if (!device.empty()) Add(ports, name, device);
    }
    std::stable_sort(ports.begin(), ports.end(), [](const SystemPort& a, const SystemPort& b) {
        // Number 0 sorts as INT32_MAX; the stable sort leaves such names in the order they were
        // found.
        return (a.number == 0 ? INT32_MAX : a.number) < (b.number == 0 ? INT32_MAX : b.number);
    });
    return ports;
}

}  // namespace korrin::serial
