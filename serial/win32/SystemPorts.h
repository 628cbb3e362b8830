// The serial ports Windows knows: the registry's HARDWARE\DEVICEMAP\SERIALCOMM
// (each driver's device and the COM name it gave it), completed by
// QueryDosDevice for COM names that only have a DOS device link.
#pragma once

#include <string>
#include <vector>

namespace korrin::serial {

struct SystemPort {
    std::string name;    // "COM3"
    int number = 0;      // 3; 0 for a name that is not COM<n>
    std::string device;  // "\Device\Serial0", what the name leads to
};

// In order of number; names without a number last.
std::vector<SystemPort> ListSystemPorts();

// What QueryDosDevice gives for a name such as "COM3"; empty when nothing.
std::string DosDeviceOf(const std::string& name);

}  // namespace korrin::serial
