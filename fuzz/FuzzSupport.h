// Shared pieces of the fuzz targets: a scratch working directory, a check
// that stops the run, and the unit's end of a line held in memory.
//
// The fuzz targets link MemoryLine.cpp in place of the port's device code
// (serial/SerialDevice.cpp): the engine's port reads what the unit side wrote
// the moment it is written, and what the engine sends is there to receive at
// once. Runs are thereby the same for the same input, so a finding replays,
// and a run costs no system call. The tests drive the same machines through
// real pseudo-terminals.
#pragma once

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

// Makes a fresh directory under the temporary folder, enters it and removes it at exit.
void EnterScratchDir();

void WriteWholeFile(const char* path, const uint8_t* data, size_t size);
std::string ReadWholeFile(const char* path);

// The unit's end of the engine's line (only one line per process).
class UnitLine {
public:
    // Opens engine's port as port 1 on the line in memory.
    explicit UnitLine(DlInterface& engine);

    // Gives bytes to the engine; true when its port then reports
    // expectedWaiting bytes (all that should now be unread).
    bool Send(const uint8_t* bytes, size_t count, int32_t expectedWaiting);
    // Takes exactly count bytes the engine sent; false when fewer are there.
    bool Receive(uint8_t* bytes, size_t count);
    // Whatever the engine sent that is not received yet.
    std::string ReceiveStray();

private:
    DlInterface& engine;
};

}  // namespace korrin::fuzz
