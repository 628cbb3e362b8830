// korrin-dl ports on Windows: the system numbers the COM ports itself, so the
// listing is its list of COM names and the device behind each.
#pragma once

#include "Ports.h"

#include <string>

namespace korrin::cli {

std::string FormatWindowsPortsText(const PortsListing& listing);

}  // namespace korrin::cli
