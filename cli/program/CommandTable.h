// What each command needs before it runs, and which options it refuses when
// it runs on several ports: main follows the row of the command given.
#pragma once

#include "Convert.h"
#include "Options.h"

#include <optional>
#include <string>

namespace korrin::cli {

// Offline: no port and no settings file. Settings: the settings file, no
// unit. Unit: the engine and the settings, and a search for the unit.
enum class Needs { Offline, Settings, Unit };

struct CommandRow {
    Command command;
    Needs needs;
    // The file it sends or receives: --trace and --log must not name it.
    bool movesFile;
    // Its --trace is a wire trace of the engine (check takes none).
    bool traces;
};

const CommandRow& RowFor(Command command);

// The toolchain-format options as the commands take them; their texts
// were checked by the parser.
FormatOptions FormatOptionsOf(const Options& o);

// A run of several ports: more than one --port, --port COM, or a station.
bool SeveralPorts(const Options& o);

// With several ports, the first option given that works with one port only,
// as its usage line says it; nullopt when there is none.
std::optional<std::string> RefusedWithSeveral(const Options& o);

}  // namespace korrin::cli
