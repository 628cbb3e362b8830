/*
 * Works out which ports a run covers, what each is called and whether two of them collide.
 * PortLabels shortens paths to the fewest trailing parts that tell the ports apart, and
 * PortFileName builds each port's file name from such a label. DistinctDevices and DistinctFiles
 * compare every pair and stop at the first clash, which they describe in error.
 */
#include "PortSet.h"

#include "FileWrite.h"
#include "PortPresence.h"
#include "Serial.h"
#include "SerialDevicePath.h"

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>

namespace korrin::cli {

using serial::PortMap;

std::vector<PortChoice> EveryComPort() {
    std::vector<PortChoice> ports;
    for (int32_t n = PortMap::kFirstPort; n <= PortMap::kLastPort; ++n) {
        char path[PortMap::kPathCapacity];
        // A number without a device path, or whose device is not present, is left out rather than
        // reported.
        if (!Serial::DevicePath(n, path, sizeof path)) continue;
        if (!serial::PortPresent(path)) continue;
        PortChoice choice;
        choice.number = n;
        ports.push_back(choice);
    }
    return ports;
}

namespace {

// The path's parts, empty ones (doubled or trailing slashes) left out.
std::vector<std::string> PathParts(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    // For /dev//ttyUSB0 the parts are dev and ttyUSB0: a slash found right at start adds nothing.
    // Past the last part start becomes size + 1, which ends the loop.
    while (start <= path.size()) {
        const size_t slash = std::min(path.find('/', start), path.size());
        if (slash > start) parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

// The last count parts joined again.
std::string LastParts(const std::vector<std::string>& parts, size_t count) {
    std::string out;
    // count must not exceed parts.size(), or the unsigned subtraction wraps; PortLabels keeps its
    // count within that.
    for (size_t i = parts.size() - count; i < parts.size(); ++i) out += (out.empty() ? "" : "/") + parts[i];
    return out;
}

// Whether the path of parts ends in the parts of end, part by part.
bool EndsInParts(const std::vector<std::string>& parts, const std::vector<std::string>& end) {
    // The size check has to come first, as std::equal reads as many parts from parts as end has.
    return end.size() <= parts.size() && std::equal(end.rbegin(), end.rend(), parts.rbegin());
}

}  // namespace

std::vector<std::string> PortLabels(const std::vector<PortChoice>& ports) {
    std::vector<std::vector<std::string>> parts;
    for (const PortChoice& choice : ports) {
        // A numbered port counts as one part, its name, so a path that ends in that same name is
        // given a longer label.
        parts.push_back(choice.number != 0 ? std::vector<std::string>{choice.Name()} : PathParts(choice.path));
    }
    std::vector<std::string> labels;
    for (size_t i = 0; i < ports.size(); ++i) {
        // The label kept when no ending is unique, as when the same path is listed twice: the
        // whole path, or the name for a numbered port or a path without parts.
        std::string label = ports[i].number != 0 || parts[i].empty() ? ports[i].Name() : ports[i].path;
        // For /dev/a/x and /dev/b/x the ending x is shared, so count goes on to 2 and the labels
        // become a/x and b/x.
        for (size_t count = 1; ports[i].number == 0 && count <= parts[i].size(); ++count) {
            const std::vector<std::string> end(parts[i].end() - static_cast<std::ptrdiff_t>(count), parts[i].end());
            bool shared = false;
            for (size_t j = 0; j < ports.size() && !shared; ++j) shared = j != i && EndsInParts(parts[j], end);
            if (!shared) {
                label = LastParts(parts[i], count);
                break;
            }
        }
        labels.push_back(label);
    }
    return labels;
}

std::string PortFileName(const std::string& fileName, const std::string& portLabel) {
    std::string label = portLabel;
    std::replace(label.begin(), label.end(), '/', '_');
    const size_t slash = fileName.find_last_of("/\\");
    const size_t dot = fileName.find_last_of('.');
    // The label goes at the very end when the name has no extension: no dot, a dot only in a
    // folder (d.1/out), or one that starts the name (.cfg, dir/.cfg). Without a slash, slash + 1
    // wraps to 0.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1 ||
        (slash == std::string::npos && dot == 0)) {
        return fileName + "-" + label;
    }
    return fileName.substr(0, dot) + "-" + label + fileName.substr(dot);
}

bool DistinctDevices(const std::vector<PortChoice>& ports, std::string& error) {
    for (size_t i = 0; i < ports.size(); ++i) {
        for (size_t j = i + 1; j < ports.size(); ++j) {
            const std::string a = serial::ResolvedDevice(ports[i].number, ports[i].path);
            // A port whose device cannot be resolved gives an empty string and matches nothing, so
            // two such ports are not taken for one device.
            if (!a.empty() && a == serial::ResolvedDevice(ports[j].number, ports[j].path)) {
                error = ports[i].Name() + " and " + ports[j].Name() + " are the same device (" + a + ")";
                return false;
            }
        }
    }
    return true;
}

bool DistinctFiles(const std::vector<std::string>& files, const std::vector<std::string>& labels, std::string& error) {
    for (size_t i = 0; i < files.size(); ++i) {
        for (size_t j = i + 1; j < files.size(); ++j) {
            // Equal names match at once; SameFile is asked only about names that differ, and error
            // then gives both.
            const bool same = files[i] == files[j] || files::SameFile(files[i], files[j]);
            if (same) {
                // labels is read by the index of files, so both lists must be in the same order.
                error = labels[i] + " and " + labels[j] + " would both write " + files[i] +
                        (files[i] == files[j] ? "" : " (as " + files[j] + ")");
                return false;
            }
        }
    }
    return true;
}

}  // namespace korrin::cli
