// The port's device code for the fuzz targets, in place of
// serial/SerialDevice.cpp: a line held in memory whose unit end is UnitLine.
// Bytes the unit gives are waiting for the engine at once; bytes the engine
// sends are there for the unit at once. No device, no waiting.
#include "DlInterface.h"
#include "FuzzSupport.h"
#include "Serial.h"

#include <algorithm>
#include <sanitizer/asan_interface.h>
#include <cstring>
#include <string>

namespace {

std::string toEngine;  // given by the unit; the engine has read up to readAt
size_t readAt = 0;
std::string fromEngine;  // sent by the engine, not yet received by the unit

}  // namespace

void Serial::SetBaudRate(const int32_t& baudRateValue) { baudRate = baudRateValue; }

void Serial::SetModemLines(int, bool) {}

bool Serial::Open() {
    if (opened) return true;
    lineLost = false;
    lineLostError = 0;
    opened = true;
    return true;
}

void Serial::Close() { opened = false; }

// Called for every byte the engine drains: unchecked by AddressSanitizer
// itself, the engine's buffer checked once per call instead.
__attribute__((no_sanitize("address"))) int32_t Serial::ReadDataWaiting() {
    return opened ? static_cast<int32_t>(toEngine.size() - readAt) : 0;
}

__attribute__((no_sanitize("address"))) int32_t Serial::ReadData(uint8_t* data, const int32_t& size) {
    if (!opened || data == nullptr || size <= 0) return 0;
    const size_t count = std::min(static_cast<size_t>(size), toEngine.size() - readAt);
    FUZZ_CHECK(__asan_region_is_poisoned(data, count) == nullptr);
    // A loop, not memcpy: the engine drains a line a byte at a time, and a
    // call per byte into the sanitizer's checked memcpy costs more than the step.
    for (size_t i = 0; i < count; ++i) data[i] = static_cast<uint8_t>(toEngine[readAt + i]);
    readAt += count;
    if (readAt == toEngine.size()) {
        toEngine.clear();
        readAt = 0;
    }
    if (traceSink != nullptr) {
        for (size_t i = 0; i < count; ++i) traceSink(traceContext, false, data[i]);
    }
    return static_cast<int32_t>(count);
}

void Serial::WriteBytes(const uint8_t* bytes, size_t count) {
    if (!opened) return;
    fromEngine.append(reinterpret_cast<const char*>(bytes), count);
    if (traceSink != nullptr) {
        for (size_t i = 0; i < count; ++i) traceSink(traceContext, true, bytes[i]);
    }
}

namespace korrin::fuzz {

UnitLine::UnitLine(DlInterface& engineRef) : engine(engineRef) {
    engine.SetPortA(1);
    engine.SetBaudRate(9600);
    FUZZ_CHECK(engine.Open());
}

bool UnitLine::Send(const uint8_t* bytes, size_t count, int32_t expectedWaiting) {
    toEngine.append(reinterpret_cast<const char*>(bytes), count);
    return engine.ReadDataWaiting() == expectedWaiting;
}

bool UnitLine::Receive(uint8_t* bytes, size_t count) {
    if (fromEngine.size() < count) return false;
    std::memcpy(bytes, fromEngine.data(), count);
    fromEngine.erase(0, count);
    return true;
}

std::string UnitLine::ReceiveStray() {
    std::string stray = fromEngine;
    fromEngine.clear();  // keeps its room for the next input
    return stray;
}

}  // namespace korrin::fuzz
