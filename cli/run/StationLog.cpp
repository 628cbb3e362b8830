#include "StationLog.h"

#include "WriteBehind.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korrin::cli {

std::string CsvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string CsvHeader() {
    return "time,host,port,by_id,file,sha256,file_records,result,records,naks,timeouts,seconds,verify,differ_address,"
           "final_text";
}


std::string CsvLine(const StationResult& r) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", r.seconds);
    return CsvField(r.time) + "," + CsvField(r.host) + "," + CsvField(r.port) + "," + CsvField(r.byId) + "," +
           CsvField(r.file) + "," + r.sha256 + "," + std::to_string(r.fileRecords) + "," + CsvField(r.result) + "," +
           std::to_string(r.records) + "," + std::to_string(r.naks) + "," + std::to_string(r.timeouts) + "," +
           seconds + "," + r.verify + "," + r.differAddress + "," + CsvField(r.finalText);
}

std::string UtcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

StationLog::~StationLog() {
    if (fd >= 0) close(fd);
}

bool StationLog::Open(const std::string& logPath, std::string& error) {
    path = logPath;
    return OpenByName(error);
}

bool StationLog::OpenByName(std::string& error) {
    otherHeader = false;
    const int opened = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (opened < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    if (fd >= 0) close(fd);
    fd = opened;
    return CheckHeader(error);
}

bool StationLog::CheckHeader(std::string& error) {
    struct stat status {};
    if (fstat(fd, &status) != 0) return Refuse(path + ": " + std::strerror(errno), error);
    if (status.st_size == 0) return Write(CsvHeader() + "\n", error);
    // Appending beneath another header would leave columns that mean other
    // things in one file; a new log name is the user's to choose. A
    // spreadsheet that saved the log may have ended its lines in CR LF.
    const std::string header = CsvHeader();
    std::string first(header.size() + 2, '\0');
    const ssize_t n = pread(fd, first.data(), first.size(), 0);
    if (n < 0) return Refuse(path + ": " + std::strerror(errno), error);
    first.resize(static_cast<size_t>(n));
    if (first.compare(0, header.size() + 1, header + "\n") != 0 && first != header + "\r\n") {
        otherHeader = true;
        return Refuse(path + ": its first line is not this station's header (" + CsvHeader() +
                          "); give --log a new file name",
                      error);
    }
    return true;
}

bool StationLog::FollowName(std::string& error) {
    struct stat named {};
    struct stat held {};
    if (fd >= 0 && stat(path.c_str(), &named) == 0 && fstat(fd, &held) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
        return CheckHeader(error);  // emptied or rewritten in place
    }
    // Removed, renamed away (log rotation) or replaced (a spreadsheet's
    // save): the lines go where the name leads now.
    return OpenByName(error);
}

bool StationLog::Refuse(const std::string& why, std::string& error) {
    error = why;
    close(fd);
    fd = -1;
    return false;
}

bool StationLog::Append(const StationResult& r, std::string& error) {
    if (!FollowName(error) || !Write(CsvLine(r) + "\n", error)) return false;
    const int failed = syncFailure->exchange(0);
    if (failed == 0) return true;
    error = path + ": the lines before this one may not be on the disk: " + std::strerror(failed) + " (fsync)";
    return false;
}

int StationLog::Sync() {
    if (writer == nullptr) return fsync(fd) == 0 ? 0 : errno;
    // The writer gets a descriptor of its own: this one may be closed (the
    // name followed elsewhere) before the sync runs. One sync covers every
    // line written before it, so a sync not yet started is replaced.
    struct Descriptor {
        int fd;
        ~Descriptor() { close(fd); }
    };
    const int copy = dup(fd);
    if (copy < 0) return errno;
    // Closed with the job, whether it runs or is replaced.
    const std::shared_ptr<Descriptor> own(new Descriptor{copy});
    writer->Post("station log " + path, [own, failure = syncFailure] {
        if (fsync(own->fd) != 0) failure->store(errno);
    });
    return 0;
}

bool StationLog::Write(const std::string& line, std::string& error) {
    if (fd < 0) return false;
    struct stat before {};
    if (fstat(fd, &before) != 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    // The whole line in one write, so that it lands whole after any other
    // line; only a short write is continued, which finds the reason it stopped.
    size_t done = 0;
    int failure = 0;
    while (done < line.size()) {
        const ssize_t n = write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failure = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (failure == 0) failure = Sync();
    if (failure == 0) return true;
    error = path + ": " + std::strerror(failure);
    // Nothing of a line that failed stays, nor glues the next one to it.
    if (done > 0 && ftruncate(fd, before.st_size) != 0) {
        error += "; the part written could not be taken back: " + std::string(std::strerror(errno));
    }
    return false;
}

}  // namespace korrin::cli
