/*
 * Turns the benchmark's command line into an Options, or into the exit code to end with. CLI11
 * handles the syntax and the numeric ranges, while the comma-separated lists arrive as plain
 * strings and go through the parsers here afterwards. Each list parser clears its output, fills it
 * item by item and stops at the first bad item with a message in error; on success error is left
 * alone. Last come the checks that the programs to be run are executable.
 */
#include "Options.h"

#include "Records.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <unistd.h>

namespace korrin::bench {

namespace {

// An empty path, which is what Options holds until something sets it, counts as not runnable.
bool Executable(const std::string& path) { return !path.empty() && access(path.c_str(), X_OK) == 0; }

}  // namespace

// Order and duplicates are kept. An empty text yields no items and fails at the end, while an
// empty item between two commas fails in the loop; a single trailing comma adds no item and
// passes. After a failure the rates read so far are still in the vector, so only the return value
// tells whether it may be used.
bool ParseRates(const std::string& text, std::vector<uint32_t>& rates, std::string& error) {
    rates.clear();
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        if (item == "unpaced" || item == "0") {
            rates.push_back(0);
            continue;
        }
        char* end = nullptr;
        const long value = std::strtol(item.c_str(), &end, 10);
        // The check on *end refuses trailing characters, as in "9600x". A number too big for long
        // comes back from strtol as LONG_MAX and fails the upper limit, so the cast below cannot
        // truncate. Zero was taken above as unpaced, but only when spelled "0"; "00" is refused
        // here.
        if (item.empty() || *end != 0 || value <= 0 || value > 4000000) {
            error = "not a line speed: \"" + item + "\" (a baud rate, or unpaced)";
            return false;
        }
        rates.push_back(static_cast<uint32_t>(value));
    }
    if (rates.empty()) error = "no line speed given";
    return !rates.empty();
}

// Unlike the other lists, this one may be empty, but only when asked for with "none"; an empty
// text is still an error.
bool ParseScale(const std::string& text, std::vector<ScaleSpec>& scale, std::string& error) {
    scale.clear();
    if (text == "none") return true;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        ScaleSpec spec;
        std::istringstream parts(item);
        std::string count;
        // Takes the count up to the first colon and leaves the rest to the loop below:
        // "8:fast:115200" gives 8, then "fast", then "115200". With no colon the loop does not
        // run, and the spec keeps its defaults of ticks and unpaced.
        std::getline(parts, count, ':');
        char* end = nullptr;
        const long value = std::strtol(count.c_str(), &end, 10);
        if (count.empty() || *end != 0 || value < 2 || value > 64) {
            error = "not a number of units: \"" + item + "\" (2 to 64, or none; then :ticks or :fast, :RATE)";
            return false;
        }
        spec.units = static_cast<int>(value);
        for (std::string part; std::getline(parts, part, ':');) {
            std::vector<Timing> timing;
            std::vector<uint32_t> rate;
            std::string ignored;
            // The list parsers are reused for a single word. Timing is tried first and line speed
            // second, so the two may come in either order, and of two timings the later wins. An
            // empty part, as in "8::fast", fails both. Their own messages are dropped because the
            // one below names the whole item.
            if (ParseTimings(part, timing, ignored) && timing.size() == 1) {
                spec.timing = timing[0];
            } else if (ParseRates(part, rate, ignored) && rate.size() == 1) {
                spec.baud = rate[0];
            } else {
                error = "not a timing or line speed: \"" + part + "\" in \"" + item + "\"";
                return false;
            }
        }
        scale.push_back(spec);
    }
    if (scale.empty()) error = "no number of units given";
    return !scale.empty();
}

bool ParseDirections(const std::string& text, std::vector<Direction>& directions, std::string& error) {
    directions.clear();
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        if (item == "download") {
            directions.push_back(Direction::Download);
        } else if (item == "upload") {
            directions.push_back(Direction::Upload);
        } else {
            error = "not a direction: \"" + item + "\" (download or upload)";
            return false;
        }
    }
    if (directions.empty()) error = "no direction given";
    return !directions.empty();
}

bool ParseTimings(const std::string& text, std::vector<Timing>& timings, std::string& error) {
    timings.clear();
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        if (item == "ticks") {
            timings.push_back(Timing::Ticks);
        } else if (item == "fast") {
            timings.push_back(Timing::Fast);
        } else {
            error = "not a timing: \"" + item + "\" (ticks or fast)";
            return false;
        }
    }
    if (timings.empty()) error = "no timing given";
    return !timings.empty();
}

namespace {
// ParseRates treats an empty list as an error, so "none" has to be caught before it for the cases
// that can be left out.
bool ParseRateList(const std::string& text, std::vector<uint32_t>& rates, std::string& error) {
    if (text == "none") {
        rates.clear();
        return true;
    }
    return ParseRates(text, rates, error);
}
}  // namespace

