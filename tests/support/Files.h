// Whole files in the test's working directory, read and written as bytes.
#pragma once

#include "Process.h"

#include <csignal>
#include <string>
#include <sys/resource.h>

namespace korrin::testkit {

// Everything in the file; "" when it cannot be read.
using korrin::process::ReadFile;
// Replaces the file's content with bytes, exactly (no line-end translation).
void WriteFile(const std::string& path, const std::string& bytes);

// While it stands, files this process (and a child started meanwhile, which
// inherits both) writes are cut at bytes: the write fails with EFBIG rather
// than the process being ended by SIGXFSZ. Root is bound by it too.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved{};
    struct sigaction previous {};
};

}  // namespace korrin::testkit
