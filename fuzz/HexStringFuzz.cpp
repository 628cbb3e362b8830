// Serial::FromHexAsciiString on arbitrary text: the upper-case hexadecimal
// digits are taken in pairs, everything else is skipped, and nothing past the
// text's NUL is read or written.
#include "FuzzSupport.h"
#include "Serial.h"

#include <string>
#include <vector>

namespace {

constexpr size_t kMaxText = 8192;

int Digit(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxText) return 0;
    std::vector<uint8_t> text(data, data + size);
    text.push_back(0);

    std::vector<uint8_t> want;
    int high = -1;
    for (size_t i = 0; i < size && data[i] != 0; ++i) {
        const int d = Digit(data[i]);
        if (d < 0) continue;
        if (high < 0) {
            high = d;
        } else {
            want.push_back(static_cast<uint8_t>(high * 16 + d));
            high = -1;
        }
    }

    const uint16_t count = Serial::FromHexAsciiString(text.data());
    FUZZ_CHECK(count == want.size());
    for (size_t i = 0; i < want.size(); ++i) FUZZ_CHECK(text[i] == want[i]);
    FUZZ_CHECK(text.back() == 0);
    return 0;
}
