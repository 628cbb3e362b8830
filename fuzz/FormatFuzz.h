// The checks every format reader's fuzz target makes on a file it accepted:
// the image converts to record lines inside the unit's space only (addresses
// 0000 to FFF0, one per row, in order), and each writer's output reads back
// as the same bytes.
#pragma once

#include "Formats.h"
#include "FuzzSupport.h"

#include <string>

inline void CheckAcceptedImage(const korrin::formats::ReadResult& r) {
    FUZZ_CHECK(r.image.has_value() == r.error.empty());
    if (!r.image) return;
    const korrin::formats::Image& image = *r.image;
    FUZZ_CHECK(!image.Empty());

    const std::string records = korrin::formats::WriteRecords(image, 0xFF);
    FUZZ_CHECK(records.size() % 38 == 0);
    const size_t rows = records.size() / 38;
    FUZZ_CHECK(rows >= 1 && rows <= 0x1000);
    for (size_t i = 0; i < rows; ++i) {
        const std::string address = records.substr(i * 38, 4);
        FUZZ_CHECK(std::stoul(address, nullptr, 16) == i * 16);
        FUZZ_CHECK(records.compare(i * 38 + 36, 2, "\r\n") == 0);
    }

    const korrin::formats::ReadResult viaRecords = korrin::formats::ReadRecords(records);
    FUZZ_CHECK(viaRecords.image.has_value());
    for (uint32_t a = image.Lowest(); a <= image.Highest(); ++a) {
        if (image.IsSet(a)) FUZZ_CHECK(viaRecords.image->IsSet(a) && viaRecords.image->At(a) == image.At(a));
    }
    const korrin::formats::ReadResult viaIhex = korrin::formats::ReadIntelHex(korrin::formats::WriteIntelHex(image));
    FUZZ_CHECK(viaIhex.image.has_value() && *viaIhex.image == image);
    const korrin::formats::ReadResult viaSrec = korrin::formats::ReadSrec(korrin::formats::WriteSrec(image));
    FUZZ_CHECK(viaSrec.image.has_value() && *viaSrec.image == image);
}
