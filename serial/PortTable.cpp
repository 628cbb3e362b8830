/*
 * Gives serial devices stable COM numbers and remembers them in a text file between runs. A
 * refresh lists the devices, chooses one identity for each adapter, reads the file, assigns
 * numbers, and copies the result into fixed path buffers that the lookup functions read. The file
 * is rewritten only when the assignment marks a change, either at once under a folder lock or
 * later through a posted job that reads and assigns again. When the file cannot be read or
 * written, numbers are still given out but are marked as valid for this run only. The buffers, the
 * current table and the previous sighting are changed without a lock, so refreshes must not
 * overlap each other or the lookups.
 */
#include "PortTable.h"

#include "PortMap.h"
#include "PortReport.h"
#include "Serial.h"
#include "SerialDevicePath.h"
#include "WriteBehind.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korrin::serial {

namespace {

// The file's number field is a single digit, checked against '0' + kPorts, so this must not exceed
// 9 unless ParseRememberedPorts changes too.
constexpr int kPorts = PortMap::kLastPort;
constexpr const char* kStateFileName = "ports.txt";
// Locking uses a file of its own because ReplaceFile renames a new file over the table: a lock on
// the table itself would stay with the replaced inode, and the next process would lock a different
// one.
constexpr const char* kLockFileName = "ports.lock";

// What Serial::DevicePath reads: written only by RefreshPortTable.
char gTablePaths[kPorts][PortMap::kPathCapacity];
// The link naming each number's adapter, beside its device ("" when none).
char gTableLinks[kPorts][PortMap::kPathCapacity];
// Where /dev/ttyS<n-1> is looked for. A seam folder stands for the whole
// device list: numbers it does not give lead there, to nothing real.
char gFallbackFolder[PortMap::kPathCapacity] = "/dev";
// Replaced as a whole by RefreshPortTable, so what a reference from CurrentPortTable shows changes
// at the next refresh.
PortTable gCurrent;

// The whole file; false with errno set when it cannot be opened or read.
bool ReadSmallFile(const std::string& path, std::string& text) {
    // Cleared before the open, so callers that ignore the result see an empty string for a missing
    // file.
    text.clear();
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) return false;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    const bool read = std::ferror(file) == 0;
    // Callers treat ENOENT as "no file yet" and go on with an empty table; a definite EIO keeps a
    // failed read from being mistaken for that.
    if (!read) errno = EIO;
    std::fclose(file);
    return read;
}

// A missing attribute reads as "", which the callers take to mean that the device does not have
// it.
std::string Attribute(const std::string& path) {
    std::string text;
    ReadSmallFile(path, text);
    return text;
}

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

std::vector<std::string> FolderNames(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return names;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    closedir(dir);
    // readdir gives no fixed order; sorting makes "the first name that matches" in SerialLinkName
    // the same on each run. A folder that cannot be opened gave an empty list above.
    std::sort(names.begin(), names.end());
    return names;
}

// The first name in /dev/serial/<kind> that leads to devNode.
std::string SerialLinkName(const std::string& kind, const std::string& devNode) {
    const std::string folder = "/dev/serial/" + kind;
    for (const std::string& name : FolderNames(folder)) {
        if (ResolvedPath(folder + "/" + name) == devNode) return name;
    }
    return {};
}

// The /dev/serial/<kind> name udev's database gives the tty, whether or not
// the link leads to it now: of two adapters that claim one by-id name, the
// link leads to the one udev saw last. "" when udev keeps no database.
std::string UdevLinkName(const std::string& ttyName, const std::string& kind) {
    // The sysfs attribute holds "major:minor" and a newline; "188:0" leads to the database file
    // /run/udev/data/c188:0.
    const std::string numbers = Trimmed(Attribute("/sys/class/tty/" + ttyName + "/dev"));
    if (numbers.empty()) return {};
    std::string data;
    if (!ReadSmallFile("/run/udev/data/c" + numbers, data)) return {};
    // In udev's database an "S:" line holds a link name relative to /dev, so
    // "S:serial/by-id/usb-X" yields "usb-X" for the kind "by-id".
    const std::string prefix = "S:serial/" + kind + "/";
    for (size_t at = 0; at < data.size();) {
        size_t end = data.find('\n', at);
        if (end == std::string::npos) end = data.size();
        // Compared only at the start of a line. A last line shorter than the prefix simply
        // compares unequal.
        if (data.compare(at, prefix.size(), prefix) == 0) {
            return data.substr(at + prefix.size(), end - at - prefix.size());
        }
        at = end + 1;
    }
    return {};
}

// Product and serial number from the USB device above the tty, if any.
std::string UsbDescription(const std::string& ttyName) {
    std::string dir = ResolvedPath("/sys/class/tty/" + ttyName + "/device");
    // Climbs from the tty's own device folder one parent at a time and stops at the nearest folder
    // with an idVendor. Going further would reach the hub, which has an idVendor of its own. An
    // empty resolved path skips the loop.
    for (; dir.size() > 1; dir = dir.substr(0, dir.rfind('/'))) {
        if (access((dir + "/idVendor").c_str(), F_OK) != 0) continue;
        std::string text = Trimmed(Attribute(dir + "/product"));
        const std::string serial = Trimmed(Attribute(dir + "/serial"));
        // Gives "Product, serial 123" with both attributes, "serial 123" without a product, and
        // just the product without a serial number.
        if (!serial.empty()) text += (text.empty() ? "serial " : ", serial ") + serial;
        return text;
    }
    return {};
}

