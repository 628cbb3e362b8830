#include "UnitProgram.h"

#include "PtyKit.h"

#include <csignal>

namespace korrin::testkit {

namespace {

// The COM number of the unit's link: 3 unless --link names another COM<n>;
// 0 for a link by another name.
int LinkNumber(const std::vector<std::string>& args) {
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] != "--link") continue;
        std::string link = args[i + 1];
        if (link.rfind("./", 0) == 0) link = link.substr(2);
        if (link.size() == 4 && link.rfind("COM", 0) == 0 && link[3] >= '1' && link[3] <= '9') return link[3] - '0';
        return 0;
    }
    return 3;
}

}  // namespace

UnitProgram::UnitProgram(const std::vector<std::string>& args, const std::string& tag)
    : child(KORRIN_UNIT_SIM, args, tag), linkNumber(LinkNumber(args)) {
    ready = child.WaitForOutput(kUnitReady);
}

UnitProgram::~UnitProgram() {
    child.Signal(SIGINT);
    child.Wait(5s);
    // The program removes its link on an interrupt, and a killed one leaves
    // a link to a pty number another test may get next.
    if (linkNumber != 0) TempWorkDir::Hide(linkNumber);
}

void UnitProgram::Kill() {
    child.Signal(SIGKILL);
    child.Wait(5s);
    if (linkNumber != 0) TempWorkDir::Hide(linkNumber);
}

}  // namespace korrin::testkit
