// The loader's commands. Each returns the process exit code.
#pragma once

#include "Session.h"

#include <string>

class DlConfig;

namespace dlcli {

enum ExitCode : int {
    kExitOk = 0,
    kExitFailed = 1,
    kExitUsage = 2,
    kExitNoUnit = 3,
    kExitDifferent = 4,
    kExitInterrupted = 130,
};

int RunFind(Session& session, Reporter& reporter, int passes);
int RunDownload(Session& session, Reporter& reporter, const std::string& fileName, int passes);
int RunUpload(Session& session, Reporter& reporter, const std::string& fileName, int passes);
int RunVerify(Session& session, Reporter& reporter, const std::string& fileName, int passes);
int RunCheck(Reporter& reporter, const std::string& fileName);
// baudRate 0: show the settings only.
int RunConfig(DlConfig& config, Reporter& reporter, int32_t baudRate);

}  // namespace dlcli
