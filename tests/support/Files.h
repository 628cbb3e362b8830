// Whole files in the test's working directory, read and written as bytes.
#pragma once

#include "Process.h"

#include <string>

namespace korrin::testkit {

// Everything in the file; "" when it cannot be read.
using korrin::process::ReadFile;
// Replaces the file's content with bytes, exactly (no line-end translation).
void WriteFile(const std::string& path, const std::string& bytes);

}  // namespace korrin::testkit