std::vector<SerialDevice> KernelDevices() {
    std::vector<SerialDevice> devices;
    for (const std::string& name : FolderNames("/sys/class/tty")) {
        const std::string sys = "/sys/class/tty/" + name;
        // Virtual consoles, ptys and /dev/console have no parent device.
        if (access((sys + "/device").c_str(), F_OK) != 0) continue;
        SerialDevice device;
        device.devNode = "/dev/" + name;
        // Drivers outside serial-core, such as those for USB adapters, have no type attribute; the
        // empty text must not count as type 0, hence the test for it below.
        const std::string type = Trimmed(Attribute(sys + "/type"));
        // serial-core reports type 0 (PORT_UNKNOWN) for a port with no UART found.
        device.placeholder = !type.empty() && std::strtol(type.c_str(), nullptr, 10) == 0;
        // The length test is needed because all_of is true for an empty range: a bare "ttyS" would
        // otherwise be read as index 0.
        if (name.rfind("ttyS", 0) == 0 && name.size() > 4 &&
            std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            device.uartIndex = std::atoi(name.c_str() + 4);
        }
        // A built-in UART gets its number from its index, and a placeholder gets none, so neither
        // needs a name to be remembered by.
        if (device.uartIndex < 0 && !device.placeholder) {
            for (const char* kind : {"by-id", "by-path"}) {
                std::string link = UdevLinkName(name, kind);
                // Without a udev database entry the links themselves are searched; that finds a
                // name only if a link leads to this device now.
                if (link.empty()) link = SerialLinkName(kind, device.devNode);
                // The fourth character tells the two kinds apart: 'i' in "by-id", 'p' in
                // "by-path".
                const bool byId = kind[3] == 'i';
                (byId ? device.byId : device.byPath) = link;
                // Only a link that leads here now can tell later whether it still does.
                const std::string path = std::string("/dev/serial/") + kind + "/" + link;
                if (!link.empty() && ResolvedPath(path) == device.devNode) {
                    (byId ? device.byIdLink : device.byPathLink) = path;
                }
            }
            device.description = UsbDescription(name);
        }
        devices.push_back(std::move(device));
    }
    return devices;
}

// Each link in the folder is one adapter: its name the by-id name, its target
// the device. A folder holds adapters that share its name as by-id name, each
// link in it named by its by-path name.
std::vector<SerialDevice> SeamDevices(const std::string& folder) {
    std::vector<SerialDevice> devices;
    for (const std::string& name : FolderNames(folder)) {
        const std::string path = folder + "/" + name;
        struct stat st {};
        // lstat looks at the entry itself, so a symbolic link is one adapter even if its target is
        // a directory; only a real folder counts as shared.
        const bool shared = lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        // A plain link gets a list with one empty name so that the body runs once and leaves
        // byPath empty; a folder runs it once for each entry, and not at all when it is empty.
        for (const std::string& link : shared ? FolderNames(path) : std::vector<std::string>{std::string()}) {
            SerialDevice device;
            device.devNode = ResolvedPath(shared ? path + "/" + link : path);
            if (device.devNode.empty()) continue;
            device.byId = name;
            device.byPath = link;
            // One link stands for both names here.
            device.byIdLink = device.byPathLink = shared ? path + "/" + link : path;
            devices.push_back(std::move(device));
        }
    }
    return devices;
}

// Whether identity names the device, by the name it is known by or by its USB port.
bool Names(const SerialDevice& d, const std::string& identity) {
    // The second test covers an adapter remembered by its USB port while two shared a by-id name:
    // once the other is unplugged its identity becomes by-id, yet the by-path entry must still
    // find it. The emptiness checks keep a device without names from matching anything.
    return (!d.identity.empty() && d.identity == identity) || (!d.byPath.empty() && identity == "by-path/" + d.byPath);
}

bool Present(const std::vector<SerialDevice>& devices, const std::string& identity) {
    return std::any_of(devices.begin(), devices.end(), [&](const SerialDevice& d) { return Names(d, identity); });
}

// Inverse of DaysFromCivil, written in the 20-character form that ParseTime reads back. For 0
// seconds: z is 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, which gives day 1, month 1
// and year 369 + 1600 + 1 = 1970.
std::string TimeText(int64_t seconds) {
    // Howard Hinnant's civil_from_days.
    const int64_t days = (seconds >= 0 ? seconds : seconds - 86399) / 86400;
    // The division above rounds down for times before 1970 as well, which keeps this between 0 and
    // 86399: -1 second is day -1 with 86399 left, so 23:59:59.
    const int64_t inDay = seconds - days * 86400;
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    char text[80];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(y),
                  static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(inDay / 3600),
                  static_cast<long long>(inDay / 60 % 60), static_cast<long long>(inDay % 60));
    return text;
}

