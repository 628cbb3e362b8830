/*
 * Copies a file into the scratch folder and hashes each block as it is copied, so the digest
 * belongs to the bytes read for the copy, and returns a snapshot only once reading, writing and
 * closing have all succeeded.
 */
#include "Snapshot.h"

#include "Digest.h"
#include "PathNames.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace korrin::cli {

namespace {
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;
}  // namespace

std::optional<Snapshot> TakeSnapshot(const std::string& fileName, ScratchFolder& scratch, std::string& error) {
    FilePtr in(std::fopen(fileName.c_str(), "rb"));
    if (!in) {
        error = RecordFileReason(fileName, FileUse::Read);
        return std::nullopt;
    }
    Snapshot snapshot;
    snapshot.path = scratch.NewFile("given-" + files::NameOfPath(files::PathOfName(fileName).filename()));
    if (snapshot.path.empty()) {
        error = scratch.Error();
        return std::nullopt;
    }
    FilePtr out(std::fopen(snapshot.path.c_str(), "wb"));
    if (!out) {
        error = snapshot.path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    files::Sha256 sum;
    char buffer[1 << 16];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, in.get())) > 0) {
        sum.Add(buffer, n);
        if (std::fwrite(buffer, 1, n, out.get()) != n) {
            error = snapshot.path + ": " + std::strerror(errno);
            return std::nullopt;
        }
    }
    // fread gives 0 at the end of the file and on an error alike; without this check a copy cut
    // short would pass as complete.
    if (std::ferror(in.get())) {
        error = RecordFileReason(fileName, FileUse::Read);
        return std::nullopt;
    }
    // Closing flushes what is still buffered, so a full disk may show only here. release() keeps
    // FileCloser from closing the file a second time.
    if (std::fclose(out.release()) != 0) {
        error = snapshot.path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    snapshot.sha256 = sum.Hex();
    return snapshot;
}

}  // namespace korrin::cli
