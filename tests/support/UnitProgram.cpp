#include "UnitProgram.h"

#include "PtyKit.h"

#include <csignal>

namespace korrin::testkit {

UnitProgram::UnitProgram(const std::vector<std::string>& args, const std::string& tag)
    : child(KORRIN_UNIT_SIM, args, tag) {
    ready = child.WaitForOutput(kUnitReady);
}

UnitProgram::~UnitProgram() {
    child.Signal(SIGINT);
    child.Wait(5s);
    // The program removes its link on an interrupt, and a killed one leaves
    // a link to a pty number another test may get next.
    TempWorkDir::Hide(3);
}

void UnitProgram::Kill() {
    child.Signal(SIGKILL);
    child.Wait(5s);
    TempWorkDir::Hide(3);
}

}  // namespace korrin::testkit
