#include "MultiRun.h"

#include "Commands.h"
#include "DlConfig.h"
#include "AwaitedReply.h"
#include "DlInterface.h"
#include "FileReason.h"
#include "PortTable.h"
#include "RecordScan.h"
#include "Session.h"
#include "StationLog.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korrin::cli {

using serial::PortMap;

namespace {

// A station asks a loaded unit whether it is still there every 100 ms, on
// the port it loaded it on, which stays open: a unit swapped for another
// between two looks would pass for the one already loaded and go unloaded.
// One "T" and one "r" each time is nothing beside a load on the same line.
constexpr int kPresenceProbeTicks = 10;
// The unit's "r" must come within the find exchange's own time.
constexpr int kPresenceReplyTicks = 25;
// With --port COM, a station looks for newly present ports once a second.
constexpr uint64_t kComLookTicks = 100;

// A /dev/ttyS<n> the kernel reserves without hardware behind it reports UART type 0.
bool SerialPortWithoutHardware(const std::string& device) {
    const std::string name = std::filesystem::path(device).filename().string();
    if (name.rfind("ttyS", 0) != 0) return false;
    std::ifstream type("/sys/class/tty/" + name + "/type");
    int value = -1;
    return type >> value && value == 0;
}

std::string ResolvedDevice(const PortChoice& choice) {
    char path[PortMap::kPathCapacity];
    if (choice.number != 0) {
        if (!Serial::DevicePath(choice.number, path, sizeof path)) return {};
    } else {
        std::snprintf(path, sizeof path, "%s", choice.path.c_str());
    }
    char resolved[PATH_MAX];
    if (realpath(path, resolved) == nullptr) return path;
    return resolved;
}

}  // namespace

std::vector<PortChoice> EveryComPort() {
    std::vector<PortChoice> ports;
    for (int32_t n = PortMap::kFirstPort; n <= PortMap::kLastPort; ++n) {
        char path[PortMap::kPathCapacity];
        if (!Serial::DevicePath(n, path, sizeof path)) continue;
        struct stat status {};
        if (stat(path, &status) != 0 || !S_ISCHR(status.st_mode)) continue;
        char resolved[PATH_MAX];
        if (realpath(path, resolved) != nullptr && SerialPortWithoutHardware(resolved)) continue;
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
    for (size_t i = parts.size() - count; i < parts.size(); ++i) out += (out.empty() ? "" : "/") + parts[i];
    return out;
}

// Whether the path of parts ends in the parts of end, part by part.
bool EndsInParts(const std::vector<std::string>& parts, const std::vector<std::string>& end) {
    return end.size() <= parts.size() && std::equal(end.rbegin(), end.rend(), parts.rbegin());
}

}  // namespace

std::vector<std::string> PortLabels(const std::vector<PortChoice>& ports) {
    std::vector<std::vector<std::string>> parts;
    for (const PortChoice& choice : ports) {
        parts.push_back(choice.number != 0 ? std::vector<std::string>{choice.Name()} : PathParts(choice.path));
    }
    std::vector<std::string> labels;
    for (size_t i = 0; i < ports.size(); ++i) {
        std::string label = ports[i].number != 0 || parts[i].empty() ? ports[i].Name() : ports[i].path;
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
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1 ||
        (slash == std::string::npos && dot == 0)) {
        return fileName + "-" + label;
    }
    return fileName.substr(0, dot) + "-" + label + fileName.substr(dot);
}

bool DistinctDevices(const std::vector<PortChoice>& ports, std::string& error) {
    for (size_t i = 0; i < ports.size(); ++i) {
        for (size_t j = i + 1; j < ports.size(); ++j) {
            const std::string a = ResolvedDevice(ports[i]);
            if (!a.empty() && a == ResolvedDevice(ports[j])) {
                error = ports[i].Name() + " and " + ports[j].Name() + " are the same device (" + a + ")";
                return false;
            }
        }
    }
    return true;
}

