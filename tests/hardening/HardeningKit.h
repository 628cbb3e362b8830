// Helpers of the soak and unplug tests: the engine driven call by call on a
// tick of its own, and child processes whose CPU use is read at their end.
#pragma once

#include "ChildProcess.h"
#include "DlInterface.h"
#include "EnginePort.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace korrin::hardening {

using namespace std::chrono_literals;

// The tests' tick. Shorter than the loader's 10 ms to keep runs short, and
// still far above what the unit needs: its own waits (50 ms partial block,
// 1 s resend) stay well inside the engine's shortest wait, 100 calls. A late
// tick only makes the engine's waits longer in clock time, never shorter.
constexpr auto kTestTick = 2ms;

struct Drive {
    StepResult result = ResultPending;
    int calls = 0;  // step calls made after the first (the restart)
};

// Calls step once per test tick until it returns a final result or maxCalls
// calls have been made. afterCall runs after every call with the count so far.
Drive DriveEngine(const std::function<StepResult()>& step, int maxCalls,
                  const std::function<void(int)>& afterCall = {});

using korrin::testkit::OpenPort;

using korrin::testkit::ReadFile;
// Child processes whose CPU use is read at their end.
using korrin::testkit::Child;
using korrin::testkit::ChildEnding;

}  // namespace korrin::hardening
