#include "config/config.h"

#include "base/base64.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "config/default_base_url.h"
#include "config/platform.h"

namespace velmora::config {

using base::Error;
using base::Result;
using base::errorf;

const Error ErrTokenUnusable("el token guardado tiene caracteres que no pueden ir en un pedido");
const Error ErrNoLocalAppData("LOCALAPPDATA no está definido: no sé dónde guardar la configuración");

namespace {

constexpr int kFolderMode = 0700;
constexpr int kFileMode = 0600;

// A token goes in a request header: a line break in it would add headers.
bool headerSafe(std::string_view token) {
    for (unsigned char c : token) {
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

Config defaults() { return Config{DefaultBaseURL(), "", ""}; }

void readConfig(base::JsonRecord& r, Config& c) {
    r.field("baseUrl", c.BaseURL).field("agentToken", c.AgentToken).field("tenantSlug", c.TenantSlug);
}

// The plain token from the file's value: protected bytes in base64, or, from an
// older file, the token itself. Protected bytes that do not open (the file was
// copied from another PC or user, the key is gone) are an error: sent as the
// token they would only read as a revocation later.
Result<std::string> recoverToken(const std::string& stored) {
    if (stored.empty()) return stored;
    auto blob = base::base64Decode(stored);
    if (!blob || !platform::looksProtected(*blob)) return stored;
    auto plain = platform::unprotectToken(*blob);
    if (!plain) {
        return base::fail(errorf("el token guardado no se puede abrir con este usuario en esta PC: %w", plain.error()));
    }
    return *plain;
}

// The override, then the fallback and the trailing slashes.
void settleBaseURL(Config& cfg) {
    if (auto env = base::getEnv("VELMORA_BASE_URL")) {
        std::string_view v = base::trimSpace(*env);
        if (!v.empty()) cfg.BaseURL = std::string(v);
    }
    while (!cfg.BaseURL.empty() && cfg.BaseURL.back() == '/') cfg.BaseURL.pop_back();
    // After the slashes: "/" alone names no service either.
    if (base::trimSpace(cfg.BaseURL).empty()) cfg.BaseURL = DefaultBaseURL();
    while (!cfg.BaseURL.empty() && cfg.BaseURL.back() == '/') cfg.BaseURL.pop_back();
}

}  // namespace

bool Config::Paired() const { return !base::trimSpace(AgentToken).empty(); }

const std::string& DefaultBaseURL() {
    static const std::string url = VELMORA_DEFAULT_BASE_URL;
    return url;
}

Result<std::string> Path() {
    auto home = platform::dataHome();
    if (!home) return base::fail(ErrNoLocalAppData);
    return base::joinPath(*home, "Velmora", "print-agent", "config.json");
}

Result<std::string> Dir() {
    auto path = Path();
    if (!path) return base::fail(path.error());
    return base::dirName(*path);
}

Loaded Load() {
    Config cfg = defaults();
    auto path = Path();
    if (!path) return {defaults(), path.error()};

    auto data = base::readFile(*path);
    if (data) {
        // parseJson skips a byte order mark itself.
        auto doc = base::parseJson(*data);
        Result<void> decoded = doc ? base::readJsonRecord(*doc, cfg, readConfig) : base::fail(doc.error());
        if (!decoded) {
            return {defaults(), errorf("la configuración en %s está corrupta: %w", *path, decoded.error())};
        }
        auto token = recoverToken(cfg.AgentToken);
        // A blank token pairs nothing and is never sent.
        if (token && !base::trimSpace(*token).empty() && !headerSafe(*token)) token = base::fail(ErrTokenUnusable);
        if (!token) return {defaults(), errorf("la configuración en %s está corrupta: %w", *path, token.error())};
        cfg.AgentToken = std::move(*token);
    } else if (!base::is(data.error(), base::ErrNotExist)) {
        return {defaults(), errorf("no se pudo leer %s: %w", *path, data.error())};
    }

    settleBaseURL(cfg);
    return {std::move(cfg), std::nullopt};
}

std::string FreshBaseURL() {
    Config cfg = defaults();
    settleBaseURL(cfg);
    return cfg.BaseURL;
}

Result<void> Save(const Config& cfg) {
    auto path = Path();
    if (!path) return base::fail(path.error());

    const std::string dir = base::dirName(*path);
    if (auto r = base::mkdirAll(dir, kFolderMode); !r) {
        return base::fail(errorf("no se pudo crear %s: %w", dir, r.error()));
    }
    // The token goes nowhere another user could read or swap.
    if (auto r = base::checkPrivateFolder(dir); !r) return base::fail(r.error());

    std::string token;
    if (!cfg.AgentToken.empty()) {
        auto blob = platform::protectToken(cfg.AgentToken);
        if (!blob) return base::fail(errorf("no se pudo proteger el token: %w", blob.error()));
        token = base::base64Encode(*blob);
    }
    nlohmann::ordered_json doc;
    doc["baseUrl"] = cfg.BaseURL;
    doc["agentToken"] = token;
    doc["tenantSlug"] = cfg.TenantSlug;
    // Written with invalid UTF-8 replaced, so encoding cannot fail.
    const std::string bytes = base::dumpJsonIndented(doc) + "\n";

    if (auto r = base::writeFileAtomic(*path, bytes, kFileMode, "no se pudo guardar"); !r) return base::fail(r.error());
    if (auto r = base::chmod(*path, kFileMode); !r) {
        return base::fail(errorf("no se pudieron ajustar los permisos de %s: %w", *path, r.error()));
    }
    return {};
}

Result<void> Clear() {
    auto path = Path();
    if (!path) return base::fail(path.error());
    if (auto r = base::removeFile(*path, base::IfMissing::Ignore); !r) {
        return base::fail(errorf("no se pudo borrar %s: %w", *path, r.error()));
    }
    // An unpair undone by a power cut would pair the PC again behind the user's back.
    base::syncDir(base::dirName(*path));
    return {};
}

}  // namespace velmora::config
