// One serial port, opened by number with fixed line settings (8N1, raw, DTR and
// RTS raised). Reads never wait for data; each written byte waits at most
// 1000 ms for room in the kernel buffer. Nothing here allocates or throws.
//
// Port number n names ./COM<n> when an entry of that name exists in the working
// directory (even a dangling link, which then simply fails to open), otherwise
// /dev/ttyS<n-1>.
//
// A port that another program holds does not open: a lock, a set exclusive
// flag, or any other process with the device open (the far end of a
// pseudo-terminal aside). The settings a port had when it was opened are put
// back when it is closed.
#pragma once

#include "SerialLineSpeed.h"

#include <chrono>
#include <cstddef>
#include <cstdint>

class Serial {
public:
    Serial();
    ~Serial();
    Serial(const Serial&) = delete;
    Serial& operator=(const Serial&) = delete;

    void SetPortA(const int32_t& portValue);
    int32_t GetPort();
    void SetBaudRate(const int32_t& baudRateValue);
    int32_t GetBaudRate();

    void EnableDtrControl();
    void DisableDtrControl();
    void EnableRtsControl();
    void DisableRtsControl();

    void SetHexAsciiFlag(const bool& hexAsciiFlagValue);
    bool GetHexAsciiFlag();
    bool IsOpened();

    bool Open();
    void Close();

    int32_t ReadDataWaiting();
    int32_t ReadData(uint8_t* data, const int32_t& size);
    void SendData(const uint8_t* data, const int32_t& size);
    void SendByte(const uint8_t& byte);

    // For a host that runs a step as soon as a reply is complete: waits until
    // at least count bytes are waiting (true) or until the given time (false,
    // never earlier). A port that is closed or gone waits out the time.
    bool WaitForData(int32_t count, std::chrono::steady_clock::time_point until);

    static void ToHexAscii(const uint8_t& byte, uint8_t* hexAsciiHigh, uint8_t* hexAsciiLow);
    static uint8_t FromHexAscii(const uint8_t& hexAsciiHigh, const uint8_t& hexAsciiLow);
    static uint16_t FromHexAsciiString(uint8_t* stringPtr);

    // The device path that port number portValue names, written into buffer
    // (always NUL-terminated when bufferSize > 0). Returns false if it did not fit.
    static bool DevicePath(int32_t portValue, char* buffer, size_t bufferSize);

    // Optional observer of every byte that crosses the line (for wire traces).
    // Off by default; when off it costs one pointer test per byte.
    using TraceSink = void (*)(void* context, bool sent, uint8_t byte);
    void SetTraceSink(TraceSink sink, void* context);

    // Longest time one byte may wait for room in the transmit buffer.
    static constexpr int kByteWriteTimeoutMs = 1000;

private:
    bool TakeLine();
    void ReleaseLine();
    bool ApplyLineSettings();
    void SetModemLines(int lines, bool raise);

    int32_t port;
    int32_t baudRate;
    bool opened;
    bool hexAsciiFlag;
    // -1 is "no device": 0 is a valid descriptor on Linux (a process started
    // without standard input gets it for the first file it opens).
    int handle;
    // Whether our descriptor set the exclusive flag: only then may we clear it.
    bool exclusiveSet = false;
    LineSettings foundSettings{};

    TraceSink traceSink = nullptr;
    void* traceContext = nullptr;
};
