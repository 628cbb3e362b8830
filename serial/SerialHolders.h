// Who else has a serial device open, read from /proc without allocating.
//
// A process that holds the controlling side (ptmx) of a pseudo-terminal is
// that line's peer, the far end of the wire: it may keep its own copy of the
// device side open so that the pty outlives our opens (the simulated unit does).
// Any other descriptor of the device belongs to a competitor: a terminal
// program, cat, a modem manager. Our own process is judged by the same rule;
// only the descriptor being checked is left out.
#pragma once

#include <sys/types.h>

namespace korrin::serial {

// A terminal: a pseudo-terminal's device side or a device of the tty class
// (serial ports, USB adapters). Only a terminal can be a line held by another.
bool IsTerminalDevice(dev_t device);

// True when a process that is not the line's peer has the device behind ownFd
// open, as far as /proc shows this user (other users' processes may be hidden).
// holderPid, when given, receives that process's id (0 when none was seen).
bool HeldByAnotherProcess(int ownFd, pid_t* holderPid = nullptr);

// A process other than the line's peer that has the device at path open, as
// far as /proc shows it; 0 when none is seen. For a device that would not
// open at all (another holder's exclusive flag) or that is only listed.
pid_t DeviceHolder(const char* path);

}  // namespace korrin::serial
