// The least a loader can take on the simulated unit: after the settle the
// design asks for, each block is written the moment the unit's "A" for the
// one before has been read, with a blocking read that wakes as the byte
// arrives, and nothing else done between.
#include "Runs.h"

#include "Process.h"
#include "PtyLink.h"
#include "Records.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace korrin::bench {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using process::Clock;

constexpr auto kSettle = 30ms;

bool WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The next byte from the unit; 0 when none came within the wait.
uint8_t ReadByte(int fd) {
    uint8_t b = 0;
    for (;;) {
        const ssize_t n = read(fd, &b, 1);
        if (n == 1) return b;
        if (n < 0 && errno == EINTR) continue;
        return 0;
    }
}

std::string Block(const std::string& chars) {
    return chars + static_cast<char>(sim::RecordChecksum(chars)) + '\0';
}

}  // namespace

IdealRun RunIdeal(const Options& opt, uint32_t baud, const fs::path& dir, const fs::path& recordFile,
                  const std::string& expectedRecords) {
    IdealRun run;
    std::error_code ec;
    fs::create_directories(dir, ec);
    process::Command unitCommand{opt.unitSim,
                                 {"--link", "./COM3", "--exit-after", "1", "--busy-poll", "--store", "store.txt"},
                                 dir.string(), "sim.out", "sim.err", {}};
    unitCommand.timerSlackNs = 1;
    if (baud > 0) {
        unitCommand.args.push_back("--line-baud");
        unitCommand.args.push_back(std::to_string(baud));
    }
    process::Child unit(unitCommand);
    if (!unit.Started() || !process::WaitForText((dir / "sim.out").string(), "ready on", Clock::now() + 10s)) {
        run.error = "the simulated unit did not start: " + process::ReadFile((dir / "sim.err").string());
        return run;
    }
    std::vector<std::string> blocks;
    std::ifstream in(recordFile);
    for (std::string line; std::getline(in, line);) {
        if (line.size() >= sim::kRecordChars) blocks.push_back(Block(line.substr(0, sim::kRecordChars)));
    }
    blocks.push_back(Block(sim::EndRecord()));

    const int fd = open((dir / "COM3").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        run.error = "cannot open the unit's line: " + std::string(std::strerror(errno));
        return run;
    }
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 20;  // a reply lost is an error after 2 s, not a hang
    tcsetattr(fd, TCSANOW, &tio);

    const auto start = Clock::now();
    bool ok = WriteAll(fd, "D") && ReadByte(fd) == 'r';
    // The design's loader lets the line settle for three ticks after "r"
    // before its first block; a loader that did not would be no measure of it.
    std::this_thread::sleep_for(kSettle);
    for (size_t i = 0; ok && i < blocks.size();) {
        ok = WriteAll(fd, blocks[i]);
        const uint8_t reply = ok ? ReadByte(fd) : 0;
        if (reply == 'A') {
            ++i;
        } else if (reply != 'N') {
            ok = false;
        }
    }
    const auto end = Clock::now();
    close(fd);
    unit.Wait(Clock::now() + 5s);
    if (!ok) {
        run.error = "the unit stopped answering";
        return run;
    }
    if (process::ReadFile((dir / "store.txt").string()) != expectedRecords) {
        run.error = "the unit's records differ from the file sent";
        return run;
    }
    run.transferSeconds = std::chrono::duration<double>(end - start).count();
    run.unitBlockSeconds = UnitBlockSeconds(dir / "sim.out");
    run.ok = true;
    return run;
}

}  // namespace korrin::bench
