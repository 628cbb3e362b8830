#include "FuzzSupport.h"

#include "DlInterface.h"
#include "PtyLink.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <poll.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>

namespace korrin::fuzz {

namespace {

using Clock = std::chrono::steady_clock;
// Generous: a pty moves bytes in microseconds, but a loaded machine may
// delay its work queue. Missing this is a harness fault, never a finding.
constexpr auto kArrivalDeadline = std::chrono::seconds(5);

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
    std::string error;
    FUZZ_CHECK(korrin::sim::HideComPorts(".", error));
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

UnitLine::UnitLine(DlInterface& engineRef) : engine(engineRef) {
    std::string error;
    FUZZ_CHECK(pty.Open(error));
    FUZZ_CHECK(korrin::sim::PublishLink("COM1", pty.DevicePath(), error));
    engine.SetPortA(1);
    engine.SetBaudRate(9600);
    FUZZ_CHECK(engine.Open());
}

bool UnitLine::Send(const uint8_t* bytes, size_t count, int32_t expectedWaiting) {
    size_t done = 0;
    const auto deadline = Clock::now() + kArrivalDeadline;
    while (done < count) {
        const ssize_t n = write(pty.Master(), bytes + done, count - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        } else if (Clock::now() > deadline) {
            return false;
        } else {
            usleep(50);
        }
    }
    while (engine.ReadDataWaiting() < expectedWaiting) {
        if (Clock::now() > deadline) return false;
        usleep(20);
    }
    return engine.ReadDataWaiting() == expectedWaiting;
}

bool UnitLine::Receive(uint8_t* bytes, size_t count) {
    size_t done = 0;
    const auto deadline = Clock::now() + kArrivalDeadline;
    while (done < count) {
        const ssize_t n = read(pty.Master(), bytes + done, count - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (Clock::now() > deadline) return false;
        struct pollfd p {pty.Master(), POLLIN, 0};
        poll(&p, 1, 10);
    }
    return true;
}

std::string UnitLine::ReceiveStray() {
    std::string bytes;
    struct pollfd p {pty.Master(), POLLIN, 0};
    poll(&p, 1, 1);
    uint8_t buffer[512];
    ssize_t n;
    while ((n = read(pty.Master(), buffer, sizeof buffer)) > 0) bytes.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
    return bytes;
}

}  // namespace korrin::fuzz
