// The loader's commands. Each returns the process exit code.
#pragma once

#include "Convert.h"
#include "Outcome.h"
#include "Session.h"

#include <cstdint>
#include <optional>
#include <string>

class DlConfig;

namespace korrin::cli {

// The records a download sends or a verify compares with, ready before any
// unit is looked for: converted from a toolchain's format into scratch,
// readable, and counted without being held in memory. forVerify: a line
// that is no record fails too. shownName: the name the user gave, when
// fileName is a copy of it. nullopt once the failure is reported.
struct RecordsToSend {
    std::string file;
    uint32_t count = 0;
};
std::optional<RecordsToSend> PrepareRecordsToSend(Reporter& reporter, const std::string& fileName,
                                                  const FormatOptions& options, ScratchFolder& scratch,
                                                  bool forVerify, const std::string& shownName = {});

int RunFind(Session& session, Reporter& reporter, int passes);
// options: a file in another format (options.from, or its extension) is
// converted to records first; upload writes options.to. verifyAfter: once the
// transfer is complete, the unit's records are read back and compared as
// verify compares them.
int RunDownload(Session& session, Reporter& reporter, const std::string& fileName, int passes,
                const FormatOptions& options = {}, bool verifyAfter = false);
int RunUpload(Session& session, Reporter& reporter, const std::string& fileName, int passes,
              const FormatOptions& options = {});
int RunVerify(Session& session, Reporter& reporter, const std::string& fileName, int passes,
              const FormatOptions& options = {});
// check lists at most this many problems, then says how many more there are.
constexpr int kCheckProblemsListed = 100;
int RunCheck(Reporter& reporter, const std::string& fileName, const FormatOptions& options = {});
// baudRate 0: show the settings only.
int RunConfig(DlConfig& config, Reporter& reporter, int32_t baudRate);

}  // namespace korrin::cli
