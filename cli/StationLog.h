// The station's results file: one CSV line per unit loaded, appended and
// forced to the disk at once, so a power cut loses no result already shown.
// A line is there whole or not at all: one that could not be written (a full
// disk) is taken back, and the next line starts clean.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace korrin::cli {

struct StationResult {
    std::string time;  // UTC, 2026-12-13T20:07:00Z
    std::string port;
    std::string byId;  // /dev/serial/by-id/ name of the device, empty when none
    std::string result;
    uint32_t records = 0;
    uint16_t naks = 0;
    uint16_t timeouts = 0;
    double seconds = 0;
    std::string finalText;
};

// A field quoted when it holds a comma, a quote or a line end; quotes doubled.
std::string CsvField(const std::string& text);
std::string CsvLine(const StationResult& r);
// The header line a new log begins with.
std::string CsvHeader();
// The current time in the log's form.
std::string UtcNow();
// The /dev/serial/by-id/ entry that leads to the same device as path, or "".
std::string ByIdName(const std::string& path, const std::string& folder = "/dev/serial/by-id");

class StationLog {
public:
    StationLog() = default;
    ~StationLog();
    StationLog(const StationLog&) = delete;
    StationLog& operator=(const StationLog&) = delete;

    // Opens path for appending (the header first when it is new or empty).
    bool Open(const std::string& path, std::string& error);
    bool IsOpen() const { return fd >= 0; }
    // Written and synced before it returns; false (error says why) when any
    // of that failed, and then nothing of the line is left in the file.
    bool Append(const StationResult& r, std::string& error);

private:
    bool Write(const std::string& line, std::string& error);

    int fd = -1;
    std::string path;
};

}  // namespace korrin::cli
