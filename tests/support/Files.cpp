#include "Files.h"

#include <fstream>

namespace korrin::testkit {

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

}  // namespace korrin::testkit
