// velmora-release: the maker's side of the self-update. Makes the Ed25519 key
// pair, signs the exe with Authenticode (osslsigncode) and then the manifest of
// the signed bytes, and checks a manifest against an executable before it is
// published. The private key lives in a file of its own that the agent never
// sees; its public half goes into the build as VELMORA_UPDATE_PUBLIC_KEY.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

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

// Printed after a fault in the command line or missing options.
const char* kUsage =
    "uso:\n"
    "  velmora-release keygen --secret ARCHIVO\n"
    "      crea la clave privada (no pisa una existente) e imprime la pública,\n"
    "      que va en -DVELMORA_UPDATE_PUBLIC_KEY=...\n"
    "  velmora-release pubkey --secret ARCHIVO\n"
    "  velmora-release sign --secret ARCHIVO --exe EJECUTABLE --version X.Y.Z [--manifest ARCHIVO] [--dir CARPETA]\n"
    "                       [--pfx ARCHIVO | --cert ARCHIVO --key ARCHIVO] [--password-file ARCHIVO] [--timestamp URL]\n"
    "      firma el ejecutable con Authenticode (si hay certificado) y después el manifiesto;\n"
    "      --dir deja velmora-print-agent.exe y .json listos para /descargas/\n"
    "      el certificado también por VELMORA_SIGN_PFX, o VELMORA_SIGN_CERT y VELMORA_SIGN_KEY;\n"
    "      su contraseña por VELMORA_SIGN_PASSWORD o VELMORA_SIGN_PASSWORD_FILE, nunca en la línea de comandos\n"
    "  velmora-release verify --public CLAVE --manifest ARCHIVO [--exe EJECUTABLE]\n"
    "La clave privada no puede quedar dentro de un repositorio git.\n";

// Returns 1 so callers can write "return die(...)" as the exit status.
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
    // weakly_canonical resolves whatever part of the path already exists, so the walk up starts
    // from the real parent folder even when the key file has not been made yet.
    fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
    for (fs::path d = p.parent_path(); !d.empty(); d = d.parent_path()) {
        // exists() holds for a .git file as well as a .git folder.
        if (fs::exists(d / ".git", ec)) return d.string();
        // At the root, parent_path() returns the root itself, so without this test the loop would
        // never end.
        if (d == d.root_path()) break;
    }
    return std::nullopt;
}

// The file holds base64 of 64 bytes, the 32-byte secret followed by the 32-byte public half, as
// keygen writes them. Space around the text, such as keygen's final newline, is trimmed first.
Result<KeyPair> readSecret(const std::string& path) {
    auto text = velmora::base::readFile(path);
    if (!text) return velmora::base::fail(velmora::base::wrap("no se pudo leer " + path, text.error()));
    auto raw = velmora::base::base64Decode(velmora::base::trimSpace(*text));
    // A decode failure or any length other than 64 gets the same "not a key" error.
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
        // Reads 64 KiB at a time, so large executables are never held in memory whole.
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0) {
            // The error is taken before close(), which could change errno.
            auto err = velmora::base::lastSysError();
            ::close(fd);
            return velmora::base::fail(velmora::base::wrap("no se pudo leer " + path, err));
        }
        if (r == 0) break;
        d.write(buf, static_cast<size_t>(r));
        n += r;
    }
    ::close(fd);
    // Returns the hex digest with the byte count, which become the manifest's sha256 and size.
    return std::pair{d.hex(), n};
}

std::string manifestJson(const Manifest& m) {
    // ordered_json keeps insertion order, so the manifest always lists version, sha256, size and
    // signature in that order.
    nlohmann::ordered_json j;
    j["version"] = m.Version;
    j["sha256"] = m.SHA256;
    j["size"] = m.Size;
    j["signature"] = m.Signature;
    return velmora::base::dumpJsonIndented(j) + "\n";
}

