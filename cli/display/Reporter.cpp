/*
 * Turns status texts, transfer progress and results into lines on two streams, in one of three
 * displays. The live line is shared state: DrawLive marks it as shown, and the outcome, error and
 * info methods call ClearLive first, so that their text does not land behind a half-finished bar.
 * TransferProgress opens a transfer and EndTransfer closes it; in between, Status prints in the
 * Lines display only. The Throttle decides whether a repeated call has anything new to show.
 */
#include "Reporter.h"

#include "Printable.h"
#include "JobLayer.h"

#include <cmath>
#include <vector>
#include <unistd.h>

namespace korrin::cli {

using formats::Printable;

namespace {

constexpr int kBarWidth = 20;
constexpr int kNarrowBarWidth = 10;

// Text past 159 characters is cut, since snprintf keeps the last byte for the terminator.
std::string Format(const char* format, auto... args) {
    char text[160];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

}  // namespace

Display ChooseDisplay(bool jsonAsked, bool stderrIsTerminal) {
    if (jsonAsked) return Display::Json;
    return stderrIsTerminal ? Display::Bar : Display::Lines;
}


std::string JsonText(const JsonValue& value) {
    // Indent -1 puts the whole value on one line, and line breaks inside strings come out escaped,
    // so one value stays one line of output.
    std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // DEL may stand as it is in JSON, but no terminal or log shows it; it is
    // never part of a UTF-8 sequence, so escaping it afterwards is exact.
    for (size_t at = 0; (at = text.find('\x7f', at)) != std::string::npos;) text.replace(at, 1, "\\u007f");
    return text;
}

void PrintJson(std::FILE* file, const JsonValue& value) {
    std::fprintf(file, "%s\n", JsonText(value).c_str());
    std::fflush(file);
}

// The string converts to a JSON string value, so the result comes back with its quotes and
// escapes.
std::string JsonString(const std::string& text) { return JsonText(text); }

// Going through text gives the double nearest to the rounded decimal, which JSON then prints
// short: 12.3456 to one place becomes 12.3.
double Decimals(double value, int places) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", places, value);
    return std::strtod(text, nullptr);
}

std::string FitColumns(const std::string& text, int columns) {
    // At 80 columns a text of 79 passes whole and one of 80 is cut to 79. At one column nothing is
    // left.
    if (columns <= 0 || static_cast<int>(text.size()) < columns) return text;
    return text.substr(0, static_cast<size_t>(columns > 1 ? columns - 1 : 0));
}

std::string FormatBar(const Progress& p) { return FormatBar(p, 0); }

std::string FormatBar(const Progress& p, int columns) {
    const double rate = p.Rate();
    std::vector<std::string> layouts;  // most figures first
    if (!p.total) {
        layouts.push_back(Format("%u records  %.1f rec/s  naks %u", p.records, rate, p.naks));
        layouts.push_back(Format("%u records  naks %u", p.records, p.naks));
    } else {
        const uint32_t total = *p.total;
        // A total of zero counts as complete, which avoids dividing by it. The cap at 1.0 keeps
        // width - filled below from going negative when more records arrive than were announced.
        const double fraction = total == 0 ? 1.0 : std::min(1.0, static_cast<double>(p.records) / total);
        auto bar = [&](int width) {
            // Rounds down, so the last cell fills only at the full count: 50 of 200 records fill 5
            // of 20 cells, and 199 of 200 fill 19.
            const int filled = static_cast<int>(fraction * width);
            return "[" + std::string(filled, '#') + std::string(width - filled, '.') + "]";
        };
        std::string eta = "--:--";
        // The subtraction is unsigned and would wrap once records pass the total; the dashes stay
        // then, and also while there is no rate yet. With 150 records left at 25 a second the
        // result is 0:06.
        if (rate > 0 && p.records <= total) {
            const long seconds = std::lround((total - p.records) / rate);
            eta = Format("%ld:%02ld", seconds / 60, seconds % 60);
        }
        const std::string count = Format(" %u/%u %3d%%", p.records, total, static_cast<int>(fraction * 100));
        layouts.push_back(bar(kBarWidth) + count +
                          Format("  %.1f rec/s  naks %u  timeouts %u  ETA %s", rate, p.naks, p.timeouts, eta.c_str()));
        layouts.push_back(bar(kNarrowBarWidth) + count + Format("  naks %u  ETA %s", p.naks, eta.c_str()));
        layouts.push_back(bar(kNarrowBarWidth) + count + "  ETA " + eta);
        layouts.push_back(bar(kNarrowBarWidth) + count);
        // Without a bar in front, the space that separated the two is dropped.
        layouts.push_back(count.substr(1));
    }
    // The layouts run from most to fewest figures, so the first that fits is the fullest one.
    for (const std::string& layout : layouts) {
        if (columns <= 0 || static_cast<int>(layout.size()) < columns) return layout;
    }
    return FitColumns(layouts.back(), columns);
}

JsonValue ProgressJson(const Progress& p) {
    // An unknown total is written as null, so the key is present in every line.
    return JsonValue{{"records", p.records},
                {"total", p.total ? JsonValue(*p.total) : JsonValue(nullptr)},
                {"naks", p.naks},
                {"timeouts", p.timeouts},
                {"rate", Decimals(p.Rate(), 1)}};
}

std::string FormatJson(const Progress& p) { return JsonText(ProgressJson(p)); }

Reporter::Reporter(Display displayValue, bool quietValue, std::FILE* outFile, std::FILE* errFile)
    : display(displayValue), quiet(quietValue), out(outFile), err(errFile) {}

// A live line still on screen is wiped, so whatever prints next in the terminal starts on an empty
// row.
Reporter::~Reporter() { ClearLive(); }

int Reporter::Columns() const { return columns ? *columns : TerminalColumns(err); }

// The erase code after the text removes what a longer earlier line left to its right. No newline
// follows, so the next redraw starts on the same row.
void Reporter::DrawLive(const std::string& text) {
    // A live line longer than the terminal wraps, and "\r" then redraws only its last row.
    std::fprintf(err, "\r%s\x1b[K", FitColumns(text, Columns()).c_str());
    std::fflush(err);
    liveShown = true;
}

void Reporter::ClearLive() {
    // Only DrawLive sets the flag, and only the Bar display draws, so logs and JSON output get no
    // escape codes from here.
    if (!liveShown) return;
    std::fprintf(err, "\r\x1b[K");
    std::fflush(err);
    liveShown = false;
}

void Reporter::Status(const char* text) {
    const std::string status = CleanStatus(text);
    // The text is remembered even when it is then held back by quiet or a running transfer, so it
    // does not appear later unless it changes. An empty status prints nothing, but lets the same
    // text show again after it.
    if (!shown.StatusChanged(status)) return;
    if (quiet || status.empty()) return;
    switch (display) {
    case Display::Lines:
        std::fprintf(err, "%s\n", status.c_str());
        std::fflush(err);
        lastPrinted = status;
        break;
    case Display::Bar:
        // During a transfer the bar stands for the per-block texts.
        if (!inTransfer) DrawLive(status);
        break;
    case Display::Json:
        if (!inTransfer) PrintJson(err, JsonValue{{"status", status}});
        break;
    }
}

void Reporter::TransferProgress(const Progress& p, uint64_t tick) {
    // Set before the quiet check, so the state follows the transfer whether or not anything is
    // drawn.
    inTransfer = true;
    if (quiet) return;
    if (display == Display::Bar) {
        // Asked before formatting, so ticks between two redraws cost no text building or width
        // query.
        if (!shown.RedrawDue(tick)) return;
        DrawLive(FormatBar(p, Columns()));
    } else if (display == Display::Json) {
        // Rate changes every tick; a line is due when the counts change.
        if (!shown.CountsChanged(p)) return;
        PrintJson(err, ProgressJson(p));
    }
}

void Reporter::EndTransfer(const Progress& last) {
    // The final figures skip the throttle, or the bar could stay a few ticks behind. The newline
    // then leaves it on screen, and clearing liveShown keeps the next ClearLive from wiping the
    // row below.
    if (!quiet && display == Display::Bar && inTransfer) {
        DrawLive(FormatBar(last, Columns()));
        std::fprintf(err, "\n");
        liveShown = false;
    }
    inTransfer = false;
    // The next transfer then draws its bar on its first tick instead of waiting out the interval.
    shown.ForgetRedraw();
}

// Details follow the stream of their result: after a success they go to stdout as further outcome
// lines, after a failure to stderr.
void Reporter::Show(const JobResult& said) {
    for (const std::string& note : said.notes) Note(note);
    if (said.text.empty()) return;
    if (said.Ok()) {
        Success(said.text);
        for (const std::string& detail : said.details) Success(detail);
        return;
    }
    Failure(said.text);
    for (const std::string& detail : said.details) Detail(detail);
}

void Reporter::Success(const std::string& line) {
    ClearLive();
    std::fprintf(out, "%s\n", Printable(line).c_str());
    std::fflush(out);
}

void Reporter::ErrorLine(const char* key, const std::string& line) {
    ClearLive();
    if (display == Display::Json) {
        PrintJson(err, JsonValue{{key, Printable(line)}});
        return;
    }
    std::fprintf(err, "%s\n", Printable(line).c_str());
    std::fflush(err);
}

void Reporter::Failure(const std::string& line) {
    ClearLive();
    // Already on stderr as the last status line: once is enough.
    if (!quiet && display == Display::Lines && line == lastPrinted) return;
    ErrorLine("failure", line);
}

void Reporter::Detail(const std::string& line) { ErrorLine("detail", line); }

void Reporter::Warning(const std::string& line) { ErrorLine("warning", line); }

void Reporter::Info(const std::string& line) {
    if (quiet) return;
    ClearLive();
    std::fprintf(out, "%s\n", Printable(line).c_str());
    std::fflush(out);
}

void Reporter::Note(const std::string& line) {
    if (quiet) return;
    ErrorLine("note", line);
}

void Reporter::PortReason(const std::string& port, const std::string& device, const std::string& key,
                          const std::string& text) {
    ClearLive();
    if (display == Display::Json) {
        PrintJson(err, JsonValue{{"port", port}, {"device", device}, {"reason", key}, {"text", text}});
        return;
    }
    // The device is named only when it adds something: port "a" on device "b" reads "a (b)", while
    // an empty or equal device leaves "a".
    const std::string where = device.empty() || device == port ? port : port + " (" + device + ")";
    std::fprintf(err, "%s: %s\n", Printable(where).c_str(), Printable(text).c_str());
    std::fflush(err);
}

void Reporter::Summary(const std::string& json) {
    // The text is printed as given, so it must already be a single line of JSON. No ClearLive is
    // needed, as this display has no live line.
    if (quiet || display != Display::Json) return;
    std::fprintf(err, "%s\n", json.c_str());
    std::fflush(err);
}

}  // namespace korrin::cli
