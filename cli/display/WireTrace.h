// A wire trace for bug reports: one line per byte that crosses the line, and a
// marker line whenever the engine's state changes.
//
//     812.345 TX 54 T
//     815.102 RX 72 r
//     815.110 -- tick 82 state 5 InitReady
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

class Serial;

namespace korrin::cli {

class WireTrace {
public:
    // Opens path for writing; Ok() tells whether that worked.
    explicit WireTrace(const std::string& path);
    ~WireTrace();
    WireTrace(const WireTrace&) = delete;
    WireTrace& operator=(const WireTrace&) = delete;

    bool Ok() const { return file != nullptr; }
    void Attach(Serial& port);
    void Byte(bool sent, uint8_t byte);
    void StateChange(uint64_t tick, uint16_t state);

private:
    double Milliseconds() const;

    std::FILE* file;
    std::chrono::steady_clock::time_point start;
};

}  // namespace korrin::cli
