/*
 * Runs posted jobs one at a time on a single worker thread. Post queues a job and wakes the
 * thread; Run takes the front one and calls it with the mutex released, so Post and Ran need not
 * wait for a slow job. The queue, the two flags and the count are shared under that mutex.
 */
#include "WriteBehind.h"

#include <algorithm>

namespace korrin::files {

WriteBehind::WriteBehind() : thread([this] { Run(); }) {}

WriteBehind::~WriteBehind() {
    {
        const std::lock_guard<std::mutex> lock(mutex);
        ending = true;
    }
    wake.notify_one();
    thread.join();
}

void WriteBehind::Post(const std::string& key, std::function<void()> job) {
    {
        const std::lock_guard<std::mutex> lock(mutex);
        const auto queued =
            std::find_if(queue.begin(), queue.end(), [&](const auto& entry) { return entry.first == key; });
        if (queued != queue.end()) {
            queued->second = std::move(job);
        } else {
            queue.emplace_back(key, std::move(job));
        }
    }
    wake.notify_one();
}

void WriteBehind::Drain() {
    std::unique_lock<std::mutex> lock(mutex);
    idle.wait(lock, [this] { return queue.empty() && !running; });
}

uint64_t WriteBehind::Ran() const {
    const std::lock_guard<std::mutex> lock(mutex);
    return ran;
}

void WriteBehind::Run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        wake.wait(lock, [this] { return !queue.empty() || ending; });
        if (queue.empty()) return;  // ending, nothing left
        std::function<void()> job = std::move(queue.front().second);
        queue.pop_front();
        // Set before the mutex is released: with the last job taken the queue is already empty,
        // and Drain would otherwise return while that job still runs.
        running = true;
        lock.unlock();
        job();
        lock.lock();
        running = false;
        ++ran;
        if (queue.empty()) idle.notify_all();
    }
}

}  // namespace korrin::files
