// korrin::formats::ReadIntelHex on arbitrary bytes.
#include "FormatFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Refused input is checked too: without an image there must be an error.
    CheckAcceptedImage(korrin::formats::ReadIntelHex({reinterpret_cast<const char*>(data), size}));
    return 0;
}