bool DistinctFiles(const std::vector<std::string>& files, const std::vector<std::string>& labels, std::string& error) {
    for (size_t i = 0; i < files.size(); ++i) {
        struct stat a {};
        const bool aExists = stat(files[i].c_str(), &a) == 0;
        for (size_t j = i + 1; j < files.size(); ++j) {
            struct stat b {};
            const bool same = files[i] == files[j] || (aExists && stat(files[j].c_str(), &b) == 0 &&
                                                        a.st_ino != 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino);
            if (same) {
                error = labels[i] + " and " + labels[j] + " would both write " + files[i] +
                        (files[i] == files[j] ? "" : " (as " + files[j] + ")");
                return false;
            }
        }
    }
    return true;
}

int CombinedExit(const std::vector<int>& codes) {
    for (const int wanted : {static_cast<int>(kExitInterrupted), static_cast<int>(kExitFailed),
                             static_cast<int>(kExitDifferent), static_cast<int>(kExitNoUnit)}) {
        if (std::find(codes.begin(), codes.end(), wanted) != codes.end()) return wanted;
    }
    return codes.empty() ? kExitNoUnit : kExitOk;
}

namespace {

// States that no longer use the line: the transfer ends as the engine decides.
bool Ending(uint16_t state) {
    return state == DownloadCloseFile || state == DownloadFinish || state == UploadCloseFile || state == UploadFinish;
}

// Gone: a station waits for the loaded unit to leave.
enum class Phase { Search, Transfer, Gone, Done };

struct Unit {
    PortChoice choice;
    std::string label;
    std::unique_ptr<DlInterface> engine = std::make_unique<DlInterface>();
    int32_t lastPort = PortMap::kLastPort;
    Phase phase = Phase::Search;
    int passes = 0;
    std::string file;  // the record file this port's transfer reads or writes
    std::string verifyFile;  // download --verify: the unit's records read back
    bool verifying = false;  // the transfer under way is that read-back
    std::optional<uint32_t> total;
    TickLoop::Clock::duration transferStart{};
    Progress progress;
    std::string lastStatus;
    std::string lastJson;
    std::string result;  // a fixed word: complete, failed, no-unit, line-lost, different, interrupted
    std::string finalText;
    std::vector<std::string> details;
    std::vector<PortReason> reasons;  // why no unit was found
    int code = kExitOk;
    double seconds = 0;
    int probeWait = 0;   // ticks until the next presence probe
    int probeReply = 0;  // ticks left for the answer to the probe sent, 0 when none is out
    size_t startWait = 0;  // ticks before this port's search begins
    // Fast timing: this port's own grid, its next slot, the reply its next
    // step waits for, and the looks at a reply partly in.
    TickGrid grid;
    TickGrid::Slot slot;
    int32_t awaited = 0;
    int looks = 0;
};

class MultiDisplay {
public:
    MultiDisplay(Display displayValue, bool quietValue, std::FILE* errFile)
        : display(displayValue), quiet(quietValue), err(errFile) {}

    void Status(Unit& unit, const std::string& text) {
        if (text == unit.lastStatus) return;
        unit.lastStatus = text;
        if (quiet || text.empty()) return;
        if (display == Display::Lines) {
            std::fprintf(err, "%s: %s\n", unit.label.c_str(), text.c_str());
            std::fflush(err);
        } else if (display == Display::Json && unit.phase != Phase::Transfer) {
            std::fprintf(err, "{\"port\":%s,\"status\":%s}\n", JsonString(unit.label).c_str(),
                         JsonString(text).c_str());
            std::fflush(err);
        }
    }

    void TransferProgress(Unit& unit) {
        if (quiet || display != Display::Json) return;
        Progress counts = unit.progress;
        counts.seconds = 0;
        const std::string key = FormatJson(counts);
        if (key == unit.lastJson) return;
        unit.lastJson = key;
        std::string object = FormatJson(unit.progress);
        std::fprintf(err, "{\"port\":%s,%s\n", JsonString(unit.label).c_str(), object.c_str() + 1);
        std::fflush(err);
    }

