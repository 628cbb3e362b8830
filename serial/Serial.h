// One serial port, opened by number with fixed line settings (8N1, raw, DTR and
// RTS raised). Reads never wait for data; each written byte waits at most
// 1000 ms for room in the kernel buffer. Nothing here allocates or throws.
//
// Port number n names ./COM<n> when an entry of that name exists in the working
// directory (even a dangling link, which then simply fails to open), else the
// device the machine's port table gives number n (PortTable.h), else
// /dev/ttyS<n-1>. A port map given to one Serial overrides that rule for it
// alone: a number may name a chosen device, or nothing (no device touched).
//
// Each Open leaves the outcome of its attempt for that port number (see
// PortReport.h), completed by the first byte read after a sent "T": why a
// search found no unit can be told without changing what Open returns.
//
// A port that another program holds does not open: a lock, a set exclusive
// flag, or any other process with the device open (the far end of a
// pseudo-terminal aside). The settings a port had when it was opened are put
// back when it is closed.
#pragma once

#include "PortMap.h"
#include "PortReport.h"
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

    // The same for a host that steps several ports, each on its own grid: one
    // wait over all of them that ends when any port has its count waiting, or
    // at until. A port with part of its reply in is looked at again after a
    // pause that grows with each look (looks, kept by the host, 0 after each
    // step) and never exceeds the time the missing bytes take at its rate; a
    // port closed or hung up is not watched (its step on its deadline sees it).
    // seen saves a byte count per port and wake: in, the bytes the host saw
    // waiting a moment ago (-1: look here); out, -1 once more may have come,
    // else unchanged, so the host asks the kernel again only for those ports.
    struct DataWatch {
        Serial* port = nullptr;
        int32_t count = 0;
        int* looks = nullptr;
        int32_t* seen = nullptr;
    };
    static void WaitForAnyData(const DataWatch* watches, size_t watchCount, std::chrono::steady_clock::time_point until);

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

    // The device went away while open (hang-up, ENODEV, EIO: a USB adapter
    // pulled), as the last read, write, FIONREAD or poll showed. Reads then
    // find nothing and writes drop their bytes, as before; this only lets a
    // host stop at once instead of waiting out its time-outs. Cleared by Open.
    bool LineLost() const { return lineLost; }
    // The errno that showed it; 0 for a hang-up seen by poll.
    int LineLostError() const { return lineLostError; }
    // The device the port was last opened on, as opened; "" before any open.
    // Unlike PortDevicePath it does not read the port table again: the name
    // of a device gone, or given since to another number, is kept.
    const char* OpenedDevicePath() const { return openedPath; }
    // The override of the naming rule for this Serial; a default map is the usual rule.
    void SetPortMap(const korrin::serial::PortMap& map);
    const korrin::serial::PortMap& GetPortMap() const { return portMap; }
    // The device path port number portValue names for this Serial (the map
    // applied); false for a port not selected or a path that did not fit.
    bool PortDevicePath(int32_t portValue, char* buffer, size_t bufferSize) const;
    // The outcome of the last attempt on port number portValue (1 to 9; any
    // other number reads as not tried).
    const korrin::serial::PortReport& GetPortReport(int32_t portValue) const;

    // Requests for low latency made so far, one per successful Open (granted or not).
    uint32_t GetLowLatencyRequests() const { return lowLatencyRequests; }

    // write() calls made so far: a packet goes out in as few as the device allows.
    uint32_t GetWriteCalls() const { return writeCalls; }

    // Longest time one byte may wait for room in the transmit buffer.
    static constexpr int kByteWriteTimeoutMs = 1000;

private:
    bool TakeLine();
    void ReleaseLine();
    bool ApplyLineSettings();
    void SetModemLines(int lines, bool raise);
    // Notes a failed call's errno (or a poll's hang-up) that means the device is gone.
    void NoteLineFault(int error);
    // The count alone: the waits poll the line and see a hang-up themselves.
    int32_t BytesWaiting();
    void WriteBytes(const uint8_t* bytes, size_t count);
    void RequestLowLatency();
    void NoteFailedOpen(const char* path, int errorNumber);
    // What every read does with the bytes it got, whichever device code made
    // it: the first byte after a sent "T" is the port's answer, and every byte
    // goes to the wire trace.
    void NoteBytesRead(const uint8_t* data, size_t count);
    korrin::serial::PortReport* CurrentReport();

    int32_t port;
    int32_t baudRate;
    bool opened;
    bool hexAsciiFlag;
    // kNoHandle is "no device": 0 is a valid descriptor on Linux (a process
    // started without standard input gets it for the first file it opens).
#ifdef _WIN32
    // A HANDLE; -1 is INVALID_HANDLE_VALUE.
    using NativeHandle = intptr_t;
#else
    using NativeHandle = int;
#endif
    static constexpr NativeHandle kNoHandle = -1;
    NativeHandle handle;
    // Whether our descriptor set the exclusive flag: only then may we clear it.
    bool exclusiveSet = false;
    // Bytes a wait has just counted, for the step that follows it: only a
    // read takes bytes away, and every read (and reopen) forgets the count.
    int32_t counted = 0;
    korrin::serial::LineSettings foundSettings{};
#ifdef _WIN32
    // The Win32 port's records (the two OVERLAPPED with their events, the DCB
    // and time-outs the device had), as bytes so <windows.h> stays out of
    // every includer.
    alignas(8) unsigned char win32Line[192] = {};
#endif

    bool lineLost = false;
    int lineLostError = 0;
    char openedPath[korrin::serial::PortMap::kPathCapacity] = {};
    korrin::serial::PortMap portMap;
    korrin::serial::PortReport reports[korrin::serial::PortMap::kLastPort];
    // Set by a sent "T": the next byte read is the answer of the port opened.
    bool awaitingAnswer = false;
    // Whether our Open turned the driver's low latency on: only then do we turn it off.
    bool lowLatencySet = false;
    uint32_t lowLatencyRequests = 0;
    uint32_t writeCalls = 0;

    TraceSink traceSink = nullptr;
    void* traceContext = nullptr;
};
