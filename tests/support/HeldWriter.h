// A WriteBehind whose thread is held by a first job until released: what is
// posted meanwhile waits, so a test sees what the caller did without the
// writer, then what the writer did, by counting its jobs.
#pragma once

#include "WriteBehind.h"

#include <future>

namespace korrin::testkit {

class HeldWriter {
public:
    HeldWriter() {
        writer.Post("held", [this] { released.get_future().wait(); });
    }
    ~HeldWriter() { Release(); }
    HeldWriter(const HeldWriter&) = delete;
    HeldWriter& operator=(const HeldWriter&) = delete;

    void Release() {
        if (!done) released.set_value();
        done = true;
    }

    files::WriteBehind writer;

private:
    std::promise<void> released;
    bool done = false;
};

}  // namespace korrin::testkit