    // The outcome of one port as it happens; the table follows at the end.
    // counts: a station's totals so far, "" otherwise.
    void Ended(const Unit& unit, const std::string& counts) {
        if (display == Display::Json) {
            std::fprintf(err, "{\"port\":%s,\"%s\":%s%s}\n", JsonString(unit.label).c_str(),
                         unit.code == kExitOk ? "success" : "failure", JsonString(Printable(unit.finalText)).c_str(),
                         counts.empty() ? "" : ("," + counts).c_str());
            for (const std::string& detail : unit.details) {
                std::fprintf(err, "{\"port\":%s,\"detail\":%s}\n", JsonString(unit.label).c_str(),
                             JsonString(Printable(detail)).c_str());
            }
            // The keys of a single run's reasons, the port named by this line's label.
            for (const PortReason& reason : unit.reasons) {
                std::fprintf(err, "{\"port\":%s,\"device\":%s,\"reason\":%s,\"text\":%s}\n",
                             JsonString(unit.label).c_str(), JsonString(reason.device).c_str(),
                             JsonString(reason.key).c_str(), JsonString(Printable(reason.text)).c_str());
            }
        } else if (display == Display::Lines) {
            if (!quiet || unit.code != kExitOk) {
                const bool textShown = unit.finalText == unit.lastStatus && !quiet;
                if (!textShown) {
                    std::fprintf(err, "%s: %s%s\n", unit.label.c_str(), Printable(unit.finalText).c_str(),
                                 counts.empty() ? "" : (" (" + CountsText() + ")").c_str());
                } else if (!counts.empty()) {
                    // The text is the status line just shown: only the counts are new.
                    std::fprintf(err, "%s: %s\n", unit.label.c_str(), CountsText().c_str());
                }
            }
            Details(unit);
        }
        std::fflush(err);
    }

    void SetCounts(int loadedCount, int failedCount) {
        loaded = loadedCount;
        failed = failedCount;
    }
    std::string CountsText() const {
        return "loaded " + std::to_string(loaded) + ", failed " + std::to_string(failed);
    }
    void ShowCounts(bool show) { countsShown = show; }

    // Terminal only: one line per port, drawn over the previous drawing.
    void Draw(const std::vector<Unit>& units, uint64_t tick, bool force) {
        if (quiet || display != Display::Bar) return;
        if (!force && lastDrawTick && tick < *lastDrawTick + kRedrawTicks) return;
        lastDrawTick = tick;
        size_t width = 0;
        for (const Unit& unit : units) width = std::max(width, unit.label.size());
        const int columns = Columns();
        std::string frame;
        if (linesDrawn > 0) frame += "\x1b[" + std::to_string(linesDrawn) + "A";
        for (const Unit& unit : units) {
            std::string line = unit.label + std::string(width - unit.label.size() + 2, ' ');
            const int rest = columns > 0 ? std::max(1, columns - static_cast<int>(line.size())) : 0;
            // A port that failed shows why; its bar would only show where it stopped.
            if (unit.phase == Phase::Transfer || (unit.phase == Phase::Done && unit.code == kExitOk &&
                                                  unit.progress.seconds > 0)) {
                std::string bar = FormatBar(unit.progress, rest);
                const std::string state = unit.phase == Phase::Done ? unit.finalText : unit.lastStatus;
                if (columns <= 0 || static_cast<int>(bar.size() + state.size() + 2) < rest) bar += "  " + state;
                line += bar;
            } else if (unit.phase == Phase::Gone) {
                line += FitColumns(unit.finalText + " - waiting for the unit to be taken away", rest);
            } else {
                line += FitColumns(unit.phase == Phase::Done ? unit.finalText : unit.lastStatus, rest);
            }
            frame += "\r" + FitColumns(Printable(line), columns) + "\x1b[K\n";
        }
        if (countsShown) frame += "\r" + FitColumns("Units " + CountsText(), columns) + "\x1b[K\n";
        linesDrawn = static_cast<int>(units.size()) + (countsShown ? 1 : 0);
        std::fputs(frame.c_str(), err);
        std::fflush(err);
    }

    void Details(const std::vector<Unit>& units) {
        if (display != Display::Bar) return;
        for (const Unit& unit : units) Details(unit);
        std::fflush(err);
    }

private:
    void Details(const Unit& unit) {
        for (const std::string& detail : unit.details) {
            std::fprintf(err, "%s: %s\n", unit.label.c_str(), Printable(detail).c_str());
        }
        for (const PortReason& reason : unit.reasons) {
            const bool deviceNamed = reason.device.empty() || reason.device == reason.port;
            std::fprintf(err, "%s: %s%s\n", unit.label.c_str(),
                         deviceNamed ? "" : ("(" + Printable(reason.device) + ") ").c_str(),
                         Printable(reason.text).c_str());
        }
    }