int keygen(const std::string& secretPath) {
    // Refused before any key is made, so nothing is left behind inside a repository.
    if (auto repo = gitTreeAbove(secretPath)) return die("la clave privada quedaría dentro del repositorio " + *repo);
    auto kp = velmora::update::ed25519Generate();
    if (!kp) return die(kp.error().message());
    // Never overwrites: losing a maker's key strands every installed agent.
    int fd = ::open(secretPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return die("no se pudo crear " + secretPath + ": " + velmora::base::lastSysError().message());
    const std::string text = velmora::base::base64Encode(kp->secret + kp->pub) + "\n";
    // fsync before reporting success, so the key is on disk before the public half is printed and
    // used in a build.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    // close() is evaluated before "ok", so the descriptor is closed even when the write failed.
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        ::unlink(secretPath.c_str());
        return die("no se pudo escribir " + secretPath);
    }
    // Only the public half reaches stdout, ready for -DVELMORA_UPDATE_PUBLIC_KEY.
    std::printf("%s\n", velmora::base::base64Encode(kp->pub).c_str());
    return 0;
}

// The Authenticode certificate: paths from options or the environment, the
// password from the environment or a file. Never from argv, which every user
// of the machine can read in the process list.
struct SigningCert {
    std::string pfx;  // a PKCS#12 file, or
    std::string cert, key;  // a certificate chain and its key in PEM
    std::string password;
    std::string timestamp;  // an RFC 3161 server: the signature then outlives the certificate

    SigningCert() = default;
    SigningCert(const SigningCert&) = delete;
    SigningCert& operator=(const SigningCert&) = delete;
    // explicit_bzero wipes the password even though the object is being destroyed. The copy
    // operations are deleted so the password stays in one object.
    ~SigningCert() { explicit_bzero(password.data(), password.size()); }
};

// A flag beats the environment; with neither, the result is an empty string, which the callers
// read as not set. The map is non-const only because operator[] needs it.
std::string optionOrEnv(std::map<std::string, std::string>& f, const char* flag, const char* env) {
    if (f.contains(flag)) return f[flag];
    return velmora::base::getEnv(env).value_or("");
}

// Nothing configured is not an error: the release is a development build.
Result<bool> signingCert(std::map<std::string, std::string>& f, SigningCert& out) {
    using velmora::base::fail;
    // Refused even when a certificate is not used: a password on argv is already exposed.
    if (f.contains("password") || f.contains("pass")) {
        return fail("la contraseña del certificado no va en la línea de comandos (la ven los otros usuarios): "
                    "usá VELMORA_SIGN_PASSWORD o --password-file");
    }
    out.pfx = optionOrEnv(f, "pfx", "VELMORA_SIGN_PFX");
    out.cert = optionOrEnv(f, "cert", "VELMORA_SIGN_CERT");
    out.key = optionOrEnv(f, "key", "VELMORA_SIGN_KEY");
    out.timestamp = optionOrEnv(f, "timestamp", "VELMORA_SIGN_TIMESTAMP");
    // The timestamp alone does not count as a certificate.
    if (out.pfx.empty() && out.cert.empty() && out.key.empty()) return false;
    // A PKCS#12 file and a PEM pair exclude each other; a PEM pair needs both its certificate and
    // its key.
    if (!out.pfx.empty() && (!out.cert.empty() || !out.key.empty())) {
        return fail("dos certificados de firma: VELMORA_SIGN_PFX, o VELMORA_SIGN_CERT y VELMORA_SIGN_KEY, no los dos");
    }
    if (out.pfx.empty() && (out.cert.empty() || out.key.empty())) {
        return fail("el certificado de firma necesita VELMORA_SIGN_CERT y VELMORA_SIGN_KEY juntos");
    }
    for (const std::string& p : {out.pfx, out.cert, out.key}) {
        if (!p.empty() && !velmora::base::exists(p)) return fail("no existe el archivo de firma " + p);
    }
    // The password comes from exactly one place, a file or VELMORA_SIGN_PASSWORD; both at once is
    // an error, and neither leaves it empty.
    const std::string passFile = optionOrEnv(f, "password-file", "VELMORA_SIGN_PASSWORD_FILE");
    auto inEnv = velmora::base::getEnv("VELMORA_SIGN_PASSWORD");
    if (!passFile.empty() && inEnv) return fail("la contraseña del certificado viene dos veces: archivo o VELMORA_SIGN_PASSWORD, no los dos");
    if (!passFile.empty()) {
        auto text = velmora::base::readFile(passFile);
        if (!text) return fail(velmora::base::wrap("no se pudo leer " + passFile, text.error()));
        out.password = std::move(*text);
        // The line an editor or echo leaves at the end is not part of it.
        while (!out.password.empty() && (out.password.back() == '\n' || out.password.back() == '\r')) out.password.pop_back();
    } else if (inEnv) {
        out.password = std::move(*inEnv);
    }
    return true;
}

