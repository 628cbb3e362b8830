/*
 * Escapes byte by byte, so a two-byte UTF-8 character yields two escapes.
 */
#include "Printable.h"

#include <cstdio>

namespace korrin::formats {

std::string Printable(std::string_view text) {
    std::string out;
    // Unsigned keeps 0xE9 at 233; sign-extended, it would not print as E9.
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", c);
            out += esc;
        }
    }
    return out;
}

}  // namespace korrin::formats
