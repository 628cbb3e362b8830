// Windows: the run prints directly to its own streams.
#include "OutputPump.h"

namespace korrin::cli {

struct OutputPump::Impl {};

OutputPump::OutputPump(int outFd, int errFd) {
    out = outFd == 1 ? stdout : nullptr;
    err = errFd == 2 ? stderr : nullptr;
}

OutputPump::~OutputPump() = default;

int StreamDescriptor(std::FILE* stream) { return fileno(stream); }

}  // namespace korrin::cli
