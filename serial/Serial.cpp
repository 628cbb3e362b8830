/*
 * Turns a port number into a device path, spells bytes as hex text and back, and turns the first
 * reply byte into a search outcome. Sending runs from SendData or SendByte to WriteBytes, which
 * arms awaitingAnswer once a 'T' has gone out; the next read hands its bytes to NoteBytesRead,
 * which settles that port's report. The port number picks both the device Open tries and the
 * report slot, so it should be set before Open and left alone until Close.
 */
#include "Serial.h"

#include "SerialDevicePath.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sys/ioctl.h>  // the modem line bits

using korrin::serial::PortMap;
using korrin::serial::PortOutcome;
using korrin::serial::PortReport;

namespace {

int HexNibble(uint8_t c, bool acceptLower) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (acceptLower && c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

Serial::Serial() : port(1), baudRate(19200), opened(false), hexAsciiFlag(false), handle(kNoHandle) {}

Serial::~Serial() { Close(); }

void Serial::SetPortA(const int32_t& portValue) { port = portValue; }
int32_t Serial::GetPort() { return port; }

int32_t Serial::GetBaudRate() { return baudRate; }

// Without effect while the port is closed, and Open raises both lines again, so a lowered line has
// to be lowered anew after each Open.
void Serial::EnableDtrControl() { SetModemLines(TIOCM_DTR, true); }
void Serial::DisableDtrControl() { SetModemLines(TIOCM_DTR, false); }
void Serial::EnableRtsControl() { SetModemLines(TIOCM_RTS, true); }
void Serial::DisableRtsControl() { SetModemLines(TIOCM_RTS, false); }

// Governs SendData alone: SendByte and received bytes stay raw whatever it says.
void Serial::SetHexAsciiFlag(const bool& hexAsciiFlagValue) { hexAsciiFlag = hexAsciiFlagValue; }
bool Serial::GetHexAsciiFlag() { return hexAsciiFlag; }
bool Serial::IsOpened() { return opened; }

void Serial::SetTraceSink(TraceSink sink, void* context) {
    traceSink = sink;
    traceContext = context;
}

void Serial::SetPortMap(const PortMap& map) { portMap = map; }

// False covers two cases: a number not selected leaves an empty string, a path too long leaves a
// cut but terminated one. Open asks the map again to tell them apart.
bool Serial::PortDevicePath(int32_t portValue, char* buffer, size_t bufferSize) const {
    if (buffer == nullptr || bufferSize == 0) return false;
    switch (portMap.ChoiceFor(portValue)) {
    case PortMap::Choice::NotSelected:
        buffer[0] = 0;
        return false;
    case PortMap::Choice::Device: {
        const int n = std::snprintf(buffer, bufferSize, "%s", portMap.DeviceFor(portValue));
        return n >= 0 && static_cast<size_t>(n) < bufferSize;
    }
    case PortMap::Choice::Usual:
        break;
    }
    return DevicePath(portValue, buffer, bufferSize);
}

namespace korrin::serial {

std::string ResolvedPath(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? resolved : std::string();
}

// Number 0 means that path itself is meant. Other numbers follow the static rule, without any
// Serial's port map. A name that cannot be resolved comes back as given.
std::string ResolvedDevice(int32_t number, const std::string& path) {
    char named[PortMap::kPathCapacity];
    if (number != 0 && !Serial::DevicePath(number, named, sizeof named)) return {};
    const std::string given = number != 0 ? std::string(named) : path;
    const std::string resolved = ResolvedPath(given);
    return resolved.empty() ? given : resolved;
}

}  // namespace korrin::serial

PortReport* Serial::CurrentReport() {
    return port >= PortMap::kFirstPort && port <= PortMap::kLastPort ? &reports[port - 1] : nullptr;
}

const PortReport& Serial::GetPortReport(int32_t portValue) const {
    static const PortReport notTried{};
    return portValue >= PortMap::kFirstPort && portValue <= PortMap::kLastPort ? reports[portValue - 1] : notTried;
}

void Serial::NoteBytesRead(const uint8_t* data, size_t count) {
    if (count == 0) return;
    // Cleared before the report is looked up, so later bytes of the same reply cannot overwrite
    // the verdict of the first.
    if (awaitingAnswer) {
        awaitingAnswer = false;
        if (PortReport* report = CurrentReport()) {
            report->outcome = data[0] == 'r' ? PortOutcome::Answered : PortOutcome::WrongAnswer;
            report->answer = data[0];
        }
    }
    if (traceSink != nullptr) {
        for (size_t i = 0; i < count; ++i) traceSink(traceContext, false, data[i]);
    }
}

void Serial::SendData(const uint8_t* data, const int32_t& size) {
    // An open port always has its device (or, in the fuzz targets, its line in memory).
    if (!opened || data == nullptr || size <= 0) return;
    if (!hexAsciiFlag) {
        WriteBytes(data, static_cast<size_t>(size));
        return;
    }
    // Spelled out a stretch at a time on the stack: nothing allocated, and a
    // stretch is still a single write when the device has room for it.
    uint8_t spelled[512];
    // 512 characters hold 256 data bytes: a size of 300 goes out as 512 characters, then 88. A
    // lost line ends the loop, as further stretches would only be dropped.
    int32_t i = 0;
    while (i < size && !lineLost) {
        size_t n = 0;
        for (; i < size && n + 2 <= sizeof spelled; ++i, n += 2) ToHexAscii(data[i], &spelled[n], &spelled[n + 1]);
        WriteBytes(spelled, n);
    }
}

void Serial::SendByte(const uint8_t& byte) {
    if (!opened) return;
    WriteBytes(&byte, 1);
}

void Serial::ToHexAscii(const uint8_t& byte, uint8_t* hexAsciiHigh, uint8_t* hexAsciiLow) {
    static const char hexAsciiValues[] = "0123456789ABCDEF";
    if (hexAsciiHigh != nullptr) *hexAsciiHigh = static_cast<uint8_t>(hexAsciiValues[byte >> 4]);
    if (hexAsciiLow != nullptr) *hexAsciiLow = static_cast<uint8_t>(hexAsciiValues[byte & 0x0F]);
}

// A character that is no hex digit counts as zero: 'G' and '5' give 0x05.
uint8_t Serial::FromHexAscii(const uint8_t& hexAsciiHigh, const uint8_t& hexAsciiLow) {
    const int high = HexNibble(hexAsciiHigh, true);
    const int low = HexNibble(hexAsciiLow, true);
    return static_cast<uint8_t>((high < 0 ? 0 : high * 16) + (low < 0 ? 0 : low));
}

// Decodes in place: "1A-2B" is squeezed to "1A2B", then becomes 0x1A 0x2B and returns 2.
// Lower-case digits are skipped like separators, and an odd last digit is dropped. No terminator
// is written after the result, so only the returned count marks its end.
uint16_t Serial::FromHexAsciiString(uint8_t* stringPtr) {
    if (stringPtr == nullptr) return 0;
    // size_t throughout: a text of 64 Ki characters or more must neither wrap
    // a position nor loop; production stops at what a 16-bit count can say.
    size_t kept = 0;
    for (size_t i = 0; stringPtr[i] != 0; ++i) {
        if (HexNibble(stringPtr[i], false) >= 0) stringPtr[kept++] = stringPtr[i];
    }
    size_t bytes = kept / 2;
    if (bytes > UINT16_MAX) bytes = UINT16_MAX;
    // Byte k is written at or before the pair it is read from (2k, 2k+1), so no digit is
    // overwritten before its turn.
    for (size_t k = 0; k < bytes; ++k) stringPtr[k] = FromHexAscii(stringPtr[2 * k], stringPtr[2 * k + 1]);
    return static_cast<uint16_t>(bytes);
}
