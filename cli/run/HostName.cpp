/*
 * Gives this machine's name through gethostname, or an empty string when that fails.
 */
#include "StationLog.h"

#include <unistd.h>

namespace korrin::cli {

std::string HostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

}  // namespace korrin::cli
