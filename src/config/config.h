// The configuration store: the pairing of this PC (service URL, agent token,
// venue) in config.json inside the agent folder, one file per user. Nothing is
// kept in memory; every caller reads the file afresh.
//
// The token is never written in the clear. The windows build protects it with
// DPAPI for the current user. The native build encrypts it under a per-user key
// kept outside the agent folder (velmora-print-agent/token.key under
// XDG_CONFIG_HOME, else HOME/.config), so config.json alone never yields it.
// A token that cannot be recovered that way is taken as written, so a file
// holding a plain token still loads and the next Save protects it.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace velmora::config {

struct Config {
    std::string BaseURL;     // no trailing "/" after Load
    std::string AgentToken;  // the plain token in memory; empty while unpaired
    std::string TenantSlug;  // the venue

    // True when the token, trimmed of white space, is not empty.
    bool Paired() const;
};

// Path()'s error when there is no folder to keep the configuration in:
// "LOCALAPPDATA no está definido: no sé dónde guardar la configuración".
extern const base::Error ErrNoLocalAppData;
// Load's cause when the stored token holds control characters (a line break
// would add request headers): the file must be deleted and the PC paired again.
extern const base::Error ErrTokenUnusable;

// The service's base URL when neither the file nor VELMORA_BASE_URL gives one.
const std::string& DefaultBaseURL();

// The full path of config.json: %LOCALAPPDATA%\Velmora\print-agent\config.json.
// The native build takes the first of LOCALAPPDATA, XDG_DATA_HOME and
// HOME/.local/share that is set and not empty. Touches nothing on disk.
base::Result<std::string> Path();
// The agent folder (the folder of Path()), or Path()'s error unchanged.
base::Result<std::string> Dir();

// What Load gives: the configuration, and an error when it could not be read.
// With an error set, cfg holds only the default base URL and is not to be used.
struct Loaded {
    Config cfg;
    std::optional<base::Error> err;
};

// Reads the file; a missing file gives the defaults without error.
// VELMORA_BASE_URL, when not blank, replaces the base URL.
Loaded Load();
// The base URL that a missing file loads with: VELMORA_BASE_URL when it is set,
// else the default. For pairing over a file that cannot be read.
std::string FreshBaseURL();
// Writes the whole file through a temporary file and a rename, mode 0600.
base::Result<void> Save(const Config& cfg);
// Deletes the file; a missing file counts as deleted.
base::Result<void> Clear();

}  // namespace velmora::config
