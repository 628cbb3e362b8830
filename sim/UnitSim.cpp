/*
 * Starts and stops the unit's thread and lets other threads query, change and wait on the machine
 * it runs. Start acquires the pty, eventfd, trace file and link before the thread exists; Stop
 * wakes and joins the thread before releasing them. In between, the machine and the running,
 * finished and idle flags are reached under mu, and waiters sleep on the condition variable
 * changed. The eventfd cuts short the loop's sleep when Stop or SetAnswering needs its attention.
 */
#include "UnitSimImpl.h"

#include <cstdio>
#include <sys/eventfd.h>
#include <unistd.h>

namespace korrin::sim {

namespace {

std::string ReadLink(const std::string& path) {
    char buf[4096];
    // readlink adds no terminating zero, so the string is built from the returned length. A
    // failure gives an empty string, which ReleaseLink takes as a link that is not ours.
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

}  // namespace

UnitSim::UnitSim(UnitOptions options) : impl(std::make_unique<Impl>(std::move(options))) {}

// Destroying a std::thread that is still joinable ends the process, so the join in Stop must come
// first.
UnitSim::~UnitSim() { Stop(); }

bool UnitSim::Start(std::string& error) {
    Impl& m = *impl;
    std::string why;
    // Resetting the descriptor and the trace pointer keeps a later Stop, which the destructor also
    // runs, from closing them a second time.
    auto fail = [&](const std::string& what) {
        m.pty.Close();
        if (m.wakeFd >= 0) close(m.wakeFd);
        if (m.trace) std::fclose(m.trace);
        m.wakeFd = -1;
        m.trace = nullptr;
        error = what;
        return false;
    };
    if (m.thread.joinable() || m.pty.Master() >= 0) return fail("already started");

    if (!m.pty.Open(why)) return fail(why);
    m.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m.wakeFd < 0) return fail("eventfd failed");

    if (!m.opt.traceFile.empty()) {
        m.trace = std::fopen(m.opt.traceFile.c_str(), "w");
        if (m.trace == nullptr) return fail("cannot create trace file " + m.opt.traceFile);
    }
    // The last step that can fail, so fail has no published link to take back.
    if (!PublishLink(m.opt.link, m.pty.DevicePath(), why)) return fail(why);
    m.linked = true;

    // Set before the thread is created, so the loop sees them without taking the lock.
    m.start = Clock::now();
    m.lastAccept = m.start;
    m.stopRequested = false;
    {
        std::lock_guard lock(m.mu);
        m.running = true;
        m.finished = false;
    }
    m.thread = std::thread([&m] { m.Run(); });
    return true;
}

void UnitSim::Impl::ReleaseLink() {
    if (!linked) return;
    // Cleared first, so a second Stop leaves the name alone even if another unit has published it
    // since.
    linked = false;
    // Someone may have re-pointed the name since: leave theirs alone.
    if (opt.linkOnStop == LinkOnStop::Leave || ReadLink(opt.link) != pty.DevicePath()) return;
    if (opt.linkOnStop == LinkOnStop::Remove) {
        unlink(opt.link.c_str());
    } else {
        std::string ignored;
        HideLink(opt.link, ignored);
    }
}

void UnitSim::Stop() {
    Impl& m = *impl;
    if (m.thread.joinable()) {
        // The flag is set before the wake-up, so a loop woken by it finds the request. mu is not
        // held across the join, or a loop waiting for it could never end.
        m.stopRequested = true;
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(m.wakeFd, &one, sizeof one);
        m.thread.join();
    }
    if (m.trace) {
        std::fclose(m.trace);
        m.trace = nullptr;
    }
    // Compares the link with the pty's device path, so it comes before the pty is closed.
    m.ReleaseLink();
    m.pty.Close();
    if (m.wakeFd >= 0) close(m.wakeFd);
    m.wakeFd = -1;
    std::lock_guard lock(m.mu);
    // finished is left as it is: State tests it first and still reports Finished after Stop, not
    // Stopped.
    m.running = false;
    m.idle = false;
    m.changed.notify_all();
}

void UnitSim::Hangup() {
    // Closing the controlling side and our device copy is what an unplug looks
    // like to a loader that holds the port; the thread must be gone first.
    Stop();
}

const std::string& UnitSim::LinkPath() const { return impl->opt.link; }
const std::string& UnitSim::DevicePath() const { return impl->pty.DevicePath(); }

void UnitSim::SetAnswering(bool answer) {
    {
        std::lock_guard lock(impl->mu);
        impl->machine.SetAnswering(answer);
        // Cutting a transfer changes the counters, so WaitUntil has to check its condition again.
        impl->changed.notify_all();
    }
    // The thread may be asleep until a reply that is no longer due.
    if (impl->wakeFd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(impl->wakeFd, &one, sizeof one);
    }
}

bool UnitSim::Answering() const {
    std::lock_guard lock(impl->mu);
    return impl->machine.Answering();
}

RecordMap UnitSim::Records() const {
    std::lock_guard lock(impl->mu);
    return impl->machine.Records();
}

void UnitSim::SetRecords(RecordMap records) {
    std::lock_guard lock(impl->mu);
    // An upload under way keeps sending the blocks built when its "U" arrived; the new records
    // show from the next "U".
    impl->machine.SetRecords(std::move(records));
}

UnitCounters UnitSim::Counters() const {
    std::lock_guard lock(impl->mu);
    return impl->machine.Counters();
}

uint64_t UnitSim::LoopPasses() const { return impl->passes; }

UnitState UnitSim::State() const {
    std::lock_guard lock(impl->mu);
    if (impl->finished) return UnitState::Finished;
    return impl->running ? impl->machine.State() : UnitState::Stopped;
}

bool UnitSim::WaitUntil(const std::function<bool(const UnitCounters&)>& pred, std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl->mu);
    // pred runs with mu held, so it must not call UnitSim methods that lock it, such as Records or
    // State.
    return impl->changed.wait_for(lock, timeout, [&] { return pred(impl->machine.Counters()); });
}

bool UnitSim::WaitForIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl->mu);
    return impl->changed.wait_for(lock, timeout, [&] { return impl->idle; });
}

bool UnitSim::WaitForFinish(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl->mu);
    return impl->changed.wait_for(lock, timeout, [&] { return impl->finished; });
}

bool UnitSim::Finished() const { return State() == UnitState::Finished; }

std::string Summary(const UnitCounters& c, size_t recordCount) {
    char line[512];
    std::snprintf(line, sizeof line,
                  "finds %llu, blocks received %llu (accepted %llu, naked %llu, dropped partials %llu), "
                  "blocks sent %llu (resends %llu), transfers %llu, faults %llu, records %zu",
                  static_cast<unsigned long long>(c.findsAnswered), static_cast<unsigned long long>(c.blocksReceived),
                  static_cast<unsigned long long>(c.blocksAccepted), static_cast<unsigned long long>(c.blocksNaked),
                  static_cast<unsigned long long>(c.partialsDropped), static_cast<unsigned long long>(c.blocksSent),
                  static_cast<unsigned long long>(c.resends), static_cast<unsigned long long>(c.transfersEnded),
                  static_cast<unsigned long long>(c.faultsInjected), recordCount);
    std::string text = line;
    // Without an ended download the duration is still zero and is left out. line can be reused
    // because text holds its own copy.
    if (c.downloadsEnded > 0) {
        std::snprintf(line, sizeof line, ", last download's blocks %.6f s",
                      std::chrono::duration<double>(c.lastDownloadBlocks).count());
        text += line;
    }
    return text;
}

}  // namespace korrin::sim
