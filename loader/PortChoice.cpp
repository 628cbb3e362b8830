/*
 * Turns the text given with --port into a choice, the choice into a port map for the search, and
 * the search's outcome back into text that uses the user's own name for the port. ParsePortChoice
 * has to accept a text before PortMapFor sees it, because PortMapFor drops the error OnlyDevice
 * may report. A device named by path occupies the engine's port 1, so ShownStatus and WhyNoUnit
 * put the path beside or in place of that number.
 */
#include "PortChoice.h"

#include "PortTable.h"
#include "Serial.h"


#include <algorithm>
#include <cctype>
#include <set>

namespace korrin::loader {

using serial::PortMap;
using serial::PortOutcome;

std::vector<std::string> NewTableWarnings(const serial::PortTable& table) {
    // Each said once: the table is read again every round.
    static std::set<std::string> said;
    std::vector<std::string> lines = table.changes;
    if (!table.note.empty()) lines.push_back(table.note);
    lines.insert(lines.end(), table.unnumbered.begin(), table.unnumbered.end());
    std::vector<std::string> fresh;
    for (const std::string& line : lines) {
        // insert reports true for a text not yet in the set, so a line that occurs twice within
        // one table is also returned once.
        if (said.insert(line).second) fresh.push_back(line);
    }
    return fresh;
}

int32_t ComNumber(const std::string& text) {
    std::string digits = text;
    // Or-ing 0x20 folds the case of a letter: 'C' (0x43) and 'c' (0x63) both give 0x63. The length
    // test leaves a bare "COM" unstripped, and it then fails the digit test below.
    if (digits.size() > 3 && (digits[0] | 0x20) == 'c' && (digits[1] | 0x20) == 'o' && (digits[2] | 0x20) == 'm') {
        digits = digits.substr(3);
    }
    // Exactly one digit may remain: "COM3" leaves "3" and gives 3, while "COM12" leaves "12" and
    // "COM0" leaves "0", which both give 0.
    return digits.size() == 1 && digits[0] >= '1' && digits[0] <= '9' ? digits[0] - '0' : 0;
}

std::string PortChoice::Name() const { return number != 0 ? "COM" + std::to_string(number) : path; }

std::optional<PortChoice> ParsePortChoice(const std::string& text, std::string& error) {
    if (text.empty()) {
        error = "a device path or a port number 1 to 9";
        return std::nullopt;
    }
    PortChoice choice;
    const auto allDigits = [](const std::string& t) {
        return !t.empty() && std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
    };
#ifdef _WIN32
    // COM<n> is the system's own name of a port, above COM9 too: a device name.
    const bool comName = false;
#else
    // COM<n> is the number as find and ports show it, whether or not ./COM<n> exists.
    const bool comName = text.size() > 3 && ComNumber(text.substr(0, 3) + "1") == 1 && allDigits(text.substr(3));
#endif
    const bool digits = allDigits(text);
    // COM12 and COM0 end here with an error instead of being taken for a path.
    if (comName && ComNumber(text) == 0) {
        error = "a port number is COM1 to COM9";
        return std::nullopt;
    }
    if (comName) {
        choice.number = ComNumber(text);
        return choice;
    }
    if (!digits) {
        choice.path = text;
        // One byte of the capacity is needed for the terminating NUL, so a path of exactly
        // kPathCapacity characters is refused.
        if (text.size() >= PortMap::kPathCapacity) {
            error = "a device path of at most " + std::to_string(PortMap::kPathCapacity - 1) + " characters";
            return std::nullopt;
        }
        return choice;
    }
    // The text is all digits by now: "0" fails on its value, and "12" or "03" on its length.
    if (text.size() != 1 || text[0] < '1') {
#ifdef _WIN32
        error = "a port number is 1 to 9 (a port above COM9 is named as it is, e.g. COM12)";
#else
        error = "a port number is 1 to 9 (a device is named by its path, e.g. /dev/ttyUSB0)";
#endif
        return std::nullopt;
    }
    choice.number = text[0] - '0';
    return choice;
}

PortMap PortMapFor(const PortChoice& choice) {
    // A number of 0 marks a choice made by path.
    if (choice.number != 0) return PortMap::OnlyPort(choice.number);
    PortMap map;
    std::string error;
    PortMap::OnlyDevice(PortMap::kFirstPort, choice.path.c_str(), map, error);  // checked by ParsePortChoice
    return map;
}

std::string ShownStatus(const Serial& serial, int32_t enginePort, const std::string& status,
                        const std::string& label) {
    if (serial.GetPortMap().ChoiceFor(enginePort) == PortMap::Choice::NotSelected) return {};
    const std::string named = "Port " + std::to_string(enginePort);
    const size_t at = status.find(named);
    const size_t after = at + named.size();
    // The character after the number must not be a digit, or "Port 1" would be found inside "Port
    // 12". When nothing is found, after has wrapped round and is not looked at, because the npos
    // test comes first.
    const bool namesPort = at != std::string::npos &&
                           (after == status.size() || !std::isdigit(static_cast<unsigned char>(status[after])));
    if (!namesPort || label.empty() || label == "COM" + std::to_string(enginePort)) return status;
#ifdef _WIN32
    // "Port 1 (COM12)" reads as COM1 to a Windows user: the port asked for is named alone.
    if (label.rfind("COM", 0) == 0) return status.substr(0, at) + label + status.substr(after);
#endif
    return status + " (" + label + ")";
}

std::vector<PortReason> WhyNoUnit(const Serial& serial, const std::optional<PortChoice>& choice) {
    std::vector<PortReason> reasons;
    for (int32_t port = PortMap::kFirstPort; port <= PortMap::kLastPort; ++port) {
        const serial::PortReport& report = serial.GetPortReport(port);
        if (report.outcome == PortOutcome::NotTried || report.outcome == PortOutcome::NotSelected) continue;
        char device[PortMap::kPathCapacity];
        // Without a path the buffer is made an empty string, since it is read as text below.
        if (!serial.PortDevicePath(port, device, sizeof device)) device[0] = 0;
        PortReason reason;
        reason.port = choice && choice->number == 0 ? choice->path : "COM" + std::to_string(port);
        reason.device = device;
        reason.key = serial::PortOutcomeKey(report.outcome);
        reason.text = serial::DescribePortReport(report, device);
        reasons.push_back(std::move(reason));
    }
    return reasons;
}

}  // namespace korrin::loader
