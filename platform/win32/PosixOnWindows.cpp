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
// After windows.h, which it needs.
#include <bcrypt.h>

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

// The errno closest to a failed Windows call's error. _doserrno keeps the
// Windows error, as the C runtime's own calls leave it, so the text can
// tell a file in use from one we may not open.
int ErrnoOf(DWORD error) {
    _doserrno = static_cast<unsigned long>(error);
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EACCES;
    case ERROR_INVALID_HANDLE: return EBADF;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_PARAMETER: return EINVAL;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    default: return EIO;
    }
}

bool InUseByAnother(unsigned long error) { return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION; }

// A name past MAX_PATH opens only as "\\?\" and its full path.
std::wstring WidePath(const char* path) {
    std::wstring wide = WideName(path);
    if (wide.size() < 240 || wide.rfind(L"\\\\?\\", 0) == 0) return wide;
    const DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (size == 0) return wide;
    std::wstring full(size, L'\0');
    const DWORD n = GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
    if (n == 0 || n >= size) return wide;
    full.resize(n);
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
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
    char* x = pattern + length - suffix - 6;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        // The system's random numbers: another run, or another program, cannot foresee the name.
        unsigned char random[6];
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, random, sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
            errno = EIO;
            return false;
        }
        for (int i = 0; i < 6; ++i) x[i] = letters[random[i] % (sizeof letters - 1)];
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
    const std::wstring target = WidePath(to);
    if (MoveFileExW(WidePath(from).c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return 0;
    }
    DWORD error = GetLastError();
    // A target another program holds refuses the move as "access denied":
    // an open for nothing but removal tells whether it is only in use.
    if (error == ERROR_ACCESS_DENIED) {
        const HANDLE probe = CreateFileW(target.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (probe != INVALID_HANDLE_VALUE) {
            CloseHandle(probe);
        } else if (InUseByAnother(GetLastError())) {
            error = ERROR_SHARING_VIOLATION;
        }
    }
    errno = ErrnoOf(error);
    return -1;
}

// In place of the C runtime's, which stop at MAX_PATH: a temporary file
// beside a long name is removed as surely as it was made.
int unlink(const char* path) {
    if (DeleteFileW(WidePath(path).c_str())) return 0;
    errno = ErrnoOf(GetLastError());
    return -1;
}
int rmdir(const char* path) {
    if (RemoveDirectoryW(WidePath(path).c_str())) return 0;
    errno = ErrnoOf(GetLastError());
    return -1;
}
// A folder too, as on POSIX: Windows refuses it to DeleteFile as access denied.
int remove(const char* path) {
    if (unlink(path) == 0) return 0;
    const int error = errno;
    if (error == EACCES && rmdir(path) == 0) return 0;
    errno = error;
    return -1;
}

// mingw's own draws its letters from rand(), unseeded: the same names every run.
int mkstemp(char* pattern) { return mkstemps(pattern, 0); }

// Words for the errors a Windows user meets that the C runtime words
// poorly or as another error.
char* strerror(int number) {
    static thread_local char text[128];
    const char* own = nullptr;
    if (number == EACCES && InUseByAnother(_doserrno)) own = "in use by another program";
    if (number == ENAMETOOLONG) own = "File name too long";
    if (own != nullptr) {
        std::snprintf(text, sizeof text, "%s", own);
    } else if (strerror_s(text, sizeof text, number) != 0) {
        std::snprintf(text, sizeof text, "Unknown error %d", number);
    }
    return text;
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

// In place of the C runtime's, which stop at MAX_PATH and refuse a name
// that ends in a separator. A long name is looked up by its attributes
// (the C runtime's lookup refuses the "\\?\" form); devices and the rest
// as the C runtime sees them.
int stat(const char* path, struct stat* status) {
    std::string name = path;
    while (name.size() > 1 && (name.back() == '/' || name.back() == '\\') && name[name.size() - 2] != ':') {
        name.pop_back();
    }
    const std::wstring wide = WidePath(name.c_str());
    *status = {};
    if (wide.rfind(L"\\\\?\\", 0) != 0) {
        struct _stat64 full {};
        if (_wstat64(wide.c_str(), &full) != 0) return -1;
        status->st_dev = full.st_dev;
        status->st_ino = full.st_ino;
        status->st_mode = full.st_mode;
        status->st_nlink = full.st_nlink;
        status->st_rdev = full.st_rdev;
        status->st_size = static_cast<_off_t>(full.st_size);
        status->st_atime = full.st_atime;
        status->st_mtime = full.st_mtime;
        status->st_ctime = full.st_ctime;
        return 0;
    }
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) {
        errno = ErrnoOf(GetLastError());
        return -1;
    }
    const bool folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const bool readOnly = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    status->st_mode = static_cast<unsigned short>((folder ? _S_IFDIR | 0111 : _S_IFREG) | 0444 | (readOnly ? 0 : 0222));
    status->st_nlink = 1;
    status->st_size = static_cast<_off_t>(data.nFileSizeLow);
    // 100 ns steps since 1601 to seconds since 1970.
    const auto seconds = [](const FILETIME& t) {
        const unsigned long long ticks = (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
        return static_cast<time_t>(ticks / 10000000ULL - 11644473600ULL);
    };
    status->st_atime = seconds(data.ftLastAccessTime);
    status->st_mtime = seconds(data.ftLastWriteTime);
    status->st_ctime = seconds(data.ftCreationTime);
    return 0;
}

int access(const char* path, int mode) {
    const std::wstring wide = WidePath(path);
    if (wide.rfind(L"\\\\?\\", 0) != 0) return _waccess(wide.c_str(), mode);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        errno = ErrnoOf(GetLastError());
        return -1;
    }
    if ((mode & W_OK) != 0 && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        errno = EACCES;
        return -1;
    }
    return 0;
}

int lstat(const char* path, struct stat* status) { return stat(path, status); }

// A terminal is a console that draws the escape sequences of the progress
// bar and the several-port view: asked to, where it can. Any other console,
// a pipe, a file or NUL (which the C runtime calls a terminal) gets plain lines.
int isatty(int fd) {
    const HANDLE handle = HandleOf(fd);
    DWORD mode = 0;
    if (handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) return 0;
    // The keyboard side: its mode bits mean other things.
    CONSOLE_SCREEN_BUFFER_INFO screen;
    if (!GetConsoleScreenBufferInfo(handle, &screen)) return 1;
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return 1;
    return SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) ? 1 : 0;
}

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
