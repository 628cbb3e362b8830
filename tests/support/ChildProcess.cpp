/*
 * Starts a program through korrin::process::Child and gathers its exit, resource use and output
 * files into one ChildEnding.
 */
#include "ChildProcess.h"

#include <stdexcept>

namespace korrin::testkit {

Child::Child(const std::string& program, const std::vector<std::string>& args, const std::string& tag)
    : outPath(tag + ".out"), errPath(tag + ".err"), child({program, args, "", outPath, errPath, {}}) {
    if (!child.Started()) throw std::runtime_error("cannot start " + program);
}

bool Child::WaitForOutput(const std::string& text, std::chrono::milliseconds deadline) const {
    // The process clock is used for deadlines, so the duration becomes a point on it here.
    return korrin::process::WaitForText(outPath, text, korrin::process::Clock::now() + deadline);
}

ChildEnding Child::Wait(std::chrono::milliseconds deadline) {
    ChildEnding ending;
    if (!child.Started()) return ending;
    const korrin::process::Exit exit = child.Wait(korrin::process::Clock::now() + deadline);
    ending.ended = exit.exited;
    ending.code = exit.code;
    ending.cpuSeconds = exit.CpuSeconds();
    ending.wallSeconds = std::chrono::duration<double>(exit.at - child.StartedAt()).count();
    // Linux gives ru_maxrss in KiB already, so it needs no conversion.
    ending.peakKiB = exit.usage.ru_maxrss;
    // Read after the wait, so the output up to the child's end is included.
    ending.out = Out();
    ending.err = Err();
    return ending;
}

}  // namespace korrin::testkit
