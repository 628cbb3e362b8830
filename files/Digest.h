// SHA-256 of bytes given in pieces, for a log that must say which content
// went into a unit. Nettle does the hashing (Windows' own CNG on Windows);
// nothing of either shows here.
#pragma once

#include <cstddef>
#include <string>

namespace korrin::files {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void Add(const void* data, size_t size);
    // Lower-case hex, as sha256sum prints it; the sum of everything added.
    std::string Hex();

private:
    alignas(8) unsigned char state[128];
};

}  // namespace korrin::files
