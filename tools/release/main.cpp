// velmora-release: the maker's side of the self-update. Makes the Ed25519 key
// pair, signs the manifest of a release, and checks a manifest against an
// executable before it is published. The private key lives in a file of its
// own that the agent never sees; its public half goes into the build as
// VELMORA_UPDATE_PUBLIC_KEY.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/base64.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "update/crypto.h"
#include "update/update.h"

namespace {

namespace fs = std::filesystem;
using velmora::base::Result;
using velmora::update::KeyPair;
using velmora::update::Manifest;

const char* kUsage =
    "uso:\n"
    "  velmora-release keygen --secret ARCHIVO\n"
    "      crea la clave privada (no pisa una existente) e imprime la pública,\n"
    "      que va en -DVELMORA_UPDATE_PUBLIC_KEY=...\n"
    "  velmora-release pubkey --secret ARCHIVO\n"
    "  velmora-release sign --secret ARCHIVO --exe EJECUTABLE --version X.Y.Z [--manifest ARCHIVO] [--dir CARPETA]\n"
    "      firma el manifiesto; --dir deja velmora-print-agent.exe y .json listos para /descargas/\n"
    "  velmora-release verify --public CLAVE --manifest ARCHIVO [--exe EJECUTABLE]\n"
    "La clave privada no puede quedar dentro de un repositorio git.\n";

int die(const std::string& msg) {
    std::fprintf(stderr, "velmora-release: %s\n", msg.c_str());
    return 1;
}

std::optional<std::map<std::string, std::string>> parseFlags(int argc, char** argv) {
    std::map<std::string, std::string> out;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (!a.starts_with("--") || i + 1 >= argc) return std::nullopt;
        out[a.substr(2)] = argv[++i];
    }
    return out;
}

// A secret kept in a git work tree ends up committed sooner or later.
std::optional<std::string> gitTreeAbove(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
    for (fs::path d = p.parent_path(); !d.empty(); d = d.parent_path()) {
        if (fs::exists(d / ".git", ec)) return d.string();
        if (d == d.root_path()) break;
    }
    return std::nullopt;
}

Result<KeyPair> readSecret(const std::string& path) {
    auto text = velmora::base::readFile(path);
    if (!text) return velmora::base::fail(velmora::base::wrap("no se pudo leer " + path, text.error()));
    auto raw = velmora::base::base64Decode(velmora::base::trimSpace(*text));
    if (!raw || raw->size() != 64) return velmora::base::fail(path + " no es una clave privada de velmora-release");
    return KeyPair{raw->substr(0, 32), raw->substr(32)};
}

// SHA-256 and length of a file, streamed.
Result<std::pair<std::string, int64_t>> digestFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return velmora::base::fail(velmora::base::wrap("no se pudo abrir " + path, velmora::base::lastSysError()));
    velmora::update::Sha256 d;
    int64_t n = 0;
    char buf[65536];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0) {
            auto err = velmora::base::lastSysError();
            ::close(fd);
            return velmora::base::fail(velmora::base::wrap("no se pudo leer " + path, err));
        }
        if (r == 0) break;
        d.write(buf, static_cast<size_t>(r));
        n += r;
    }
    ::close(fd);
    return std::pair{d.hex(), n};
}

std::string manifestJson(const Manifest& m) {
    nlohmann::ordered_json j;
    j["version"] = m.Version;
    j["sha256"] = m.SHA256;
    j["size"] = m.Size;
    j["signature"] = m.Signature;
    return velmora::base::dumpJsonIndented(j) + "\n";
}

int keygen(const std::string& secretPath) {
    if (auto repo = gitTreeAbove(secretPath)) return die("la clave privada quedaría dentro del repositorio " + *repo);
    auto kp = velmora::update::ed25519Generate();
    if (!kp) return die(kp.error().message());
    // Never overwrites: losing a maker's key strands every installed agent.
    int fd = ::open(secretPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return die("no se pudo crear " + secretPath + ": " + velmora::base::lastSysError().message());
    const std::string text = velmora::base::base64Encode(kp->secret + kp->pub) + "\n";
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        ::unlink(secretPath.c_str());
        return die("no se pudo escribir " + secretPath);
    }
    std::printf("%s\n", velmora::base::base64Encode(kp->pub).c_str());
    return 0;
}

