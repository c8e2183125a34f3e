// Without DPAPI, the token is sealed with AES-256-GCM under a random key of this
// user's, kept in a 0600 file outside the agent folder: a copy of config.json
// alone never yields the token.
//
// Protected bytes: version (1) | nonce (12) | ciphertext | tag (16).
#include <gcrypt.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/mutex.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/handle.h"
#include "config/platform.h"

namespace velmora::config::platform {

using base::Error;
using base::Result;
using base::errorf;

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr char kVersion = 1;
constexpr std::string_view kAssociated = "velmora-print-agent token";

base::Mutex keyMu;  // one key creation at a time within the process

void initCrypto() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Another part of the program may have set libgcrypt up already.
        if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
            gcry_check_version(nullptr);
            gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
            gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        }
    });
}

Error cryptoError(gcry_error_t e) { return Error(gcry_strerror(e)); }

void wipe(std::string& s) {
    volatile char* p = s.data();
    for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

// Wipes a key when it goes out of scope.
struct Key {
    std::string bytes;
    ~Key() { wipe(bytes); }
};

struct CipherTraits {
    static gcry_cipher_hd_t invalid() { return nullptr; }
    static bool valid(gcry_cipher_hd_t h) { return h != nullptr; }
    static Result<void> close(gcry_cipher_hd_t h) {
        gcry_cipher_close(h);
        return base::ok();
    }
};

class Cipher {
public:
    // Opens AES-256-GCM keyed with key and set to nonce, the associated text fed.
    gcry_error_t open(const std::string& key, std::string_view nonce) {
        gcry_error_t e = gcry_cipher_open(h_.out(), GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, 0);
        if (e == 0) e = gcry_cipher_setkey(h_.get(), key.data(), key.size());
        if (e == 0) e = gcry_cipher_setiv(h_.get(), nonce.data(), nonce.size());
        if (e == 0) e = gcry_cipher_authenticate(h_.get(), kAssociated.data(), kAssociated.size());
        return e;
    }
    gcry_cipher_hd_t get() const { return h_.get(); }

private:
    base::Scoped<gcry_cipher_hd_t, CipherTraits> h_;
};

Result<std::string> keyPath() {
    if (auto x = base::getEnv("XDG_CONFIG_HOME"); x && !x->empty()) {
        return base::joinPath(*x, "velmora-print-agent", "token.key");
    }
    if (auto home = base::getEnv("HOME"); home && !home->empty()) {
        return base::joinPath(*home, ".config", "velmora-print-agent", "token.key");
    }
    return base::fail("HOME no está definido: no sé dónde guardar la clave del token");
}

enum class KeyState { Good, Missing, Damaged };

// Reads the key into key.bytes; a read failure other than a missing file is an error.
Result<KeyState> readKey(const std::string& path, Key& key) {
    auto data = base::readFile(path);
    if (!data) {
        if (base::is(data.error(), base::ErrNotExist)) return KeyState::Missing;
        return base::fail(errorf("no se pudo leer la clave %s: %w", path, data.error()));
    }
    key.bytes = std::move(*data);
    if (key.bytes.size() != kKeySize) {
        wipe(key.bytes);
        return KeyState::Damaged;
    }
    return KeyState::Good;
}

// The user's key, made on first use. A damaged key file (a crash while it was
// written) is replaced: nothing sealed under it could be opened anyway.
Result<void> loadOrCreateKey(Key& key) {
    auto path = keyPath();
    if (!path) return base::fail(path.error());
    base::MutexLock lock(keyMu);
    auto state = readKey(*path, key);
    if (!state) return base::fail(state.error());
    if (*state == KeyState::Good) return {};

    const std::string dir = base::dirName(*path);
    if (auto r = base::mkdirAll(dir, 0700); !r) return base::fail(errorf("no se pudo crear %s: %w", dir, r.error()));
    Key fresh;
    fresh.bytes.resize(kKeySize);
    gcry_randomize(fresh.bytes.data(), kKeySize, GCRY_VERY_STRONG_RANDOM);

    const std::string tmp = *path + "." + std::to_string(::getpid()) + ".tmp";
    if (auto r = base::writeFile(tmp, fresh.bytes, 0600); !r) {
        (void)base::removeFile(tmp, base::IfMissing::Ignore);
        return base::fail(errorf("no se pudo escribir %s: %w", tmp, r.error()));
    }
    if (*state == KeyState::Missing) {
        // link() only creates: when another process made its key meanwhile, that
        // one is kept and used.
        const int rc = ::link(tmp.c_str(), path->c_str());
        const int err = errno;
        (void)base::removeFile(tmp, base::IfMissing::Ignore);
        // The key's name must be on the disk before a config.json sealed with it:
        // a power cut would otherwise leave a pairing that can never be opened.
        base::syncDir(dir);
        if (rc != 0) {
            if (err != EEXIST) return base::fail(errorf("no se pudo guardar %s: %w", *path, base::sysError(err, "link")));
            auto again = readKey(*path, key);
            if (!again) return base::fail(again.error());
            if (*again != KeyState::Good) return base::fail(errorf("la clave %s está dañada", *path));
            return {};
        }
    } else if (auto r = base::renameReplace(tmp, *path); !r) {
        (void)base::removeFile(tmp, base::IfMissing::Ignore);
        return base::fail(errorf("no se pudo guardar %s: %w", *path, r.error()));
    }
    key.bytes = fresh.bytes;
    return {};
}

}  // namespace

Result<std::string> protectToken(std::string_view plain) {
    initCrypto();
    Key key;
    if (auto r = loadOrCreateKey(key); !r) return base::fail(r.error());

    std::string out(1 + kNonceSize + plain.size() + kTagSize, '\0');
    out[0] = kVersion;
    char* nonce = out.data() + 1;
    char* body = nonce + kNonceSize;
    gcry_create_nonce(nonce, kNonceSize);
    Cipher c;
    gcry_error_t e = c.open(key.bytes, std::string_view(nonce, kNonceSize));
    if (e == 0) e = gcry_cipher_encrypt(c.get(), body, plain.size(), plain.data(), plain.size());
    if (e == 0) e = gcry_cipher_gettag(c.get(), body + plain.size(), kTagSize);
    if (e != 0) return base::fail(cryptoError(e));
    return out;
}

bool looksProtected(std::string_view blob) {
    return blob.size() > 1 + kNonceSize + kTagSize && blob[0] == kVersion;
}

Result<std::string> unprotectToken(std::string_view blob) {
    if (blob.size() < 1 + kNonceSize + kTagSize || blob[0] != kVersion) {
        return base::fail("no es un token protegido");
    }
    initCrypto();
    auto path = keyPath();
    if (!path) return base::fail(path.error());
    Key key;
    auto state = readKey(*path, key);
    if (!state) return base::fail(state.error());
    if (*state != KeyState::Good) return base::fail(errorf("no hay una clave válida en %s", *path));

    const std::string_view nonce = blob.substr(1, kNonceSize);
    const std::string_view body = blob.substr(1 + kNonceSize, blob.size() - 1 - kNonceSize - kTagSize);
    const std::string_view tag = blob.substr(blob.size() - kTagSize);
    std::string plain(body);
    Cipher c;
    gcry_error_t e = c.open(key.bytes, nonce);
    if (e == 0) e = gcry_cipher_decrypt(c.get(), plain.data(), plain.size(), nullptr, 0);
    if (e == 0) e = gcry_cipher_checktag(c.get(), tag.data(), tag.size());
    if (e != 0) {
        wipe(plain);
        return base::fail(cryptoError(e));
    }
    return plain;
}

}  // namespace velmora::config::platform
