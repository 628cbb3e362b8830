// Shared by the readers: line splitting, hex digits, and an image builder that
// refuses data outside the space and bytes set twice to different values.
#pragma once

#include "Formats.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korrin::formats::detail {

// Lines split at LF; one CR before the LF is part of the line end. A CR
// anywhere else stays in the line (and is then not a hex digit).
class LineSplitter {
public:
    explicit LineSplitter(std::string_view input) : text(input) {}
    bool Next(std::string_view& line);
    int Number() const { return number; }

private:
    std::string_view text;
    size_t pos = 0;
    int number = 0;
};

int HexValue(char c);  // -1 when not a hex digit
// Decodes pairs of hex digits; false (what set) at the first character that
// is not one, or an odd count. firstColumn: the line's column of digits[0].
bool DecodeHex(std::string_view digits, size_t firstColumn, std::vector<uint8_t>& out, std::string& what);
std::string Hex(uint32_t value, int digits);
std::string LineError(int line, const std::string& what);
// A reader's error exit: the line and what is wrong with it, in r.
inline ReadResult Fail(ReadResult& r, int line, const std::string& what) {
    r.error = LineError(line, what);
    return std::move(r);
}

// A record line: a 4-digit address and 16 data bytes, in hex.
constexpr size_t kRecordChars = 36;

class ImageBuilder {
public:
    // line: the line that holds the data, named in messages and kept to name
    // the first setter of a disagreeing byte. note: added to an out-of-space
    // message (e.g. where the base came from).
    bool Put(uint32_t address, const std::vector<uint8_t>& data, int line, const std::string& note,
             std::string& error);
    Image& Result() { return image; }

private:
    // What each line set, searched only to name the first setter of a byte
    // that disagrees (cheaper than a line number per byte of the space).
    struct Span {
        uint32_t start;
        uint32_t size;
        int line;
    };
    int FirstLineSetting(uint32_t address) const;

    Image image;
    std::vector<Span> spans;
};

std::string OutsideSpace(uint64_t address);

// The common end of the line readers: a file with no end record (endLine 0)
// may be cut short and is refused with missingEnd, one with no data too.
ReadResult Finish(ReadResult r, ImageBuilder& builder, int endLine, const std::string& missingEnd);

// Runs of set bytes, cut at every 16-byte row so each record is one row or part of it.
template <typename Emit>
void ForEachRun(const Image& image, Emit emit) {
    if (image.Empty()) return;
    uint32_t a = image.Lowest();
    const uint32_t end = image.Highest() + 1;
    while (a < end) {
        if (!image.IsSet(a)) {
            ++a;
            continue;
        }
        const uint32_t start = a;
        std::vector<uint8_t> data;
        do {
            data.push_back(image.At(a));
            ++a;
        } while (a < end && a % kRowBytes != 0 && image.IsSet(a));
        emit(start, data);
    }
}

}  // namespace korrin::formats::detail