// "2026-12-14T10:22:05Z", or an older file's "2026-12-14" (its first second).
bool ParseTime(const std::string& text, int64_t& seconds) {
    int year = 0;
    unsigned month = 0;
    unsigned day = 0;
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
    int used = 0;
    // %n stores how many characters were consumed, so trailing text is refused. The length test
    // refuses short fields such as "2026-1-2", which %2u alone would accept.
    const bool dateOnly = std::sscanf(text.c_str(), "%4d-%2u-%2u%n", &year, &month, &day, &used) == 3 &&
                          static_cast<size_t>(used) == text.size() && text.size() == 10;
    const bool full = !dateOnly &&
                      std::sscanf(text.c_str(), "%4d-%2u-%2uT%2u:%2u:%2uZ%n", &year, &month, &day, &hour, &minute,
                                  &second, &used) == 6 &&
                      static_cast<size_t>(used) == text.size() && text.size() == 20;
    if (!dateOnly && !full) return false;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return false;
    seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return true;
}

std::string SystemError(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// Writes text as path through a temporary file beside it; errno text on failure.
bool ReplaceFile(const std::string& path, const std::string& text, std::string& error) {
    // The temporary file must be in the same folder, since rename replaces a file in one step only
    // within one file system.
    std::string temp = path + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) {
        error = SystemError("cannot create a file in " + path.substr(0, path.rfind('/')), errno);
        return false;
    }
    // Every user reads the machine's table (mkstemp makes the file private).
    fchmod(fd, 0644);
    // write may take only part of the text, so the loop goes on from what is done. An interrupted
    // call is repeated, and a write of zero bytes is reported as a full disk instead of looping
    // forever.
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = SystemError("cannot write " + temp, n < 0 ? errno : ENOSPC);
            close(fd);
            unlink(temp.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // The data is forced to disk before the rename, so a crash cannot leave the final name on a
    // file whose contents were never stored.
    if (fsync(fd) != 0 || close(fd) != 0) {
        error = SystemError("cannot write " + temp, errno);
        unlink(temp.c_str());
        return false;
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
        error = SystemError("cannot replace " + path, errno);
        unlink(temp.c_str());
        return false;
    }
    return true;
}

// A lock on the folder's lock file, held until destruction; the folder is
// made when missing.
class FolderLock {
public:
    // A constructor cannot return a failure, so each early return leaves fd at -1 and the reason
    // in error; callers must test Held() before touching the table.
    explicit FolderLock(const std::string& folder) {
        if (folder.empty()) {
            error = "no state folder ($XDG_STATE_HOME and $HOME are not set)";
            return;
        }
        // Makes each parent in turn: for "/a/b/c" it tries "/a", "/a/b" and then the whole path,
        // when find returns npos. The search starts at 1 to pass over the leading slash, and
        // folders that already exist are normal.
        for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
            const std::string part = folder.substr(0, slash);
            if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
                error = SystemError("cannot make " + part, errno);
                return;
            }
            if (slash == std::string::npos) break;
        }
        const std::string path = folder + "/" + kLockFileName;
        // Read-only is enough for flock: every user of the machine's table
        // may lock it, whoever made the file.
        fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            error = SystemError("cannot open " + path, errno);
            return;
        }
        // Waits without a time limit while another process holds the lock; a signal only causes
        // another try.
        while (flock(fd, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            error = SystemError("cannot lock " + path, errno);
            close(fd);
            // Marks the lock as not held and keeps the destructor from closing the descriptor a
            // second time.
            fd = -1;
            return;
        }
    }
    ~FolderLock() {
        // Closing the descriptor releases the lock; O_CLOEXEC keeps a program started meanwhile
        // from inheriting the descriptor and holding on to it.
        if (fd >= 0) close(fd);
    }
    // A copy would close the same descriptor twice and drop the lock while the other object still
    // counts on it.
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    bool Held() const { return fd >= 0; }
    std::string error;

private:
    int fd = -1;
};

}  // namespace

