// korrin-unit-sim run as its users run it: a child program in the test's
// working directory, linked as ./COM3 unless args say otherwise.
#pragma once

#include "ChildProcess.h"

#include <string>
#include <vector>

namespace korrin::testkit {

// The line the program prints once its port is linked and it answers.
constexpr const char* kUnitReady = "ready on";

// Waits for the ready line on start; interrupted (SIGINT) and waited for on
// destruction. Either way its COM link (./COM3 unless --link names another)
// is hidden afterwards: a missing ./COM3 would mean /dev/ttyS2.
class UnitProgram {
public:
    explicit UnitProgram(const std::vector<std::string>& args, const std::string& tag = "sim");
    ~UnitProgram();
    UnitProgram(const UnitProgram&) = delete;
    UnitProgram& operator=(const UnitProgram&) = delete;

    bool Ready() const { return ready; }
    std::string Out() const { return child.Out(); }
    // The unit vanishes at once, as if its process died.
    void Kill();
    // SIGUSR1 stops it answering, SIGUSR2 makes it answer again; the program
    // says so on its output once it has.
    void Signal(int sig) { child.Signal(sig); }
    bool WaitForOutput(const std::string& text) const { return child.WaitForOutput(text); }

private:
    Child child;
    int linkNumber = 3;
    bool ready = false;
};

}  // namespace korrin::testkit
