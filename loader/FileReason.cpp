/*
 * Puts into words why a file could not be read or written, by trying it again. RecordFileReason
 * first passes the name through the engine's naming rule, then FileReason picks the read or the
 * write probe, and the probes turn errno into text. Nothing is kept between calls, so a file that
 * has recovered since the failure is reported as working now.
 */
#include "FileReason.h"

#include "RecordFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace korrin::loader {

namespace {

std::string Error(int number) { return std::strerror(number); }

std::string Kind(mode_t mode) {
    if (S_ISDIR(mode)) return Error(EISDIR);
    if (S_ISFIFO(mode)) return "a FIFO, not a regular file";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device, not a regular file";
    if (S_ISSOCK(mode)) return "a socket, not a regular file";
    return "not a regular file";
}

// As the download opens it: read only, never waiting for a FIFO's writer.
std::string ReadReason(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return Error(errno);
    struct stat st {};
    std::string reason;
    // fstat asks about the open descriptor, so the type checked is that of the very file read
    // below, even if the path is replaced meanwhile.
    if (fstat(fd, &st) != 0) {
        reason = Error(errno);
    } else if (!S_ISREG(st.st_mode)) {
        reason = Kind(st.st_mode);
    } else {
        char chunk[65536];
        ssize_t got;
        // Reads to the end and drops the content, because a file can open well and still fail
        // further in.
        while ((got = read(fd, chunk, sizeof chunk)) > 0) {
        }
        // The text is made before close, which may overwrite errno.
        reason = got < 0 ? Error(errno) : "opens and reads now (it did not when the loader tried)";
    }
    close(fd);
    return reason;
}

std::string Folder(const std::string& path) {
    // "a/b.txt" gives "a" and "b.txt" gives "."; "/b.txt" gives "/", where cutting at the slash
    // would leave an empty path.
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string WriteReason(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return Error(errno);
        // Missing: either it was removed while being written, or it cannot be made.
        const std::string folder = Folder(path);
        if (stat(folder.c_str(), &st) != 0) return Error(errno) + " (folder " + folder + ")";
        if (!S_ISDIR(st.st_mode)) return Error(ENOTDIR) + " (" + folder + ")";
        if (access(folder.c_str(), W_OK | X_OK) != 0) return Error(errno) + " (folder " + folder + ")";
        return Error(ENOENT);
    }
    if (S_ISDIR(st.st_mode)) return Error(EISDIR);
    // Without O_CREAT or O_TRUNC the probe neither makes the file nor changes what it holds.
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return Error(errno);
    close(fd);
    struct statvfs space {};
    // A full disk does not stop open, so free space is asked for separately.
    if (statvfs(path.c_str(), &space) == 0 && space.f_bavail == 0) return Error(ENOSPC);
    return "can be written now (it could not when the loader tried)";
}

}  // namespace

std::string TransferFilePath(const std::string& fileName) {
    char name[kDlFileNameBufferSize];
    if (!DlTransferFileName(reinterpret_cast<const uint8_t*>(fileName.c_str()), name)) return "";
    return name;
}

std::string FileReason(const std::string& path, FileUse use) {
    return path + ": " + (use == FileUse::Read ? ReadReason(path) : WriteReason(path));
}

std::string RecordFileReason(const std::string& fileName, FileUse use) {
    const std::string path = TransferFilePath(fileName);
    if (path.empty()) {
        if (fileName.empty()) return "no file name given";
        return fileName.substr(0, 40) + "...: the name is longer than " + std::to_string(kDlFileNameLimit) +
               " characters";
    }
    // A NUL in the name ends it for the engine: the reason names what was opened.
    std::string reason = FileReason(path, use);
    // The reason starts with the path, so inserting at path.size() puts the remark before the
    // colon. Comparing with c_str() stops at a NUL, so a name cut there does not count as changed.
    if (path != fileName.c_str()) reason.insert(path.size(), " (\".txt\" added to the name given)");
    return reason;
}

bool IsFileFailure(const std::string& text) {
    for (const char* failure : {"Failed to Open File", "Failed to Read File", "Failed to Write File"}) {
        // Tests the start only, so "Failed to Write File at Address: ..." matches too.
        if (text.rfind(failure, 0) == 0) return true;
    }
    return false;
}

}  // namespace korrin::loader
