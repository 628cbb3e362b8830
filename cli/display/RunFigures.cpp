/*
 * Describes a finished tick loop twice, as a JSON object for Summary and as a text line for Note.
 * Whether onePort holds a value decides which keys and which wording are used. The two outputs
 * exclude each other: Summary drops its text outside the Json display, and the note is sent only
 * outside it.
 */
#include "RunFigures.h"

#include <chrono>
#include <cstdio>

namespace korrin::cli {

void ReportRunFigures(Reporter& reporter, const TickLoop& loop, const std::string& timing, bool verbose,
                      const std::optional<OnePortFigures>& onePort, size_t ports) {
    if (loop.Ticks() == 0) return;
    const double seconds = std::chrono::duration<double>(loop.Elapsed()).count();
    const double longestMs = std::chrono::duration<double, std::milli>(loop.LongestStep()).count();
    // Cast once here because %llu needs exactly this type, while a 64-bit count may be a different
    // one on some platforms.
    const auto ticks = static_cast<unsigned long long>(loop.Ticks());
    const auto skipped = static_cast<unsigned long long>(loop.Skipped());
    JsonValue figures{{"ticks", loop.Ticks()}};
    char line[300];
    if (onePort) {
        // update adds these keys behind "ticks", and the ordered JSON type keeps them in the
        // sequence written.
        figures.update(JsonValue{{"discoveryTicks", onePort->discoveryTicks},
                                 {"transferTicks", onePort->transferTicks},
                                 {"skippedTicks", loop.Skipped()},
                                 {"failedPasses", onePort->failedPasses},
                                 {"seconds", Decimals(seconds, 3)},
                                 {"timing", timing},
                                 {"earlySteps", loop.EarlySteps()},
                                 {"transferSeconds", Decimals(onePort->transferSeconds, 4)}});
        std::snprintf(line, sizeof line, "Ticks: %llu (discovery %llu, transfer %llu, skipped after stalls %llu) in %.3f s",
                      ticks, static_cast<unsigned long long>(onePort->discoveryTicks),
                      static_cast<unsigned long long>(onePort->transferTicks), skipped, seconds);
    } else {
        figures.update(JsonValue{{"skippedTicks", loop.Skipped()},
                                 {"longestStepMs", Decimals(longestMs, 3)},
                                 {"ports", ports},
                                 {"seconds", Decimals(seconds, 3)},
                                 {"timing", timing},
                                 {"earlySteps", loop.EarlySteps()}});
        std::snprintf(line, sizeof line, "Ticks: %llu (skipped after stalls %llu, longest step %.1f ms) for %zu ports",
                      ticks, skipped, longestMs, ports);
    }
    // The "stalls" key exists only when there was a stall, so readers must accept its absence.
    if (loop.StallCount() > 0) {
        JsonValue stalls = JsonValue::array();
        for (size_t i = 0; i < loop.StallCount(); ++i) {
            const TickGrid::Stall& stall = loop.StallAt(i);
            // The due time counts from the clock's own epoch, so it serves for comparing with
            // other readings of that clock. A step due at 2.000 s and noticed at 2.035 s gives a
            // lateMs of 35.
            stalls.push_back(JsonValue{
                {"dueMonotonicSeconds", Decimals(std::chrono::duration<double>(stall.due.time_since_epoch()).count(), 6)},
                {"lateMs", Decimals(std::chrono::duration<double, std::milli>(stall.noticed - stall.due).count(), 3)},
                {"skipped", stall.skipped}});
        }
        figures["stalls"] = std::move(stalls);
    }
    reporter.Summary(JsonText(figures));
    // In the Json display the note would repeat the same figures as a second object.
    if (verbose && reporter.GetDisplay() != Display::Json) reporter.Note(line);
}

}  // namespace korrin::cli
