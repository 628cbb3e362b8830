/*
 * Gives this machine's name through GetComputerNameA, empty on failure; length goes in as the
 * buffer's size and comes back as the name's.
 */
#include "StationLog.h"

#include <windows.h>

namespace korrin::cli {

std::string HostName() {
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD length = sizeof name;
    if (!GetComputerNameA(name, &length)) return {};
    return std::string(name, length);
}

}  // namespace korrin::cli
