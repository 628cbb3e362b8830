// Toolchain files on the command line: convert and check, the options that
// name formats, and a station's snapshot of its file. What a transfer does
// with such a file is the loader's (FirmwareFiles.h).
#pragma once

#include "JobLayer.h"
#include "Formats.h"
#include "Reporter.h"

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korrin::cli {

// "FF", "0xff", "0": one byte in hex.
std::optional<uint8_t> ParseFill(const std::string& text);
// "8000", "0x8000": an address 0000 to FFFF in hex.
std::optional<uint32_t> ParseBase(const std::string& text);

// Record lines are written under the name a download would read (".txt"
// added to a name without an extension); an output that is the input is refused.
// Once stop is set the output is left as it was (the new file removed),
// "Interrupted" is said and the exit is kExitInterrupted.
int RunConvert(Reporter& reporter, const std::string& in, const std::string& out, const FormatOptions& options,
               const volatile std::sig_atomic_t& stop);
int RunCheckFormat(Reporter& reporter, const std::string& fileName, formats::Format format,
                   const FormatOptions& options);

}  // namespace korrin::cli
