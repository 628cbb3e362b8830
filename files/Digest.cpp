/*
 * Keeps a Nettle SHA-256 context inside the object's own bytes, updates it with each piece and
 * turns the digest of a copy into 64 hex digits.
 */
#include "Digest.h"

#include <nettle/sha2.h>

namespace korrin::files {

// The header reserves these bytes without knowing Nettle's type; a larger context would overrun
// them.
static_assert(sizeof(sha256_ctx) <= sizeof(Sha256) && alignof(sha256_ctx) <= 8);

namespace {
sha256_ctx* Context(unsigned char* state) { return reinterpret_cast<sha256_ctx*>(state); }
}  // namespace

Sha256::Sha256() { sha256_init(Context(state)); }

Sha256::~Sha256() = default;

void Sha256::Add(const void* data, size_t size) {
    sha256_update(Context(state), size, static_cast<const uint8_t*>(data));
}

std::string Sha256::Hex() {
    uint8_t digest[SHA256_DIGEST_SIZE];
    // Nettle starts again after a digest; a copy keeps this one's sum.
    sha256_ctx copy = *Context(state);
    sha256_digest(&copy, sizeof digest, digest);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : digest) {
        // High half first: 0xA3 becomes a3.
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

}  // namespace korrin::files
