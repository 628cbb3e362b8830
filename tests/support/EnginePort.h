// The engine's port as discovery leaves it, for tests that start a machine
// without running discovery first.
#pragma once

#include "DlInterface.h"

namespace korrin::testkit {

// Opens the engine's port on ./COM<n> at 9600 baud (closing what it held).
bool OpenPort(DlInterface& engine, int comNumber);

}  // namespace korrin::testkit
