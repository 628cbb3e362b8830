// The COM<n> entries and the access check: plain file system calls, no udev.
#include "PortList.h"

#include "PortTable.h"

#include "SerialDevicePath.h"
#include "SerialHolders.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korrin::serial::ports {

namespace {

// found is null when the group has no entry, even with a result of 0; the number then stands in
// for the name. gr_name points into buffer, so it is copied into the returned string.
std::string GroupName(gid_t gid) {
    struct group entry;
    struct group* found = nullptr;
    char buffer[4096];
    if (getgrgid_r(gid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) return found->gr_name;
    return std::to_string(gid);
}

}  // namespace

// The first test that fails decides the result. Errors that fit no other kind leave access at
// Unknown and put the reason in detail.
AccessCheck CheckAccess(const std::string& path) {
    AccessCheck check;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        // stat follows links, so ENOENT covers a link whose target is gone, and ELOOP a circle of
        // links.
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
            check.access = Access::LeadsNowhere;
        } else {
            check.detail = std::strerror(errno);
        }
        return check;
    }
    if (!S_ISCHR(st.st_mode)) {
        check.access = Access::NotADevice;
        return check;
    }
    if (!IsTerminalDevice(st.st_rdev)) {
        check.access = Access::NotATerminal;
        return check;
    }
    check.group = GroupName(st.st_gid);
    // Both bits are needed: mode 0660 passes, 0640 does not.
    check.groupMayOpen = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    // The effective IDs decide what open() would be allowed, as for a set-group program.
    if (faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) != 0) {
        if (errno == EACCES || errno == EPERM || errno == EROFS) {
            check.access = Access::PermissionDenied;
        } else {
            check.detail = std::strerror(errno);
        }
        return check;
    }
    // Reached only when this user has the rights, so a port that is both forbidden and held is
    // reported as PermissionDenied.
    check.holderPid = DeviceHolder(path.c_str());
    check.access = check.holderPid != 0 ? Access::Busy : Access::Ok;
    return check;
}

std::vector<ComEntry> ListComEntries() {
    std::vector<ComEntry> entries;
    for (int n = 1; n <= 9; ++n) {
        ComEntry entry;
        entry.number = n;
        entry.name = "COM" + std::to_string(n);
        const std::string path = "./" + entry.name;
        struct stat st;
        // lstat does not follow the link, so one that leads nowhere still counts as an entry and
        // keeps the port table from supplying that number.
        if (lstat(path.c_str(), &st) != 0) {
            // The table counts from 0: COM1 is ports[0]. A number with neither an entry nor a
            // table port is left out.
            const TablePort& port = CurrentPortTable().ports[n - 1];
            if (port.origin == PortOrigin::None) continue;
            entry.from = port.origin == PortOrigin::Uart         ? "uart"
                         : port.origin == PortOrigin::Remembered ? "remembered"
                                                                          : "this-run";
            entry.device = port.devNode;
            entry.description = DescribeTablePort(port);
            entry.check = CheckAccess(port.devNode);
            entries.push_back(std::move(entry));
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            char text[PATH_MAX];
            // readlink adds no terminating NUL, so the returned length has to bound the text.
            const ssize_t length = readlink(path.c_str(), text, sizeof text);
            if (length > 0) entry.linkText.assign(text, static_cast<size_t>(length));
        }
        entry.device = ResolvedPath(path);
        entry.check = CheckAccess(path);
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace korrin::serial::ports
