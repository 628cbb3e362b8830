#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <direct.h>
#include <grp.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/statvfs.h>
#include <windows.h>

#include "WindowsNames.h"

namespace {

void (*interruptHandler)(int) = nullptr;
void (*terminateHandler)(int) = nullptr;

BOOL WINAPI OnConsoleControl(DWORD event) {
    const bool interrupt = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
    void (*handler)(int) = interrupt ? interruptHandler : terminateHandler;
    if (handler == nullptr) return FALSE;  // the system's default: end the process
    handler(interrupt ? SIGINT : SIGTERM);
    return TRUE;
}

HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// The errno closest to a failed Windows call's error.
int ErrnoOf(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_ACCESS_DENIED: return EACCES;
    case ERROR_INVALID_HANDLE: return EBADF;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    default: return EIO;
    }
}

// Fills the six X before a suffix of the pattern until make(pattern) creates
// a new entry; false with errno set when the pattern is wrong or make failed
// for another reason than an existing entry.
template <typename Make>
bool MakeUnique(char* pattern, int suffixLength, Make make) {
    const size_t length = std::strlen(pattern);
    const size_t suffix = suffixLength < 0 ? length : static_cast<size_t>(suffixLength);
    if (length < 6 + suffix || std::strncmp(pattern + length - suffix - 6, "XXXXXX", 6) != 0) {
        errno = EINVAL;
        return false;
    }
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    static unsigned long long seed = GetTickCount64() ^ (static_cast<unsigned long long>(GetCurrentProcessId()) << 32);
    char* x = pattern + length - suffix - 6;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        for (int i = 0; i < 6; ++i) {
            seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
            x[i] = letters[(seed >> 33) % (sizeof letters - 1)];
        }
        if (make(pattern)) return true;
        if (errno != EEXIST) return false;
    }
    errno = EEXIST;
    return false;
}

// Files open in binary mode unless a mode says otherwise: a record's CR LF is
// written once and read as it stands, as on Linux. Standard output stays text.
__attribute__((constructor)) void OpenFilesInBinaryMode() { _fmode = _O_BINARY; }

}  // namespace

std::wstring WideName(const std::string& name) {
    if (name.empty()) return {};
    const int size = static_cast<int>(name.size());
    const int n = MultiByteToWideChar(CP_ACP, 0, name.data(), size, nullptr, 0);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, name.data(), size, wide.data(), n);
    return wide;
}

std::string NarrowName(const std::wstring& name) {
    if (name.empty()) return {};
    const int size = static_cast<int>(name.size());
    const int n = WideCharToMultiByte(CP_ACP, 0, name.data(), size, nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, name.data(), size, narrow.data(), n, nullptr, nullptr);
    return narrow;
}

