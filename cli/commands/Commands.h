// The loader's commands. Each returns the process exit code.
#pragma once

#include "Convert.h"
#include "JobLayer.h"
#include "Session.h"

#include <cstdint>
#include <optional>
#include <string>

class DlConfig;

namespace korrin::cli {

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
