// Writing a whole output file without ever losing what stood there before.
//
// A regular file (or a name not yet taken) is written to a new file in the
// same folder, flushed to the disk and renamed over the name, so a failure
// at any point leaves the old file whole; a link is followed, and its target
// replaced, so the link stays. A device or FIFO is written in place: it is
// not ours to replace. A file we may not write is refused, not replaced.
// Nothing but the new file this call made is ever removed.
#pragma once

#include <csignal>
#include <string>
#include <string_view>

namespace korrin::files {

struct WriteFailure {
    std::string call;  // the call that failed: "write", "fsync", "rename", ...
    int error = 0;     // its errno
};

// The file a write to path lands in: path, or the end of its chain of links.
std::string WriteTarget(const std::string& path);

// True when bytes reached path whole; otherwise failure says why. Once *stop
// is set (an interrupt), the new file is removed before it takes the name
// and the call fails as "interrupted" (EINTR): the old file stays whole.
bool WriteFileWhole(const std::string& path, std::string_view bytes, WriteFailure& failure,
                    const volatile std::sig_atomic_t* stop = nullptr);

// "<path>: <reason> (<call>)".
std::string WriteFailureText(const std::string& path, const WriteFailure& failure);

// Same device and inode when both exist, else the same path once made
// absolute and its links resolved. On Windows: same volume and file index,
// names compared as Windows compares them.
bool SameFile(const std::string& a, const std::string& b);

}  // namespace korrin::files
