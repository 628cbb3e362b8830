/*
 * Answers main's questions about a command from one fixed table and the parsed options: what must
 * be set up before it runs, which values its toolchain-format texts stand for, and whether it
 * takes the path for several ports. The functions keep no state and read an Options that
 * ParseCommandLine has already filled. RefusedWithSeveral matters only once SeveralPorts has said
 * yes; main asks them in that order.
 */
#include "CommandTable.h"

#include <algorithm>
#include <iterator>

namespace korrin::cli {

namespace {

// Rows are found by their command, so their order is free except for the first, which RowFor falls
// back on.
constexpr CommandRow kRows[] = {
    {Command::Find, Needs::Unit, false, true},
    {Command::Download, Needs::Unit, true, true},
    {Command::Upload, Needs::Unit, true, true},
    {Command::Verify, Needs::Unit, true, true},
    {Command::StationDownload, Needs::Unit, true, true},
    {Command::Check, Needs::Offline, false, false},
    {Command::Convert, Needs::Offline, false, false},
    {Command::Ports, Needs::Offline, false, false},
    {Command::Config, Needs::Settings, false, true},
};

}  // namespace

const CommandRow& RowFor(Command command) {
    const auto row = std::find_if(std::begin(kRows), std::end(kRows),
                                  [command](const CommandRow& r) { return r.command == command; });
    // The parser gives every run a command; none is the parser's fault.
    return row != std::end(kRows) ? *row : kRows[0];
}

FormatOptions FormatOptionsOf(const Options& o) {
    FormatOptions options;
    options.from = formats::FormatFromName(o.fromName);
    options.to = formats::FormatFromName(o.toName);
    if (!o.fillText.empty()) options.fill = *ParseFill(o.fillText);
    // Kept apart from the value, so that an explicit --fill equal to the default still counts as
    // given.
    options.fillGiven = !o.fillText.empty();
    if (!o.baseText.empty()) options.base = *ParseBase(o.baseText);
    return options;
}

bool SeveralPorts(const Options& o) {
    if (RowFor(o.command).needs != Needs::Unit) return false;
    const bool everyCom = std::any_of(o.ports.begin(), o.ports.end(), [](const PortArgument& p) { return p.everyCom; });
    // A lone --port COM is one entry but may stand for many devices, so the count alone does not
    // decide.
    return o.ports.size() > 1 || everyCom || o.command == Command::StationDownload;
}

std::optional<std::string> RefusedWithSeveral(const Options& o) {
    // Said as it is: a station refuses these also with one port.
    const std::string scope =
        o.command == Command::StationDownload ? "does not work with station" : "works with one --port only";
    if (!o.traceFile.empty()) return "korrin-dl: --trace " + scope + " (see korrin-dl --help)";
    const FormatOptions format = FormatOptionsOf(o);
    // A missing --to counts as records: a plain upload passes, upload --to ihex is refused.
    if (o.command == Command::Upload && format.to.value_or(formats::Format::Records) != formats::Format::Records) {
        return "korrin-dl: upload --to " + scope + " (see korrin-dl --help)";
    }
    return std::nullopt;
}

}  // namespace korrin::cli
