// Toolchain files read whole and converted, and images written in a format:
// the one path korrin-dl and the window both take from a file on disk to the
// unit's record lines and back.
#pragma once

#include "Formats.h"

#include <cstdint>
#include <optional>
#include <string>

namespace korrin::formats {

// A 64 KiB space fits in far less as any of the formats; a larger file is
// refused before it is read into memory.
constexpr uintmax_t kMaxInputBytes = 16u << 20;

// The file's bytes, at most kMaxInputBytes. False with error "Failed to Open
// File", "Failed to Read File" or "File Too Large to Convert (over 16 MiB)".
bool ReadWholeFile(const std::string& path, std::string& bytes, std::string& error);

struct FileRead {
    ReadResult read;        // image, or the content's fault ("line 3: ...")
    std::string fileError;  // set instead when the file itself could not be read
};

// Reads path whole (ReadWholeFile) and converts it from format.
FileRead ReadFormatFile(const std::string& path, Format format, uint32_t base);

// The image as a file of format; base and fill serve a binary (fill also
// record lines), start an Intel HEX or S-record file. nullopt, error set, only
// for a binary with data below base.
std::optional<std::string> Encode(const Image& image, Format format, uint32_t base, uint8_t fill,
                                  const std::optional<StartAddress>& start, std::string& error);

}  // namespace korrin::formats
