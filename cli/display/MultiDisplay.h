// What a run of several ports shows: a line per event (or JSON), or on a
// terminal one line per port drawn in place; then the table of results.
#pragma once

#include "MultiUnit.h"
#include "Printable.h"
#include "Reporter.h"
#include "Throttle.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace korrin::cli::multi {

using formats::Printable;

class MultiDisplay {
public:
    MultiDisplay(Display displayValue, bool quietValue, std::FILE* errFile)
        : display(displayValue), quiet(quietValue), err(errFile) {}

    void Status(Unit& unit, const std::string& text) {
        if (!unit.shown.StatusChanged(text)) return;
        if (quiet || text.empty()) return;
        if (display == Display::Lines) {
            std::fprintf(err, "%s: %s\n", unit.label.c_str(), text.c_str());
            std::fflush(err);
        } else if (display == Display::Json && unit.phase != Phase::Transfer) {
            PrintJson(err, JsonValue{{"port", unit.label}, {"status", text}});
        }
    }

    // What a person must hear though no port is concerned: also when quiet.
    // On a terminal it takes the drawing's first line; the next drawing goes below it.
    void Warning(const std::string& text) {
        if (display == Display::Json) {
            PrintJson(err, JsonValue{{"warning", Printable(text)}});
            return;
        }
        std::string line = Printable(text) + "\x1b[K\n";
        if (display == Display::Bar && linesDrawn > 0) line = "\x1b[" + std::to_string(linesDrawn) + "A\r" + line;
        if (display != Display::Bar) line = Printable(text) + "\n";
        linesDrawn = 0;
        std::fputs(line.c_str(), err);
        std::fflush(err);
    }

    void TransferProgress(Unit& unit) {
        if (quiet || display != Display::Json) return;
        if (!unit.shown.CountsChanged(unit.progress)) return;
        JsonValue line{{"port", unit.label}};
        line.update(ProgressJson(unit.progress));
        PrintJson(err, line);
    }

    // The outcome of one port as it happens; the table follows at the end.
    // withCounts: a station's totals so far follow.
    void Ended(const Unit& unit, bool withCounts) {
        if (display == Display::Json) {
            JsonValue line{{"port", unit.label}, {unit.Ok() ? "success" : "failure", Printable(unit.finalText)}};
            // The port's own figures: seconds as the table counts them, and
            // its transfer (a read-back included) alone.
            line["seconds"] = Decimals(unit.seconds, 3);
            line["transferSeconds"] = Decimals(unit.transferSeconds, 3);
            if (withCounts) {
                line["loaded"] = loaded;
                line["failed"] = failed;
            }
            PrintJson(err, line);
            for (const std::string& detail : unit.details) {
                PrintJson(err, JsonValue{{"port", unit.label}, {"detail", Printable(detail)}});
            }
            // The keys of a single run's reasons, the port named by this line's label.
            for (const PortReason& reason : unit.reasons) {
                PrintJson(err, JsonValue{{"port", unit.label},
                                    {"device", reason.device},
                                    {"reason", reason.key},
                                    {"text", Printable(reason.text)}});
            }
        } else if (display == Display::Lines) {
            if (!quiet || !unit.Ok()) {
                // A station's result always ends in its counts, in one form,
                // even when its text was the status line just shown.
                const bool textShown = unit.finalText == unit.shown.LastStatus() && !quiet;
                if (!textShown || withCounts) {
                    std::fprintf(err, "%s: %s%s\n", unit.label.c_str(), Printable(unit.finalText).c_str(),
                                 withCounts ? (" (" + CountsText() + ")").c_str() : "");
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
    void Draw(const UnitList& units, uint64_t tick, bool force) {
        if (quiet || display != Display::Bar) return;
        if (!drawn.RedrawDue(tick, force)) return;
        size_t width = 0;
        for (const Unit& unit : units) width = std::max(width, unit.label.size());
        const int columns = TerminalColumns(err);
        std::string frame;
        if (linesDrawn > 0) frame += "\x1b[" + std::to_string(linesDrawn) + "A";
        for (const Unit& unit : units) {
            std::string line = unit.label + std::string(width - unit.label.size() + 2, ' ');
            const int rest = columns > 0 ? std::max(1, columns - static_cast<int>(line.size())) : 0;
            // A port that failed shows why; its bar would only show where it stopped.
            if (unit.phase == Phase::Transfer || (unit.phase == Phase::Done && unit.Ok() &&
                                                  unit.progress.seconds > 0)) {
                std::string bar = FormatBar(unit.progress, rest);
                const std::string state = unit.phase == Phase::Done ? unit.finalText : unit.shown.LastStatus();
                if (columns <= 0 || static_cast<int>(bar.size() + state.size() + 2) < rest) bar += "  " + state;
                line += bar;
            } else if (unit.phase == Phase::Gone) {
                line += FitColumns(unit.finalText + " - waiting for the unit to be taken away", rest);
            } else {
                line += FitColumns(unit.phase == Phase::Done ? unit.finalText : unit.shown.LastStatus(), rest);
            }
            frame += "\r" + FitColumns(Printable(line), columns) + "\x1b[K\n";
        }
        if (countsShown) frame += "\r" + FitColumns("Units " + CountsText(), columns) + "\x1b[K\n";
        linesDrawn = static_cast<int>(units.size()) + (countsShown ? 1 : 0);
        std::fputs(frame.c_str(), err);
        std::fflush(err);
    }

    void Details(const UnitList& units) {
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

    Display display;
    bool quiet;
    std::FILE* err;
    Throttle drawn;  // the frame's redraws
    int linesDrawn = 0;
    int loaded = 0;
    int failed = 0;
    bool countsShown = false;
};

inline void WriteTable(const UnitList& units, std::FILE* out) {
    size_t width = 4;
    for (const Unit& unit : units) width = std::max(width, unit.label.size());
    const int w = static_cast<int>(width);
    std::fprintf(out, "%-*s  %-11s  %7s  %5s  %8s  %8s  %s\n", w, "PORT", "RESULT", "RECORDS", "NAKS", "TIMEOUTS",
                 "SECONDS", "FINAL TEXT");
    for (const Unit& unit : units) {
        const Progress job = unit.JobProgress();
        std::fprintf(out, "%-*s  %-11s  %7u  %5u  %8u  %8.1f  %s\n", w, Printable(unit.label).c_str(),
                     OutcomeWord(unit.outcome), job.records, job.naks, job.timeouts, unit.seconds,
                     Printable(unit.finalText).c_str());
    }
    std::fflush(out);
}

}  // namespace korrin::cli::multi
