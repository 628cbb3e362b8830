// Everything the loader tells its user. Three displays of a run:
//  - Lines: one line per status change on stderr, plain text only (logs, pipes);
//  - Bar: stderr is a terminal: one live line redrawn in place, with a progress
//    bar during transfers;
//  - Json: one JSON object per line on stderr, for tools that wrap the loader.
// The outcome of a command goes to stdout on success and to stderr on failure,
// in every display; quiet keeps only the outcome and errors.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace korrin::cli {

enum class Display { Lines, Bar, Json };

// JSON when asked for; otherwise the bar on a terminal, plain lines elsewhere.
Display ChooseDisplay(bool jsonAsked, bool stderrIsTerminal);

struct Progress {
    uint32_t records = 0;
    std::optional<uint32_t> total;  // unknown for an upload
    uint16_t naks = 0;
    uint16_t timeouts = 0;
    double seconds = 0;

    double Rate() const { return seconds > 0 ? records / seconds : 0; }
};

std::string FormatBar(const Progress& p);
std::string FormatJson(const Progress& p);
std::string JsonString(const std::string& text);
// The engine's status text with anything that is not printable ASCII escaped.
std::string CleanStatus(const char* text);

class Reporter {
public:
    Reporter(Display display, bool quiet, std::FILE* out, std::FILE* err);
    ~Reporter();

    // The engine's status text, once per tick; shown when it changes.
    void Status(const char* text);
    // Transfer progress, once per tick while a transfer runs.
    void TransferProgress(const Progress& p, uint64_t tick);
    // The last figures: on a terminal the bar stays on screen with them.
    void EndTransfer(const Progress& last);

    void Success(const std::string& line);
    void Failure(const std::string& line);
    // Output of a command that is neither status nor outcome (check's findings, config's settings).
    void Info(const std::string& line);
    // A remark on stderr (run figures with --verbose).
    void Note(const std::string& line);
    // Why one port gave no unit, after a search that found none: a line on
    // stderr (a JSON object in the Json display), also when quiet.
    void PortReason(const std::string& port, const std::string& device, const std::string& key,
                    const std::string& text);
    // Machine-readable run figures (ticks): Json display only.
    void Summary(const std::string& json);

    Display GetDisplay() const { return display; }
    bool Quiet() const { return quiet; }

private:
    void DrawLive(const std::string& text);
    void ClearLive();

    Display display;
    bool quiet;
    std::FILE* out;
    std::FILE* err;
    std::string lastStatus;
    std::string lastPrinted;  // last status line written in the Lines display
    bool inTransfer = false;
    bool liveShown = false;
    std::optional<uint64_t> lastDrawTick;
    std::string lastJson;
};

}  // namespace korrin::cli
