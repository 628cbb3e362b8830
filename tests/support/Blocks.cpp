/*
 * Builds a record's block for either direction, the PC's being the unit's plus a trailer.
 */
#include "Blocks.h"

namespace korrin::testkit {

uint8_t BlockSum(std::string_view chars) {
    uint8_t sum = 0;
    for (char c : chars) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
    return sum;
}

std::string PcBlock(const std::string& chars, int sumDelta, char trailer) {
    return UnitBlock(chars, sumDelta) + trailer;
}

std::string UnitBlock(const std::string& chars, int sumDelta) {
    // The cast keeps the low eight bits: 255 with sumDelta 1 goes out as 0.
    return chars + static_cast<char>(BlockSum(chars) + sumDelta);
}

}  // namespace korrin::testkit
