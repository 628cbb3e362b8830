/*
 * Turns the way a port's run ended into a fixed word and a process exit code. ExitFor holds the
 * mapping to codes, and both Succeeded and CombinedExit go through it, so a change there moves
 * them too.
 */
#include "Outcome.h"

#include <algorithm>

namespace korrin::loader {

const char* OutcomeWord(Outcome outcome) {
    switch (outcome) {
    case Outcome::Complete: return "complete";
    case Outcome::Found: return "found";
    case Outcome::Match: return "match";
    case Outcome::Different: return "different";
    case Outcome::Failed: return "failed";
    case Outcome::LineLost: return "line-lost";
    case Outcome::NoUnit: return "no-unit";
    case Outcome::Interrupted: return "interrupted";
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
    // when a new Outcome has no word.
    return "failed";
}

int ExitFor(Outcome outcome) {
    switch (outcome) {
    case Outcome::Complete:
    case Outcome::Found:
    case Outcome::Match: return kExitOk;
    case Outcome::Different: return kExitDifferent;
    case Outcome::NoUnit: return kExitNoUnit;
    case Outcome::Interrupted: return kExitInterrupted;
    case Outcome::Failed:
    case Outcome::LineLost: break;
    }
    return kExitFailed;
}

bool Succeeded(Outcome outcome) { return ExitFor(outcome) == kExitOk; }

int CombinedExit(const std::vector<Outcome>& outcomes) {
    if (outcomes.empty()) return kExitNoUnit;
    std::vector<int> codes;
    for (const Outcome outcome : outcomes) codes.push_back(ExitFor(outcome));
    // The order of this list decides, not the size of the codes: Different and NoUnit together
    // give 4, and a Failed beside them makes it 1.
    for (const int wanted : {int{kExitInterrupted}, int{kExitFailed}, int{kExitDifferent}, int{kExitNoUnit}}) {
        if (std::find(codes.begin(), codes.end(), wanted) != codes.end()) return wanted;
    }
    return kExitOk;
}

int StationExit(int failedUnits) { return failedUnits == 0 ? kExitOk : kExitFailed; }

}  // namespace korrin::loader
