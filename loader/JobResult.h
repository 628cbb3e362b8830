// How a job, or a step of one, ended, as every face is told it: each shows
// it its own way (a line, JSON, a status line with a tooltip).
#pragma once

#include "Outcome.h"

#include <string>
#include <vector>

namespace korrin::loader {

struct JobResult {
    Outcome outcome = Outcome::Complete;
    // The line that ends it: the engine's status, a failure or a verdict.
    std::string text;
    // A short form for a status line where the text is long (a firmware
    // file's parse error is "Error Parsing File" there); empty: the text.
    std::string status;
    // After a failure, what lies behind it (the file tried and why, where
    // received records were kept); after success, what was written.
    std::vector<std::string> details;
    // Remarks made on the way, before the text, in the order made.
    std::vector<std::string> notes;

    bool Ok() const { return Succeeded(outcome); }
    const std::string& StatusLine() const { return status.empty() ? text : status; }
};

inline JobResult Failure(Outcome outcome, std::string text, std::vector<std::string> details = {}) {
    JobResult result;
    result.outcome = outcome;
    result.text = std::move(text);
    result.details = std::move(details);
    return result;
}

}  // namespace korrin::loader
