// Writes that may wait on a slow disk (an fsync, a lock another program
// holds), done by one thread of their own so that the caller's loop never
// waits for them. Jobs run in the order posted; a job not yet started is
// replaced by a later one of the same key, since only the newest state of a
// file is worth writing.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace korrin::files {

class WriteBehind {
public:
    WriteBehind();
    // Runs every job still queued, then ends the thread.
    ~WriteBehind();
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    void Post(const std::string& key, std::function<void()> job);
    // Returns once every job posted before it has run.
    void Drain();
    // Jobs run so far (replaced ones never run).
    uint64_t Ran() const;

private:
    void Run();

    mutable std::mutex mutex;
    std::condition_variable wake;  // the thread: a job, or the end
    std::condition_variable idle;  // Drain: the queue is empty and nothing runs
    std::deque<std::pair<std::string, std::function<void()>>> queue;
    bool running = false;  // a job is running now
    bool ending = false;
    uint64_t ran = 0;
    std::thread thread;
};

}  // namespace korrin::files
