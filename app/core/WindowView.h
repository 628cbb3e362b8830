// Everything the window controller asks of a window, whatever toolkit draws
// it. Texts are in the engine's 8-bit encoding (UTF-8 where the system's is).
#pragma once

#include "FormLayout.h"

#include <string>

namespace korrin::window {

class WindowView {
public:
    virtual void StartTimer(Timer timer) = 0;
    virtual void StopTimer(Timer timer) = 0;
    virtual void SetStatus(const std::string& text) = 0;
    virtual void SetStatusTip(const std::string& tip) = 0;
    // The six file controls: both boxes, both Browse and both Transfer buttons.
    virtual void SetFileControlsEnabled(bool enabled) = 0;
    // A remark for whoever started the window (stderr; the debugger on Windows).
    virtual void Note(const std::string& line) = 0;

protected:
    ~WindowView() = default;
};

}  // namespace korrin::window
