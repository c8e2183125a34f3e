/*
 * Fetches and checks the update manifest and compares version strings. FetchManifest reads a
 * size-limited JSON object from the base URL into a Manifest. Verify then checks its Ed25519
 * signature over the version and digest against a 32-byte public key. Newer and Supported rest on
 * parse, which accepts exactly three dot-separated non-negative integers.
 */
#include <charconv>
#include <limits>

#include "base/base64.h"
#include "base/format.h"
#include "base/json.h"
#include "update/crypto.h"
#include "update/builtin_key.h"
#include "update/update.h"

namespace velmora::update {

using base::Error;
using base::errorf;
using base::fail;
using base::Result;

const Error ErrBadPublicKey("clave pública del agente inválida");

namespace {

void readManifest(base::JsonRecord& r, Manifest& m) {
    // Maps the four JSON fields onto Manifest; missing or mistyped fields are handled by
    // JsonRecord.
    r.field("version", m.Version).field("sha256", m.SHA256).field("size", m.Size).field("signature", m.Signature);
}

// One part of a version: base-10, an optional sign, not negative, fits 64 bits.
std::optional<int64_t> parsePart(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // A bare sign or an empty part is rejected.
    if (s.empty()) return std::nullopt;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    // Example: 9223372036854775808 fits a uint64_t but exceeds int64_t, so it is rejected.
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    // "-0" reads as zero, which is not negative.
    if (negative && v != 0) return std::nullopt;
    return static_cast<int64_t>(v);
}

}  // namespace

Result<Manifest> FetchManifest(std::stop_token stop, base::SteadyClock::time_point deadline, base::HttpClient& client,
                               std::string_view baseURL) {
    while (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
    auto req = base::newHttpRequest("GET", std::string(baseURL) + std::string(kManifestPath));
    if (!req) return fail(req.error());
    auto resp = client.send(std::move(stop), deadline, *req);
    if (!resp) return fail(errorf("no se pudo consultar si hay versión nueva: %w", resp.error()));
    // The response (and its connection) goes when resp does, on every path.
    if ((*resp)->status() != 200) return fail(errorf("el manifiesto devolvió %d", (*resp)->status()));
    auto body = base::readBody(**resp, kManifestLimit);
    if (!body) return fail(errorf("manifiesto ilegible: %w", body.error()));
    auto doc = base::parseJson(*body, base::JsonTrailing::Ignore);
    if (!doc) return fail(errorf("manifiesto ilegible: %w", doc.error()));
    Manifest m;
    // A null document goes on to readJsonRecord like an object; arrays, strings and numbers are
    // refused.
    if (!doc->is_object() && !doc->is_null()) {
        return fail(errorf("manifiesto ilegible: %w", base::jsonTypeError("manifiesto", "objeto", *doc)));
    }
    if (auto r = base::readJsonRecord(*doc, m, readManifest); !r) {
        return fail(errorf("manifiesto ilegible: %w", r.error()));
    }
    return m;
}

Result<std::string> decodePublicKey(std::string_view text) {
    auto key = base::base64Decode(text);
    // Bad base64 and any length other than 32 bytes both give ErrBadPublicKey.
    if (!key || key->size() != 32) return fail(ErrBadPublicKey);
    return *key;
}

Result<std::string> PublicKey() { return decodePublicKey(kBuiltInPublicKey); }

std::string SignedMessage(std::string_view version, std::string_view sha256) {
    std::string msg;
    msg.reserve(version.size() + 1 + sha256.size());
    msg.append(version);
    msg.push_back('\n');
    // Example: version 1.2.3 and digest abc give the message "1.2.3\nabc", the exact bytes the
    // signature covers.
    msg.append(sha256);
    return msg;
}

Result<void> Verify(const Manifest& m, std::string_view publicKey) {
    auto sig = base::base64Decode(m.Signature);
    if (!sig) return fail(errorf("firma ilegible: %w", sig.error()));
    // The signature is checked before the size, so a badly signed manifest is reported as such
    // even when it also lacks a size.
    if (!ed25519Verify(publicKey, SignedMessage(m.Version, m.SHA256), *sig)) {
        return fail("la firma del manifiesto no es de Velmora");
    }
    if (m.Size <= 0) return fail("el manifiesto no trae tamaño");
    return base::ok();
}

std::optional<std::array<int64_t, 3>> parse(std::string_view version) {
    std::array<int64_t, 3> out{};
    for (size_t i = 0; i < 3; ++i) {
        size_t dot = version.find('.');
        if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;  // two parts, or four
        auto part = parsePart(version.substr(0, dot));
        if (!part) return std::nullopt;
        out[i] = *part;
        version = dot == std::string_view::npos ? std::string_view() : version.substr(dot + 1);
    }
    return out;
}

bool Newer(std::string_view candidate, std::string_view current) {
    auto a = parse(candidate);
    auto b = parse(current);
    if (!a || !b) return false;
    // std::array compares part by part, so 1.10.0 is newer than 1.9.9; an unparsable version on
    // either side is never newer.
    return *a > *b;  // lexicographic, part by part from the left
}

bool Supported(std::string_view version) { return parse(version).has_value(); }

}  // namespace velmora::update
