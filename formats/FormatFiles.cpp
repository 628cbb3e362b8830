#include "FormatFiles.h"

#include <cstdint>
#include <cstdio>
#include <sys/stat.h>

namespace korrin::formats {

namespace {

constexpr const char* kTooLarge = "File Too Large to Convert (over 16 MiB)";

}  // namespace

bool ReadWholeFile(const std::string& path, std::string& bytes, std::string& error) {
    // The C library's calls, as fopen: on Windows they take the same names
    // (UTF-8 under the manifest), which std::filesystem's would read as Latin-1.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "Failed to Open File";
        return false;
    }
    // The size may not fit on Windows (32 bits there): the read below stops past the limit.
    if (sizeof st.st_size >= sizeof(uint64_t) && static_cast<uint64_t>(st.st_size) > kMaxInputBytes) {
        error = kTooLarge;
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