extern "C" {

// Named by the link (-u) so this file is part of every program.
void KorrinPosixOnWindows() {}

// In place of the C runtime's rename, which refuses an existing target: as
// on POSIX it replaces it, since files are written as a temporary file
// renamed over the old one.
int rename(const char* from, const char* to) {
    if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
    errno = ErrnoOf(GetLastError());
    return -1;
}

uid_t geteuid(void) { return 0; }
gid_t getegid(void) { return 0; }
int fchown(int, uid_t, gid_t) { return 0; }

int fcntl(int fd, int command, ...) {
    if (HandleOf(fd) == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    // No flag that F_GETFL reports or F_SETFL changes exists on Windows.
    if (command == F_GETFL || command == F_SETFL) return 0;
    errno = EINVAL;
    return -1;
}

int posix_fadvise(int, off_t, off_t, int) { return 0; }

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
    const __int64 was = _lseeki64(fd, 0, SEEK_CUR);
    if (was < 0 || _lseeki64(fd, offset, SEEK_SET) < 0) return -1;
    const int n = _read(fd, buffer, static_cast<unsigned>(count > 0x7fffffff ? 0x7fffffff : count));
    const int saved = errno;
    _lseeki64(fd, was, SEEK_SET);
    errno = saved;
    return n;
}

int fsync(int fd) {
    const HANDLE handle = HandleOf(fd);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    if (FlushFileBuffers(handle)) return 0;
    const DWORD error = GetLastError();
    // A console or a pipe has nothing to flush to a disk, as Linux says for a tty.
    errno = error == ERROR_INVALID_HANDLE || error == ERROR_INVALID_FUNCTION ? EINVAL : ErrnoOf(error);
    return -1;
}

int lstat(const char* path, struct stat* status) { return stat(path, status); }

ssize_t readlink(const char*, char*, size_t) {
    errno = EINVAL;
    return -1;
}

// Windows keeps only "read-only", and a file we write is writable.
int fchmod(int fd, mode_t) {
    if (HandleOf(fd) == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    return 0;
}

char* realpath(const char* path, char* resolved) {
    struct stat status {};
    if (path == nullptr || stat(path, &status) != 0) return nullptr;
    return _fullpath(resolved, path, PATH_MAX);
}

char* mkdtemp(char* pattern) {
    const bool made = MakeUnique(pattern, 0, [](const char* path) { return _mkdir(path) == 0; });
    return made ? pattern : nullptr;
}

int mkstemps(char* pattern, int suffixLength) {
    int fd = -1;
    MakeUnique(pattern, suffixLength, [&fd](const char* path) {
        fd = _open(path, _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
        return fd >= 0;
    });
    return fd;
}

int sigemptyset(sigset_t* set) {
    *set = 0;
    return 0;
}

int sigaction(int signal, const struct sigaction* action, struct sigaction* old) {
    void (**slot)(int) = signal == SIGINT ? &interruptHandler : signal == SIGTERM ? &terminateHandler : nullptr;
    if (slot == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (old != nullptr) *old = {};
    if (old != nullptr) old->sa_handler = *slot;
    if (action != nullptr) {
        *slot = action->sa_handler;
        SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    }
    return 0;
}

int ioctl(int fd, unsigned long request, ...) {
    if (request != TIOCGWINSZ) {
        errno = EINVAL;
        return -1;
    }
    va_list arguments;
    va_start(arguments, request);
    auto* size = va_arg(arguments, struct winsize*);
    va_end(arguments);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(HandleOf(fd), &info)) {
        errno = ENOTTY;
        return -1;
    }
    *size = {};
    size->ws_col = static_cast<unsigned short>(info.srWindow.Right - info.srWindow.Left + 1);
    size->ws_row = static_cast<unsigned short>(info.srWindow.Bottom - info.srWindow.Top + 1);
    return 0;
}

int prctl(int option, ...) {
    if (option != PR_SET_TIMERSLACK) {
        errno = EINVAL;
        return -1;
    }
    // Once per process: the period stays until the process ends.
    static const bool fine = timeBeginPeriod(1) == TIMERR_NOERROR;
    if (fine) return 0;
    errno = EINVAL;
    return -1;
}

int statvfs(const char* path, struct statvfs* space) {
    // The folder's volume: a file that does not exist yet has none of its own.
    char folder[MAX_PATH];
    if (_fullpath(folder, path, sizeof folder) == nullptr) {
        errno = ENAMETOOLONG;
        return -1;
    }
    ULARGE_INTEGER available, total, free;
    BOOL ok = GetDiskFreeSpaceExA(folder, &available, &total, &free);
    if (!ok) {
        if (char* slash = std::strrchr(folder, '\\')) slash[1] = 0;
        ok = GetDiskFreeSpaceExA(folder, &available, &total, &free);
    }
    if (!ok) {
        errno = ErrnoOf(GetLastError());
        return -1;
    }
    *space = {};
    space->f_bsize = space->f_frsize = 1;
    space->f_blocks = total.QuadPart;
    space->f_bfree = free.QuadPart;
    space->f_bavail = available.QuadPart;
    return 0;
}

int getgrgid_r(gid_t, struct group*, char*, size_t, struct group** found) {
    *found = nullptr;
    return ENOSYS;
}

int getpwuid_r(uid_t, struct passwd*, char*, size_t, struct passwd** found) {
    *found = nullptr;
    return ENOSYS;
}

}  // extern "C"