// Days since 1970-01-01, negative before it. Expects a month from 1 to 12, which ParseTime checks
// first. Years are counted from March so that the leap day comes last: 1970-01-01 has y 1969, era
// 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
int64_t DaysFromCivil(int year, unsigned month, unsigned day) {
    // Howard Hinnant's days_from_civil.
    const int64_t y = static_cast<int64_t>(year) - (month <= 2 ? 1 : 0);
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // (153 * m + 2) / 5 is the number of days before month m counted from March, so April (m = 1)
    // gives 31.
    const int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// ttyUSB2 before ttyUSB10: the name's stem, then its number.
bool NaturalLess(const std::string& a, const std::string& b) {
    auto split = [](const std::string& s) {
        size_t digits = s.size();
        while (digits > 0 && s[digits - 1] >= '0' && s[digits - 1] <= '9') --digits;
        // At most nine digits are converted, which fits even a 32-bit long. A name with no digits,
        // or with ten or more, gets -1 and so sorts before the same stem with a number.
        const long number = digits < s.size() && s.size() - digits < 10 ? std::atol(s.c_str() + digits) : -1;
        return std::make_pair(s.substr(0, digits), number);
    };
    return split(a) < split(b);
}

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// Works on its arguments alone and touches no file, so WriteTable can repeat it on a freshly read
// table. The order of the passes sets priority: built-in UARTs, then adapters already remembered,
// then new ones. Remembered numbers must lie between 1 and kPorts because they index the arrays
// unchecked; ParseRememberedPorts ensures that.
Assignment AssignPortNumbers(const std::vector<SerialDevice>& devices, const std::vector<RememberedPort>& remembered,
                             int64_t now, const Sighting& before) {
    Assignment out;
    std::array<bool, kPorts> uart{};
    for (size_t i = 0; i < devices.size(); ++i) {
        const SerialDevice& d = devices[i];
        // ttyS0 becomes COM1, so the index is the number less one. UARTs beyond the last number
        // are passed over, here and in the later loops, without being listed as unnumbered.
        if (d.placeholder || d.uartIndex < 0 || d.uartIndex >= kPorts) continue;
        uart[d.uartIndex] = true;
        out.device[d.uartIndex] = static_cast<int>(i);
        out.origin[d.uartIndex] = PortOrigin::Uart;
    }
    // A UART that appeared on a remembered number takes it back.
    for (const RememberedPort& r : remembered) {
        if (uart[r.number - 1]) {
            out.changed = true;
            out.givenUp.push_back("COM" + std::to_string(r.number) + " is a built-in UART now, no longer " +
                                  r.identity);
        } else {
            out.remembered.push_back(r);
        }
    }
    // Gone since this process last looked: last seen then.
    for (RememberedPort& r : out.remembered) {
        const bool seenBefore =
            std::find(before.identities.begin(), before.identities.end(), r.identity) != before.identities.end();
        // The time of the previous look is the last moment the adapter is known to have been
        // there. The comparison keeps a newer time, perhaps written by another process, from being
        // moved back.
        if (seenBefore && !Present(devices, r.identity) && r.lastSeen < before.at) {
            r.lastSeen = before.at;
            out.changed = true;
        }
    }
    // Finds the entry that reserves a number even while its adapter is unplugged, so a new device
    // does not take it.
    auto holder = [&](int number) -> RememberedPort* {
        for (RememberedPort& r : out.remembered) {
            if (r.number == number) return &r;
        }
        return nullptr;
    };
    for (size_t i = 0; i < devices.size(); ++i) {
        const SerialDevice& d = devices[i];
        if (d.placeholder || d.uartIndex >= 0) continue;
        // An exact match goes first: an adapter remembered by-id as COM2 and plugged into a USB
        // port remembered as COM3 must stay COM2. Only without one does the wider test in Names,
        // which also accepts the USB port, decide.
        auto known = std::find_if(out.remembered.begin(), out.remembered.end(), [&](const RememberedPort& r) {
            return !d.identity.empty() && r.identity == d.identity;
        });
        if (known == out.remembered.end() && !d.identity.empty()) {
            known = std::find_if(out.remembered.begin(), out.remembered.end(),
                                 [&](const RememberedPort& r) { return Names(d, r.identity); });
        }
        // Two devices can match one entry; the first in the list gets the number, and the other is
        // treated as new in the next loop.
        if (known != out.remembered.end() && out.origin[known->number - 1] == PortOrigin::None) {
            out.device[known->number - 1] = static_cast<int>(i);
            out.origin[known->number - 1] = PortOrigin::Remembered;
            // The entry's own name is kept, even where the device was matched by USB port and now
            // has a different identity.
            out.identity[known->number - 1] = known->identity;
            // A present adapter alone causes a write only when its stored time is older than
            // kSeenRewriteSeconds; otherwise each look would rewrite the file.
            if (known->lastSeen < now - kSeenRewriteSeconds) out.changed = true;
        }
    }
    for (size_t i = 0; i < devices.size(); ++i) {
        const SerialDevice& d = devices[i];
        if (d.placeholder || d.uartIndex >= 0) continue;
        if (std::find(out.device.begin(), out.device.end(), static_cast<int>(i)) != out.device.end()) continue;
        // Takes the lowest number that is neither assigned nor reserved: with a UART on COM1 and
        // an unplugged adapter remembered as COM2, a new one becomes COM3.
        int number = 0;
        for (int n = 1; n <= kPorts && number == 0; ++n) {
            if (out.origin[n - 1] == PortOrigin::None && holder(n) == nullptr) number = n;
        }
        if (number == 0) {
            // All nine held: the remembered device absent longest gives its number up.
            auto absent = out.remembered.end();
            for (auto r = out.remembered.begin(); r != out.remembered.end(); ++r) {
                // An entry whose adapter is plugged in, or whose number was assigned in this call,
                // may not be taken.
                if (Present(devices, r->identity) || out.origin[r->number - 1] != PortOrigin::None) continue;
                if (absent == out.remembered.end() || r->lastSeen < absent->lastSeen ||
                    (r->lastSeen == absent->lastSeen && r->number < absent->number)) {
                    absent = r;
                }
            }
            if (absent == out.remembered.end()) {  // nine present at once: this one has no number
                out.unnumbered.push_back(static_cast<int>(i));
                continue;
            }
            number = absent->number;
            out.givenUp.push_back("COM" + std::to_string(number) + " now names " +
                                  (d.identity.empty() ? d.devNode : d.identity) + ", no longer " + absent->identity +
                                  " (absent longest, last seen " + TimeText(absent->lastSeen) + ")");
            // Erased only after its number, name and time have gone into the message, since
            // erasing invalidates the iterator.
            out.remembered.erase(absent);
            out.changed = true;
        }
        out.device[number - 1] = static_cast<int>(i);
        if (d.identity.empty()) {
            out.origin[number - 1] = PortOrigin::ThisRunOnly;  // nothing to remember it by
        } else {
            out.origin[number - 1] = PortOrigin::Remembered;
            out.identity[number - 1] = d.identity;
            // Added to the list at once, so holder and the search for an absent entry take it into
            // account for the devices still to come.
            out.remembered.push_back(RememberedPort{number, now, d.identity});
            out.changed = true;
        }
    }
    // Whenever the file is written, what is present was seen now.
    if (out.changed) {
        for (RememberedPort& r : out.remembered) {
            if (Present(devices, r.identity)) r.lastSeen = now;
        }
    }
    std::sort(out.remembered.begin(), out.remembered.end(),
              [](const RememberedPort& a, const RememberedPort& b) { return a.number < b.number; });
    return out;
}

// Replaces the contents of ports and returns the lines it could not use. Afterwards each number
// from 1 to kPorts and each name occurs at most once, the earlier line winning. Blank and comment
// lines are neither taken nor reported.
std::vector<SkippedLine> ParseRememberedPorts(const std::string& text, std::vector<RememberedPort>& ports) {
    ports.clear();
    std::vector<SkippedLine> skipped;
    std::vector<int> lineOf;  // the line each taken entry came from
    size_t start = 0;
    for (int line = 1; start < text.size(); ++line) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string content = text.substr(start, end - start);
        start = end + 1;
        if (!content.empty() && content.back() == '\r') content.pop_back();
        // Copied before the comment is cut off, so a skipped line can be shown and written back
        // with its comment.
        const std::string raw = content;
        // A comment: the whole line, or its end after a blank.
        for (size_t hash = content.find('#'); hash != std::string::npos; hash = content.find('#', hash + 1)) {
            // A '#' inside a name belongs to it: "by-id/a#1 # desk" is cut to "by-id/a#1 " and the
            // trailing blank is trimmed later.
            if (hash == 0 || content[hash - 1] == ' ' || content[hash - 1] == '\t') {
                content.erase(hash);
                break;
            }
        }
        std::vector<std::string> fields;
        size_t at = 0;
        // Only the number and the time are split off here; a line with fewer fields leaves the
        // loop early and is refused below.
        while (fields.size() < 2) {
            at = content.find_first_not_of(" \t", at);
            if (at == std::string::npos) break;
            const size_t fieldEnd = std::min(content.find_first_of(" \t", at), content.size());
            fields.push_back(content.substr(at, fieldEnd - at));
            at = fieldEnd;
        }
        if (fields.empty()) continue;
        // The rest is the name, inner blanks and all.
        std::string identity = at < content.size() ? content.substr(at) : std::string();
        identity.erase(0, std::min(identity.find_first_not_of(" \t"), identity.size()));
        // For a name of blanks only, npos + 1 wraps to 0 and the whole string is erased.
        identity.erase(identity.find_last_not_of(" \t") + 1);
        SkippedLine bad{line, raw, ""};
        int64_t seen = 0;
        // Only one character is accepted, so "10" and "03" are refused and the subtraction below
        // gives the number directly.
        const bool numberOk = fields[0].size() == 1 && fields[0][0] >= '1' && fields[0][0] <= '0' + kPorts;
        if (!numberOk || fields.size() < 2 || !ParseTime(fields[1], seen) || identity.empty()) {
            bad.reason = "not \"<number 1-9> <YYYY-MM-DDTHH:MM:SSZ> <device name>\"";
            skipped.push_back(bad);
            continue;
        }
        const int number = fields[0][0] - '0';
        for (size_t i = 0; i < ports.size() && bad.reason.empty(); ++i) {
            if (ports[i].number == number) {
                bad.reason = "number " + std::to_string(number) + " is given on line " + std::to_string(lineOf[i]);
            } else if (ports[i].identity == identity) {
                bad.reason = identity + " is given on line " + std::to_string(lineOf[i]);
            }
        }
        if (!bad.reason.empty()) {
            skipped.push_back(bad);
            continue;
        }
        ports.push_back(RememberedPort{number, seen, identity});
        lineOf.push_back(line);
    }
    return skipped;
}

