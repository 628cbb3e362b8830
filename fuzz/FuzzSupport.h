// Shared pieces of the fuzz targets: a scratch working directory, a check
// that stops the run, and a pseudo-terminal that plays the unit's end of the
// line inside the fuzzing process.
//
// The unit side is driven in lock step with the engine: every byte it writes
// is waited for until the engine's port reports it waiting, and every byte the
// engine sends is waited for before it is answered. Runs are thereby the same
// for the same input, so a finding replays.
#pragma once

#include "PtyLink.h"

#include <cstddef>
#include <cstdint>
#include <string>

class DlInterface;

#define FUZZ_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond)) korrin::fuzz::CheckFailed(#cond, __FILE__, __LINE__);                \
    } while (0)

namespace korrin::fuzz {

[[noreturn]] void CheckFailed(const char* what, const char* file, int line);

// Makes a fresh directory under the temporary folder, enters it and removes it
// at exit. COM1 to COM9 there lead nowhere until a line is linked.
void EnterScratchDir();

void WriteWholeFile(const char* path, const uint8_t* data, size_t size);
std::string ReadWholeFile(const char* path);

// A pty whose device side is ./COM1, and the engine's port opened on it.
class UnitLine {
public:
    // Links ./COM1 and opens engine's port there; aborts the run when that fails.
    explicit UnitLine(DlInterface& engine);

    // Writes bytes to the engine and waits until its port reports
    // expectedWaiting bytes (all that should now be unread). False when they
    // did not arrive within seconds.
    bool Send(const uint8_t* bytes, size_t count, int32_t expectedWaiting);
    // Reads exactly count bytes the engine sent, waiting for them; false on time-out.
    bool Receive(uint8_t* bytes, size_t count);
    // Whatever the engine sent that is waiting now, after a short grace for
    // bytes still on their way.
    std::string ReceiveStray();

private:
    DlInterface& engine;
    korrin::sim::Pty pty;  // its own copy of the device side keeps the line alive
};

}  // namespace korrin::fuzz
