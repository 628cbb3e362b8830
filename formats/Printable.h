// Text safe for any output, as in messages that quote a line: control and
// non-ASCII bytes become \xNN.
#pragma once

#include <string>
#include <string_view>

namespace korrin::formats {

std::string Printable(std::string_view text);

}  // namespace korrin::formats
