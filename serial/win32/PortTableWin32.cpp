// The port table on Windows: the system itself numbers its serial ports, so
// number n names COM<n> and nothing is remembered. What the table shows is
// the device behind each COM name, from the registry's SERIALCOMM list.
#include "PortTable.h"
#include "Serial.h"
#include "SystemPorts.h"

#include <cstdio>

namespace korrin::serial {

namespace {

PortTable& Current() {
    static PortTable table;
    return table;
}

}  // namespace

std::string PortStateFolder() { return {}; }

std::string MachineStateFolder() { return {}; }

// Nothing is written here: no writer is needed.
void SetPortTableWriter(files::WriteBehind*) {}

// Windows keeps the numbers: no device list of ours.
std::vector<SerialDevice> ListTableDevices() { return {}; }

PortTable RefreshPortTable() {
    PortTable table;
    for (const SystemPort& system : ListSystemPorts()) {
        if (system.number < 1 || system.number > 9) continue;
        TablePort& port = table.ports[static_cast<size_t>(system.number - 1)];
        port.origin = PortOrigin::Uart;
        port.devNode = system.name;
        port.description = system.device;
    }
    Current() = table;
    return table;
}

const PortTable& CurrentPortTable() { return Current(); }

bool ForgetPortNumber(int number, const std::string&, const std::vector<SerialDevice>&, std::string& identity,
                      std::string& error) {
    identity.clear();
    error = "COM" + std::to_string(number) + " is numbered by Windows; nothing is remembered here";
    return false;
}

std::string DescribeTablePort(const TablePort& port) {
    return port.description.empty() ? port.devNode : port.devNode + ", " + port.description;
}

std::string DescribePortNumber(int32_t number) {
    char name[32];
    Serial::DevicePath(number, name, sizeof name);
    if (number >= 1 && number <= 9) {
        const TablePort& port = Current().ports[static_cast<size_t>(number - 1)];
        if (!port.devNode.empty()) return DescribeTablePort(port);
    }
    const std::string device = DosDeviceOf(name);
    return device.empty() ? std::string(name) : std::string(name) + ", " + device;
}

const char* TableDeviceFor(int32_t) { return nullptr; }

// Windows names a port by its COM name, never by a device the table gives.
bool TableAdapterStillAt(int32_t, const char*) { return true; }

const char* FallbackFolder() { return ""; }

}  // namespace korrin::serial