    int Columns() const {
        struct winsize size {};
        if (ioctl(fileno(err), TIOCGWINSZ, &size) != 0) return 0;
        return size.ws_col;
    }

    Display display;
    bool quiet;
    std::FILE* err;
    std::optional<uint64_t> lastDrawTick;
    int linesDrawn = 0;
    int loaded = 0;
    int failed = 0;
    bool countsShown = false;
};

void WriteTable(const std::vector<Unit>& units, std::FILE* out) {
    size_t width = 4;
    for (const Unit& unit : units) width = std::max(width, unit.label.size());
    const int w = static_cast<int>(width);
    std::fprintf(out, "%-*s  %-11s  %7s  %5s  %8s  %8s  %s\n", w, "PORT", "RESULT", "RECORDS", "NAKS", "TIMEOUTS",
                 "SECONDS", "FINAL TEXT");
    for (const Unit& unit : units) {
        std::fprintf(out, "%-*s  %-11s  %7u  %5u  %8u  %8.1f  %s\n", w, Printable(unit.label).c_str(),
                     unit.result.c_str(), unit.progress.records, unit.progress.naks, unit.progress.timeouts,
                     unit.seconds, Printable(unit.finalText).c_str());
    }
    std::fflush(out);
}

// Temporary record files for verify's uploads, removed when the run ends.
class TempFiles {
public:
    ~TempFiles() {
        for (const std::string& path : paths) std::remove(path.c_str());
    }
    // Empty when none could be made; error says why.
    std::string Make(std::string& error) {
        std::error_code ec;
        const std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
        if (ec) {
            error = "temporary folder: " + ec.message();
            return {};
        }
        std::string pattern = (folder / "korrin-dl-verify-XXXXXX.txt").string();
        const int fd = mkstemps(pattern.data(), 4);
        if (fd < 0) {
            error = folder.string() + ": " + std::strerror(errno);
            return {};
        }
        close(fd);
        paths.push_back(pattern);
        return pattern;
    }

private:
    std::vector<std::string> paths;
};

class Run {
public:
    Run(const std::vector<PortChoice>& ports, DlConfig& configRef, TickLoop& loopRef, const MultiOptions& optionsRef,
        MultiDisplay& displayRef, const volatile std::sig_atomic_t& stopFlagRef)
        : config(configRef), loop(loopRef), options(optionsRef), display(displayRef), stopFlag(stopFlagRef) {
        for (const PortChoice& choice : ports) Add(choice);
    }

    // A port to load units on; the labels of all are found again, as a new
    // port may share the end of a path with one already there.
    Unit& Add(const PortChoice& choice) {
        Unit& unit = units.emplace_back();
        unit.choice = choice;
        unit.engine->SetPortMap(PortMapFor(choice));
        unit.lastPort = unit.engine->GetPortMap().LastSelectedPort();
        std::vector<PortChoice> choices;
        for (const Unit& each : units) choices.push_back(each.choice);
        const std::vector<std::string> labels = PortLabels(choices);
        for (size_t i = 0; i < units.size(); ++i) units[i].label = labels[i];
        return unit;
    }

    std::vector<Unit>& Units() { return units; }

    // Every port's file is set before the run starts.
    void Go() {
        // The ports start one tick apart. Opening a port looks through /proc
        // for other programs holding its device, a few milliseconds on a busy
        // machine: dozens of ports opened in the same tick would overrun it.
        for (size_t i = 0; i < units.size(); ++i) {
            units[i].engine->InitInterface(true, nullptr);
            units[i].startWait = i;
        }
        if (loop.GetTiming() == Timing::Fast) {
            GoFast();
            return;
        }
        size_t active = units.size();
        while (active > 0 || (options.watchEveryCom && stopFlag == 0)) {
            loop.Wait();
            const bool stopped = stopFlag != 0;
            if (!stopped && options.watchEveryCom && loop.Ticks() >= nextComLook) {
                nextComLook = loop.Ticks() + kComLookTicks;
                active += WatchNewComPorts();
            }
            for (Unit& unit : units) {
                if (unit.phase == Phase::Done) continue;
                StepUnit(unit, stopped);
                if (unit.phase == Phase::Done) --active;
            }
            display.Draw(units, loop.Ticks(), active == 0);
        }
    }

private:
    // One step of one port, whatever it is doing.
    void StepUnit(Unit& unit, bool stopped) {
        if (stopped) {
            // A station between units simply stops.
            if (!options.station || unit.phase == Phase::Transfer) {
                End(unit, "interrupted", "Interrupted", kExitInterrupted);
            }
            unit.phase = Phase::Done;
        } else if (unit.phase == Phase::Search) {
            if (unit.startWait > 0) {
                --unit.startWait;
            } else {
                Search(unit);
            }
        } else if (unit.phase == Phase::Transfer) {
            Transfer(unit);
        } else {
            AwaitLeaving(unit);
        }
    }

