/*
 * Wraps libgcrypt for SHA-256 digests and for Ed25519 key generation, signing and verification,
 * with initGcrypt run first on every path. Keys and signatures travel as raw byte strings and are
 * packed into S-expressions, which the Sexp owner frees on every return. Values read back out are
 * padded to 32 bytes, and signing checks its own output with ed25519Verify before returning it.
 */
#include "update/crypto.h"

#include <gcrypt.h>

#include <mutex>

namespace velmora::update {

using base::Error;
using base::Result;

namespace {

void initGcrypt() {
    // call_once makes the setup run once even when several threads hash or verify at the same
    // time.
    static std::once_flag once;
    std::call_once(once, [] {
        // The configuration store may have set libgcrypt up already.
        if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
            gcry_check_version(nullptr);
            gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
            gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        }
    });
}

Error gcryptError(gcry_error_t e) { return Error(std::string("libgcrypt: ") + gcry_strerror(e)); }

// Owns one S-expression.
using Sexp = base::Scoped<gcry_sexp_t, base::ReleaseTraits<gcry_sexp_t, gcry_sexp_release>>;

// The bytes of the first element after token in s, or "" when there is none.
std::string tokenBytes(gcry_sexp_t s, const char* token) {
    Sexp part;
    part.reset(gcry_sexp_find_token(s, token, 0));
    if (!part.valid()) return {};
    size_t n = 0;
    const char* data = gcry_sexp_nth_data(part.get(), 1, &n);
    return data != nullptr ? std::string(data, n) : std::string();
}

// libgcrypt drops leading zero bytes of numbers; Ed25519 values are 32 bytes.
std::string fixed32(std::string v) {
    // Example: a 31-byte value gains one leading zero byte; values of 32 bytes or more pass
    // unchanged.
    if (v.size() < 32) v.insert(0, 32 - v.size(), '\0');
    return v;
}

gcry_error_t buildData(Sexp& data, std::string_view msg) {
    // The eddsa flag with sha512 and the raw message value asks for pure Ed25519, so the library
    // hashes msg itself and nothing is pre-hashed here.
    return gcry_sexp_build(data.out(), nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                           static_cast<int>(msg.size()), msg.data());
}

}  // namespace

void closeDigest(void* h) { gcry_md_close(static_cast<gcry_md_hd_t>(h)); }

Sha256::Sha256() {
    initGcrypt();
    gcry_md_hd_t h = nullptr;
    // If opening fails, h_ stays empty; write then does nothing and hex returns empty text.
    if (gcry_md_open(&h, GCRY_MD_SHA256, 0) == 0) h_.reset(h);
}

void Sha256::write(const char* data, size_t n) {
    if (h_.valid() && n > 0) gcry_md_write(static_cast<gcry_md_hd_t>(h_.get()), data, n);
}

std::string Sha256::hex() {
    // Without a digest handle nothing can match: an empty text never equals 64 digits.
    if (!h_.valid()) return {};
    const unsigned char* d = gcry_md_read(static_cast<gcry_md_hd_t>(h_.get()), GCRY_MD_SHA256);
    if (d == nullptr) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (int i = 0; i < 32; ++i) {
        // Each byte becomes two digits, high nibble first: 0x3c gives "3c".
        out.push_back(kHex[d[i] >> 4]);
        out.push_back(kHex[d[i] & 0xF]);
    }
    return out;
}

bool ed25519Verify(std::string_view pub, std::string_view msg, std::string_view sig) {
    // Wrong lengths fail before any library call; sig is r followed by s, 32 bytes each.
    if (pub.size() != 32 || sig.size() != 64) return false;
    initGcrypt();
    Sexp key, sv, data;
    if (gcry_sexp_build(key.out(), nullptr, "(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))", 32, pub.data()) != 0)
        return false;
    if (gcry_sexp_build(sv.out(), nullptr, "(sig-val(eddsa(r %b)(s %b)))", 32, sig.data(), 32, sig.data() + 32) != 0)
        return false;
    if (buildData(data, msg) != 0) return false;
    // Zero from gcry_pk_verify means the signature holds; any error, including a malformed key,
    // counts as false.
    return gcry_pk_verify(sv.get(), data.get(), key.get()) == 0;
}

Result<KeyPair> ed25519Generate() {
    initGcrypt();
    Sexp params, key;
    gcry_error_t e = gcry_sexp_build(params.out(), nullptr, "(genkey(ecc(curve Ed25519)(flags eddsa)))");
    if (e == 0) e = gcry_pk_genkey(key.out(), params.get());
    if (e != 0) return base::fail(gcryptError(e));
    KeyPair kp;
    kp.secret = fixed32(tokenBytes(key.get(), "d"));
    kp.pub = tokenBytes(key.get(), "q");
    // Example: a 33-byte q that starts with 0x40 loses that byte and becomes the 32-byte key.
    if (kp.pub.size() == 33 && kp.pub[0] == 0x40) kp.pub.erase(0, 1);  // libgcrypt's compact-point prefix
    if (kp.pub.size() != 32) return base::fail("libgcrypt: clave pública de tamaño inesperado");
    return kp;
}

Result<std::string> ed25519Sign(const KeyPair& key, std::string_view msg) {
    if (key.secret.size() != 32 || key.pub.size() != 32) return base::fail("la clave privada debe tener 32 bytes y la pública 32");
    initGcrypt();
    Sexp sk, data, sig;
    gcry_error_t e = gcry_sexp_build(sk.out(), nullptr, "(private-key(ecc(curve Ed25519)(flags eddsa)(q %b)(d %b)))", 32,
                                     key.pub.data(), 32, key.secret.data());
    if (e == 0) e = buildData(data, msg);
    if (e == 0) e = gcry_pk_sign(sig.out(), data.get(), sk.get());
    if (e != 0) return base::fail(gcryptError(e));
    // r and s are each padded back to 32 bytes and joined, giving the 64-byte layout that
    // ed25519Verify expects.
    std::string out = fixed32(tokenBytes(sig.get(), "r")) + fixed32(tokenBytes(sig.get(), "s"));
    if (out.size() != 64) return base::fail("libgcrypt: firma de tamaño inesperado");
    // A secret that does not belong to pub signs nothing that pub accepts.
    if (!ed25519Verify(key.pub, msg, out)) return base::fail("la clave privada no corresponde a la pública");
    return out;
}

}  // namespace velmora::update
