// ./Config.txt with arbitrary contents: the settings load without fault, a
// file that is not ours is never written and gives the default rate, and one
// that is ours is rewritten as the two lines of what was taken.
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
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (config.GetFileState() == DlConfig::FileState::Foreign) {
        FUZZ_CHECK(written == text);
        FUZZ_CHECK(rate == 9600);
    } else {
        FUZZ_CHECK(written == "1\n" + std::to_string(rate) + "\n");
    }
    // Only a file whose first line starts with the number 1 (after a byte
    // order mark), or one with nothing in it, is ours.
    std::string first = text.substr(0, text.find('\n')).substr(0, 98);
    const std::string mark = "\xEF\xBB\xBF";
    if (first.rfind(mark, 0) == 0) first.erase(0, mark.size());
    const bool empty = text.empty() || text == mark;
    if (!empty && std::atoi(first.c_str()) != 1) FUZZ_CHECK(config.GetFileState() == DlConfig::FileState::Foreign);
    return 0;
}
