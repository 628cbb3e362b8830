/*
 * Maps formats to and from short names, titles and file extensions, and guesses a text format from
 * a file's content. Input that matches nothing gives nullopt, which leaves the choice to the
 * caller. FormatFromExtension looks at the name alone and GuessFormat at the bytes alone, so the
 * two can disagree about the same file.
 */
#include "Detail.h"

#include <cctype>

namespace korrin::formats {

namespace {

std::string Lower(std::string_view text) {
    std::string out(text);
    // tolower is undefined for a negative char, hence the step through unsigned char.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool AllHex(std::string_view text) {
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

}  // namespace

// The match is exact, so "BIN" gives nullopt. FormatName returns these same four spellings, so the
// two have to change together.
std::optional<Format> FormatFromName(std::string_view name) {
    if (name == "records") return Format::Records;
    if (name == "ihex") return Format::IntelHex;
    if (name == "srec") return Format::Srec;
    if (name == "bin") return Format::Binary;
    return std::nullopt;
}

const char* FormatName(Format format) {
    switch (format) {
    case Format::Records:
        return "records";
    case Format::IntelHex:
        return "ihex";
    case Format::Srec:
        return "srec";
    case Format::Binary:
        break;
    }
    return "bin";
}

const char* FormatTitle(Format format) {
    switch (format) {
    case Format::Records:
        return "record lines";
    case Format::IntelHex:
        return "Intel HEX";
    case Format::Srec:
        return "S-record";
    case Format::Binary:
        break;
    }
    return "binary";
}

std::optional<Format> FormatFromExtension(std::string_view fileName) {
    // The folder part is cut off first, so a dot in a folder's name is not taken for an extension:
    // "out.d/image" gives nullopt, "out.d/image.S19" gives Srec.
    const size_t slash = fileName.find_last_of('/');
    const std::string_view base = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
    const size_t dot = base.find_last_of('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string ext = Lower(base.substr(dot + 1));
    if (ext == "hex" || ext == "ihex") return Format::IntelHex;
    if (ext == "srec" || ext == "s19" || ext == "s28" || ext == "s37") return Format::Srec;
    if (ext == "bin") return Format::Binary;
    return std::nullopt;
}

std::optional<Format> GuessFormat(std::string_view bytes) {
    size_t pos = 0;
    while (pos < bytes.size()) {
        const size_t lf = bytes.find('\n', pos);
        std::string_view line = bytes.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
        pos = lf == std::string_view::npos ? bytes.size() : lf + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        if (line[0] == ':') return Format::IntelHex;
        if (line.size() >= 2 && line[0] == 'S' && line[1] >= '0' && line[1] <= '9') return Format::Srec;
        // The length is tested first, so AllHex scans 36 characters at most, even when a binary
        // has no line end at all.
        if (line.size() == detail::kRecordChars && AllHex(line)) return Format::Records;
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace korrin::formats
