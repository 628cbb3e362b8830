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
    // Files are written and read for every input: in memory (/dev/shm) unless TMPDIR says otherwise.
    std::error_code ec;
    const bool shm = std::getenv("TMPDIR") == nullptr && std::filesystem::is_directory("/dev/shm", ec);
    const std::filesystem::path folder =
        shm ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
    std::string pattern = (folder / "korrin-fuzz-XXXXXX").string();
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

// AddressSanitizer's defaults for every fuzz target (ASAN_OPTIONS still
// overrides them). Its quarantine of 256 MiB hands each allocation fresh
// pages, and filling every new block first: the page faults and fills cost the
// machine targets more than their steps. 16 MiB still keeps a freed block
// unused for many inputs, far more than one input frees.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16:max_malloc_fill_size=0"; }
