// A stdio stream that reads like a file holding `content` and then fails with
// EIO instead of reaching the end: what a pulled USB stick or a network file
// system does in the middle of a file. Built on fopencookie, so the code under
// test reads it with the same getc/ferror calls it uses on any file.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/types.h>

namespace korrin::testkit {

namespace failing_stream_detail {

struct Source {
    std::string content;
    size_t position = 0;
};

inline ssize_t Read(void* cookie, char* buffer, size_t size) {
    auto* source = static_cast<Source*>(cookie);
    if (source->position >= source->content.size()) {
        errno = EIO;
        return -1;
    }
    const size_t n = std::min(size, source->content.size() - source->position);
    std::memcpy(buffer, source->content.data() + source->position, n);
    source->position += n;
    return static_cast<ssize_t>(n);
}

inline int Close(void* cookie) {
    delete static_cast<Source*>(cookie);
    return 0;
}

}  // namespace failing_stream_detail

// fclose releases everything.
inline FILE* OpenFailingStream(const std::string& content) {
    cookie_io_functions_t functions{};
    functions.read = failing_stream_detail::Read;
    functions.close = failing_stream_detail::Close;
    auto* source = new failing_stream_detail::Source{content, 0};
    FILE* stream = fopencookie(source, "rb", functions);
    if (stream == nullptr) delete source;
    return stream;
}

}  // namespace korrin::testkit
