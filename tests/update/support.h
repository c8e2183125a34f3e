// Shared by the update tests: hex, a signing key and signed manifests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/base64.h"
#include "update/crypto.h"
#include "update/update.h"

namespace velmora::update::testing {

inline std::string unhex(std::string_view h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

inline std::string sha256Hex(std::string_view bytes) {
    Sha256 d;
    d.write(bytes.data(), bytes.size());
    return d.hex();
}

// One key pair per test binary is plenty.
inline const KeyPair& testKey() {
    static const KeyPair kp = [] {
        auto k = ed25519Generate();
        if (!k) ADD_FAILURE() << k.error().message();
        return k ? *k : KeyPair{};
    }();
    return kp;
}

inline std::string signText(const KeyPair& key, std::string_view version, std::string_view sha) {
    auto sig = ed25519Sign(key, SignedMessage(version, sha));
    if (!sig) ADD_FAILURE() << sig.error().message();
    return base::base64Encode(sig ? *sig : std::string());
}

// A manifest for bytes, signed with the test key.
inline Manifest signedFor(std::string_view bytes, std::string version = "0.3.1") {
    Manifest m;
    m.Version = std::move(version);
    m.SHA256 = sha256Hex(bytes);
    m.Size = static_cast<int64_t>(bytes.size());
    m.Signature = signText(testKey(), m.Version, m.SHA256);
    return m;
}

}  // namespace velmora::update::testing