int sign(std::map<std::string, std::string>& f) {
    if (!f.contains("secret") || !f.contains("exe") || !f.contains("version")) return die(std::string("faltan opciones\n") + kUsage);
    const std::string version = f["version"];
    if (!velmora::update::Supported(version)) return die("la versión " + version + " no es X.Y.Z: ningún agente la aceptaría");
    auto kp = readSecret(f["secret"]);
    if (!kp) return die(kp.error().message());
    auto dg = digestFile(f["exe"]);
    if (!dg) return die(dg.error().message());
    if (dg->second <= 0) return die(f["exe"] + " está vacío");
    Manifest m{version, dg->first, dg->second, ""};
    auto sig = velmora::update::ed25519Sign(*kp, velmora::update::SignedMessage(m.Version, m.SHA256));
    if (!sig) return die(sig.error().message());
    m.Signature = velmora::base::base64Encode(*sig);
    const std::string json = manifestJson(m);
    if (f.contains("dir")) {
        const std::string dir = f["dir"];
        if (auto r = velmora::base::mkdirAll(dir, 0755); !r) return die("no se pudo crear " + dir + ": " + r.error().message());
        std::error_code ec;
        const std::string exeOut = velmora::base::joinPath(dir, "velmora-print-agent.exe");
        // Executable first: a manifest never names a file that is not there yet.
        fs::copy_file(f["exe"], exeOut + ".tmp", fs::copy_options::overwrite_existing, ec);
        if (ec) return die("no se pudo copiar " + f["exe"] + ": " + ec.message());
        if (auto r = velmora::base::renameReplace(exeOut + ".tmp", exeOut); !r) return die(r.error().message());
        auto r = velmora::base::writeFileAtomic(velmora::base::joinPath(dir, "velmora-print-agent.json"), json, 0644);
        if (!r) return die(r.error().message());
    }
    if (f.contains("manifest")) {
        auto r = velmora::base::writeFileAtomic(f["manifest"], json, 0644);
        if (!r) return die(r.error().message());
    } else if (!f.contains("dir")) {
        std::fputs(json.c_str(), stdout);
    }
    return 0;
}

int verify(std::map<std::string, std::string>& f) {
    if (!f.contains("public") || !f.contains("manifest")) return die(std::string("faltan opciones\n") + kUsage);
    auto key = velmora::update::decodePublicKey(f["public"]);
    if (!key) return die(key.error().message());
    auto text = velmora::base::readFile(f["manifest"]);
    if (!text) return die("no se pudo leer " + f["manifest"] + ": " + text.error().message());
    auto doc = velmora::base::parseJson(*text, velmora::base::JsonTrailing::Ignore);
    if (!doc) return die("manifiesto ilegible: " + doc.error().message());
    Manifest m;
    auto read = velmora::base::readJsonRecord(*doc, m, [](velmora::base::JsonRecord& r, Manifest& out) {
        r.field("version", out.Version).field("sha256", out.SHA256).field("size", out.Size).field("signature", out.Signature);
    });
    if (!read) return die("manifiesto ilegible: " + read.error().message());
    if (auto r = velmora::update::Verify(m, *key); !r) return die(r.error().message());
    if (f.contains("exe")) {
        auto dg = digestFile(f["exe"]);
        if (!dg) return die(dg.error().message());
        if (dg->second != m.Size) return die("tamaño " + std::to_string(dg->second) + ", se esperaba " + std::to_string(m.Size));
        if (!velmora::base::equalFoldASCII(dg->first, m.SHA256)) return die("el archivo bajado no coincide con el manifiesto");
    }
    std::printf("manifiesto %s firmado y en regla\n", m.Version.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return die(kUsage);
    const std::string cmd = argv[1];
    auto flags = parseFlags(argc, argv);
    if (!flags) return die(kUsage);
    if (cmd == "keygen" && flags->contains("secret")) return keygen((*flags)["secret"]);
    if (cmd == "pubkey" && flags->contains("secret")) {
        auto kp = readSecret((*flags)["secret"]);
        if (!kp) return die(kp.error().message());
        std::printf("%s\n", velmora::base::base64Encode(kp->pub).c_str());
        return 0;
    }
    if (cmd == "sign") return sign(*flags);
    if (cmd == "verify") return verify(*flags);
    return die(kUsage);
}