std::optional<int> ParseOptions(int argc, char** argv, Options& opt) {
    // These strings replace the list defaults in Options even when no list option is given, since
    // every one of them is parsed into opt below. A changed default has to be made in both places.
    std::string rates = "unpaced,115200,57600,19200,9600";
    std::string directions = "download,upload";
    std::string scale = "8,32,8:fast:115200,8:fast";
    std::string verifyRates = "115200";
    std::string idealRates = "unpaced,115200";
    std::string timings = "ticks,fast";

    CLI::App app{"Transfer benchmark of the Korrin Data Loader: korrin-dl against korrin-unit-sim on a pty, "
                 "and the window's idle cost and start-up",
                 "korrin-bench"};
    app.add_option("--records", opt.records, "Records per transfer, at 0000, 0010, ...")
        ->check(CLI::Range(1, korrin::sim::kMaxGeneratedRecords))
        ->capture_default_str();
    app.add_option("--runs", opt.runs, "Runs of every case")->check(CLI::Range(1, 100))->capture_default_str();
    app.add_option("--rates", rates, "Line speeds, comma-separated: unpaced and baud rates")->capture_default_str();
    app.add_option("--directions", directions, "download, upload or both, comma-separated")->capture_default_str();
    app.add_option("--timings", timings, "korrin-dl --timing of the cases: ticks, fast or both, comma-separated")
        ->capture_default_str();
    app.add_option("--rss-lines", opt.rssLines,
                   "Lines of the file for the memory case, a fast unpaced download (0: no such case)")
        ->check(CLI::Range(0, 10000000))
        ->capture_default_str();
    app.add_option("--window-seconds", opt.windowSeconds, "Seconds over which the window's idle CPU is taken")
        ->check(CLI::Range(0.5, 600.0))
        ->capture_default_str();
    // No default is shown, because 0 stands for "as many as --runs". The range applies only to a
    // value given, so 0 after parsing means the option was absent.
    app.add_option("--window-runs", opt.windowRuns, "Runs of each window measure (default: --runs)")
        ->check(CLI::Range(1, 100));
    app.add_option("--scale", scale,
                   "Units loaded at once by one korrin-dl, comma-separated N[:ticks|:fast][:RATE] (default ticks, "
                   "unpaced), or none")
        ->capture_default_str();
    app.add_option("--rss-units", opt.rssUnits, "Units loaded at once with the memory case's file (0: none)")
        ->check(CLI::Range(0, 64))
        ->capture_default_str();
    app.add_option("--verify-rates", verifyRates,
                   "Line speeds of the download --verify case (fast), or none")
        ->capture_default_str();
    app.add_option("--ideal-rates", idealRates,
                   "Line speeds at which korrin-dl (fast) is set beside a minimal loader, or none")
        ->capture_default_str();
    app.add_flag("--no-window", opt.noWindow, "Skip the window's measures");
    app.add_flag("--no-transfers", opt.noTransfers, "Skip the transfers");
    app.add_flag("--csv", opt.csv, "Print CSV instead of the table");
    app.add_option("--csv-file", opt.csvFile, "Also write the CSV to FILE");
    app.add_flag("--keep", opt.keep, "Keep the working directories (printed at the end)");
    app.add_flag("--require-targets", opt.requireTargets, "Exit with 3 when a target is missed");
    app.add_option("--loader", opt.loader, "korrin-dl to measure")->capture_default_str();
    app.add_option("--unit-sim", opt.unitSim, "korrin-unit-sim to run against")->capture_default_str();
    app.add_option("--window", opt.window, "korrin-data-loader to measure")->capture_default_str();
    app.add_option("--window-probe", opt.windowProbe, "korrin-bench-window to time the start-up with")
        ->capture_default_str();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 reports --help by an exception of this type too; exit prints the fitting text and
        // returns 0 for help, nonzero for a real error.
        return app.exit(e);
    }

    std::string error;
    // The chain stops at the first list that fails, so error holds that list's message.
    if (!ParseRates(rates, opt.rates, error) || !ParseDirections(directions, opt.directions, error) ||
        !ParseScale(scale, opt.scale, error) || !ParseTimings(timings, opt.timings, error) ||
        !ParseRateList(verifyRates, opt.verifyRates, error) || !ParseRateList(idealRates, opt.idealRates, error)) {
        std::fprintf(stderr, "korrin-bench: %s\n", error.c_str());
        return 2;
    }
    // Has to wait until parsing is over, when runs is final: --runs 5 alone gives 5 window runs as
    // well.
    if (opt.windowRuns == 0) opt.windowRuns = opt.runs;
    // Checked whatever cases were chosen, even with --no-transfers, whereas the window programs
    // are needed only if the window is measured.
    for (const std::string& program : {opt.loader, opt.unitSim}) {
        if (!Executable(program)) {
            std::fprintf(stderr, "korrin-bench: cannot run \"%s\"\n", program.c_str());
            return 2;
        }
    }
    if (!opt.noWindow && (!Executable(opt.window) || !Executable(opt.windowProbe))) {
        std::fprintf(stderr, "korrin-bench: the window programs are not built; use --no-window\n");
        return 2;
    }
    return std::nullopt;
}

}  // namespace korrin::bench
