// Blocks as they go on the line. The sum is worked out here, apart from the
// engine and the simulated unit, so a test's expectation never borrows the
// code under test.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korrin::testkit {

// The bytes' sum modulo 256.
uint8_t BlockSum(std::string_view chars);
// What the PC sends for a record: its characters, their sum (plus sumDelta), and a trailer byte.
std::string PcBlock(const std::string& chars, int sumDelta = 0, char trailer = '\0');
// What the unit sends for a record: its characters and their sum (plus sumDelta).
std::string UnitBlock(const std::string& chars, int sumDelta = 0);

}  // namespace korrin::testkit
