// Whole files in the test's working directory, read and written as bytes.
#pragma once

#include <string>

#ifndef _WIN32
#include "Process.h"

#include <csignal>
#include <sys/resource.h>
#endif

namespace korrin::testkit {

// Everything in the file; "" when it cannot be read.
#ifdef _WIN32
std::string ReadFile(const std::string& path);
#else
using korrin::process::ReadFile;
#endif
// Replaces the file's content with bytes, exactly (no line-end translation).
void WriteFile(const std::string& path, const std::string& bytes);

#ifndef _WIN32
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

#endif

}  // namespace korrin::testkit