// A folder only this user can enter, removed with everything in it.
struct PrivateDir {
    std::string path;
    PrivateDir() = default;
    // mkdtemp fills in the XXXXXX in place, which is why it gets templ's writable buffer, and it
    // creates the folder with mode 0700. On failure, path stays empty and the destructor removes
    // nothing.
    Result<void> make() {
        const std::string base = velmora::base::getEnv("TMPDIR").value_or("/tmp");
        std::string templ = velmora::base::joinPath(base, "velmora-release.XXXXXX");
        if (::mkdtemp(templ.data()) == nullptr) {
            return velmora::base::fail(velmora::base::wrap("no se pudo crear una carpeta temporal en " + base,
                                                           velmora::base::lastSysError()));
        }
        path = templ;
        return {};
    }
    PrivateDir(const PrivateDir&) = delete;
    PrivateDir& operator=(const PrivateDir&) = delete;
    ~PrivateDir() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

// osslsigncode signs `in` into `out`. Its password arrives through a file of
// mode 600 in a private folder (-readpass), so it is neither on argv nor in the
// child's environment.
Result<void> authenticode(const SigningCert& c, const std::string& dir, const std::string& in, const std::string& out) {
    using velmora::base::fail;
    const std::string passFile = velmora::base::joinPath(dir, "pass");
    // O_EXCL and O_NOFOLLOW make the open fail rather than write into a file or symlink already
    // there. The folder is the PrivateDir made by sign.
    int fd = ::open(passFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(velmora::base::wrap("no se pudo crear el archivo de la contraseña", velmora::base::lastSysError()));
    bool ok = ::write(fd, c.password.data(), c.password.size()) == static_cast<ssize_t>(c.password.size());
    ok = ::close(fd) == 0 && ok;
    if (!ok) return fail("no se pudo escribir el archivo de la contraseña");

    std::vector<std::string> args{"osslsigncode", "sign"};
    if (!c.pfx.empty()) {
        args.insert(args.end(), {"-pkcs12", c.pfx});
    } else {
        args.insert(args.end(), {"-certs", c.cert, "-key", c.key});
    }
    // -readpass takes the password from the file just written. -h sha256 picks the digest.
    args.insert(args.end(), {"-readpass", passFile, "-h", "sha256", "-n", "Velmora Print Agent"});
    if (!c.timestamp.empty()) args.insert(args.end(), {"-ts", c.timestamp});
    args.insert(args.end(), {"-in", in, "-out", out});
    // argv points into the strings of args, so args must live until the spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // The child gets this environment minus VELMORA_SIGN_PASSWORD, which it gets through the file
    // instead.
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string_view(*e).starts_with("VELMORA_SIGN_PASSWORD=")) continue;
        envp.push_back(*e);
    }
    envp.push_back(nullptr);

