// Whether the device a port number names is there to be opened, for --port
// COM and a station's look for new ports.
#pragma once

namespace korrin::serial {

// Linux: a character device that is not a UART the kernel reserves without
// hardware behind it. Windows: a COM name the system has.
bool PortPresent(const char* devicePath);

}  // namespace korrin::serial
