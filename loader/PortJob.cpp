/*
 * Readies the files of a job, then runs it as one transfer, or as a load followed by a read-back,
 * until a JobResult ends it. PrepareRecords settles what is sent and PreparePortFiles what is
 * written. Both fill one JobFiles, which PortJob copies, so they have to be done before it is
 * constructed. Step leaves the transfer to the driver, and Completed decides whether its
 * completion starts the read-back, leads to a comparison or conversion, or ends the job.
 * readingBack tells the two phases apart.
 */
#include "PortJob.h"

#include "DlInterface.h"

#include <algorithm>

namespace korrin::loader {

namespace {

// Added in 32 bits and held at the top of the range: 65000 + 1000 gives 65535, where 16 bits would
// wrap to 464.
uint16_t Sum(uint16_t a, uint16_t b) { return static_cast<uint16_t>(std::min<uint32_t>(uint32_t{a} + b, UINT16_MAX)); }

bool UploadsAs(const JobSpec& spec) {
    // An upload with no target format counts as plain records and needs no conversion.
    return spec.kind == JobKind::Upload && spec.format.to.value_or(formats::Format::Records) != formats::Format::Records;
}

}  // namespace

JobResult PrepareRecords(const JobSpec& spec, ScratchFolder& scratch, JobFiles& files) {
    files.scratch = &scratch;
    if (spec.kind != JobKind::Download && spec.kind != JobKind::Verify) return {};
    if (!spec.recordsReadFirst && !InputFormat(spec.fileName, spec.format)) {
        files.send = spec.fileName;
        // The count stays empty on this way out, so the transfer's progress has no total.
        return {};
    }
    RecordsToSend records;
    JobResult said = PrepareRecordsToSend(spec.fileName, spec.format, scratch, spec.kind == JobKind::Verify, records,
                                          spec.shownName);
    files.send = records.file;
    files.count = records.count;
    return said;
}

JobResult PreparePortFiles(const JobSpec& spec, ScratchFolder& scratch, JobFiles& files) {
    files.scratch = &scratch;
    JobResult said;
    // Points at the one field that needs a scratch file. The cases exclude each other, so a job
    // has at most one, and null means none.
    std::string* scratchFile = nullptr;
    if (spec.kind == JobKind::Verify) scratchFile = &files.receive;
    if (spec.kind == JobKind::Download && spec.verifyAfter) scratchFile = &files.readBack;
    if (UploadsAs(spec)) {
        files.uploadAs = spec.fileName;
        scratchFile = &files.receive;
    } else if (spec.kind == JobKind::Upload) {
        files.receive = spec.fileName;
    }
    if (scratchFile != nullptr) {
        const auto made = scratch.NewRecordFile(said);
        if (made) *scratchFile = *made;
    }
    return said;
}

JobResult PrepareJob(const JobSpec& spec, ScratchFolder& scratch, JobFiles& files) {
    JobResult said = PrepareRecords(spec, scratch, files);
    if (!said.Ok()) return said;
    JobResult port = PreparePortFiles(spec, scratch, files);
    // A failure replaces the result of the record step; otherwise that result is returned with
    // whatever it holds.
    if (!port.Ok()) return port;
    return said;
}

PortJob::PortJob(PortDriver& driverRef, const JobSpec& specValue, const JobFiles& filesValue)
    : driver(driverRef), spec(specValue), files(filesValue) {}

void PortJob::Start(Clock::duration now) {
    // Clears what an earlier run may have left. loaded can keep its old value, as it is read only
    // while readingBack is set.
    readingBack = false;
    justLoaded.reset();
    differAddress.clear();
    if (spec.kind == JobKind::Download) {
        driver.StartTransfer(true, files.send, files.count, now);
    } else {
        driver.StartTransfer(false, files.receive, std::nullopt, now);
    }
}

std::optional<JobResult> PortJob::Step(DlConfig& config, Clock::duration now) {
    const std::optional<Outcome> ended = driver.StepTransfer(config, now);
    if (!ended) return std::nullopt;
    switch (*ended) {
    case Outcome::Complete: return Completed(now);
    case Outcome::LineLost: return Failure(Outcome::LineLost, driver.LostLineText());
    default: break;
    }
    JobResult failure = Failure(Outcome::Failed, driver.Engine().GetStatusMessage());
    if (std::string reason = driver.FileReason(); !reason.empty()) failure.details.push_back(std::move(reason));
    return failure;
}

std::optional<JobResult> PortJob::Completed(Clock::duration now) {
    // Without the readingBack test, the completion of the read-back would start another one.
    if (spec.kind == JobKind::Download && spec.verifyAfter && !readingBack) {
        // Loaded: now the unit's records, read back on the same line.
        loaded = driver.LastProgress();
        // Counts and text are taken before StartTransfer, which resets the driver's progress and
        // sets the engine to the upload.
        justLoaded = Loaded{loaded, driver.Engine().GetStatusMessage()};
        readingBack = true;
        driver.StartTransfer(false, files.readBack, std::nullopt, now);
        return std::nullopt;
    }
    if (spec.kind == JobKind::Verify || readingBack) {
        // A verify job compares the file in receive, a download its readBack file.
        const ReadBackVerdict verdict =
            CompareReadBack(files.send, files.count.value_or(0), readingBack ? files.readBack : files.receive);
        differAddress = verdict.address;
        // The outcome passed on here can be Match as well as Different.
        return Failure(verdict.outcome, verdict.text);
    }
    if (!files.uploadAs.empty()) {
        JobResult said = WriteUploadAs(files.receive, files.uploadAs, spec.format);
        if (!said.Ok()) {
            // The records are what a failed upload must not lose.
            if (files.scratch != nullptr) files.scratch->Keep();
            said.details.push_back(kKeptPrefix + files.receive);
        }
        return said;
    }
    return Failure(Outcome::Complete, driver.Engine().GetStatusMessage());
}

JobResult PortJob::Interrupt() {
    driver.Abandon();
    return Failure(Outcome::Interrupted, kInterruptedText);
}

std::optional<PortJob::Loaded> PortJob::TakeLoaded() {
    std::optional<Loaded> taken = std::move(justLoaded);
    // Moving from an optional leaves it holding a value, so without the reset a second call would
    // return a Loaded again.
    justLoaded.reset();
    return taken;
}

Progress PortJob::JobProgress() const {
    if (!readingBack) return driver.LastProgress();
    // Records, total and seconds remain those of the load. With 3 naks in the load and 2 so far in
    // the read-back, the job shows 5.
    Progress job = loaded;
    job.naks = Sum(loaded.naks, driver.LastProgress().naks);
    job.timeouts = Sum(loaded.timeouts, driver.LastProgress().timeouts);
    return job;
}

}  // namespace korrin::loader
