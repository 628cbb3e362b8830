// The naming rule on any name of 0 to 2000 bytes: a name longer than the limit
// is refused, never cut; ".txt" is added exactly when the rule says, and the
// result always fits its buffer.
#include "FuzzSupport.h"
#include "RecordFile.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kMaxName = 2000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxName) return 0;
    // Exactly as long as the name and its NUL, so a read past it is caught.
    std::vector<uint8_t> name(data, data + size);
    name.push_back(0);
    std::vector<char> buffer(kDlFileNameBufferSize, '\x55');

    const bool named = DlTransferFileName(name.data(), buffer.data());
    const std::string typed(reinterpret_cast<const char*>(name.data()));
    FUZZ_CHECK(named == (!typed.empty() && typed.size() <= static_cast<size_t>(kDlFileNameLimit)));
    const size_t length = strnlen(buffer.data(), buffer.size());
    FUZZ_CHECK(length < buffer.size());
    const std::string result(buffer.data(), length);
    if (!named) {
        FUZZ_CHECK(result.empty());
        return 0;
    }

    const std::string& kept = typed;
    const size_t lastSeparator = kept.find_last_of("/\\");
    const size_t lastDot = kept.rfind('.');
    const bool hasExtension = lastDot != std::string::npos && (lastSeparator == std::string::npos || lastDot > lastSeparator);
    const bool addsExtension = kept.size() < static_cast<size_t>(kDlFileNameLimit) && !hasExtension;
    FUZZ_CHECK(result == (addsExtension ? kept + ".txt" : kept));
    return 0;
}