    // The reply a port's next step waits for: none while it waits its turn to
    // start or for a loaded unit to leave.
    static int32_t Awaited(const Unit& unit) {
        if (unit.phase == Phase::Gone || (unit.phase == Phase::Search && unit.startWait > 0)) return 0;
        return AwaitedReplyBytes(*unit.engine);
    }

    // Fast timing: every port steps on its own grid, on its tick or at once
    // when the reply its engine waits for is complete, with the rules of one
    // port's fast timing (TickLoop). One wait covers every port's line and
    // the nearest deadline; a port never holds another back.
    void GoFast() {
        loop.Wait();  // anchors the run's clock
        for (Unit& unit : units) unit.slot = TickGrid::Slot{{}, {}, true};
        std::vector<Serial::DataWatch> watches;
        watches.reserve(units.size());
        size_t active = units.size();
        auto nextComLookAt = loop.Now();
        while (active > 0 || (options.watchEveryCom && stopFlag == 0)) {
            const bool stopped = stopFlag != 0;
            if (!stopped && options.watchEveryCom && loop.Now() >= nextComLookAt) {
                nextComLookAt = loop.Now() + kComLookTicks * TickLoop::kTick;
                active += WatchNewComPorts();  // a new port's first step is due at once
            }
            bool stepped = false;
            for (Unit& unit : units) {
                if (unit.phase == Phase::Done) continue;
                const auto now = loop.Now();
                bool early = false;
                bool due = stopped || unit.slot.dueNow || now >= unit.slot.deadline;
                if (!due && unit.awaited > 0 && now >= unit.slot.opens && !unit.engine->LineLost() &&
                    unit.engine->ReadDataWaiting() >= unit.awaited) {
                    due = early = true;
                }
                if (!due) continue;
                stepped = true;
                if (unit.grid.Anchored()) {
                    unit.grid.Begin(now, early);
                } else {
                    unit.grid.Anchor(now);
                }
                const StepMark mark = MarkStep(*unit.engine);
                StepUnit(unit, stopped);
                if (unit.phase == Phase::Done) {
                    --active;
                    loop.Merge(unit.grid);
                    continue;
                }
                const auto after = loop.Now();
                if (early && StepTookReply(mark, *unit.engine)) unit.grid.TookReply(after);
                unit.slot = unit.grid.Next(after);
                unit.awaited = Awaited(unit);
                unit.looks = 0;
            }
            if (stepped) {
                display.Draw(units, static_cast<uint64_t>(loop.Elapsed() / TickLoop::kTick), active == 0);
                continue;
            }
            const auto now = loop.Now();
            auto until = options.watchEveryCom ? nextComLookAt : TickLoop::Clock::time_point::max();
            watches.clear();
            for (Unit& unit : units) {
                if (unit.phase == Phase::Done) continue;
                until = std::min(until, unit.slot.deadline);
                if (unit.awaited <= 0) continue;
                if (now < unit.slot.opens) {
                    until = std::min(until, unit.slot.opens);
                } else {
                    watches.push_back(Serial::DataWatch{unit.engine.get(), unit.awaited, &unit.looks});
                }
            }
            Serial::WaitForAnyData(watches.data(), watches.size(), until);
        }
    }

private:
    // The ports 1..9 whose device has appeared since the last look, each
    // unless it leads to a device already watched; returns how many.
    size_t WatchNewComPorts() {
        // An adapter plugged in since the last look gets its number now.
        serial::RefreshPortTable();
        size_t added = 0;
        for (const PortChoice& choice : EveryComPort()) {
            const bool known = std::any_of(units.begin(), units.end(), [&](const Unit& unit) {
                return unit.choice.number == choice.number ||
                       (unit.choice.number == 0 && ResolvedDevice(unit.choice) == ResolvedDevice(choice));
            });
            if (known) continue;
            Unit& unit = Add(choice);
            unit.file = sendFile;
            unit.total = sendTotal;
            // Without a file to read back into, the read-back fails and says so.
            if (options.verifyAfter && temps != nullptr) {
                std::string error;
                unit.verifyFile = temps->Make(error);
            }
            unit.engine->InitInterface(true, nullptr);
            ++added;
        }
        return added;
    }

