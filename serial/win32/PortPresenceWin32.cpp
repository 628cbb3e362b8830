/*
 * Takes a port as present when QueryDosDevice knows its name, stripped of any leading \\.\.
 */
#include "PortPresence.h"

#include "SystemPorts.h"

#include <string>

namespace korrin::serial {

bool PortPresent(const char* devicePath) {
    std::string name = devicePath;
    if (name.rfind("\\\\.\\", 0) == 0) name.erase(0, 4);
    return !DosDeviceOf(name).empty();
}

}  // namespace korrin::serial
