#include "FormatFiles.h"

#include <cstdio>
#include <filesystem>

namespace korrin::formats {

namespace {

constexpr const char* kTooLarge = "File Too Large to Convert (over 16 MiB)";

}  // namespace

bool ReadWholeFile(const std::string& path, std::string& bytes, std::string& error) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        error = "Failed to Open File";
        return false;
    }
    const uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec || size > kMaxInputBytes) {
        error = ec ? "Failed to Open File" : kTooLarge;
        return false;
    }
    // stdio, not streams: a read error must be an answer, not an exception.
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        error = "Failed to Open File";
        return false;
    }
    bytes.clear();
    char chunk[65536];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0 && bytes.size() <= kMaxInputBytes) {
        bytes.append(chunk, got);
    }
    const bool readError = std::ferror(f) != 0;
    std::fclose(f);
    if (readError) {
        error = "Failed to Read File";
        return false;
    }
    if (bytes.size() > kMaxInputBytes) {
        error = kTooLarge;
        return false;
    }
    return true;
}

FileRead ReadFormatFile(const std::string& path, Format format, uint32_t base) {
    FileRead result;
    std::string bytes;
    if (ReadWholeFile(path, bytes, result.fileError)) result.read = Read(format, bytes, base);
    return result;
}

std::optional<std::string> Encode(const Image& image, Format format, uint32_t base, uint8_t fill,
                                  const std::optional<StartAddress>& start, std::string& error) {
    switch (format) {
    case Format::Records:
        return WriteRecords(image, fill);
    case Format::IntelHex:
        return WriteIntelHex(image, start);
    case Format::Srec:
        return WriteSrec(image, start);
    case Format::Binary:
        break;
    }
    return WriteBinary(image, base, fill, error);
}

}  // namespace korrin::formats
