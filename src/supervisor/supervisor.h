// The supervisor: one per process, it owns the agent's life once the tray is
// ready. It pairs the PC when there is no configuration, runs the print loop
// with the journal, the server client and the watchdog, starts the loop again
// 15 s after it fails, goes back to pairing after an unpair, waits for a new
// pairing after a revocation or while the configuration cannot be read, holds
// the loop still while an update asks for a pause, and quits when the tray
// does. It keeps the tray told of pairing, venue and connection.
//
// It is a state machine over one mutex: the events (pair wanted, unpair, quit,
// pause, resume, check updates, and the loop's own end) change its state, and
// the print loop runs on the thread that called start. The update work is an
// updater of its own that sees the supervisor only as its updateHost.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/loop.h"
#include "supervisor/trayui.h"
#include "supervisor/updater.h"
#include "api/client.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/scheduler.h"
#include "config/config.h"
#include "journal/journal.h"
#include "printing/backend.h"
#include "singleton/lock.h"
#include "tray/status.h"
#include "watchdog/watchdog.h"

namespace velmora::tray {
class Tray;
class ClickAnswer;
}

namespace velmora::app {

// "vinculación cancelada"
extern const base::Error ErrPairingCancelled;

inline constexpr std::chrono::seconds kRetryDelay{15};
inline constexpr std::chrono::seconds kLongPollWait{20};
inline constexpr std::chrono::seconds kPauseTimeout{30};
// How often a supervisor waiting for a pairing looks for a configuration that
// "-code" wrote from another shell.
inline constexpr std::chrono::seconds kPairedElsewhereCheck{3};

// The real tray behind trayUI; with answer, the dialogs go to that click (a
// socket click gets their texts in its answer).
std::shared_ptr<trayUI> trayOf(std::shared_ptr<tray::Tray> t, std::shared_ptr<tray::ClickAnswer> answer = nullptr);

// Where the supervisor is in the agent's life.
enum class supervisorState {
    starting,      // not started yet, or reading the configuration
    pairing,       // no pairing: the prompt, or waiting for a pair request or "-code"
    waitingAside,  // the token was revoked or the configuration cannot be read
    running,       // a print loop runs
    pausing,       // a pause was asked for; the loop is ending
    paused,        // the loop holds still for an update until it is resumed
    overrunning,   // a pause gave up waiting; the loop starts again as soon as it ends
    retryWait,     // the loop failed; the next one starts in kRetryDelay
    quitting,      // quit asked; the loop and the waits end
    ended,         // run has returned
};
const char* stateName(supervisorState s);

// What the supervisor needs from the world; tests replace any of it.
struct supervisorDeps {
    std::function<config::Loaded()> load = config::Load;
    std::function<base::Result<void>(const config::Config&)> save = config::Save;
    std::function<base::Result<void>()> clear = config::Clear;
    std::function<base::Result<std::string>()> dir = config::Dir;
    std::function<base::Result<void>()> enableAutostart;
    std::function<base::Result<void>()> disableAutostart;
    std::function<base::Result<std::string>()> hostName;
    // The server's pair call for baseURL.
    std::function<base::Result<api::PairResponse>(const base::Context&, const std::string& baseURL,
                                                  std::string_view code, std::string_view host,
                                                  std::string_view os, std::string_view version)>
        pairCall;
    // A poller for the configuration's base URL and token.
    std::function<std::shared_ptr<agent::Poller>(const config::Config&)> newPoller;
    std::function<base::Result<std::unique_ptr<journal::Journal>>(const std::string&)> openJournal = journal::Open;
    // The print loop.
    std::function<base::Result<void>(const base::Context&, agent::Deps)> runAgent = agent::Run;
    // The time of every wait and age (lastJobAt, the retry, the pairing look,
    // the pause limit, the update's schedule).
    std::shared_ptr<base::Clock> clock = base::systemClock();
    // Where the watchdog's ticks and the periodic update check run; the
    // process's scheduler unless a test brings its own.
    std::shared_ptr<base::Scheduler> scheduler;
    // Whether a pairing prompt can be shown to a person at all (false on a
    // machine without a desktop).
    std::function<bool()> canPrompt;
    // The self-update's own needs.
    updateDeps update;

    supervisorDeps();
};

class supervisor : public std::enable_shared_from_this<supervisor>, private updateHost {
public:
    supervisor(std::shared_ptr<base::Logger> logger, std::shared_ptr<printing::Backend> backend, std::string logDir,
               supervisorDeps deps = {});
    ~supervisor() override;
    supervisor(const supervisor&) = delete;
    supervisor& operator=(const supervisor&) = delete;

    // The tray's OnReady: the print loop runs on this thread; returns when the
    // supervisor has ended (after a quit).
    void start(std::shared_ptr<trayUI> tray);
    // Once the tray has gone: ends the periodic update work and waits (at most
    // kShutdownWait) for an install under way to finish its step or roll back,
    // so that the process never ends with an unconfirmed version in place.
    void shutdown();

    // The events.
    // Quit (the tray's OnExit): the loop is cancelled and every wait ends.
    void stop();
    // Unpair (the tray's OnUnpair): the configuration goes and the prompt comes back.
    base::Result<void> unpair();
    // Pair wanted (the tray's OnPair): opens the prompt where the agent waits for a pairing.
    void requestPair();
    // Pause (the update's side): stops the loop and waits until it holds still.
    base::Result<void> pauseLoop() override;
    // Resume: a paused loop starts again.
    void resumeLoop() override;
    // Check updates (the tray's "Buscar actualizaciones"), on the calling task;
    // what it shows goes to to (the click's tray), or to the tray when none.
    void checkUpdatesNow(std::shared_ptr<trayUI> to = nullptr);

