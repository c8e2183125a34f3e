// The self-update as the running agent carries it out: the periodic update
// work (a check a minute after start and every six hours, an install once the
// agent has had no job for ten minutes), started by the scheduler and run on
// the updater's own worker, since it waits for the network, a child process
// and a person; the manual check
// behind "Buscar actualizaciones", the install through update::Apply, and the
// marker that a freshly updated process writes after its first good poll.
//
// It drives the agent only through updateHost: pause the print loop and wait
// until it holds still, resume it, give up and take back the single-instance
// lock, and read what it needs to know (whether the loop runs, when a poll
// last brought jobs, the quit, the tray).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/scheduler.h"
#include "base/worker.h"
#include "config/config.h"
#include "net/http.h"
#include "process/process.h"
#include "singleton/lock.h"
#include "supervisor/trayui.h"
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
// How long the update worker keeps its thread after its last piece of work.
inline constexpr std::chrono::seconds kWorkerIdleEnd{5};

// What the menu item answers where the agent does not update itself.
inline constexpr std::string_view kDevBuildText = "Esta copia del agente no se actualiza sola (versión de desarrollo).";
inline constexpr std::string_view kNotThisPlatformText =
    "Esta copia del agente no se actualiza sola: las versiones nuevas se publican solo para Windows. "
    "Instalá la nueva a mano cuando haga falta.";

// "el agente no está conectado; se reintenta más tarde": no print loop runs
// that could be paused for an install.
extern const base::Error ErrNotConnected;
// "el agente se está cerrando; la actualización queda para el próximo arranque"
extern const base::Error ErrShuttingDown;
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

// Where new versions come from: the server's manifest and executable, and
// the key that signs them.
class updateSource {
public:
    virtual ~updateSource() = default;
    // A client for one check or download, with that time limit.
    virtual std::shared_ptr<base::HttpClient> client(std::chrono::milliseconds timeout) = 0;
    virtual base::Result<update::Manifest> fetch(std::stop_token stop, base::SteadyClock::time_point deadline,
                                                 base::HttpClient& client,
                                                 std::string_view baseURL) = 0;
    virtual base::Result<std::string> publicKey() = 0;
    // url into dest, checked against m.
    virtual base::Result<void> download(std::stop_token stop, base::SteadyClock::time_point deadline,
                                        base::HttpClient& client, std::string_view url,
                                        const std::string& dest, const update::Manifest& m) = 0;
};

// This PC's side of an install: the running executable, the new version's
// process and the single-instance lock handed over to it.
class updateLocal {
public:
    virtual ~updateLocal() = default;
    virtual base::Result<std::string> executable() = 0;
    // Starts program detached.
    virtual base::Result<std::unique_ptr<update::Child>> startNew(const std::string& program,
                                                                  const std::vector<std::string>& args) = 0;
    virtual base::Result<singleton::Lock> acquire(const std::string& lockPath) = 0;
};

// The real ones: the server through HTTPS, this PC's files and processes.
std::shared_ptr<updateSource> serverSource();
std::shared_ptr<updateLocal> thisPC();

// What the update needs from the world; tests replace any of it.
struct updateDeps {
    // The running version; the build's own unless a test says otherwise.
    std::string version;
    // Whether the published executable is for this platform at all: the
    // server publishes only the Windows program.
    bool platformUpdates;
    // The version an update came from when this process was started by one
    // ("-after-update"); empty on an ordinary start.
    std::string afterUpdate;
    std::shared_ptr<updateSource> source = serverSource();
    std::shared_ptr<updateLocal> local = thisPC();

    updateDeps();
};

// The agent as the update work sees it.
class updateHost {
public:
    virtual ~updateHost() = default;
    // Stops the print loop and waits until it holds still; ErrNotConnected
    // when no loop runs, ErrShuttingDown when the agent quits meanwhile.
    virtual base::Result<void> pauseLoop() = 0;
    // Starts printing again after a pause.
    virtual void resumeLoop() = 0;
    // Whether a print loop runs now (and could be paused).
    virtual bool loopRunning() = 0;
    // When a poll last brought jobs, on the monotonic clock (the start until then).
    virtual base::SteadyClock::time_point lastJobAt() = 0;
    // Gives up the single-instance lock, if held.
    virtual void releaseLock() = 0;
    // Where the lock lives; empty when the agent runs without one.
    virtual std::string lockPath() = 0;
    // Holds lock as the process's single-instance lock again.
    virtual void holdLock(singleton::Lock lock) = 0;
    // Stopped when the agent quits: the update's network work and waits end with it.
    virtual std::stop_token quitToken() = 0;
    // The tray, or none before it is ready.
    virtual std::shared_ptr<trayUI> tray() = 0;
    // The quit the tray's loop reports next is the update's own, so that the
    // log does not read as a person's.
    virtual void quitIsForUpdate() = 0;
};

