// "Same file?" on Windows: the volume's serial number and the file's index,
// what a device and an inode number are on Linux. A name not yet taken is
// the same as another when their folders are the same folder and the last
// parts differ only in case, as Windows compares names.
#include "FileWrite.h"
#include "PathNames.h"

#include "WindowsNames.h"

#include <windows.h>

namespace korrin::files {

namespace {

struct Identity {
    DWORD volume = 0;
    DWORD high = 0;
    DWORD low = 0;
};

// No access asked: the file opens even while another program holds it
// without sharing.
bool IdentityOf(const std::wstring& path, Identity& identity) {
    const HANDLE file = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    const bool known = GetFileInformationByHandle(file, &info) != 0;
    CloseHandle(file);
    if (!known) return false;
    identity = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    return true;
}

// Absolute, ".." and "." resolved, '/' as '\', trailing dots and blanks of
// the last part dropped: the name Windows opens.
std::wstring FullPath(const std::wstring& path) {
    const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0) return path;
    std::wstring full(size, L'\0');
    const DWORD n = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
    full.resize(n < size ? n : 0);
    return full.empty() ? path : full;
}

bool SameName(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

bool SamePath(const std::wstring& a, const std::wstring& b) {
    Identity ia, ib;
    if (IdentityOf(a, ia) && IdentityOf(b, ib)) {
        return ia.volume == ib.volume && ia.high == ib.high && ia.low == ib.low;
    }
    const size_t sa = a.find_last_of(L'\\');
    const size_t sb = b.find_last_of(L'\\');
    // A root, or a name that no longer splits: the spelling decides.
    if (sa == std::wstring::npos || sb == std::wstring::npos || sa + 1 == a.size() || sb + 1 == b.size()) {
        return SameName(a, b);
    }
    if (!SameName(a.substr(sa + 1), b.substr(sb + 1))) return false;
    // "C:\x" splits into "C:" (the drive's current folder): keep the root's separator.
    const std::wstring fa = a.substr(0, sa + (a.find(L'\\') == sa ? 1 : 0));
    const std::wstring fb = b.substr(0, sb + (b.find(L'\\') == sb ? 1 : 0));
    if (fa == a || fb == b) return SameName(a, b);
    return SamePath(fa, fb);
}

}  // namespace

std::filesystem::path PathOfName(const std::string& name) { return WideName(name); }
std::string NameOfPath(const std::filesystem::path& path) { return NarrowName(path.wstring()); }

bool SameFile(const std::string& a, const std::string& b) {
    return SamePath(FullPath(WideName(a)), FullPath(WideName(b)));
}

}  // namespace korrin::files
