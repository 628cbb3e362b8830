#include "WindowController.h"

#include "DlConfig.h"
#include "DlInterface.h"
#include "Formats.h"
#include "PortChoice.h"
#include "PortTable.h"

namespace korrin::window {

using loader::JobKind;
using loader::JobResult;
using loader::JobSpec;
using loader::Outcome;

namespace {

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        if (line.empty()) continue;
        if (!text.empty()) text += '\n';
        text += line;
    }
    return text;
}

}  // namespace

WindowController::WindowController(DlInterface& engineRef, DlConfig& configRef, WindowView& viewRef)
    : engine(engineRef), config(configRef), view(viewRef), driver(engineRef) {}

WindowController::~WindowController() {
    // The view may be half gone by now: only the job is ended.
    if (job) job->Interrupt();
}

void WindowController::Shown() {
    // Without the restart the first step would start from the engine's
    // constructed state and probe port 0.
    RefreshPortTable();
    StartSearch();
}

void WindowController::StartSearch() {
    found = false;
    driver.StartSearch();
    view.StartTimer(Timer::InterfaceInit);
}

void WindowController::TimerFired(Timer timer) {
    switch (timer) {
    case Timer::InterfaceInit: StepSearch(); return;
    case Timer::Form1Update:
        view.SetStatus(windowStatus.empty() ? std::string(engine.GetStatusMessage()) : windowStatus);
        ApplyEnablingRule();
        return;
    case Timer::Download:
    case Timer::Upload:
        if (job && jobTimer == timer) StepTransfer();
        return;
    }
}

void WindowController::StepSearch() {
    switch (driver.StepSearch(config, 0)) {
    case loader::PortDriver::Search::Found:
        view.StopTimer(Timer::InterfaceInit);
        found = true;
        // A lost line's text stays until the unit is back; now its port speaks.
        windowStatus.clear();
        // The reasons of earlier rounds no longer hold; the device found does.
        portTip = "COM" + std::to_string(engine.portNumber) + ": " + serial::DescribePortNumber(engine.portNumber);
        SetTip(Joined({portTip, tableNote}));
        return;
    case loader::PortDriver::Search::NewPass: {
        // No unit on COM1..COM9: say why in the tooltip, one line per port,
        // and search again from COM1, adapters plugged in meanwhile included.
        std::vector<std::string> lines;
        for (const loader::PortReason& reason : driver.WhyNoUnit()) {
            lines.push_back(reason.port + " (" + reason.device + "): " + reason.text);
        }
        lines.push_back(tableNote);
        SetTip(Joined(lines));
        RefreshPortTable();
        return;
    }
    default: return;
    }
}

void WindowController::RefreshPortTable() {
    const serial::PortTable& table = serial::RefreshPortTable();
    // Said once where whoever started the window sees it; the tooltip keeps
    // why numbers hold for this run only.
    for (const std::string& line : loader::NewTableWarnings(table)) view.Note("korrin-data-loader: " + line);
    tableNote = table.note;
}

void WindowController::DownloadPressed(const std::string& name, bool cut) {
    JobSpec spec;
    spec.kind = JobKind::Download;
    spec.fileName = name;
    // A record file goes to the engine as it stands, which says what is wrong with it.
    spec.recordsReadFirst = false;
    if (cut) {
        RefuseCutName("sent");
        return;
    }
    Start(spec, Timer::Download);
}

void WindowController::UploadPressed(const std::string& name, bool cut) {
    JobSpec spec;
    spec.kind = JobKind::Upload;
    spec.fileName = name;
    // A firmware name receives into scratch records, written as its format once complete.
    spec.format.to = formats::FormatFromExtension(name);
    if (cut) {
        RefuseCutName("received");
        return;
    }
    Start(spec, Timer::Upload);
}

void WindowController::RefuseCutName(const char* nothingWas) {
    Show(loader::Failure(Outcome::Failed, "File Name Too Long",
                         {"The name is longer than the " + std::to_string(kFileBoxLimit) +
                          " characters the file box takes; nothing was " + nothingWas}));
}

void WindowController::Start(const JobSpec& spec, Timer timer) {
    windowStatus.clear();
    SetTip(Joined({portTip, tableNote}));
    // The file controls are only open while no job runs; a press that
    // arrives anyway (before the refresh has locked them) starts nothing.
    if (job) return;
    scratch = std::make_unique<loader::ScratchFolder>();
    loader::JobFiles files;
    const JobResult ready = loader::PrepareJob(spec, *scratch, files);
    if (!ready.Ok()) {
        scratch.reset();
        Show(ready);
        return;
    }
    if (!ready.notes.empty()) SetTip(Joined({portTip, Joined(ready.notes)}));
    job.emplace(driver, spec, files);
    jobTimer = timer;
    // Locked at once rather than at the next refresh: a press on the other
    // page in between would start a second machine on the shared state.
    ApplyEnablingRule();
    job->Start(Now());
    view.StartTimer(timer);
}

void WindowController::StepTransfer() {
    const std::optional<JobResult> ended = job->Step(config, Now());
    if (!ended) return;
    view.StopTimer(*jobTimer);
    jobTimer.reset();
    job.reset();
    // Scratch files go now, unless the job kept received records in them.
    scratch.reset();
    JobResult said = *ended;
    if (said.outcome == Outcome::LineLost) {
        // The unit's device went away: the window looks for it again, as at start.
        said.details.push_back("Searching for the unit again");
        Show(said);
        RefreshPortTable();
        StartSearch();
        ApplyEnablingRule();
        return;
    }
    Show(said);
    ApplyEnablingRule();
}

void WindowController::Show(const JobResult& said) {
    windowStatus = said.StatusLine();
    std::vector<std::string> lines;
    if (said.text != windowStatus) lines.push_back(said.text);
    lines.insert(lines.end(), said.details.begin(), said.details.end());
    // An end the engine's own text says in full keeps the port's tooltip.
    SetTip(lines.empty() ? Joined({portTip, tableNote}) : Joined(lines));
    view.SetStatus(windowStatus);
}

void WindowController::SetTip(const std::string& text) {
    tip = text;
    view.SetStatusTip(tip);
}

void WindowController::Closing() {
    if (job) {
        job->Interrupt();
        job.reset();
        if (jobTimer) view.StopTimer(*jobTimer);
        jobTimer.reset();
    }
    scratch.reset();
}

bool WindowController::FileControlsEnabled() const { return found && !job; }

void WindowController::ApplyEnablingRule() { view.SetFileControlsEnabled(FileControlsEnabled()); }

std::chrono::steady_clock::duration WindowController::Now() const { return std::chrono::steady_clock::now() - started; }

}  // namespace korrin::window
