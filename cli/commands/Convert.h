// Toolchain files on the command line: convert between formats, and give the
// engine a record file made from an Intel HEX, S-record or binary file (the
// engine reads record files only; it is handed a converted copy).
#pragma once

#include "Formats.h"
#include "Reporter.h"

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korrin::cli {

struct FormatOptions {
    std::optional<formats::Format> from;
    std::optional<formats::Format> to;
    uint8_t fill = formats::kDefaultFill;
    bool fillGiven = false;  // --fill on the command line, to say where it has no effect
    uint32_t base = 0;  // a binary's first byte
};

// "FF", "0xff", "0": one byte in hex.
std::optional<uint8_t> ParseFill(const std::string& text);
// "8000", "0x8000": an address 0000 to FFFF in hex.
std::optional<uint32_t> ParseBase(const std::string& text);

// How download, verify and check read a file: --from, else its extension.
// nullopt: a record file, read by the engine's own rules as it stands.
std::optional<formats::Format> InputFormat(const std::string& fileName, const FormatOptions& options);

// The file a transfer reads or writes for fileName: a record file by the
// engine's naming rule, any other format as named.
std::string TransferredFile(const std::string& fileName, bool upload, const FormatOptions& options);

// A private folder (mkdtemp, under TMPDIR) for the record files a command
// hands to or takes from the engine, made on first use. When the command ends,
// also after Ctrl-C (the command line turns SIGINT into a flag and returns
// normally), the files it named go and then the folder, if nothing else is in it.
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
    // The same; when none can be made, the failure and its reason are reported.
    std::optional<std::string> NewRecordFile(Reporter& reporter);
    // A file of that name in the folder, empty as NewRecordFile.
    std::string NewFile(const std::string& name);
    const std::string& Error() const { return error; }
    // Leaves the folder and its content in place when the command ends.
    void Keep() { kept = true; }

private:
    std::string folder;
    std::vector<std::string> files;
    std::string error;
    bool kept = false;
};

// For download and verify: the name to hand the engine. A file in another
// format is converted into scratch; one that cannot be read or converted is
// reported (naming the line) and nullopt returned, so nothing is sent.
// shownName is the name the user gave, when fileName is a copy of it.
std::optional<std::string> RecordFileToSend(Reporter& reporter, const std::string& fileName,
                                            const FormatOptions& options, ScratchFolder& scratch,
                                            const std::string& shownName = {});

// A station's file as it was when the station started: copied into scratch
// (same name, so its format is recognised alike) while its SHA-256 is taken,
// so each unit gets, and the log names, the same content even when the file
// is rebuilt meanwhile.
struct Snapshot {
    std::string path;
    std::string sha256;
};
// nullopt when fileName cannot be read or the copy written; error says why.
std::optional<Snapshot> TakeSnapshot(const std::string& fileName, ScratchFolder& scratch, std::string& error);

// After upload --to: the records received (a record file) written to fileName
// in format; says "Transfer Complete" only once the file is written.
bool WriteUploadAs(Reporter& reporter, const std::string& recordFile, const std::string& fileName,
                   const FormatOptions& options);

// Record lines are written under the name a download would read (".txt"
// added to a name without an extension); an output that is the input is refused.
// Once stop is set the output is left as it was (the new file removed),
// "Interrupted" is said and the exit is kExitInterrupted.
int RunConvert(Reporter& reporter, const std::string& in, const std::string& out, const FormatOptions& options,
               const volatile std::sig_atomic_t& stop);
int RunCheckFormat(Reporter& reporter, const std::string& fileName, formats::Format format,
                   const FormatOptions& options);

}  // namespace korrin::cli