// Skipped lines are written as comments, so the next read passes over them instead of reporting
// them again.
std::string FormatRememberedPorts(const std::vector<RememberedPort>& ports, const std::vector<SkippedLine>& skipped) {
    std::string text =
        "# COM port numbers of serial adapters, kept by korrin-data-loader and korrin-dl.\n"
        "# One a line: the number, when the device was last seen (UTC), its name in\n"
        "# /dev/serial (by-id, else by-path). Delete a line to free its number.\n";
    for (const SkippedLine& line : skipped) text += "# not understood, kept as it was: " + line.text + "\n";
    for (const RememberedPort& p : ports) {
        text += std::to_string(p.number) + " " + TimeText(p.lastSeen) + " " + p.identity + "\n";
    }
    return text;
}

// A value that is not an absolute path is ignored, since it would depend on the current folder.
std::string MachineStateFolder() {
    const char* folder = std::getenv(kMachineTableVariable);
    return folder != nullptr && folder[0] == '/' ? folder : kMachineTableFolder;
}

// The machine's folder is used only if it already exists; otherwise the user's own state folder is
// chosen, which FolderLock makes when needed. An empty result means that there is nowhere to
// remember numbers.
std::string PortStateFolder() {
    struct stat st {};
    if (stat(MachineStateFolder().c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return MachineStateFolder();
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') return std::string(state) + "/korrin-data-loader";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/state/korrin-data-loader";
    return {};
}

// Two adapters with one by-id name would be taken for each other, so both are known by their USB
// ports instead. With no by-path name either, the identity stays empty and the number lasts for
// one run. Must run before AssignPortNumbers, which relies on it.
void ChooseIdentities(std::vector<SerialDevice>& devices) {
    for (SerialDevice& d : devices) {
        d.identity.clear();
        d.byIdShared = false;
        if (d.placeholder || d.uartIndex >= 0) continue;
        d.byIdShared = !d.byId.empty() && std::count_if(devices.begin(), devices.end(), [&](const SerialDevice& o) {
                                              return !o.placeholder && o.uartIndex < 0 && o.byId == d.byId;
                                          }) > 1;
        if (!d.byId.empty() && !d.byIdShared) {
            d.identity = "by-id/" + d.byId;
        } else if (!d.byPath.empty()) {
            d.identity = "by-path/" + d.byPath;
        }
    }
}

// The order matters beyond display: AssignPortNumbers gives new devices the lowest free numbers in
// this order, so ttyUSB2 is served before ttyUSB10.
std::vector<SerialDevice> ListTableDevices() {
    const char* seam = std::getenv(kDeviceListVariable);
    std::vector<SerialDevice> devices = seam != nullptr ? SeamDevices(seam) : KernelDevices();
    ChooseIdentities(devices);
    std::sort(devices.begin(), devices.end(),
              [](const SerialDevice& a, const SerialDevice& b) { return NaturalLess(a.devNode, b.devNode); });
    return devices;
}

namespace {

// Not owned here, so it must stay alive for as long as it is set. Null makes ResolvePortTable
// write the file itself.
files::WriteBehind* gWriter = nullptr;
// A write the writer could not do, for the next table read to say.
std::mutex gWriteErrorMutex;
// Set by the posted job and read by ResolvePortTable, in both under the mutex. Empty means no
// failure, and a later failure replaces one not yet reported.
std::string gWriteError;

// Under the folder's lock: the file read again, the numbers assigned again
// from it, and written when that changed anything. false with note set
// when the file could not be read or written.
bool WriteTable(const std::vector<SerialDevice>& devices, const std::string& stateFolder, int64_t now,
                const Sighting& before, std::string& note) {
    // Held from the read to the rename, so a number given out by another process since the
    // caller's look is seen and not overwritten.
    const FolderLock lock(stateFolder);
    if (!lock.Held()) {
        note = lock.error;
        return false;
    }
    const std::string file = stateFolder + "/" + kStateFileName;
    std::string text;
    if (!ReadSmallFile(file, text) && errno != ENOENT) {
        note = SystemError("cannot read " + file, errno);
        return false;
    }
    std::vector<RememberedPort> remembered;
    const std::vector<SkippedLine> skipped = ParseRememberedPorts(text, remembered);
    const Assignment assignment = AssignPortNumbers(devices, remembered, now, before);
    // Nothing to change counts as success.
    return !assignment.changed || ReplaceFile(file, FormatRememberedPorts(assignment.remembered, skipped), note);
}

}  // namespace

void SetPortTableWriter(files::WriteBehind* writer) { gWriter = writer; }

// Without a writer, the folder lock spans the read, the assignment and the write. With one, the
// file is only read here and the change is posted. Failures do not stop the assignment: they go
// into note, and the affected numbers are marked ThisRunOnly.
PortTable ResolvePortTable(const std::vector<SerialDevice>& devices, const std::string& stateFolder, int64_t now,
                           const Sighting& before, files::WriteBehind* writer) {
    PortTable table;
    table.stateFile = stateFolder.empty() ? std::string() : stateFolder + "/" + kStateFileName;
    // Read without the lock when a writer writes: a rename replaces the file whole.
    std::optional<FolderLock> lock;
    if (writer == nullptr) lock.emplace(stateFolder);
    std::vector<RememberedPort> remembered;
    std::vector<SkippedLine> skipped;
    bool writable = lock ? lock->Held() : !stateFolder.empty();
    if (lock && !writable) table.note = lock->error;
    if (!lock && !writable) table.note = "no state folder ($XDG_STATE_HOME and $HOME are not set)";
    if (!table.stateFile.empty()) {
        std::string text;
        if (!ReadSmallFile(table.stateFile, text) && errno != ENOENT) {
            if (table.note.empty()) table.note = SystemError("cannot read " + table.stateFile, errno);
            // An existing file that cannot be read must not be replaced by a table built from
            // nothing; a missing one is just an empty table.
            writable = false;
        } else {
            skipped = ParseRememberedPorts(text, remembered);
        }
    }
    for (const SkippedLine& line : skipped) {
        table.changes.push_back(table.stateFile + " line " + std::to_string(line.line) + " skipped (" + line.reason +
                                "): " + line.text);
    }
    const Assignment assignment = AssignPortNumbers(devices, remembered, now, before);
    table.changes.insert(table.changes.end(), assignment.givenUp.begin(), assignment.givenUp.end());
    if (assignment.changed && writable && writer != nullptr) {
        // Everything is captured by value because the job may run after this function has returned
        // and its arguments are gone.
        writer->Post(table.stateFile, [devices, stateFolder, now, before] {
            std::string error;
            if (WriteTable(devices, stateFolder, now, before, error)) return;
            const std::lock_guard<std::mutex> guard(gWriteErrorMutex);
            gWriteError = error;
        });
    } else if (assignment.changed && writable) {
        std::string error;
        if (!ReplaceFile(table.stateFile, FormatRememberedPorts(assignment.remembered, skipped), error)) {
            table.note = error;
            writable = false;
        }
    }
    // The error comes from an earlier job. It is reported once and then cleared, and this table's
    // remembered numbers are marked ThisRunOnly.
    if (writer != nullptr && writable) {
        const std::lock_guard<std::mutex> guard(gWriteErrorMutex);
        if (!gWriteError.empty()) {
            table.note = gWriteError;
            gWriteError.clear();
            writable = false;
        }
    }
    for (int n = 0; n < kPorts; ++n) {
        const int index = assignment.device[n];
        if (index < 0) continue;
        TablePort& port = table.ports[n];
        port.origin = assignment.origin[n];
        if (port.origin == PortOrigin::Remembered && !writable) port.origin = PortOrigin::ThisRunOnly;
        port.devNode = devices[index].devNode;
        // The remembered name comes first, as the device may have been matched by its USB port;
        // the device's own identity serves where nothing was remembered.
        port.identity = assignment.identity[n].empty() ? devices[index].identity : assignment.identity[n];
        port.description = devices[index].description;
        port.byIdShared = port.identity.rfind("by-path/", 0) == 0 && !devices[index].byId.empty();
        if (!port.identity.empty()) {
            // The link must be of the same kind as the identity, because TableAdapterStillAt later
            // uses it to check that the number still means this adapter.
            port.link = port.identity.rfind("by-path/", 0) == 0 ? devices[index].byPathLink : devices[index].byIdLink;
        }
    }
    for (const int index : assignment.unnumbered) {
        TablePort port;
        port.devNode = devices[index].devNode;
        port.identity = devices[index].identity;
        port.description = devices[index].description;
        table.unnumbered.push_back(DescribeTablePort(port) + " has no port number (all nine are in use) and is not "
                                   "loaded; free one with korrin-dl ports --forget COM<n>");
    }
    // Each branch that sets note also leaves writable false, so this ending agrees with the
    // ThisRunOnly marks; a new kind of note would have to keep to that.
    if (!table.note.empty()) table.note += ": port numbers of adapters hold for this run only";
    return table;
}

PortTable RefreshPortTable() {
    // What this process saw at its previous look.
    static Sighting sighting;
    const int64_t now = Now();
    const std::string folder = PortStateFolder();
    PortTable table = ResolvePortTable(ListTableDevices(), folder, now, sighting, gWriter);
    table.machineWide = !folder.empty() && folder == MachineStateFolder();
    if (table.machineWide && !table.note.empty()) {
        struct stat st {};
        // getgrgid returns storage that a later call may overwrite, so the name is used right
        // away. Group 0 gets no advice to join it.
        const group* owner = stat(folder.c_str(), &st) == 0 ? getgrgid(st.st_gid) : nullptr;
        if (owner != nullptr && st.st_gid != 0) {
            table.note += " (the machine's table: members of group " + std::string(owner->gr_name) +
                          " may change it, " + JoinGroupCommand(owner->gr_name) + ")";
        }
    }
    // Recorded only now, because ResolvePortTable needed the previous look to tell which adapters
    // have gone since.
    sighting.at = now;
    sighting.identities.clear();
    for (int n = 0; n < kPorts; ++n) {
        if (table.ports[n].origin != PortOrigin::None && !table.ports[n].identity.empty()) {
            sighting.identities.push_back(table.ports[n].identity);
        }
        const std::string& device = table.ports[n].devNode;
        // A path that does not fit is dropped rather than cut short, since a shortened path could
        // name another device. The emptied entry makes TableDeviceFor return null for that number.
        if (device.size() >= PortMap::kPathCapacity || table.ports[n].link.size() >= PortMap::kPathCapacity) {
            table.ports[n] = TablePort{};
        }
        std::snprintf(gTablePaths[n], sizeof gTablePaths[n], "%s", table.ports[n].devNode.c_str());
        std::snprintf(gTableLinks[n], sizeof gTableLinks[n], "%s", table.ports[n].link.c_str());
    }
    const char* seam = std::getenv(kDeviceListVariable);
    std::snprintf(gFallbackFolder, sizeof gFallbackFolder, "%s", seam != nullptr ? seam : "/dev");
    gCurrent = table;
    return table;
}

const PortTable& CurrentPortTable() { return gCurrent; }

std::string DescribePortNumber(int32_t number) {
    char path[PortMap::kPathCapacity];
    if (number < 1 || number > kPorts || !Serial::DevicePath(number, path, sizeof path)) return {};
    const TablePort& port = CurrentPortTable().ports[number - 1];
    // The table's description is used only if the path Serial would open is the table's device;
    // otherwise it would describe the wrong one.
    if (port.origin != PortOrigin::None && port.devNode == path) return DescribeTablePort(port);
    // Only a path beginning with "./" is resolved, to show the device it leads to.
    const std::string resolved = std::string(path).rfind("./", 0) == 0 ? ResolvedPath(path) : std::string();
    if (!resolved.empty()) return std::string(path) + " = " + resolved;
    return path;
}

const char* FallbackFolder() { return gFallbackFolder; }

// Null for a number out of range or without a device in the table. The pointer leads into the
// shared buffer, whose text the next refresh overwrites.
const char* TableDeviceFor(int32_t number) {
    if (number < 1 || number > kPorts || gTablePaths[number - 1][0] == '\0') return nullptr;
    return gTablePaths[number - 1];
}

// True also when there is nothing to check: a number out of range, no recorded link, or a path
// that is not the table's. After replugging, ttyUSB0 may be a different adapter while the link
// follows the original one; then the two lead to different inodes and the result is false.
bool TableAdapterStillAt(int32_t number, const char* path) {
    if (number < 1 || number > kPorts || path == nullptr) return true;
    if (gTableLinks[number - 1][0] == '\0' || std::strcmp(path, gTablePaths[number - 1]) != 0) return true;
    struct stat named {};
    struct stat device {};
    // stat follows the link, so the device nodes themselves are compared. A link that has
    // disappeared makes the call fail and counts as changed.
    return stat(gTableLinks[number - 1], &named) == 0 && stat(path, &device) == 0 && named.st_dev == device.st_dev &&
           named.st_ino == device.st_ino;
}

// Removes one remembered number under the folder lock, which is held until the file is replaced.
// On failure the file is left as it was and error says why; identity is filled in as soon as the
// entry is found, even if removal is then refused.
bool ForgetPortNumber(int number, const std::string& stateFolder, const std::vector<SerialDevice>& present,
                      std::string& identity, std::string& error) {
    const FolderLock lock(stateFolder);
    if (!lock.Held()) {
        error = lock.error;
        return false;
    }
    const std::string path = stateFolder + "/" + kStateFileName;
    std::vector<RememberedPort> remembered;
    std::string text;
    if (!ReadSmallFile(path, text) && errno != ENOENT) {
        error = SystemError("cannot read " + path, errno);
        return false;
    }
    const std::vector<SkippedLine> skipped = ParseRememberedPorts(text, remembered);
    const auto held = std::find_if(remembered.begin(), remembered.end(),
                                   [number](const RememberedPort& p) { return p.number == number; });
    if (held == remembered.end()) {
        error = "no adapter is remembered as COM" + std::to_string(number);
        return false;
    }
    identity = held->identity;
    const auto plugged = std::find_if(present.begin(), present.end(),
                                      [&](const SerialDevice& d) { return Names(d, held->identity); });
    // Refused while the adapter is plugged in, because the next look would treat it as new and
    // remember it again at once.
    if (plugged != present.end()) {
        error = "COM" + std::to_string(number) + " is in use: its adapter " + held->identity + " is plugged in (" +
                plugged->devNode + "); unplug it first";
        return false;
    }
    remembered.erase(held);
    return ReplaceFile(path, FormatRememberedPorts(remembered, skipped), error);
}

// Prefers the USB description, as in "/dev/ttyUSB0, Product, serial 123", and falls back to the
// identity without its "by-id/" or "by-path/" prefix. A port known by its USB port has that name
// added after the description, since the description alone may fit two adapters.
std::string DescribeTablePort(const TablePort& port) {
    std::string text = port.devNode;
    if (!port.description.empty()) {
        text += ", " + port.description;
    } else if (!port.identity.empty() && !port.byIdShared) {
        text += ", " + port.identity.substr(port.identity.find('/') + 1);
    }
    if (port.byIdShared) {
        text += ", known by its USB port " + port.identity.substr(port.identity.find('/') + 1) +
                " (another adapter has the same by-id name)";
    }
    return text;
}

}  // namespace korrin::serial
