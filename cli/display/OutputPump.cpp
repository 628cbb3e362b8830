#include "OutputPump.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace korrin::cli {

namespace {

using namespace std::chrono_literals;

// A person reads progress at this pace; a tool reading JSON lines gets them
// this late at most. Waking the writer for every line would cost a switch
// per block on a fast line.
constexpr auto kBatchWait = 20ms;
// Enough queued to write without waiting for the pace.
constexpr size_t kBatchBytes = 64 * 1024;

struct Chunk {
    int fd;
    std::string bytes;
};

// Every byte, or none once the descriptor fails for good (a closed pipe, a
// full disk): printing never had a way to report that, and still has not.
void WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, -1);
            continue;
        }
        return;
    }
}

std::mutex registryMutex;
std::vector<std::pair<std::FILE*, int>> registry;

}  // namespace

struct OutputPump::Impl {
    struct Cookie {
        Impl* impl;
        int fd;
    };
    Cookie outCookie;
    Cookie errCookie;

    std::mutex mu;
    std::condition_variable wake;  // the writer: a batch, or the end
    std::condition_variable room;  // printers: the writer has written
    std::deque<Chunk> chunks;
    size_t queued = 0;
    bool stop = false;
    std::thread writer;

    Impl(int outFd, int errFd) : outCookie{this, outFd}, errCookie{this, errFd} {}

    void Put(int fd, const char* data, size_t size) {
        std::unique_lock lock(mu);
        room.wait(lock, [&] { return queued < kMaxQueued || stop; });
        if (!chunks.empty() && chunks.back().fd == fd) {
            chunks.back().bytes.append(data, size);
        } else {
            chunks.push_back({fd, std::string(data, size)});
        }
        queued += size;
        if (queued >= kBatchBytes) wake.notify_one();
    }

    void Run() {
        std::unique_lock lock(mu);
        for (;;) {
            wake.wait_for(lock, kBatchWait,
                          [&] { return stop || queued >= kBatchBytes; });
            if (chunks.empty()) {
                if (stop) return;
                continue;
            }
            // The batch counts against the bound until it is written.
            std::deque<Chunk> batch;
            batch.swap(chunks);
            const size_t batchBytes = queued;
            lock.unlock();
            for (const Chunk& c : batch) WriteAll(c.fd, c.bytes.data(), c.bytes.size());
            lock.lock();
            queued -= batchBytes;
            room.notify_all();
        }
    }

    static ssize_t CookieWrite(void* cookie, const char* data, size_t size) {
        auto* c = static_cast<Cookie*>(cookie);
        c->impl->Put(c->fd, data, size);
        return static_cast<ssize_t>(size);
    }
};

OutputPump::OutputPump(int outFd, int errFd) : impl(std::make_unique<Impl>(outFd, errFd)) {
    const cookie_io_functions_t io{nullptr, &Impl::CookieWrite, nullptr, nullptr};
    out = fopencookie(&impl->outCookie, "w", io);
    err = fopencookie(&impl->errCookie, "w", io);
    if (out == nullptr || err == nullptr) {
        // Without a stream of its own the run prints directly, as it always could.
        if (out != nullptr) std::fclose(out);
        if (err != nullptr) std::fclose(err);
        out = outFd == 1 ? stdout : nullptr;
        err = errFd == 2 ? stderr : nullptr;
        return;
    }
    // Each print becomes one piece of the queue, in the order printed.
    setvbuf(out, nullptr, _IONBF, 0);
    setvbuf(err, nullptr, _IONBF, 0);
    {
        std::lock_guard lock(registryMutex);
        registry.emplace_back(out, outFd);
        registry.emplace_back(err, errFd);
    }
    // Ctrl-C and SIGTERM belong to the loop's thread, which they must wake.
    sigset_t stops, before;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, &before);
    impl->writer = std::thread([this] { impl->Run(); });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

OutputPump::~OutputPump() {
    if (!impl->writer.joinable()) return;
    {
        std::lock_guard lock(registryMutex);
        std::erase_if(registry, [&](const auto& entry) { return entry.first == out || entry.first == err; });
    }
    std::fclose(out);
    std::fclose(err);
    {
        std::lock_guard lock(impl->mu);
        impl->stop = true;
    }
    impl->wake.notify_one();
    impl->writer.join();
}

int StreamDescriptor(std::FILE* stream) {
    {
        std::lock_guard lock(registryMutex);
        for (const auto& [file, fd] : registry) {
            if (file == stream) return fd;
        }
    }
    return fileno(stream);
}

}  // namespace korrin::cli