class updater : public std::enable_shared_from_this<updater> {
public:
    // host must outlive the updater's periodic work (stopTicks).
    // load: the configuration (for the server's address); dir: the agent
    // folder (for the markers).
    updater(updateHost& host, std::shared_ptr<base::Logger> logger, updateDeps deps,
            std::function<config::Loaded()> load, std::function<base::Result<std::string>()> dir,
            std::shared_ptr<base::Clock> clock, std::shared_ptr<base::Scheduler> scheduler);
    ~updater();
    updater(const updater&) = delete;
    updater& operator=(const updater&) = delete;

    // Whether this build updates itself: a release version on the platform the
    // server publishes for.
    bool selfUpdates() const;
    // Arms the periodic update work when this build updates itself.
    void start();
    // Once the agent quits: waits (until deadline, the quit's budget) for an
    // install under way to finish its step or roll back, then ends the
    // periodic work. False when the install had not ended by then.
    bool shutdown(base::SteadyClock::time_point deadline);
    // Ends the periodic work at once, waiting for a tick under way.
    void stopTicks();

    // One tick of the periodic update work: once start has armed it, the
    // scheduler posts it every kUpdateTick to the update worker when
    // tickWanted says there is something to do.
    void updateTick();
    // Whether updateTick would do anything now (clean up, check, install);
    // never waits, so the scheduler's thread may ask.
    bool tickWanted();
    // A verified offer newer than the running version and not recorded as bad.
    base::Result<std::optional<update::Manifest>> findUpdate();
    // The tray's "Buscar actualizaciones": puts the check on the update
    // worker and returns at once; a request while one is pending there is
    // dropped. The check's question, once answered, posts the install to the
    // same worker. A manual check lasts until its install (or its "no") has
    // ended; a request meanwhile asks for one more after it, no more. What it
    // shows goes to to (the click's tray), or to the host's tray when none.
    void checkUpdatesNow(std::shared_ptr<trayUI> to = nullptr);
    base::Result<void> install(const update::Manifest& m);
    base::Result<void> reacquireLock();
    // After every good poll: a process that an update started confirms, once,
    // that the new version works.
    void writeUpdateMarker();
    // The update work's sequence (the ticks, the checks, the install).
    base::Worker& sequence() { return worker; }

private:
    // The install's steps in this agent: the host's loop and lock, the files
    // beside the executable, the markers in the agent folder.
    class installSteps;

    // One manual check; true when it left the question open (its answer ends it).
    bool manualCheck(const std::shared_ptr<trayUI>& to);
    // A request taken off the update worker's queue.
    void manualRequest(const std::shared_ptr<trayUI>& to);
    // Manual checks until one leaves its question open or none more is wanted.
    void manualChecks(const std::shared_ptr<trayUI>& to);
    // The end of a manual check: whether a click asked for another meanwhile.
    bool manualAgainWanted();
    // The answer to the question, on the update worker.
    void answered(const std::shared_ptr<trayUI>& to, const update::Manifest& m, bool yes);

    updateHost& host;
    std::shared_ptr<base::Logger> logger;
    updateDeps upd;
    std::function<config::Loaded()> load;
    std::function<base::Result<std::string>()> dir;
    std::shared_ptr<base::Clock> clock;
    std::shared_ptr<base::Scheduler> scheduler;

    // One check or install at a time; the periodic tick skips meanwhile.
    base::Mutex busy ACQUIRED_BEFORE(mu);
    // The periodic work's own record.
    base::SteadyClock::time_point started GUARDED_BY(busy){};
    bool cleaned GUARDED_BY(busy) = false;
    std::optional<base::SteadyClock::time_point> lastCheck GUARDED_BY(busy);
    std::optional<update::Manifest> pendingOffer GUARDED_BY(busy);

    base::Mutex mu;
    std::condition_variable cv;
    // From the click to the end of its install or its "no"; the periodic
    // tick skips meanwhile.
    bool manualRunning GUARDED_BY(mu) = false;
    bool manualAgain GUARDED_BY(mu) = false;
    bool manualPending GUARDED_BY(mu) = false;  // a request waits on the worker
    bool installing GUARDED_BY(mu) = false;
    std::thread::id installer GUARDED_BY(mu);
    bool ended GUARDED_BY(mu) = false;  // shutdown or stopTicks: no ticks armed any more

    base::Mutex markerMu;
    bool markerDone GUARDED_BY(markerMu) = false;

    // The sequence of the periodic work: started on the first tick that has
    // something to do, ended after a while without one.
    base::Worker worker;
    // Last: cancelled before anything it uses goes (a tick under way holds the updater).
    base::Scheduler::Handle ticks GUARDED_BY(mu);
};

}  // namespace velmora::app
