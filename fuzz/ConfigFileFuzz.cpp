// ./Config.txt with arbitrary contents: the settings load without fault, a
// file that does not begin with version 1 gives the default rate, and the
// file is always rewritten as the two lines of what was taken.
#include "DlConfig.h"
#include "FuzzSupport.h"

#include <cstdlib>
#include <string>

using namespace korrin::fuzz;

namespace {

constexpr size_t kMaxFile = 4096;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    EnterScratchDir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxFile) return 0;
    WriteWholeFile(kDlConfigFileName, data, size);
    DlConfig config;
    const int32_t rate = config.GetDataLoaderBaudRate();
    const std::string written = ReadWholeFile(kDlConfigFileName);
    FUZZ_CHECK(written == "1\n" + std::to_string(rate) + "\n");
    // The version is the number the first line starts with.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string first = text.substr(0, text.find('\n'));
    const bool versionOne = std::atoi(first.substr(0, 98).c_str()) == 1;
    if (!versionOne) FUZZ_CHECK(rate == 9600);
    return 0;
}
