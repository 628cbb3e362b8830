/*
 * Computes SHA-256 through Windows CNG, with both handles kept in the object's own bytes. The
 * constructor opens the provider and then a hash on it, Add feeds that hash, and Hex finishes a
 * duplicate. A null hash handle marks failure, whether from the constructor or a later Add, and
 * nothing sets it again.
 */
#include "Digest.h"

#include <windows.h>

#include <bcrypt.h>

#include <new>

namespace korrin::files {

namespace {

// The handles live in the class's own bytes; none when the system had none
// to give, and every sum is then "".
struct State {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
};
static_assert(sizeof(State) <= sizeof(Sha256));

State* Of(unsigned char* state) { return reinterpret_cast<State*>(state); }

}  // namespace

Sha256::Sha256() {
    State* s = new (state) State;
    if (BCryptOpenAlgorithmProvider(&s->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) {
        s->algorithm = nullptr;
        return;
    }
    if (BCryptCreateHash(s->algorithm, &s->hash, nullptr, 0, nullptr, 0, 0) != 0) s->hash = nullptr;
}

// The hash goes before the provider it was created on; a failed constructor or Add leaves a null
// handle to skip.
Sha256::~Sha256() {
    State* s = Of(state);
    if (s->hash != nullptr) BCryptDestroyHash(s->hash);
    if (s->algorithm != nullptr) BCryptCloseAlgorithmProvider(s->algorithm, 0);
}

void Sha256::Add(const void* data, size_t size) {
    State* s = Of(state);
    const auto* bytes = static_cast<const unsigned char*>(data);
    // CNG takes a 32-bit length, so 2.5 GiB goes in as 1, 1 and 0.5 GiB. A failed piece drops the
    // hash, since going on would give the sum of other content.
    while (s->hash != nullptr && size > 0) {
        const ULONG piece = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
        if (BCryptHashData(s->hash, const_cast<PUCHAR>(bytes), piece, 0) != 0) {
            BCryptDestroyHash(s->hash);
            s->hash = nullptr;
        }
        bytes += piece;
        size -= piece;
    }
}

std::string Sha256::Hex() {
    State* s = Of(state);
    BCRYPT_HASH_HANDLE copy = nullptr;
    unsigned char digest[32];
    // The sum of a copy, so that this one may go on.
    if (s->hash == nullptr || BCryptDuplicateHash(s->hash, &copy, nullptr, 0, 0) != 0) return {};
    const bool done = BCryptFinishHash(copy, digest, sizeof digest, 0) == 0;
    BCryptDestroyHash(copy);
    if (!done) return {};
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : digest) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

}  // namespace korrin::files
