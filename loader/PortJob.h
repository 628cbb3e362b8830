// One port's job, once its files are ready: the transfer the command asks
// for, the read-back that may follow it, the comparison or the upload
// written as a format, and the text it ends with. korrin-dl (one port,
// several, the station) and the window all drive it one step per tick; the
// search before it is the PortDriver's, as each host decides when to search.
//
//   Ready (PrepareJob, before any search) -> Start (the unit found)
//   -> Step ... -> [the load complete: read-back started] -> Step ...
//   -> the end: the engine's text, a verdict, the upload as a format, or a failure
#pragma once

#include "FirmwareFiles.h"
#include "JobResult.h"
#include "PortDriver.h"

#include <optional>
#include <string>

class DlConfig;

namespace korrin::loader {

enum class JobKind { Find, Download, Upload, Verify };

// What a port's job reads and writes.
struct JobFiles {
    std::string send;      // download: the record file sent; verify: the file compared with
    std::optional<uint32_t> count;  // the records it holds, when counted
    std::string receive;   // upload and verify: the file the engine writes
    std::string readBack;  // download with a read-back: where the unit's records go
    std::string uploadAs;  // upload into another format: the user's file; receive is then scratch
    ScratchFolder* scratch = nullptr;  // where scratch files live: kept when received records must be
};

struct JobSpec {
    JobKind kind = JobKind::Find;
    std::string fileName;  // as the user gave it
    FormatOptions format;
    bool verifyAfter = false;  // download: read the unit back and compare
    std::string shownName;     // the name to show, when fileName is a copy of it
    // A record file read and counted before any unit is looked for. The
    // window hands it to the engine as it stands, whose own texts then say
    // what is wrong with it (a firmware file is always converted first).
    bool recordsReadFirst = true;
};

// The records ready (download, verify) before any unit is looked for.
JobResult PrepareRecords(const JobSpec& spec, ScratchFolder& scratch, JobFiles& files);
// A port's own files, made before any search so that no unit is loaded for a
// check that cannot run: the read-back, the scratch records of an upload
// into another format; an upload's record file otherwise.
JobResult PreparePortFiles(const JobSpec& spec, ScratchFolder& scratch, JobFiles& files);
// Both, for a job of one port.
JobResult PrepareJob(const JobSpec& spec, ScratchFolder& scratch, JobFiles& files);

class PortJob {
public:
    using Clock = PortDriver::Clock;

    PortJob(PortDriver& driver, const JobSpec& spec, const JobFiles& files);

    // The unit has been found: the first transfer starts.
    void Start(Clock::duration now);
    // One step at now: nothing while the job goes on, else how it ended.
    std::optional<JobResult> Step(DlConfig& config, Clock::duration now);
    // Given up (Ctrl-C, the window closed): the transfer's file closed as
    // after any failure.
    JobResult Interrupt();

    // The load before a read-back has just completed: its counts and the
    // engine's text, once; the read-back is under way.
    struct Loaded {
        Progress progress;
        std::string text;
    };
    std::optional<Loaded> TakeLoaded();

    bool ReadingBack() const { return readingBack; }
    // The counts of the transfer under way, or of the last.
    const Progress& LastProgress() const { return driver.LastProgress(); }
    // What the job did, for a table or a log: a read-back reports the load's
    // records, and the naks and time-outs of both transfers.
    Progress JobProgress() const;
    // Where a read-back first differed, four hex digits; empty otherwise.
    const std::string& DifferAddress() const { return differAddress; }
    const JobSpec& Spec() const { return spec; }

private:
    std::optional<JobResult> Completed(Clock::duration now);

    PortDriver& driver;
    JobSpec spec;
    JobFiles files;
    bool readingBack = false;
    Progress loaded;
    std::optional<Loaded> justLoaded;
    std::string differAddress;
};

}  // namespace korrin::loader
