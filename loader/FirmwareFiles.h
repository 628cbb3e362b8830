// Toolchain files around a transfer: which format a name means, the record
// file the engine is handed for a firmware file (converted into a private
// scratch folder), and records received written as the format asked for.
// Nothing here prints: each returns what happened (JobResult) for the face
// to show.
#pragma once

#include "Formats.h"
#include "JobResult.h"

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korrin::loader {

struct FormatOptions {
    std::optional<formats::Format> from;
    std::optional<formats::Format> to;
    uint8_t fill = formats::kDefaultFill;
    bool fillGiven = false;  // --fill on the command line, to say where it has no effect
    uint32_t base = 0;  // a binary's first byte
};

// How a file sent or compared is read: options.from, else its extension.
// nullopt: a record file, read by the engine's own rules as it stands.
std::optional<formats::Format> InputFormat(const std::string& fileName, const FormatOptions& options);

// The file a transfer reads or writes for fileName: a record file by the
// engine's naming rule, any other format as named.
std::string TransferredFile(const std::string& fileName, bool upload, const FormatOptions& options);

// A private folder (mkdtemp, under TMPDIR) for the record files a job hands
// to or takes from the engine, made on first use. When it is destroyed
// (korrin-dl also after Ctrl-C: SIGINT becomes a flag and the command
// returns normally) the files it named go and then the folder, if nothing
// else is in it.
class ScratchFolder {
public:
    ScratchFolder() = default;
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    // A new record file name in the folder (".txt" keeps the engine's naming
    // rule from adding another); empty when the folder cannot be made, and
    // Error() names the folder tried and the system's reason.
    std::string NewRecordFile();
    // The same, with the failure as a result.
    std::optional<std::string> NewRecordFile(JobResult& failure);
    // A file of that name in the folder, empty as NewRecordFile.
    std::string NewFile(const std::string& name);
    const std::string& Error() const { return error; }
    // Leaves the folder and its content in place when it is destroyed.
    void Keep() { kept = true; }

private:
    std::string folder;
    std::vector<std::string> files;
    std::string error;
    bool kept = false;
};

// A file read and converted from format; label names it in texts. nullopt
// with failure set when it cannot be read or holds no image.
std::optional<formats::ReadResult> LoadImage(const std::string& fileName, const std::string& label,
                                             formats::Format format, const FormatOptions& options,
                                             JobResult& failure);
// The image as a file of format; said gets a note where --fill has no
// effect, and the failure (a binary with data below its base).
std::optional<std::string> EncodeImage(const formats::ReadResult& read, formats::Format format,
                                       const FormatOptions& options, JobResult& said);
// bytes as the whole of fileName (written beside it, renamed over it). With
// stop, a stop asked for meanwhile leaves fileName as it was and false is
// returned with no failure: the caller says it was interrupted.
bool WriteWhole(const std::string& fileName, const std::string& bytes, JobResult& failure,
                const volatile std::sig_atomic_t* stop = nullptr);
// "256 bytes set from 0000 to 00FF".
std::string Span(const formats::Image& image);
// The records a download of the image sends, from 0000 to its highest row.
uint32_t RowsToSend(const formats::Image& image);

// The records a download sends or a verify compares with, ready before any
// unit is looked for: converted from a toolchain's format into scratch,
// readable, and counted without being held in memory. forVerify: a line
// that is no record fails too. shownName: the name the user gave, when
// fileName is a copy of it. The result says why when they are not ready
// (nothing is then sent), and holds the conversion's note when they are.
struct RecordsToSend {
    std::string file;
    uint32_t count = 0;
};
JobResult PrepareRecordsToSend(const std::string& fileName, const FormatOptions& options, ScratchFolder& scratch,
                               bool forVerify, RecordsToSend& records, const std::string& shownName = {});

// After an upload into another format: the records received (a record file)
// written to fileName as options.to. "Transfer Complete" only once the file
// is written whole; a failure leaves fileName as it was.
JobResult WriteUploadAs(const std::string& recordFile, const std::string& fileName, const FormatOptions& options);

}  // namespace korrin::loader
