// The printing thread: both streams in the order printed, nothing lost, and
// a print that never waits on a slow reader until the queue is full.
#include "OutputPump.h"
#include "PtyKit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using korrin::cli::OutputPump;
using namespace std::chrono_literals;

std::string ReadAll(int fd) {
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) return text;
        text.append(buffer, static_cast<size_t>(n));
    }
}

TEST(OutputPump, BothStreamsEndInPrintOrderWithNothingLost) {
    korrin::testkit::TempWorkDir dir;
    const int fd = open("both.txt", O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::string want;
    {
        OutputPump pump(fd, fd);
        EXPECT_EQ(korrin::cli::StreamDescriptor(pump.Err()), fd) << "a terminal's width is asked of the real stream";
        for (int i = 0; i < 20000; ++i) {
            std::FILE* stream = i % 3 == 0 ? pump.Out() : pump.Err();
            std::fprintf(stream, "%s %d\n", i % 3 == 0 ? "out" : "err", i);
            want += (i % 3 == 0 ? "out " : "err ") + std::to_string(i) + "\n";
        }
        std::fputs("last, without its end of line", pump.Err());
        want += "last, without its end of line";
    }
    close(fd);
    const int in = open("both.txt", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);
    EXPECT_EQ(ReadAll(in), want);
    close(in);
}

TEST(OutputPump, APrintWaitsForNoReaderUntilTheQueueIsFull) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const std::string line(99, 'x');
    // Much more than a pipe holds, well within the queue.
    const size_t firstPart = OutputPump::kMaxQueued / 2;
    const size_t total = OutputPump::kMaxQueued * 3;
    std::atomic<size_t> printed{0};
    std::atomic<bool> closed{false};
    std::thread printer([&] {
        {
            OutputPump pump(pipeFds[1], pipeFds[1]);
            while (printed < total) {
                std::fprintf(pump.Err(), "%s\n", line.c_str());
                printed += line.size() + 1;
            }
        }
        close(pipeFds[1]);
        closed = true;
    });
    // Nobody reads: a direct write would stop at the pipe's 64 KiB.
    EXPECT_TRUE(korrin::testkit::WaitUntil([&] { return printed >= firstPart; }, 60s)) << printed;
    // Past the queue's bound the printer waits rather than hold more.
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(printed.load(), total);
    EXPECT_FALSE(closed.load());

    const std::string got = ReadAll(pipeFds[0]);
    printer.join();
    close(pipeFds[0]);
    EXPECT_EQ(got.size(), printed.load());
    EXPECT_EQ(got.find_first_not_of(line + "\n"), std::string::npos);
    EXPECT_EQ(got.size() % (line.size() + 1), 0u);
}

}  // namespace
