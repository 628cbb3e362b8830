// Names as the program holds them (bytes from the command line, the C
// library's calls take the same) to and from std::filesystem paths. On
// Windows a path's narrow string is Latin-1, not the names the rest of the
// program uses: these convert through the system's own code page.
#pragma once

#include <filesystem>
#include <string>

namespace korrin::files {

std::filesystem::path PathOfName(const std::string& name);
std::string NameOfPath(const std::filesystem::path& path);

}  // namespace korrin::files
