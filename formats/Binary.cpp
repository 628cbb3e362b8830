// Raw binary: the file's bytes, the first at base. Every byte is data (an
// EPROM image's FF bytes too), so a binary sets one run of the space.
#include "Detail.h"

namespace korrin::formats {

using namespace detail;

ReadResult ReadBinary(std::string_view bytes, uint32_t base) {
    ReadResult r;
    if (bytes.empty()) {
        r.error = "empty input: the file has no bytes";
        return r;
    }
    const uint64_t end = static_cast<uint64_t>(base) + bytes.size();
    if (end > kSpaceSize) {
        const uint64_t firstOutside = base >= kSpaceSize ? base : kSpaceSize;
        r.error = "byte " + std::to_string(firstOutside - base) + ": " + OutsideSpace(firstOutside) + "; " +
                  std::to_string(bytes.size()) + " bytes from base " + Hex(base, 4) +
                  ": --base sets the address of the file's first byte";
        return r;
    }
    Image image;
    for (size_t i = 0; i < bytes.size(); ++i) image.Set(base + static_cast<uint32_t>(i), static_cast<uint8_t>(bytes[i]));
    r.dataRecords = 1;
    r.image = std::move(image);
    return r;
}

std::optional<std::string> WriteBinary(const Image& image, uint32_t base, uint8_t fill, std::string& error) {
    // Below the base only erased bytes (FF) may stand: a unit's upload holds
    // every row from 0000, and a binary loaded at the base leaves the rows
    // below it erased. Anything else there would be lost.
    for (uint32_t a = image.Lowest(); a < base && a <= image.Highest(); ++a) {
        if (image.IsSet(a) && image.At(a) != kErased) {
            error = "data at address " + Hex(a, 4) + " (" + Hex(image.At(a), 2) + ") lies below the binary's base " +
                    Hex(base, 4) + " (--base); only erased bytes (FF) may stand there";
            return std::nullopt;
        }
    }
    if (image.Empty() || image.Highest() < base) {
        error = "no data at or above the binary's base " + Hex(base, 4) + " (--base)";
        return std::nullopt;
    }
    std::string out;
    const uint32_t last = image.Highest();
    out.reserve(last + 1 - base);
    for (uint32_t a = base; a <= last; ++a) out += static_cast<char>(image.IsSet(a) ? image.At(a) : fill);
    return out;
}

}  // namespace korrin::formats
