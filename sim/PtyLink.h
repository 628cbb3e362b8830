// Pseudo-terminals published as COM<n> links: the one helper the simulated
// unit, the test kit, the fuzz targets, the benchmark and the demo share.
//
// A loader looks for its ports as ./COM<n>; a missing name means the
// machine's own /dev/ttyS<n-1>. So a name is never removed, only re-pointed
// in one step, and a port that must not be found is a link that leads nowhere.
#pragma once

#include <string>

namespace korrin::sim {

// Where a hidden port's link leads: nowhere, and naming the port it hides.
std::string HiddenTarget(const std::string& link);

// Points link at target without the name ever being missing (a temporary
// link in the same folder renamed over the old entry). Something at link
// that is not a link is refused and left alone.
bool PublishLink(const std::string& link, const std::string& target, std::string& error);

// Replaces link with one that leads nowhere.
bool HideLink(const std::string& link, std::string& error);

// Hides COM1 to COM9 in dir.
bool HideComPorts(const std::string& dir, std::string& error);

// The controlling side of a pty (non-blocking) and our own copy of its device
// side, raw both ways: no byte is translated, echoed or taken for flow control.
// The copy keeps the pty alive while whoever plays the loader opens and closes
// the device. Closed on destruction.
class Pty {
public:
    Pty() = default;
    ~Pty() { Close(); }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    // On failure nothing is left open and error says why.
    bool Open(std::string& error);
    // Both sides closed: a loader holding the device sees a hang-up.
    void Close();

    int Master() const { return master; }
    int Keeper() const { return keeper; }
    const std::string& DevicePath() const { return devicePath; }

private:
    int master = -1;
    int keeper = -1;
    std::string devicePath;
};

}  // namespace korrin::sim
