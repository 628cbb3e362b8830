// korrin::formats::ReadSrec on arbitrary bytes.
#include "FormatFuzz.h"

// Hands the input to the reader uncopied, as characters bounded by size, not by a NUL.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CheckAcceptedImage(korrin::formats::ReadSrec({reinterpret_cast<const char*>(data), size}));
    return 0;
}
