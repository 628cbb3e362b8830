/*
 * Turns the recorded result of trying a port into a fixed key or a sentence for the user.
 * DescribePortReport chooses the sentence by outcome and looks up some details at the time of the
 * call: a link's target, the holder's program name, the device's group and owner. When such a
 * look-up fails, the text gets shorter or shows a number, but the message still comes out.
 */
#include "PortReport.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace korrin::serial {

namespace {

std::string GroupName(gid_t id) {
    std::vector<char> buffer(4096);
    struct group entry {};
    struct group* found = nullptr;
    // A result of 0 with found null means that the id has no entry; group 20 would then be shown
    // as "20".
    if (getgrgid_r(id, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) return found->gr_name;
    return std::to_string(id);
}

std::string UserName(uid_t id) {
    std::vector<char> buffer(4096);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // pw_name points into buffer, so it has to be copied into the returned string before buffer is
    // freed.
    if (getpwuid_r(id, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) return found->pw_name;
    return std::to_string(id);
}

// The program name /proc gives a process, or "" when it cannot be read.
std::string ProcessName(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/comm";
    // The "e" sets close-on-exec, so a program started meanwhile does not inherit the open file.
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) return "";
    char name[64] = {};
    const bool read = std::fgets(name, sizeof name, file) != nullptr;
    std::fclose(file);
    if (!read) return "";
    std::string text = name;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// Reads the text of the link itself, which works even when its target does not exist. A path that
// is no link, or cannot be read, gives "".
std::string LinkTarget(const char* path) {
    char target[4096];
    const ssize_t n = readlink(path, target, sizeof target - 1);
    if (n <= 0) return "";
    return std::string(target, static_cast<size_t>(n));
}

std::string PermissionText(const PortReport& r) {
    std::string text = "permission denied";
    // Without deviceKnown, the mode, group and owner are not used.
    if (!r.deviceKnown) return text;
    const std::string group = GroupName(r.groupId);
    // Joining the group helps only when the group may read and write.
    if ((r.mode & 060) == 060) {
        // Mode 0660 leads here, as 0660 & 060 is 060; 0640 gives 040 and gets the owner sentence
        // below.
        return text + " (device group " + group + "): join the group, e.g. " + JoinGroupCommand(group) +
               ", then log in again";
    }
    return text + " (device group " + group + ", but only its owner " + UserName(r.ownerId) + " may open it)";
}

}  // namespace

// The -a matters: -G alone would replace the user's other supplementary groups. $USER is left for
// the shell to fill in.
std::string JoinGroupCommand(const std::string& group) { return "sudo usermod -aG " + group + " $USER"; }

// The results are string literals, so the caller need not copy or free them.
const char* PortOutcomeKey(PortOutcome outcome) {
    switch (outcome) {
    case PortOutcome::NotTried: return "not-tried";
    case PortOutcome::NotSelected: return "not-selected";
    case PortOutcome::NoSuchDevice: return "no-such-device";
    case PortOutcome::DanglingLink: return "leads-nowhere";  // as ports --json names it
    case PortOutcome::AdapterChanged: return "adapter-changed";
    case PortOutcome::PermissionDenied: return "permission-denied";
    case PortOutcome::Busy: return "busy";
    case PortOutcome::OpenFailed: return "open-failed";
    case PortOutcome::SettingsRefused: return "settings-refused";
    case PortOutcome::NoAnswer: return "no-answer";
    case PortOutcome::WrongAnswer: return "wrong-answer";
    case PortOutcome::Answered: return "answered";
    }
    // Reached only by a value outside the cases above.
    return "unknown";
}

std::string DescribePortReport(const PortReport& r, const char* devicePath) {
    // A null path becomes an empty one, for which LinkTarget finds nothing, so the dangling link
    // is described without its target.
    const char* path = devicePath == nullptr ? "" : devicePath;
    switch (r.outcome) {
    case PortOutcome::NotTried: return "not tried";
    case PortOutcome::NotSelected: return "not selected";
    case PortOutcome::NoSuchDevice:
        // ENOENT would only repeat "no such device"; another error, such as ENOTDIR, adds its own
        // reason.
        if (r.errorNumber != 0 && r.errorNumber != ENOENT) return std::string("no such device (") + std::strerror(r.errorNumber) + ")";
        return "no such device";
    case PortOutcome::DanglingLink: {
        const std::string target = LinkTarget(path);
        return target.empty() ? "link leads nowhere" : "link leads nowhere (to " + target + ")";
    }
    case PortOutcome::AdapterChanged:
        return "not opened: the adapter this number was given to is no longer at this device (the port table is "
               "read again at the next round)";
    case PortOutcome::PermissionDenied: return PermissionText(r);
    case PortOutcome::Busy: {
        // A program killed while it held the port leaves the flag behind
        // as long as anything else keeps the device open.
        if (r.holderPid <= 0 && r.exclusiveFlag) {
            return "held by another program (marked for exclusive use; no holder seen in /proc)";
        }
        if (r.holderPid <= 0) return "held by another program";
        // The holder may have ended since the report was made; the text then gives its PID without
        // a name.
        const std::string name = ProcessName(r.holderPid);
        return "held by another program (PID " + std::to_string(r.holderPid) + (name.empty() ? "" : " " + name) + ")";
    }
    case PortOutcome::OpenFailed: return std::string("cannot be opened: ") + std::strerror(r.errorNumber);
    case PortOutcome::SettingsRefused:
        return "opened, but the line settings were refused (baud rate " + std::to_string(r.baudRate) + ")";
    case PortOutcome::NoAnswer: return "opened, no answer to \"T\"";
    case PortOutcome::WrongAnswer: {
        char text[64];
        // At least two hex digits are shown, so an answer of 10 reads 0x0A.
        std::snprintf(text, sizeof text, "answered 0x%02X instead of \"r\"", r.answer);
        return text;
    }
    case PortOutcome::Answered: return "answered \"r\"";
    }
    return "unknown";
}

}  // namespace korrin::serial