    supervisorState state();
    bool isQuitting();
    // When a poll last brought jobs, on the clock's monotonic time; the
    // supervisor's construction until then.
    base::SteadyClock::time_point lastJobAt() override;

    // The tray's TestPrint: the test ticket on queue, through the plain backend.
    base::Result<void> testPrint(const std::string& queue);

    // What the agent start-up fills in before the tray runs.
    void setLock(singleton::Lock lock, std::string lockPath);
    bool holdsLock();
    // Gives up the single-instance lock; again does nothing.
    void releaseLock() override;

    // The update work (its tick, checks and install).
    updater& updates() { return *updates_; }

private:
    class observedPoller;
    class observedBackend;

    void run();
    base::Result<config::Config> pair(const config::Config& cfg);
    base::Result<void> runLoop(const config::Config& cfg);
    bool waitForRetry();
    // The loop ended: the state it leaves, as (paused, abandoned).
    std::pair<bool, bool> afterLoop();
    void refreshQueues();
    void cancelLoop();
    // Moves to s unless the supervisor is quitting or has ended (mu held).
    void enterLocked(supervisorState s);
    void enter(supervisorState s);
    bool quittingLocked() const;

    // How a wait for a pairing ended.
    enum class waitEnd { quit, pairRequest, changed };
    // Waits for a pair request, an unpair or quit, and meanwhile looks every few
    // seconds for a configuration that `usable` takes (one that "-code" wrote
    // from another shell, or a mended file).
    waitEnd waitForPairing(const std::function<bool(const config::Loaded&)>& usable);
    // The wait while the stored configuration can run no loop (its token was
    // revoked, or it cannot be read): status and detail stay on the tray, a pair
    // request opens the prompt and pairs over it. True to load again; paired then
    // holds the configuration that the prompt made, if any. False when quitting.
    bool waitAside(const config::Config& base, const std::function<bool(const config::Loaded&)>& usable,
                   tray::Status status, const std::string& detail, std::optional<config::Config>& paired);
    // Waits on cv (lk holds mu) until pred holds or d has passed on the clock.
    bool waitFor(std::unique_lock<std::mutex>& lk, base::SteadyClock::duration d, const std::function<bool()>& pred);
    // The tray, once start has it (a click may come before).
    std::shared_ptr<trayUI> ui();
    bool takeUnpaired();
    // What the observing wrappers report.
    void pollSeen(const base::Result<api::PollResponse>& r);
    void queuesSeen(const std::vector<std::string>& queues);

    // updateHost
    bool loopRunning() override;
    std::string lockPath() override;
    void holdLock(singleton::Lock lock) override;
    base::Context quitContext() override { return quitCtx; }
    std::shared_ptr<trayUI> tray() override { return ui(); }

    std::shared_ptr<base::Logger> logger;
    std::shared_ptr<printing::Backend> backend;
    std::string logDir;
    std::shared_ptr<watchdog::Watchdog> watch;
    supervisorDeps deps;

    std::mutex uiMu;
    std::shared_ptr<trayUI> t;  // set once by start; read through ui() off its thread

    // The state and the events not yet taken; every wait of the supervisor is
    // on cv under mu, so an event ends it at once. Never held while calling out.
    std::mutex mu;
    std::condition_variable cv;
    supervisorState st = supervisorState::starting;
    bool loopActive = false;       // between the loop's start and its end
    bool unpairPending = false;    // an unpair the cycle has not taken yet
    bool pairRequested = false;    // a pair request the cycle has not taken yet
    bool resumeRequested = false;  // a resume for the pause held now
    base::CancelFunc cancelFn;     // the running loop's
    // Cancelled by stop: the update's network work ends with the agent.
    base::Context quitCtx;
    base::CancelFunc quitCancel;

    // The clock's monotonic time, in ns.
    std::atomic<int64_t> lastJob{0};

    std::mutex lockMu;
    singleton::Lock lock;
    std::string lockFile;

    bool promptMissingLogged = false;  // the run thread's own
    // Last: its periodic work stops before anything it uses goes.
    std::shared_ptr<updater> updates_;
};

std::shared_ptr<supervisor> newSupervisor(std::shared_ptr<base::Logger> logger,
                                          std::shared_ptr<printing::Backend> backend, std::string logDir,
                                          supervisorDeps deps = {});

// The test ticket, in ESC/POS.
std::string testTicket(std::string_view version, std::string_view host);
// The same with a given local time (tests).
std::string testTicketAt(std::string_view version, std::string_view host, const std::tm& when);
// Every byte above 127 becomes ".".
std::string asciiOnly(std::string_view s);
// The host name, or "sin nombre" when it cannot be read or is blank.
std::string hostnameOrDash();
std::string hostnameOrDash(const std::function<base::Result<std::string>()>& read);

// The single-instance lock for the agent folder: the lock, or none with no error
// when there is no folder or the lock failed for another reason (logged), or
// ErrAlreadyRunning.
std::pair<singleton::Lock, std::optional<base::Error>> acquireSingleInstance(const std::string& dir,
                                                                             base::Logger& logger);

}  // namespace velmora::app
