#include "FileWrite.h"
#include "PathNames.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace korrin::files {

namespace {

// As the kernel's own limit on links followed in one lookup.
constexpr int kMaxLinks = 40;
// Room in a file name for the temporary name's dot and suffix.
constexpr size_t kMaxTempBase = 200;
// Windows takes a backslash between folders as well as '/'.
#ifdef _WIN32
constexpr const char* kSeparators = "/\\";
#else
constexpr const char* kSeparators = "/";
#endif

std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of(kSeparators);
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const size_t slash = path.find_last_of(kSeparators);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool Fail(WriteFailure& failure, const char* call, int error) {
    failure.call = call;
    failure.error = error;
    return false;
}

// Written a slice at a time, so that an interrupt is seen between slices.
constexpr size_t kSliceBytes = size_t{1} << 20;

bool Stopped(const volatile std::sig_atomic_t* stop, WriteFailure& failure) {
    if (stop == nullptr || *stop == 0) return false;
    Fail(failure, "interrupted", EINTR);
    return true;
}

bool WriteAll(int fd, std::string_view bytes, WriteFailure& failure, const volatile std::sig_atomic_t* stop = nullptr) {
    size_t done = 0;
    while (done < bytes.size()) {
        if (Stopped(stop, failure)) return false;
        const ssize_t n = write(fd, bytes.data() + done, std::min(bytes.size() - done, kSliceBytes));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail(failure, "write", errno);
        done += static_cast<size_t>(n);
    }
    return true;
}

// Not ours to replace (a device, a FIFO): opened as it is, never created or removed.
bool WriteInPlace(const std::string& target, std::string_view bytes, WriteFailure& failure) {
    const int fd = open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return Fail(failure, "open", errno);
    const bool ok = WriteAll(fd, bytes, failure);
    if (close(fd) != 0 && ok) return Fail(failure, "close", errno);
    return ok;
}

mode_t NewFileMode() {
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

}  // namespace

std::string WriteTarget(const std::string& path) {
    std::string p = path;
    for (int i = 0; i < kMaxLinks; ++i) {
        struct stat st {};
        if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
        char link[PATH_MAX];
        const ssize_t n = readlink(p.c_str(), link, sizeof link - 1);
        if (n <= 0) break;
        const std::string to(link, static_cast<size_t>(n));
        p = to[0] == '/' ? to : FolderOf(p) + "/" + to;
    }
    return p;
}

bool WriteFileWhole(const std::string& path, std::string_view bytes, WriteFailure& failure,
                    const volatile std::sig_atomic_t* stop) {
    const std::string target = WriteTarget(path);
    struct stat st {};
    const bool exists = stat(target.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) return Fail(failure, "stat", errno);
    if (exists && S_ISDIR(st.st_mode)) return Fail(failure, "open", EISDIR);
    if (exists && !S_ISREG(st.st_mode)) return WriteInPlace(target, bytes, failure);
    // A file we may not write stays so: a rename would replace it all the same.
    if (exists && access(target.c_str(), W_OK) != 0) return Fail(failure, "open", errno);

    std::string temp = FolderOf(target) + "/." + NameOf(target).substr(0, kMaxTempBase) + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) return Fail(failure, "create", errno);
    // The new file takes the old one's place: its mode and, where allowed, its owner.
    bool ok = fchmod(fd, exists ? st.st_mode & 07777 : NewFileMode()) == 0 || Fail(failure, "fchmod", errno);
    if (ok && exists && (st.st_uid != geteuid() || st.st_gid != getegid())) {
        [[maybe_unused]] const int ignored = fchown(fd, st.st_uid, st.st_gid);
    }
    ok = ok && WriteAll(fd, bytes, failure, stop);
    ok = ok && (fsync(fd) == 0 || Fail(failure, "fsync", errno));
    if (close(fd) != 0 && ok) ok = Fail(failure, "close", errno);
    ok = ok && !Stopped(stop, failure);
    ok = ok && (rename(temp.c_str(), target.c_str()) == 0 || Fail(failure, "rename", errno));
    if (!ok) {
        unlink(temp.c_str());
        return false;
    }
    // The rename itself is on the disk once the folder is.
    const int folder = open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        fsync(folder);
        close(folder);
    }
    return true;
}

std::string WriteFailureText(const std::string& path, const WriteFailure& failure) {
    return path + ": " + std::strerror(failure.error) + " (" + failure.call + ")";
}

#ifndef _WIN32
std::filesystem::path PathOfName(const std::string& name) { return name; }
std::string NameOfPath(const std::filesystem::path& path) { return path.string(); }

// Windows has its own answer (FileIdentityWin32.cpp): its C library gives
// every file inode 0, and its names are not case-sensitive.
bool SameFile(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    if (stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0) {
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    }
    std::error_code ea, eb;
    const auto pa = std::filesystem::weakly_canonical(std::filesystem::absolute(a, ea), ea);
    const auto pb = std::filesystem::weakly_canonical(std::filesystem::absolute(b, eb), eb);
    return !ea && !eb && pa == pb;
}
#endif

}  // namespace korrin::files
