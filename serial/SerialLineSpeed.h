// Line speed through termios2, kept apart from <termios.h>: the kernel's
// termios2 header and glibc's termios header cannot share a translation unit.
#pragma once

#include <cstdint>

namespace korrin::serial {

// Sets input and output speed of the open tty fd to rate bits per second
// (a standard rate by its constant, any other positive rate as BOTHER) and
// reads it back. False when the rate is not positive or did not take.
bool SetLineSpeed(int fd, int32_t rate);

// Output speed the device reports, or -1.
int32_t GetLineSpeed(int fd);

// Everything the kernel keeps of a tty's line settings (modes, control
// characters and both speeds, custom rates included), held as the kernel's
// termios2 without exposing its header.
struct LineSettings {
    alignas(8) unsigned char bytes[64];
    bool valid;
};

// Reads fd's settings into saved; saved.valid tells whether that worked.
bool SaveLineSettings(int fd, LineSettings& saved);
// Puts saved settings back at once; does nothing for an invalid record.
bool RestoreLineSettings(int fd, const LineSettings& saved);

}  // namespace korrin::serial