    // Never a prompt on the terminal; what it prints goes to our stderr, so
    // that stdout stays the manifest's.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // stdin is /dev/null, so a prompt for a password reads end of file at once rather than waiting
    // on the terminal.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // dup2(2, 1) points the child's stdout at our stderr.
    posix_spawn_file_actions_adddup2(&fa, 2, 1);
    pid_t pid = 0;
    // posix_spawnp searches PATH and returns its error code instead of setting errno, so ENOENT
    // here means the program is not installed.
    const int err = ::posix_spawnp(&pid, "osslsigncode", &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (err == ENOENT) return fail("no está osslsigncode (paquete osslsigncode): sin él no se puede firmar el ejecutable");
    if (err != 0) return fail("no se pudo ejecutar osslsigncode: " + std::string(::strerror(err)));
    int status = 0;
    // Retried on EINTR so a signal does not abandon a child that is still signing.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail("no se pudo esperar a osslsigncode: " + std::string(::strerror(errno)));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("osslsigncode no pudo firmar " + in);
    // An exit status of 0 is not enough on its own: the signed file must also exist.
    if (!velmora::base::exists(out)) return fail("osslsigncode no dejó el ejecutable firmado");
    return {};
}

// The "FileVersion" text of the exe's version record, found the way the
// record lays it out: a String block (length, value length, type 1 for text),
// its UTF-16 key, padding to four bytes, the UTF-16 value. Nothing when the
// exe has no record (a test program, say).
std::optional<std::string> fileVersionOf(const std::string& exe) {
    // Built once: "FileVersion" in UTF-16LE plus its two-byte terminator, 24 bytes.
    static const std::string key = [] {
        std::string k;
        for (char c : std::string_view("FileVersion")) k += {c, '\0'};
        return k + std::string(2, '\0');
    }();
    auto le16 = [&](size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(exe[at]) | static_cast<unsigned char>(exe[at + 1]) << 8); };
    // Scans every match of the key. A match counts only when the type word before it is 1 (text),
    // and k < 6 skips a match too early to have a length word.
    for (size_t k = exe.find(key); k != std::string::npos; k = exe.find(key, k + 1)) {
        if (k < 6 || le16(k - 2) != 1) continue;
        // The value stops at the end of the block its length word gives, and never past the end of
        // the file.
        const size_t end = std::min(exe.size(), k - 6 + le16(k - 6));
        std::string out;
        // The value starts at the first offset divisible by 4 after the key: k = 100 gives 124,
        // and k = 102 gives 126, rounded up to 128. It ends at a zero UTF-16 unit or at the block
        // end; characters outside ASCII become '?'.
        for (size_t v = (k + key.size() + 3) & ~size_t{3}; v + 1 < end && le16(v) != 0; v += 2) {
            const unsigned c = le16(v);
            out += c < 0x80 ? static_cast<char>(c) : '?';
        }
        // The first match that passes is the answer, even when its value is empty.
        return out;
    }
    return std::nullopt;
}

