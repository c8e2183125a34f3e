// Self-update, the parts without a supervisor: the signed manifest and the
// verified download; the swap of executables with its rollback; the marker
// files through which a new version confirms that it works and a failed one is
// remembered; the detached start of the new version; and Apply, the fixed
// order of an update over steps that the caller supplies.
//
// Nothing here logs or retries: every failure is returned as an error value.
// The HTTP client and the cancellation handle come from the caller, who also
// chooses their time limits.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/http.h"
#include "process/process.h"

namespace velmora::update {

// ---- manifest and download ----

// One update offer as the server publishes it ("version", "sha256", "size",
// "signature"; member names matched without regard to letter case).
struct Manifest {
    std::string Version;
    std::string SHA256;     // 64 hex digits, either case
    int64_t Size = 0;       // length of the executable; must be > 0
    std::string Signature;  // standard base64 of the Ed25519 signature
};

// Paths under the base URL.
inline constexpr std::string_view kManifestPath = "/descargas/velmora-print-agent.json";
inline constexpr std::string_view kExecutablePath = "/descargas/velmora-print-agent.exe";
// The most of a manifest body that is read.
inline constexpr size_t kManifestLimit = 65536;

// GET base URL (trailing "/" removed) + kManifestPath and reads the manifest.
// Does not check the signature.
base::Result<Manifest> FetchManifest(std::stop_token stop, base::SteadyClock::time_point deadline,
                                     base::HttpClient& client, std::string_view baseURL);

// The maker's public key built into this agent (the CMake setting
// VELMORA_UPDATE_PUBLIC_KEY), 32 bytes; "clave pública del agente inválida"
// when the setting is not standard base64 of exactly 32 bytes (an unset key
// included).
base::Result<std::string> PublicKey();
// The same decoding for any key text.
base::Result<std::string> decodePublicKey(std::string_view text);
extern const base::Error ErrBadPublicKey;

// Version, one line feed, SHA-256 text, exactly as they stand.
std::string SignedMessage(std::string_view version, std::string_view sha256);

// Nil when m is signed (pure Ed25519) under publicKey and names a size.
base::Result<void> Verify(const Manifest& m, std::string_view publicKey);

// Three base-10 parts, each a non-negative 64-bit integer (leading zeros and
// one leading sign allowed); nullopt when the text is not such a version.
std::optional<std::array<int64_t, 3>> parse(std::string_view version);
// True only when both are readable and candidate is greater.
bool Newer(std::string_view candidate, std::string_view current);
// Whether parse reads the version; a development build's version is not.
bool Supported(std::string_view version);

// GETs url into dest, reading at most m.Size + 1 bytes, and checks length and
// SHA-256 against m. A non-200 answer leaves dest alone; any failure after
// dest was created removes it.
base::Result<void> Download(std::stop_token stop, base::SteadyClock::time_point deadline, base::HttpClient& client,
                            std::string_view url,
                            const std::string& dest, const Manifest& m);

// ---- executables ----

struct Paths {
    std::string exe;     // the running executable, unchanged
    std::string newExe;  // base + ".new.exe"
    std::string oldExe;  // base + ".old.exe"
};
// base is exe without its extension (from the last dot after the last "/" or
// "\\"), or exe itself when there is none.
Paths PathsFor(std::string_view exe);

using RenameFunc = std::function<base::Result<void>(const std::string& from, const std::string& to)>;

// Running exe aside to old, new into the usual place. Never overwrites or
// deletes the running file, only renames it.
base::Result<void> Swap(const std::string& exe, const std::string& newExe, const std::string& oldExe);
// Puts old back at exe and removes the failed new version. rename defaults to
// the platform's; tests hand in a failing one.
base::Result<void> Rollback(const std::string& exe, const std::string& newExe, const std::string& oldExe,
                            const RenameFunc& rename = {});
// Removes exe's ".new.exe" companion; reports nothing.
void CleanupStaleNew(const std::string& exe);

// ---- markers in the agent folder ----

inline constexpr std::string_view kMarkerFile = "update-ok";
inline constexpr std::string_view kBadFile = "update-bad.txt";

// "update-ok" holds the confirming version, without a line end.
base::Result<void> WriteMarker(const std::string& dir, std::string_view version);
// The text of "update-ok" trimmed of white space; "" when there is none.
std::string MarkerVersion(const std::string& dir);
void ClearMarker(const std::string& dir);
// Appends version and a line feed to "update-bad.txt".
base::Result<void> MarkBad(const std::string& dir, std::string_view version);
// Whether a white-space separated piece of "update-bad.txt" equals version.
bool IsBad(const std::string& dir, std::string_view version);

// ---- the new process ----

// Starts program with args, detached (DETACHED_PROCESS |
// CREATE_NEW_PROCESS_GROUP; natively a session of its own), standard streams on
// the null device, and returns as soon as the process exists.
base::Result<process::Process> StartDetached(const std::string& program, const std::vector<std::string>& args);

// A started process: Kill ends it at once, Wait blocks until it has ended (one
// that has already ended counts as success).
class Child {
public:
    virtual ~Child() = default;
    virtual base::Result<void> Kill() = 0;
    virtual base::Result<void> Wait() = 0;
};

// What Apply calls, in its fixed order: the running agent's own steps, or a
// test's.
class Steps {
public:
    virtual ~Steps() = default;
    virtual base::Result<void> Pause() = 0;
    virtual base::Result<void> ReleaseLock() = 0;
    virtual base::Result<void> SwapFiles() = 0;
    virtual base::Result<std::unique_ptr<Child>> StartNew() = 0;
    // Whether the new version confirmed within limit.
    virtual bool WaitConfirmed(std::chrono::milliseconds limit) = 0;
    virtual base::Result<void> RestoreOld() = 0;
    virtual base::Result<void> ReacquireLock() = 0;
    virtual void Resume() = 0;
    virtual base::Result<void> MarkFailed() = 0;
    virtual void ExitOld() = 0;
    // What went wrong on the way back; nowhere unless overridden.
    virtual void Log(const std::string& text) { (void)text; }
    // Ends this process without printing again, after a failure where the lock
    // could not be retaken: another copy holds it and prints. Nothing unless
    // overridden.
    virtual void StandDown() {}
};

// "la versión nueva no arrancó bien y se volvió a la anterior": the new version
// was started, did not confirm, and the previous one is back in place.
extern const base::Error ErrNewVersionFailed;
// "no se pudo volver a la versión anterior": the new version failed and
// RestoreOld failed too; the error's text says what each step found.
extern const base::Error ErrRollbackFailed;

// Pause, release the lock, swap, start the new version and wait up to limit
// for its confirmation; on the way back out of any failure, files first, then
// the lock, then the print loop, then the bad-version record. When the lock
// cannot be retaken, printing is not resumed and StandDown comes last. Nil only
// when the new version confirmed and ExitOld was called.
base::Result<void> Apply(std::chrono::milliseconds limit, Steps& steps);

// RestoreOld, logging its failure through Log when there is one.
base::Result<void> rollback(Steps& steps);

}  // namespace velmora::update
