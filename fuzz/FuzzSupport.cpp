#include "FuzzSupport.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdlib.h>
#include <string>
#include <unistd.h>

namespace korrin::fuzz {

namespace {

std::string scratchDir;

void RemoveScratchDir() {
    if (scratchDir.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(scratchDir, ignored);
}

}  // namespace

void CheckFailed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "fuzz check failed: %s at %s:%d\n", what, file, line);
    std::abort();
}

void EnterScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korrin-fuzz-XXXXXX").string();
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
    scratchDir = pattern;
    FUZZ_CHECK(chdir(scratchDir.c_str()) == 0);
    std::atexit(RemoveScratchDir);
}

void WriteWholeFile(const char* path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path, "wb");
    FUZZ_CHECK(f != nullptr);
    if (size > 0) FUZZ_CHECK(std::fwrite(data, 1, size, f) == size);
    FUZZ_CHECK(std::fclose(f) == 0);
}

std::string ReadWholeFile(const char* path) {
    std::string text;
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
    return text;
}

}  // namespace korrin::fuzz
