// Everything the loader tells its user. Three displays of a run:
//  - Lines: one line per status change on stderr, plain text only (logs, pipes);
//  - Bar: stderr is a terminal: one live line redrawn in place, with a progress
//    bar during transfers;
//  - Json: one JSON object per line on stderr, for tools that wrap the loader.
// stdout carries only what a script captures: the outcome of a command that
// succeeded (find: the port alone) and the output of check and config.
// Everything else goes to stderr: status, progress, notes, failures and their
// details; with Json every stderr line is a JSON object. Quiet keeps only the
// outcome and errors.
#pragma once

#include "JobLayer.h"
#include "JobResult.h"
#include "Throttle.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace korrin::cli {

// Keys stay in the order they were set, as readers of the output see them.
using JsonValue = nlohmann::ordered_json;

// A terminal redraw ten times a second is plenty and keeps the loader cheap.
constexpr uint64_t kRedrawTicks = 10;

enum class Display { Lines, Bar, Json };

// JSON when asked for; otherwise the bar on a terminal, plain lines elsewhere.
Display ChooseDisplay(bool jsonAsked, bool stderrIsTerminal);

std::string FormatBar(const Progress& p);
// The bar in at most columns - 1 characters (the last column would wrap on
// many terminals); fewer figures first, then cut. columns 0: no limit.
std::string FormatBar(const Progress& p, int columns);
// text cut to at most columns - 1 characters; columns 0: as it is.
std::string FitColumns(const std::string& text, int columns);
// One line of JSON: UTF-8 passes as it is, bytes that are not UTF-8 become
// U+FFFD, so the line is valid JSON whatever a name holds.
std::string JsonText(const JsonValue& value);
void PrintJson(std::FILE* file, const JsonValue& value);
std::string JsonString(const std::string& text);
// value as printf's "%.<places>f" rounds it.
double Decimals(double value, int places);
JsonValue ProgressJson(const Progress& p);
std::string FormatJson(const Progress& p);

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
    // What the job layer said: its notes, then its line and details as a
    // success or a failure. An empty line shows only the notes.
    void Show(const JobResult& said);
    // Output of a command that is neither status nor outcome (check's findings, config's settings).
    void Info(const std::string& line);
    // What lies behind the failure just reported (the file tried and why it
    // failed): on stderr, also when quiet.
    void Detail(const std::string& line);
    // Something the user must set right, though the command itself did what
    // it was asked: on stderr, also when quiet.
    void Warning(const std::string& line);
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
    // The terminal's width for the live line; by default asked of err's
    // terminal at each redraw (it may be resized). 0: no limit.
    void SetColumns(int fixedColumns) { columns = fixedColumns; }

private:
    void DrawLive(const std::string& text);
    void ClearLive();
    // One stderr line: as it stands, or as {"key":text} in the Json display.
    void ErrorLine(const char* key, const std::string& line);
    int Columns() const;

    Display display;
    bool quiet;
    std::FILE* out;
    std::FILE* err;
    std::string lastPrinted;  // last status line written in the Lines display
    bool inTransfer = false;
    bool liveShown = false;
    Throttle shown;
    std::optional<int> columns;
};

}  // namespace korrin::cli
