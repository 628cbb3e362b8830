/*
 * Logs serial traffic as text, one line per byte or state change, stamped with the milliseconds
 * since construction. Attach gives the port a plain function with this object as its context,
 * which TraceByte casts back to reach Byte.
 */
#include "WireTrace.h"

#include "DlInterface.h"

namespace korrin::cli {

namespace {

void TraceByte(void* context, bool sent, uint8_t byte) { static_cast<WireTrace*>(context)->Byte(sent, byte); }

}  // namespace

WireTrace::WireTrace(const std::string& path)
    : file(std::fopen(path.c_str(), "w")), start(std::chrono::steady_clock::now()) {}

WireTrace::~WireTrace() {
    if (file != nullptr) std::fclose(file);
}

// If the file did not open, the port gets a null sink instead of TraceByte.
void WireTrace::Attach(Serial& port) { port.SetTraceSink(file != nullptr ? &TraceByte : nullptr, this); }

double WireTrace::Milliseconds() const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void WireTrace::Byte(bool sent, uint8_t byte) {
    // 0x41 shows as A, while a line feed becomes a dot and cannot break the row.
    const char shown = byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '.';
    std::fprintf(file, "%10.3f %s %02X %c\n", Milliseconds(), sent ? "TX" : "RX", byte, shown);
}

void WireTrace::StateChange(uint64_t tick, uint16_t state) {
    std::fprintf(file, "%10.3f -- tick %llu state %u %s\n", Milliseconds(), static_cast<unsigned long long>(tick),
                 state, DlStateName(state));
    // A trace is most wanted when a run ends badly: keep it on disk as it goes.
    std::fflush(file);
}

}  // namespace korrin::cli
