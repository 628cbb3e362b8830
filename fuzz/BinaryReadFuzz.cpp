// korrin::formats::ReadBinary: the first two bytes choose the base (0000 to FFFF),
// the rest is the file.
#include "FormatFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint32_t base = data[0] * 256u + data[1];
    const korrin::formats::ReadResult r = korrin::formats::ReadBinary({reinterpret_cast<const char*>(data + 2), size - 2}, base);
    // Accepted exactly when every byte fits below 10000.
    FUZZ_CHECK(r.image.has_value() == (size > 2 && base + (size - 2) <= korrin::formats::kSpaceSize));
    CheckAcceptedImage(r);
    return 0;
}
