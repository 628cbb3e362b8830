/*
 * Runs the loader as a child process under a deadline, generates record text to feed it, and
 * splits or scans text for checks.
 */
#include "ProcessKit.h"

#include "PtyKit.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace korrin::clitest {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

bool HasControlCharacters(const std::string& text) {
    // Unsigned, since where char is signed, bytes from 0x80 up would compare below 0x20.
    for (unsigned char c : text) {
        if ((c < 0x20 && c != '\n') || c == 0x7F) return true;
    }
    return false;
}

RunResult RunLoader(const std::vector<std::string>& args, std::chrono::milliseconds deadline) {
    Child loader(KORRIN_DL, args, "loader");
    const korrin::testkit::ChildEnding end = loader.Wait(deadline);
    // Code -1 marks a timeout; output captured so far is dropped.
    if (!end.ended) return {-1, "", "loader did not end within the deadline"};
    return {end.code, end.out, end.err};
}

std::string Record(int i, int seed) {
    char text[16];
    // Four digits hold up to i = 4095 (FFF0); beyond that the record outgrows 36 characters.
    std::snprintf(text, sizeof text, "%04X", i * 16);
    std::string record = text;
    for (int b = 0; b < 16; ++b) {
        // The mask keeps two digits: i 1, b 2, seed 1 gives 64, "40".
        std::snprintf(text, sizeof text, "%02X", (i * 7 + b * 13 + seed * 31) & 0xFF);
        record += text;
    }
    return record;
}

std::string RecordFile(int count, int seed) {
    std::string text;
    for (int i = 0; i < count; ++i) text += Record(i, seed) + "\r\n";
    return text;
}

}  // namespace korrin::clitest
