// The file a station loads, fixed when it starts.
#pragma once

#include "JobLayer.h"

#include <optional>
#include <string>

namespace korrin::cli {

// A station's file as it was when the station started: copied into scratch
// (same name, so its format is recognised alike) while its SHA-256 is taken,
// so each unit gets, and the log names, the same content even when the file
// is rebuilt meanwhile.
struct Snapshot {
    std::string path;
    std::string sha256;
};
// nullopt when fileName cannot be read or the copy written; error says why.
std::optional<Snapshot> TakeSnapshot(const std::string& fileName, ScratchFolder& scratch, std::string& error);

}  // namespace korrin::cli
