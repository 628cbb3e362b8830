// The window's behaviour without a toolkit: the four timers' steps, the
// enabling rule, the status line and its tooltip, starting and ending a
// transfer, the port table's refresh. A face (Qt, Win32) draws the controls
// and forwards their events here; every job goes through the job layer
// (loader/), as korrin-dl's do.
//
//   Shown -> searching (InterfaceInit timer) -> found: file controls open
//   -> Transfer pressed: the job prepared (a firmware file converted whole,
//      else nothing is sent) -> Download/Upload timer steps the job -> its end
//   A lost line ends the job within a step and searching begins again.
#pragma once

#include "FirmwareFiles.h"
#include "FormLayout.h"
#include "PortDriver.h"
#include "PortJob.h"
#include "WindowView.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

class DlConfig;
class DlInterface;

namespace korrin::window {

class WindowController {
public:
    WindowController(DlInterface& engine, DlConfig& config, WindowView& view);
    ~WindowController();

    // The window is about to show: discovery starts before the first tick.
    void Shown();
    void TimerFired(Timer timer);
    // A page's Transfer: name as its box holds it; cut: the box refused part
    // of the name (longer than kFileBoxLimit), so the box holds another name.
    void DownloadPressed(const std::string& name, bool cut = false);
    void UploadPressed(const std::string& name, bool cut = false);

    // A transfer runs: closing the window would stop it half done.
    bool TransferRunning() const { return job.has_value(); }
    // The window goes (closed, SIGTERM): a transfer under way is given up,
    // its file closed; scratch files go with it unless records were kept.
    void Closing();

    bool FileControlsEnabled() const;
    const std::string& StatusTip() const { return tip; }

private:
    void StepSearch();
    void StepTransfer();
    void ApplyEnablingRule();
    void StartSearch();
    void RefreshPortTable();
    void Start(const loader::JobSpec& spec, Timer timer);
    // A name the box had to cut would be another file's: refused.
    void RefuseCutName(const char* nothingWas);
    // An end of the window's own (or a job's text the engine does not hold):
    // kept on the status line until the next transfer or search result.
    void Show(const loader::JobResult& said);
    void SetTip(const std::string& text);
    std::chrono::steady_clock::duration Now() const;

    DlInterface& engine;
    DlConfig& config;
    WindowView& view;
    loader::PortDriver driver;
    std::unique_ptr<loader::ScratchFolder> scratch;
    std::optional<loader::PortJob> job;
    std::optional<Timer> jobTimer;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::string windowStatus;  // shown instead of the engine's status while set
    std::string portTip;       // the found port, and the table's note
    std::string tableNote;
    std::string tip;
    bool found = false;
};

}  // namespace korrin::window
