// SHA-256 of bytes given in pieces, for a log that must say which content
// went into a unit. Nettle does the hashing; nothing of it shows here, so
// another platform may put its own library behind the same class.
#pragma once

#include <cstddef>
#include <string>

namespace korrin::files {

class Sha256 {
public:
    Sha256();
    void Add(const void* data, size_t size);
    // Lower-case hex, as sha256sum prints it; the sum of everything added.
    std::string Hex();

private:
    alignas(8) unsigned char state[128];
};

}  // namespace korrin::files
