/*
 * Both loops here share one rhythm: wait for the tick, look at the stop flag, let the driver or
 * the job take one step, then settle that step in AfterStep. WaitForStep leaves the mark and the
 * early flag that AfterStep reads, so the two must stay paired around a step. Transfers run on the
 * same driver the search used, so a unit is found before a job is started.
 */
#include "Session.h"

#include "AwaitedReply.h"
#include "DlConfig.h"
#include "DlInterface.h"
#include "PortTable.h"
#include "WireTrace.h"

namespace korrin::cli {

void RefreshPortTable(Reporter& reporter) {
    // Numbers that may not mean what they meant: heard also with -q.
    for (const std::string& line : NewTableWarnings(serial::RefreshPortTable())) {
        reporter.Warning("korrin-dl: " + line);
    }
}

Session::Session(DlInterface& engineRef, DlConfig& configRef, TickLoop& loopRef, Reporter& reporterRef,
                 WireTrace* tracePtr, const volatile std::sig_atomic_t& stopFlagRef)
    : engine(engineRef), config(configRef), loop(loopRef), reporter(reporterRef), trace(tracePtr),
      stopFlag(stopFlagRef), driver(engineRef) {}

void Session::WaitForStep() {
    mark = MarkStep(engine);
    earlyStep = loop.Wait(AwaitedReplyBytes(engine));
}

void Session::AfterStep() {
    // Only an early step that took its reply restarts the grid; steps on their deadline keep to
    // it. With deadlines at 30, 40 and 50 ms, such a step ending at 34 ms makes the next one due
    // at 44 ms.
    if (earlyStep && StepTookReply(mark, engine)) loop.StepTookReply();
    // lastState is empty before the first step, so the first state is traced as a change too. It
    // is kept from discovery into the transfer, so an unchanged state is not traced again there.
    if (trace != nullptr && lastState != engine.interfaceState) trace->StateChange(loop.Ticks(), engine.interfaceState);
    lastState = engine.interfaceState;
}

void Session::ChoosePort(const PortChoice& choice) { driver.Choose(choice); }

std::string Session::Status() { return driver.Status(driver.Chosen() ? driver.Chosen()->Name() : std::string()); }

Outcome Session::Discover(int passLimit) {
    const uint64_t first = loop.Ticks();
    RefreshPortTable(reporter);
    driver.StartSearch();
    Outcome outcome;
    for (;;) {
        WaitForStep();
        // Looked at after the wait, so an interrupt that came during the sleep still prevents the
        // next step.
        if (Stopped()) {
            outcome = Outcome::Interrupted;
            break;
        }
        const PortDriver::Search search = driver.StepSearch(config, passLimit);
        AfterStep();
        if (search == PortDriver::Search::Found) {
            outcome = Outcome::Complete;
            break;
        }
        if (search == PortDriver::Search::NoUnit) {
            outcome = Outcome::NoUnit;
            break;
        }
        // The next pass, begun within the same tick, sees the adapters plugged in meanwhile.
        if (search == PortDriver::Search::NewPass) {
            RefreshPortTable(reporter);
            continue;
        }
        reporter.Status(Status().c_str());
    }
    discoveryTicks = loop.Ticks() - first;
    return outcome;
}

Outcome Session::Download(const std::string& fileName, std::optional<uint32_t> total) {
    JobFiles files;
    // A download sends the file to the unit, an upload receives into it; hence send here and
    // receive in Upload.
    files.send = fileName;
    files.count = total;
    PortJob job(driver, JobSpec{JobKind::Download, fileName, {}, false, {}}, files);
    return RunJob(job).outcome;
}

Outcome Session::Upload(const std::string& fileName) {
    JobFiles files;
    files.receive = fileName;
    PortJob job(driver, JobSpec{JobKind::Upload, fileName, {}, false, {}}, files);
    return RunJob(job).outcome;
}

JobResult Session::RunJob(PortJob& job) {
    const uint64_t first = loop.Ticks();
    transferSeconds = 0;
    job.Start(loop.Elapsed());
    // Filled on both ways out of the loop, by Interrupt or by the last Step, which the dereference
    // at the return relies on.
    std::optional<JobResult> ended;
    for (;;) {
        WaitForStep();
        if (Stopped()) {
            ended = job.Interrupt();
            break;
        }
        ended = job.Step(config, loop.Elapsed());
        AfterStep();
        if (const auto loaded = job.TakeLoaded()) {
            reporter.EndTransfer(loaded->progress);
            reporter.Success(loaded->text);
        }
        // The bar redraws every so many ticks; fast steps are no ticks, so
        // they pass the time in ticks instead.
        const uint64_t redrawClock =
            loop.GetTiming() == Timing::Fast ? static_cast<uint64_t>(loop.Elapsed() / TickLoop::kTick) : loop.Ticks();
        // With fast timing, 1234 ms elapsed gives clock 123, however many steps ran. The ending
        // step is drawn too, as the loop is left only afterwards.
        reporter.TransferProgress(job.LastProgress(), redrawClock);
        if (ended) break;
        reporter.Status(engine.GetStatusMessage());
    }
    transferSeconds = job.LastProgress().seconds;
    reporter.EndTransfer(job.LastProgress());
    transferTicks = loop.Ticks() - first;
    return *ended;
}

}  // namespace korrin::cli
