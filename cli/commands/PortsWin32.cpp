/*
 * Writes the Windows port listing from the same PortsListing, stopping early when the scan failed
 * or found nothing.
 */
#include "PortsWin32.h"

#include <algorithm>

namespace korrin::cli {

std::string FormatWindowsPortsText(const PortsListing& listing) {
    if (!listing.devicesError.empty()) return "COM ports: not listed (" + listing.devicesError + ").\n";
    if (listing.devices.empty()) return "No COM port: the system lists none.\n";
    constexpr size_t kNameWidth = 8;
    std::string out = "COM ports the system lists (HARDWARE\\DEVICEMAP\\SERIALCOMM):\n";
    out += "PORT     DEVICE\n";
    for (const serial::ports::DeviceRecord& d : listing.devices) {
        std::string name = d.devNode;
        // max keeps a longer name whole, where a plain resize to 8 would cut it. COM3 gets four
        // spaces, and one more lines it up with DEVICE.
        name.resize(std::max(name.size(), kNameWidth), ' ');
        out += name + " " + (d.driver.empty() ? "-" : d.driver) + "\n";
    }
    out += "Whether a port is free shows only when it is opened (korrin-dl find --port COM<n>).\n";
    return out;
}

}  // namespace korrin::cli