    double Since(TickLoop::Clock::duration from) const {
        return std::chrono::duration<double>(loop.Elapsed() - from).count();
    }

    void End(Unit& unit, const std::string& result, const std::string& text, int code) {
        // The file is closed as the engine closes it after any failure.
        if (unit.engine->transferFile != nullptr) {
            std::fclose(unit.engine->transferFile);
            unit.engine->transferFile = nullptr;
        }
        unit.phase = Phase::Done;
        unit.result = result;
        unit.finalText = text;
        unit.code = code;
        if (!options.station) {
            unit.seconds = std::chrono::duration<double>(loop.Elapsed()).count();
            display.Ended(unit, "");
            return;
        }
        unit.seconds = unit.progress.seconds;
        if (log != nullptr) {
            StationResult r;
            r.time = UtcNow();
            r.port = unit.label;
            char device[PortMap::kPathCapacity];
            if (unit.engine->PortDevicePath(unit.engine->portNumber, device, sizeof device)) r.byId = ByIdName(device);
            r.result = result;
            r.records = unit.progress.records;
            r.naks = unit.progress.naks;
            r.timeouts = unit.progress.timeouts;
            r.seconds = unit.seconds;
            r.finalText = Printable(text);
            std::string error;
            if (!log->Append(r, error)) {
                // A result that is not in the log is no result a line can rely on.
                unit.details.push_back("Failed to Write the Log: " + error);
                unit.code = kExitFailed;
            }
        }
        ++(unit.code == kExitOk ? loaded : failed);
        display.SetCounts(loaded, failed);
        display.Ended(unit, "\"loaded\":" + std::to_string(loaded) + ",\"failed\":" + std::to_string(failed));
        unit.details.clear();
        unit.phase = Phase::Gone;
        unit.probeWait = kPresenceProbeTicks;
        unit.probeReply = 0;
    }

    // A station: the loaded unit is asked for now and then ("T", as discovery
    // asks, on the port still open from its load) until it does not answer
    // with "r" in time or its device has gone; then the next unit is looked
    // for. The port is never closed meanwhile, so a device that goes away
    // hangs it up and is seen within a tick, before another unit can take its
    // place and pass for the one already loaded.
    void AwaitLeaving(Unit& unit) {
        DlInterface& engine = *unit.engine;
        uint8_t bytes[64];
        int32_t got = 0;
        bool answered = false;
        while ((got = engine.ReadData(bytes, sizeof bytes)) > 0) {
            answered = answered || std::find(bytes, bytes + got, 'r') != bytes + got;
        }
        if (engine.LineLost() || !engine.IsOpened()) {
            LookForNext(unit);
            return;
        }
        if (unit.probeReply > 0) {
            if (answered) {
                unit.probeReply = 0;
                unit.probeWait = kPresenceProbeTicks;
            } else if (--unit.probeReply == 0) {
                LookForNext(unit);
            }
            return;
        }
        if (--unit.probeWait > 0) return;
        engine.SendByte('T');
        unit.probeReply = kPresenceReplyTicks;
    }

    void LookForNext(Unit& unit) {
        unit.phase = Phase::Search;
        unit.progress = Progress{};
        unit.lastJson.clear();
        unit.engine->InitInterface(true, nullptr);
        display.Status(unit, "Waiting for a Unit");
    }

public:
    int Loaded() const { return loaded; }
    int FailedUnits() const { return failed; }
    StationLog* log = nullptr;

private:

