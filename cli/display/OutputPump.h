// What the loader prints, written out by a thread of its own. A terminal held
// by Ctrl-S, a pipe read slowly or a log on a busy disk then holds that
// thread, never the loop that steps every port (an unread stderr pipe
// stopped every transfer once 64 KiB of progress waited). One queue for both streams
// keeps their lines in the order printed. Nothing is dropped: past
// kMaxQueued bytes a print waits for the writer, as a direct write would.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>

namespace korrin::cli {

class OutputPump {
public:
    // The descriptors the two streams end on (the process's own by default).
    explicit OutputPump(int outFd = 1, int errFd = 2);
    // Writes everything printed, then ends the writer.
    ~OutputPump();
    OutputPump(const OutputPump&) = delete;
    OutputPump& operator=(const OutputPump&) = delete;

    std::FILE* Out() const { return out; }
    std::FILE* Err() const { return err; }
    static constexpr size_t kMaxQueued = size_t{1} << 20;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
    std::FILE* out = nullptr;
    std::FILE* err = nullptr;
};

// The descriptor a stream's bytes end on: its own, or for a pumped stream
// the pump's (a terminal's width is asked of it).
int StreamDescriptor(std::FILE* stream);

}  // namespace korrin::cli
