// The cryptography of updates, over libgcrypt: SHA-256 and pure Ed25519
// (RFC 8032, no pre-hashing, no context). The agent only hashes and verifies;
// key making and signing are here for the release tool and the tests, and take
// the private key from their caller.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/handle.h"

namespace velmora::update {

// Gives a digest context back (for Sha256's owner).
void closeDigest(void* h);

// A running SHA-256 digest.
class Sha256 {
public:
    Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void write(const char* data, size_t n);
    // The digest of everything written, as 64 lower-case hex digits.
    std::string hex();

private:
    base::Scoped<void*, base::ReleaseTraits<void*, closeDigest>> h_;
};

// True when sig (64 bytes) is a pure Ed25519 signature of msg under pub (32 bytes).
bool ed25519Verify(std::string_view pub, std::string_view msg, std::string_view sig);

struct KeyPair {
    std::string secret;  // the 32-byte seed
    std::string pub;     // the 32-byte public key
};
// A fresh key pair from the system's strong random source.
base::Result<KeyPair> ed25519Generate();
// The 64-byte signature of msg.
base::Result<std::string> ed25519Sign(const KeyPair& key, std::string_view msg);

}  // namespace velmora::update