    void Search(Unit& unit) {
        DlInterface& engine = *unit.engine;
        StepResult result = engine.InitInterface(false, &config);
        // Ports after the chosen one would each cost a settle for nothing.
        if (result == ResultPending && engine.interfaceState == InitSettle && engine.portNumber > unit.lastPort) {
            result = ResultFailed;
        }
        if (result == ResultFailed) {
            ++unit.passes;
            if (!options.station && options.passes > 0 && unit.passes >= options.passes) {
                unit.reasons = WhyNoUnit(engine, unit.choice);
                End(unit, "no-unit", "No Remote Unit Found", kExitNoUnit);
                return;
            }
            engine.InitInterface(true, nullptr);
            return;
        }
        display.Status(unit,
                       ShownStatus(engine, engine.portNumber, CleanStatus(engine.GetStatusMessage()), unit.label));
        if (result != ResultComplete) return;
        if (options.command == MultiCommand::Find) {
            End(unit, "found", unit.choice.Name(), kExitOk);
            return;
        }
        // As a single run does: the transfer starts within the tick that found the unit.
        unit.phase = Phase::Transfer;
        unit.transferStart = loop.Elapsed();
        unit.verifying = false;
        Step(unit, true);
    }

    StepResult Step(Unit& unit, bool restart) {
        DlInterface& engine = *unit.engine;
        const auto* name = reinterpret_cast<const uint8_t*>((unit.verifying ? unit.verifyFile : unit.file).c_str());
        if (options.command == MultiCommand::Download && !unit.verifying) {
            return engine.DownloadData(restart, restart ? name : nullptr, restart ? nullptr : &config);
        }
        return engine.UploadData(restart, restart ? name : nullptr, restart ? nullptr : &config);
    }

    void Transfer(Unit& unit) {
        DlInterface& engine = *unit.engine;
        const StepResult result = Step(unit, false);
        unit.progress.records = engine.recordCount;
        unit.progress.total = unit.total;
        unit.progress.naks = engine.nakCount;
        unit.progress.timeouts = engine.timeoutCount;
        unit.progress.seconds = Since(unit.transferStart);
        display.TransferProgress(unit);
        if (result == ResultComplete) {
            Completed(unit);
            return;
        }
        const std::string status = CleanStatus(engine.GetStatusMessage());
        if (result == ResultFailed) {
            if (IsFileFailure(status)) {
                const bool reading = options.command == MultiCommand::Download && !unit.verifying;
                unit.details.push_back(
                    RecordFileReason(unit.verifying ? unit.verifyFile : unit.file, reading ? FileUse::Read : FileUse::Write));
            }
            End(unit, "failed", status, kExitFailed);
            return;
        }
        if (engine.LineLost() && !Ending(engine.interfaceState)) {
            End(unit, "line-lost", LostLineText(engine), kExitFailed);
            return;
        }
        display.Status(unit, status);
    }

    void Completed(Unit& unit) {
        const std::string status = CleanStatus(unit.engine->GetStatusMessage());
        const bool readBack = options.command == MultiCommand::Download && options.verifyAfter;
        if (readBack && !unit.verifying) {
            // Loaded: now the unit's records, read back on the same line.
            display.Status(unit, status);
            unit.verifying = true;
            Step(unit, true);
            return;
        }
        if (options.command != MultiCommand::Verify && !readBack) {
            End(unit, "complete", status, kExitOk);
            return;
        }
        const Difference difference = FirstDifferenceOfFiles(expectedFile, unit.verifying ? unit.verifyFile : unit.file);
        if (!difference.found) {
            End(unit, "match", "Records Match (" + std::to_string(expectedCount) + " records)", kExitOk);
            return;
        }
        End(unit, "different", DifferenceText(difference), kExitDifferent);
    }

public:
    // verify: the record file the units are compared with, and its count
    std::string expectedFile;
    uint32_t expectedCount = 0;
    // Where read-backs go, for ports watched from later on.
    TempFiles* temps = nullptr;
    // A station's file and its record count, for ports watched from later on.
    std::string sendFile;
    std::optional<uint32_t> sendTotal;

private:
    DlConfig& config;
    TickLoop& loop;
    const MultiOptions& options;
    MultiDisplay& display;
    const volatile std::sig_atomic_t& stopFlag;
    std::vector<Unit> units;
    uint64_t nextComLook = kComLookTicks;
    int loaded = 0;
    int failed = 0;
};

}  // namespace

