// The station's results file: one CSV line per unit loaded, appended and
// forced to the disk at once, so a power cut loses no result already shown
// (with a writer, the sync is the writer's job: a slow disk holds no loop).
// Each line goes to the file the name leads to when it is written: a log
// removed, rotated or replaced while the station runs gets the next line.
// A line is there whole or not at all: one that could not be written (a full
// disk) is taken back, and the next line starts clean.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <cstdio>
#include <string>

namespace korrin::files {
class WriteBehind;
}

namespace korrin::cli {

struct StationResult {
    std::string time;  // UTC, 2026-12-13T20:07:00Z
    std::string host;
    std::string port;
    std::string byId;  // /dev/serial/by-id/ name of the device, empty when none
    // What went in: the file's name as given, the SHA-256 of its bytes and
    // the records it holds.
    std::string file;
    std::string sha256;
    uint32_t fileRecords = 0;
    std::string result;
    uint32_t records = 0;
    uint16_t naks = 0;
    uint16_t timeouts = 0;
    double seconds = 0;
    // download --verify: "match" or "differ" (at differAddress, 4 hex
    // digits); both empty without --verify or when the load itself failed.
    std::string verify;
    std::string differAddress;
    std::string finalText;
};

// A field quoted when it holds a comma, a quote or a line end; quotes doubled.
std::string CsvField(const std::string& text);
std::string CsvLine(const StationResult& r);
// The header line a new log begins with; a log that begins otherwise is
// not appended to, so no file holds lines of two layouts.
std::string CsvHeader();
// This machine's name, for the log ("" when it cannot be had).
std::string HostName();
// The current time in the log's form.
std::string UtcNow();

class StationLog {
public:
    StationLog() = default;
    ~StationLog();
    StationLog(const StationLog&) = delete;
    StationLog& operator=(const StationLog&) = delete;

    // Opens path for appending (the header first when it is new or empty);
    // refused when the file begins with any other line.
    bool Open(const std::string& path, std::string& error);
    bool IsOpen() const { return fd >= 0; }
    // Open refused the file for the line it begins with.
    bool OtherHeader() const { return otherHeader; }
    // Written and synced before it returns; false (error says why) when any
    // of that failed, and then nothing of the line is left in the file.
    // With a writer the sync follows on its thread; one that failed there
    // fails the next Append (its line written), as the lines before it may
    // not be on the disk.
    bool Append(const StationResult& r, std::string& error);
    // The writer that syncs the file from now on; nullptr: synced at once.
    void SetWriter(files::WriteBehind* syncWriter) { writer = syncWriter; }

private:
    bool OpenByName(std::string& error);
    // The header written to an empty file; refused when it begins otherwise.
    bool CheckHeader(std::string& error);
    // Opens the name again when it no longer leads to the file held.
    bool FollowName(std::string& error);
    bool Write(const std::string& line, std::string& error);
    bool Refuse(const std::string& why, std::string& error);

    // Syncs the file now, or has the writer do it.
    int Sync();

    int fd = -1;
    std::string path;
    bool otherHeader = false;
    files::WriteBehind* writer = nullptr;
    // A sync the writer could not do (its errno), for the next Append to report.
    std::shared_ptr<std::atomic<int>> syncFailure = std::make_shared<std::atomic<int>>(0);
};

}  // namespace korrin::cli