int sign(std::map<std::string, std::string>& f) {
    // secret, exe and version are required; the certificate and the outputs are optional.
    if (!f.contains("secret") || !f.contains("exe") || !f.contains("version")) return die(std::string("faltan opciones\n") + kUsage);
    const std::string version = f["version"];
    if (!velmora::update::Supported(version)) return die("la versión " + version + " no es X.Y.Z: ningún agente la aceptaría");
    auto kp = readSecret(f["secret"]);
    if (!kp) return die(kp.error().message());
    {
        // The exe is read in this inner block so its bytes are freed before signing.
        auto bytes = velmora::base::readFile(f["exe"]);
        if (!bytes) return die(velmora::base::wrap("no se pudo leer " + f["exe"], bytes.error()).message());
        if (bytes->empty()) return die(f["exe"] + " está vacío");
        // An exe that names another version would be installed, would confirm
        // as that other version, and every PC would roll it back after 90 s.
        if (auto inExe = fileVersionOf(*bytes); inExe && *inExe != version) {
            return die("el ejecutable es la versión " + *inExe + " según sus recursos, no " + version +
                       ": los agentes lo instalarían y lo volverían atrás por no confirmar");
        }
    }
    SigningCert cert;
    auto haveCert = signingCert(f, cert);
    if (!haveCert) return die(haveCert.error().message());
    // The manifest is made from the bytes that are published: the signed ones.
    std::string published = f["exe"];
    // Declared here so the folder, and the signed exe in it, stays until sign returns, after the
    // copy to --dir.
    PrivateDir tmp;
    if (*haveCert) {
        // The signed exe lives only in the temporary folder, which is removed when sign returns,
        // so --dir is where it must end up.
        if (!f.contains("dir")) return die("con certificado de firma hace falta --dir: ahí queda el ejecutable firmado");
        if (auto r = tmp.make(); !r) return die(r.error().message());
        published = velmora::base::joinPath(tmp.path, "velmora-print-agent.exe");
        if (auto r = authenticode(cert, tmp.path, f["exe"], published); !r) return die(r.error().message());
        std::fputs("velmora-release: ejecutable firmado con Authenticode\n", stderr);
    } else {
        std::fputs("velmora-release: sin certificado de firma (VELMORA_SIGN_PFX, o VELMORA_SIGN_CERT y VELMORA_SIGN_KEY): "
                   "el ejecutable sale sin firmar, como versión de desarrollo\n", stderr);
    }
    // Hashes the signed file when there is a certificate, the given exe otherwise.
    auto dg = digestFile(published);
    if (!dg) return die(dg.error().message());
    Manifest m{version, dg->first, dg->second, ""};
    // The signature covers the message built from the version and the hash; size is filled in from
    // the file but is not passed to the signature here.
    auto sig = velmora::update::ed25519Sign(*kp, velmora::update::SignedMessage(m.Version, m.SHA256));
    if (!sig) return die(sig.error().message());
    m.Signature = velmora::base::base64Encode(*sig);
    const std::string json = manifestJson(m);
    // With --dir, the exe and its manifest both go there under the names the panel serves.
    if (f.contains("dir")) {
        const std::string dir = f["dir"];
        if (auto r = velmora::base::mkdirAll(dir, 0755); !r) return die("no se pudo crear " + dir + ": " + r.error().message());
        std::error_code ec;
        const std::string exeOut = velmora::base::joinPath(dir, "velmora-print-agent.exe");
        // Executable first: a manifest never names a file that is not there yet.
        fs::copy_file(published, exeOut + ".tmp", fs::copy_options::overwrite_existing, ec);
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

// Checks the manifest's signature with the public key, then, if --exe is given, that the file's
// size and SHA-256 match it. Any failed step ends the command with status 1.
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
    // The signature is checked before the file is compared, so an unsigned manifest fails even
    // with a matching exe.
    if (auto r = velmora::update::Verify(m, *key); !r) return die(r.error().message());
    if (f.contains("exe")) {
        auto dg = digestFile(f["exe"]);
        if (!dg) return die(dg.error().message());
        if (dg->second != m.Size) return die("tamaño " + std::to_string(dg->second) + ", se esperaba " + std::to_string(m.Size));
        // Compared without regard to case, so a digest written in capital hex letters still
        // matches.
        if (!velmora::base::equalFoldASCII(dg->first, m.SHA256)) return die("el archivo bajado no coincide con el manifiesto");
    }
    std::printf("manifiesto %s firmado y en regla\n", m.Version.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return die(kUsage);
    const std::string cmd = argv[1];
    // Flags are parsed before the command is checked, so a malformed flag shows the usage text
    // whatever the command.
    auto flags = parseFlags(argc, argv);
    if (!flags) return die(kUsage);
    // keygen and pubkey without --secret fall through to the usage text at the end.
    if (cmd == "keygen" && flags->contains("secret")) return keygen((*flags)["secret"]);
    if (cmd == "pubkey" && flags->contains("secret")) {
        // Prints the public half again from an existing key file, so the key never needs to be
        // made twice.
        auto kp = readSecret((*flags)["secret"]);
        if (!kp) return die(kp.error().message());
        std::printf("%s\n", velmora::base::base64Encode(kp->pub).c_str());
        return 0;
    }
    if (cmd == "sign") return sign(*flags);
    if (cmd == "verify") return verify(*flags);
    return die(kUsage);
}
