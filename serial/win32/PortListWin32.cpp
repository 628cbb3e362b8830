// korrin-dl ports on Windows: the COM names the system has and the device
// behind each. Nothing is opened (that would raise DTR); Windows says whether
// a port is free only to the one who opens it.
#include "PortList.h"
#include "SystemPorts.h"

namespace korrin::serial::ports {

namespace {

AccessCheck UnknownUntilOpened() {
    AccessCheck check;
    check.access = Access::Unknown;
    check.detail = "Windows tells whether a port is free only by opening it";
    return check;
}

}  // namespace

AccessCheck CheckAccess(const std::string& path) {
    if (DosDeviceOf(path).empty()) {
        AccessCheck check;
        check.access = Access::LeadsNowhere;
        return check;
    }
    return UnknownUntilOpened();
}

std::vector<ComEntry> ListComEntries() {
    std::vector<ComEntry> entries;
    for (const SystemPort& port : ListSystemPorts()) {
        if (port.number < 1 || port.number > 9) continue;
        ComEntry entry;
        entry.number = port.number;
        entry.name = port.name;
        entry.from = "system";
        entry.device = port.device;
        entry.description = port.device;
        entry.check = UnknownUntilOpened();
        entries.push_back(std::move(entry));
    }
    return entries;
}

bool ListSerialDevices(std::vector<DeviceRecord>& devices, std::string& error) {
    error.clear();
    devices.clear();
    for (const SystemPort& port : ListSystemPorts()) {
        DeviceRecord record;
        record.devNode = port.name;
        record.driver = port.device;
        record.check = UnknownUntilOpened();
        devices.push_back(std::move(record));
    }
    return true;
}

}  // namespace korrin::serial::ports
