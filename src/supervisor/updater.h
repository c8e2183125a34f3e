// The self-update as the running agent carries it out: the periodic update
// work on the scheduler (a check a minute after start and every six hours, an
// install once the agent has had no job for ten minutes), the manual check
// behind "Buscar actualizaciones", the install through update::Apply, and the
// marker that a freshly updated process writes after its first good poll. The
// operations are members of the supervisor (updater.cpp), on its clock; this
// header holds what they need from the world, so that tests can drive processes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/http.h"
#include "process/process.h"
#include "singleton/lock.h"
#include "update/update.h"

namespace velmora::app {

inline constexpr std::chrono::seconds kUpdateTick{60};
inline constexpr std::chrono::seconds kFirstCheckAfter{60};
inline constexpr std::chrono::hours kCheckInterval{6};
inline constexpr std::chrono::minutes kIdleBeforeInstall{10};
inline constexpr std::chrono::seconds kCleanupAfter{120};
inline constexpr std::chrono::seconds kCheckTimeout{30};
inline constexpr std::chrono::seconds kDownloadTimeout{300};
inline constexpr std::chrono::seconds kConfirmLimit{90};
inline constexpr std::chrono::seconds kMarkerPoll{1};
inline constexpr int kReacquireAttempts = 20;
inline constexpr std::chrono::milliseconds kReacquirePause{500};

// What the menu item answers where the agent does not update itself.
inline constexpr std::string_view kDevBuildText = "Esta copia del agente no se actualiza sola (versión de desarrollo).";
inline constexpr std::string_view kNotThisPlatformText =
    "Esta copia del agente no se actualiza sola: las versiones nuevas se publican solo para Windows. "
    "Instalá la nueva a mano cuando haga falta.";

// An install that failed after the lock was given up, and could not take it
// back: another copy holds it and prints, and this one has been told to quit.
extern const base::Error ErrStandDown;

// The path of the running executable with links resolved (the unresolved path
// when resolving fails); an error only when the platform cannot tell at all.
base::Result<std::string> executable();

// The Child of a process that update::StartDetached started.
class processChild final : public update::Child {
public:
    explicit processChild(process::Process p) : p_(std::move(p)) {}
    base::Result<void> Kill() override { return p_.kill(); }
    base::Result<void> Wait() override {
        auto r = p_.wait();
        if (!r) return base::fail(r.error());
        return base::ok();
    }

private:
    process::Process p_;
};

// What the update needs beyond the supervisor's own dependencies; tests
// replace any of it.
struct updateDeps {
    // The running version; the build's own unless a test says otherwise.
    std::string version;
    // Whether the published executable is for this platform at all: the
    // server publishes only the Windows program.
    bool platformUpdates;
    std::function<std::shared_ptr<base::HttpClient>(std::chrono::milliseconds)> newClient;
    std::function<base::Result<update::Manifest>(const base::Context&, base::HttpClient&, std::string_view)> fetch;
    std::function<base::Result<std::string>()> publicKey;
    std::function<base::Result<void>(const base::Context&, base::HttpClient&, std::string_view, const std::string&,
                                     const update::Manifest&)>
        download;
    std::function<base::Result<std::string>()> executable;
    std::function<base::Result<std::unique_ptr<update::Child>>(const std::string&, const std::vector<std::string>&)>
        startNew;
    std::function<base::Result<singleton::Lock>(const std::string&)> acquire;

    updateDeps();
};

}  // namespace velmora::app
