/*
 * Publishes symbolic links by renaming a fresh temporary link over the old name, and opens raw
 * pseudo-terminals whose device path can serve as a link's target. Hiding a port is the same
 * publishing step with a target from HiddenTarget. Pty keeps both descriptors until Close, and
 * every failure in Open goes through Close too.
 */
#include "PtyLink.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace korrin::sim {

std::string HiddenTarget(const std::string& link) {
    return "/nonexistent/korrin-hidden-" + std::filesystem::path(link).filename().string();
}

bool PublishLink(const std::string& link, const std::string& target, std::string& error) {
    struct stat st;
    // lstat looks at the entry itself, so a link that leads nowhere still counts as a link and may
    // be replaced.
    if (lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        error = link + " exists and is not a link; not replacing it";
        return false;
    }
    const std::filesystem::path p(link);
    const std::filesystem::path dir = p.has_parent_path() ? p.parent_path() : std::filesystem::path(".");
    // Unique per process and call: threads and processes may publish in one folder.
    static std::atomic<unsigned> serial{0};
    const std::string tmp =
        (dir / ("." + p.filename().string() + ".link-" + std::to_string(getpid()) + "-" + std::to_string(serial++)))
            .string();
    // Clears a leftover of the same name, for instance from an ended process whose id was reused;
    // symlink would fail on it.
    unlink(tmp.c_str());
    if (symlink(target.c_str(), tmp.c_str()) != 0) {
        error = "cannot create link in " + dir.string() + ": " + std::strerror(errno);
        return false;
    }
    // rename replaces the entry in one step, which works only within one filesystem; hence the
    // temporary link in the same folder.
    if (rename(tmp.c_str(), link.c_str()) != 0) {
        error = "cannot publish " + link + ": " + std::strerror(errno);
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool HideLink(const std::string& link, std::string& error) { return PublishLink(link, HiddenTarget(link), error); }

bool HideComPorts(const std::string& dir, std::string& error) {
    for (int n = 1; n <= 9; ++n) {
        // Stops at the first failure; the names already hidden stay hidden.
        if (!HideLink((std::filesystem::path(dir) / ("COM" + std::to_string(n))).string(), error)) return false;
    }
    return true;
}

bool Pty::Open(std::string& error) {
    Close();
    // The message is built before fail runs, so Close cannot disturb the errno it reports.
    auto fail = [&](const std::string& what) {
        error = what;
        Close();
        return false;
    };
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        return fail(std::string("cannot create a pseudo-terminal: ") + std::strerror(errno));
    }
    char name[128];
    if (ptsname_r(master, name, sizeof name) != 0) return fail("ptsname failed");
    devicePath = name;
    // O_NOCTTY keeps the terminal from becoming this process's controlling one.
    keeper = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (keeper < 0) return fail("cannot open " + devicePath);
    // 0x11 and 0x13 are data on this line, not flow control.
    struct termios t;
    if (tcgetattr(keeper, &t) != 0) return fail("tcgetattr failed");
    cfmakeraw(&t);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    if (tcsetattr(keeper, TCSANOW, &t) != 0) return fail("tcsetattr failed");
    if (fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK) != 0) return fail("fcntl failed");
    return true;
}

void Pty::Close() {
    if (keeper >= 0) close(keeper);
    if (master >= 0) close(master);
    keeper = master = -1;
}

}  // namespace korrin::sim