int RunMulti(const std::vector<PortChoice>& ports, DlConfig& config, TickLoop& loop, const MultiOptions& options,
             Display displayMode, bool quiet, std::FILE* out, std::FILE* err,
             const volatile std::sig_atomic_t& stopFlag) {
    Reporter reporter(displayMode == Display::Bar ? Display::Lines : displayMode, quiet, out, err);
    if (ports.empty() && !options.watchEveryCom) {
        reporter.Failure("No port 1 to 9 leads to a device");
        return kExitNoUnit;
    }
    if (options.command == MultiCommand::Upload &&
        options.format.to.value_or(formats::Format::Records) != formats::Format::Records) {
        reporter.Failure("korrin-dl: upload --to works with one --port only (see korrin-dl --help)");
        return kExitUsage;
    }
    ScratchFolder scratch;
    std::string sendFile = options.fileName;
    uint32_t expectedCount = 0;
    if (options.command == MultiCommand::Download || options.command == MultiCommand::Verify) {
        const auto converted = RecordFileToSend(reporter, options.fileName, options.format, scratch);
        if (!converted) return kExitFailed;
        sendFile = *converted;
        // The file is counted before any unit is looked for, and never held
        // in memory: verify compares it with each unit's upload as files.
        const SentRecords sent = CountSentRecords(sendFile);
        if (!sent.opened || sent.readError) {
            const std::string text = sent.opened ? "Failed to Read File" : "Failed to Open File";
            reporter.Failure(text);
            reporter.Detail(RecordFileReason(sendFile, FileUse::Read));
            return kExitFailed;
        }
        if (options.command == MultiCommand::Verify && sent.parseError) {
            reporter.Failure("Error Parsing File");
            return kExitFailed;
        }
        expectedCount = sent.count;
    }

    StationLog log;
    if (options.station && !options.logFile.empty()) {
        std::string error;
        if (!log.Open(options.logFile, error)) {
            reporter.Failure("Cannot Write the Log " + options.logFile);
            reporter.Detail(error);
            return kExitFailed;
        }
    }
    MultiDisplay display(displayMode, quiet, err);
    display.ShowCounts(options.station);
    Run run(ports, config, loop, options, display, stopFlag);
    if (log.IsOpen()) run.log = &log;
    TempFiles temps;
    for (Unit& unit : run.Units()) {
        switch (options.command) {
        case MultiCommand::Find:
            break;
        case MultiCommand::Download:
            unit.file = sendFile;
            unit.total = expectedCount;
            if (options.verifyAfter) {
                std::string error;
                unit.verifyFile = temps.Make(error);
                if (unit.verifyFile.empty()) {
                    reporter.Failure("Failed to Create a Temporary File");
                    reporter.Detail(error);
                    return kExitFailed;
                }
            }
            break;
        case MultiCommand::Upload:
            unit.file = PortFileName(options.fileName, unit.label);
            break;
        case MultiCommand::Verify: {
            std::string error;
            unit.file = temps.Make(error);
            if (unit.file.empty()) {
                reporter.Failure("Failed to Create a Temporary File");
                reporter.Detail(error);
                return kExitFailed;
            }
            break;
        }
        }
    }
    run.expectedFile = sendFile;
    run.expectedCount = expectedCount;
    run.temps = &temps;
    if (options.command == MultiCommand::Upload) {
        std::vector<std::string> files;
        std::vector<std::string> labels;
        for (const Unit& unit : run.Units()) {
            files.push_back(unit.file);
            labels.push_back(unit.label);
        }
        if (std::string error; !DistinctFiles(files, labels, error)) {
            reporter.Failure("korrin-dl: " + error + " (see korrin-dl --help)");
            return kExitUsage;
        }
    }
    run.sendFile = sendFile;
    run.sendTotal = expectedCount;
    run.Go();
    if (options.station) {
        display.Draw(run.Units(), loop.Ticks(), true);
        std::fprintf(out, "Units loaded: %d, failed: %d\n", run.Loaded(), run.FailedUnits());
        std::fflush(out);
        return run.FailedUnits() == 0 ? kExitOk : kExitFailed;
    }
    display.Details(run.Units());
    WriteTable(run.Units(), out);
    std::vector<int> codes;
    for (const Unit& unit : run.Units()) codes.push_back(unit.code);
    return CombinedExit(codes);
}

}  // namespace korrin::cli
