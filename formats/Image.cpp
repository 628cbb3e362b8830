/*
 * Holds the image store, the dispatch from a format to its reader, and helpers for parsing and
 * messages. In a line reader such as the Intel HEX one, LineSplitter yields a line, DecodeHex its
 * bytes, ImageBuilder::Put places them and Finish moves the image into the result. DecodeHex and
 * Put report a fault as false plus a message, and Put's already carries the line number.
 */
#include "Detail.h"
#include "Printable.h"

#include <cstdio>

namespace korrin::formats {

Image::Image() : bytes(kSpaceSize, 0), set(kSpaceSize, 0) {}

void Image::Set(uint32_t address, uint8_t value) {
    if (address >= kSpaceSize) return;
    // Count and bounds change on the first set of an address; setting it again replaces the value
    // without counting it twice.
    if (!set[address]) {
        set[address] = 1;
        ++count;
        if (address < lowest) lowest = address;
        if (address > highest) highest = address;
    }
    bytes[address] = value;
}

ReadResult Read(Format format, std::string_view bytes, uint32_t base) {
    switch (format) {
    case Format::Records:
        return ReadRecords(bytes);
    case Format::IntelHex:
        return ReadIntelHex(bytes);
    case Format::Srec:
        return ReadSrec(bytes);
    case Format::Binary:
        break;
    }
    return ReadBinary(bytes, base);
}

namespace detail {

bool LineSplitter::Next(std::string_view& line) {
    if (pos >= text.size()) return false;
    const size_t lf = text.find('\n', pos);
    const size_t end = lf == std::string_view::npos ? text.size() : lf;
    line = text.substr(pos, end - pos);
    // A CR is dropped when an LF follows it; one that ends the text without an LF stays in the
    // line.
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = lf == std::string_view::npos ? text.size() : lf + 1;
    ++number;
    return true;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool DecodeHex(std::string_view digits, size_t firstColumn, std::vector<uint8_t>& out, std::string& what) {
    out.clear();
    // A first pass checks the digits, so out stays empty on failure and a bad character is
    // reported ahead of an odd count. With firstColumn 2, index 0 is named as column 2.
    for (size_t i = 0; i < digits.size(); ++i) {
        if (HexValue(digits[i]) < 0) {
            what = "\"" + Printable(digits.substr(i, 1)) + "\" at column " + std::to_string(i + firstColumn) +
                   " is not a hex digit";
            return false;
        }
    }
    if (digits.size() % 2 != 0) {
        what = "odd number of hex digits (" + std::to_string(digits.size()) + ")";
        return false;
    }
    for (size_t i = 0; i < digits.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(HexValue(digits[i]) * 16 + HexValue(digits[i + 1])));
    }
    return true;
}

std::string Hex(uint32_t value, int digits) {
    // By hand rather than snprintf: a full space is some 130000 of these.
    static constexpr char kDigits[] = "0123456789ABCDEF";
    // digits is a minimum: for 12345 hex and digits 4, the shift by 16 leaves 1, so width grows to
    // 5 and nothing is cut off. Stopping at 8 keeps the shift below 32 bits, where it would be
    // undefined.
    int width = digits;
    while (width < 8 && (value >> (4 * width)) != 0) ++width;
    std::string text(static_cast<size_t>(width), '0');
    for (int i = width - 1; i >= 0; --i, value >>= 4) text[static_cast<size_t>(i)] = kDigits[value & 0xF];
    return text;
}

std::string LineError(int line, const std::string& what) { return "line " + std::to_string(line) + ": " + what; }

std::string OutsideSpace(uint64_t address) {
    char text[32];
    std::snprintf(text, sizeof text, "%05llX", static_cast<unsigned long long>(address));
    return std::string("data at address ") + text + " is outside the unit's 64 KiB space (0000 to FFFF)";
}

bool ImageBuilder::Put(uint32_t address, const std::vector<uint8_t>& data, int line, const std::string& note,
                       std::string& error) {
    for (size_t i = 0; i < data.size(); ++i) {
        const uint64_t at = static_cast<uint64_t>(address) + i;
        if (at >= kSpaceSize) {
            error = LineError(line, OutsideSpace(at) + note);
            return false;
        }
        const auto a = static_cast<uint32_t>(at);
        // The same value set twice is accepted. Bytes placed before a refusal stay in the image,
        // so a caller has to give up the builder after false.
        if (image.IsSet(a) && image.At(a) != data[i]) {
            error = LineError(line, "address " + Hex(a, 4) + " set to " + Hex(data[i], 2) + ", but line " +
                                        std::to_string(FirstLineSetting(a)) + " set it to " + Hex(image.At(a), 2));
            return false;
        }
        image.Set(a, data[i]);
    }
    if (!data.empty()) spans.push_back({address, static_cast<uint32_t>(data.size()), line});
    return true;
}

// Spans stand in the order of the Put calls, so the first match is the earliest line.
int ImageBuilder::FirstLineSetting(uint32_t address) const {
    for (const Span& span : spans) {
        if (address >= span.start && address - span.start < span.size) return span.line;
    }
    return 0;
}

ReadResult Finish(ReadResult r, ImageBuilder& builder, int endLine, const std::string& missingEnd) {
    // Line numbers start at 1, which leaves 0 free to mean that no end record was seen.
    if (endLine == 0) {
        r.error = r.lines == 0 ? "empty input: no lines"
                               : missingEnd + " after line " + std::to_string(r.lines) + ": the file may be cut short";
        return r;
    }
    if (builder.Result().Empty()) {
        r.error = "empty input: no data records";
        return r;
    }
    r.image = std::move(builder.Result());
    return r;
}

}  // namespace detail
}  // namespace korrin::formats
