// Record lines, the unit's own format: a 4-digit address and 16 data bytes as
// 32 digits. Read strictly: a line the unit would get changed (shorter lines
// are completed with 'F' by a download) or at an address that is not a row's
// start is refused here, since converting it would have to guess.
#include "Detail.h"
#include "RecordFile.h"

namespace korrin::formats {

using namespace detail;

namespace {

// The download's own test, so a line converts as it would load: only
// upper-case 'F' make the end record.
bool IsEndRecord(std::string_view line) {
    return line.size() == kRecordChars &&
           DlIsEndRecord(reinterpret_cast<const uint8_t*>(line.data()), static_cast<uint16_t>(line.size()));
}

}  // namespace

ReadResult ReadRecords(std::string_view text) {
    ReadResult r;
    ImageBuilder builder;
    LineSplitter lines(text);
    std::string_view line;
    std::vector<uint8_t> bytes;
    std::string what;
    int endLine = 0;  // the empty line or end record after which nothing is sent
    while (lines.Next(line)) {
        const int n = lines.Number();
        r.lines = n;
        if (endLine != 0) {
            if (line.empty()) continue;
            return Fail(r, n, "a record after the end of the records on line " + std::to_string(endLine) +
                                  " would never be sent");
        }
        if (line.empty() || IsEndRecord(line)) {
            endLine = n;
            continue;
        }
        if (!DecodeHex(line, 1, bytes, what)) {
            return Fail(r, n, what);
        }
        if (line.size() != kRecordChars) {
            return Fail(r, n, std::to_string(line.size()) + " characters; a record line has " +
                                  std::to_string(kRecordChars));
        }
        const uint32_t address = bytes[0] * 256u + bytes[1];
        if (address % kRowBytes != 0) {
            return Fail(r, n, "address " + Hex(address, 4) + " is not the start of a 16-byte row (0000, 0010, ...)");
        }
        bytes.erase(bytes.begin(), bytes.begin() + 2);
        if (!builder.Put(address, bytes, n, "", r.error)) return r;
        ++r.dataRecords;
    }
    if (builder.Result().Empty()) {
        r.error = r.lines == 0 ? "empty input: no lines" : "empty input: no records";
        return r;
    }
    r.image = std::move(builder.Result());
    return r;
}

std::string WriteRecords(const Image& image, uint8_t fill) {
    std::string out;
    if (image.Empty()) return out;
    const uint32_t lastRow = image.Highest() / kRowBytes * kRowBytes;
    out.reserve((lastRow / kRowBytes + 1) * (kRecordChars + 2));
    for (uint32_t row = 0; row <= lastRow; row += kRowBytes) {
        out += Hex(row, 4);
        for (uint32_t a = row; a < row + kRowBytes; ++a) out += Hex(image.IsSet(a) ? image.At(a) : fill, 2);
        out += "\r\n";
    }
    return out;
}

}  // namespace korrin::formats
