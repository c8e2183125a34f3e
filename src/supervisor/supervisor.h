// The supervisor: one per process, it owns the agent's life once the tray is
// ready. It pairs the PC when there is no configuration, runs the print loop
// with the journal, the server client and the watchdog, starts the loop again
// 15 s after it fails, goes back to pairing after an unpair, waits for a new
// pairing after a revocation or while the configuration cannot be read, holds
// the loop still while an update asks for a pause, and quits when the tray
// does. It keeps the tray told of pairing, venue and connection.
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
}

namespace velmora::app {

// "vinculación cancelada"
extern const base::Error ErrPairingCancelled;
// "el agente no está conectado; se reintenta más tarde"
extern const base::Error ErrNotConnected;
// "el agente se está cerrando; la actualización queda para el próximo arranque"
extern const base::Error ErrShuttingDown;

inline constexpr std::chrono::seconds kRetryDelay{15};
inline constexpr std::chrono::seconds kLongPollWait{20};
inline constexpr std::chrono::seconds kPauseTimeout{30};
// How often a supervisor waiting for a pairing looks for a configuration that
// "-code" wrote from another shell.
inline constexpr std::chrono::seconds kPairedElsewhereCheck{3};
// How long the end of the process waits for an install under way.
inline constexpr std::chrono::seconds kShutdownWait{5};

// The tray as the supervisor sees it.
class trayUI {
public:
    virtual ~trayUI() = default;
    virtual bool Ask(std::string_view title, std::string_view text) = 0;
    virtual std::pair<std::string, bool> AskPairingCode() = 0;
    virtual void Info(std::string_view title, std::string_view text) = 0;
    virtual void Notify(std::string_view title, std::string_view text) = 0;
    virtual void Quit() = 0;
    virtual void SetPaired(bool paired) = 0;
    virtual void SetQueues(const std::vector<std::string>& queues) = 0;
    virtual void SetStatus(tray::Status s, std::string_view detail) = 0;
    virtual void SetVenue(std::string_view venue) = 0;
};

// The real tray behind trayUI.
std::shared_ptr<trayUI> trayOf(std::shared_ptr<tray::Tray> t);

enum pauseState { pauseNone = 0, pauseRequested = 1, pauseHeld = 2, pauseAbandoned = 3 };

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

    supervisorDeps();
};

class supervisor : public std::enable_shared_from_this<supervisor> {
public:
    supervisor(std::shared_ptr<base::Logger> logger, std::shared_ptr<printing::Backend> backend, std::string logDir,
               supervisorDeps deps = {});
    supervisor(const supervisor&) = delete;
    supervisor& operator=(const supervisor&) = delete;

    // The tray's OnReady: returns when run ends.
    void start(std::shared_ptr<trayUI> tray);
    // Once the tray has gone: ends the periodic update work and waits (at most
    // kShutdownWait) for an install under way to finish its step or roll back,
    // so that the process never ends with an unconfirmed version in place.
    void shutdown();
    void run();
    base::Result<config::Config> pair(const config::Config& cfg);
    base::Result<void> runLoop(const config::Config& cfg);
    bool waitForRetry();
    // paused, abandoned
    std::pair<bool, bool> afterLoop();
    // The tray's OnExit.
    void stop();
    // The tray's OnUnpair.
    base::Result<void> unpair();
    // The tray's OnPair.
    void requestPair();
    void setCancel(base::CancelFunc fn);
    void cancel();
    bool isQuitting();
    void refreshQueues();
    void releaseLock();

    // The tray's TestPrint: the test ticket on queue, through the plain backend.
    base::Result<void> testPrint(const std::string& queue);

    // The update's side of the pause: stops the loop and waits until run holds still.
    base::Result<void> pauseLoop();
    void resumeLoop();
    base::Result<void> pauseResult();
    void setPause(pauseState p);

    // What the agent start-up fills in before the tray runs.
    void setLock(singleton::Lock lock, std::string lockPath);
    std::string afterUpdate;

    // Read by other tasks without a lock.
    std::atomic<bool> loopRunning{false};
    // When a poll last brought jobs: the clock's monotonic time, in ns.
    std::atomic<int64_t> lastJobAt{0};
    std::atomic<bool> markerDone{false};

    pauseState pauseStateNow();
    bool holdsLock();

    // Function of one print loop; runLoop unless a test replaces it.
    std::function<base::Result<void>(const config::Config&)> runLoopFn;

    // The self-update (updater.cpp). One tick of the periodic update work:
    // runs every kUpdateTick on the scheduler once start has armed it.
    void updateTick();
    // evenIfBad: also a version recorded as bad (the manual check asks first).
    base::Result<std::optional<update::Manifest>> findUpdate(bool evenIfBad = false);
    // The tray's "Buscar actualizaciones": the check runs on the calling task;
    // a click while one runs asks for one more after it, no more.
    void checkUpdatesNow();
    void manualCheck();
    base::Result<void> install(const update::Manifest& m);
    base::Result<void> reacquireLock();
    void writeUpdateMarker();
    // Whether this build updates itself: a release version on the platform the
    // server publishes for.
    bool selfUpdates() const;
    updateDeps upd;

private:
    friend class observedPoller;
    friend class observedBackend;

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
    void storeNow(std::atomic<int64_t>& at);
    // Waits on cv (lk holds mu) until pred holds or d has passed on the clock.
    bool waitFor(std::unique_lock<std::mutex>& lk, base::SteadyClock::duration d, const std::function<bool()>& pred);
    // The tray, once start has it (a click may come before).
    std::shared_ptr<trayUI> ui();
    bool takeUnpaired();

    std::shared_ptr<base::Logger> logger;
    std::shared_ptr<printing::Backend> backend;
    std::string logDir;
    std::shared_ptr<watchdog::Watchdog> watch;
    supervisorDeps deps;

    std::mutex uiMu;
    std::shared_ptr<trayUI> t;  // set once by start; read through ui() off its thread

    // The events and the state they change; every wait of the supervisor is
    // on cv under mu, so an event ends it at once. Never held while calling out.
    std::mutex mu;
    std::condition_variable cv;
    base::CancelFunc cancelLoop;
    bool quitting = false;
    bool unpairPending = false;
    bool pairRequested = false;
    bool resumeRequested = false;
    pauseState pause = pauseNone;
    // Cancelled by stop: the update's network work ends with the agent.
    base::Context quitCtx;
    base::CancelFunc quitCancel;

    // The update work: one check or install at a time.
    std::mutex updateMu;
    bool manualRunning = false;  // under mu
    bool manualAgain = false;    // under mu
    bool installing = false;     // under mu
    std::thread::id installer;   // under mu
    base::SteadyClock::time_point updStarted{};
    bool cleaned = false;
    std::optional<base::SteadyClock::time_point> lastCheck;
    std::optional<update::Manifest> pendingOffer;

    std::mutex lockMu;
    singleton::Lock lock;
    std::string lockPath;

public:
    std::mutex markerMu;

private:
    bool promptMissingLogged = false;
    // Last: cancelled (waiting for a tick under way) before anything it uses goes.
    base::Scheduler::Handle updateTicks;
};

std::shared_ptr<supervisor> newSupervisor(std::shared_ptr<base::Logger> logger,
                                          std::shared_ptr<printing::Backend> backend, std::string logDir,
                                          supervisorDeps deps = {});

// Poller and backend that report every poll and queue listing to the tray.
class observedPoller : public agent::Poller {
public:
    observedPoller(std::shared_ptr<agent::Poller> inner, supervisor* s) : inner_(std::move(inner)), s_(s) {}
    base::Result<api::PollResponse> Poll(const base::Context& ctx, const api::PollRequest& req) override;
    base::Result<uint64_t> Start(const api::PollRequest& req) override { return inner_->Start(req); }
    bool Answering(uint64_t id) const override { return inner_->Answering(id); }
    api::PollEvents Wait(const base::Context& ctx, base::SteadyClock::time_point deadline,
                         base::Waitable* wake) override;
    std::vector<api::PollEnded> CloseAll() override;

private:
    void observe(const base::Result<api::PollResponse>& r);
    std::shared_ptr<agent::Poller> inner_;
    supervisor* s_;
};

class observedBackend : public printing::Backend, public printing::NamedPrinter {
public:
    observedBackend(std::shared_ptr<printing::Backend> inner, supervisor* s) : inner_(std::move(inner)), s_(s) {}
    base::Result<void> Print(std::string_view queue, std::string_view data) override;
    base::Result<void> PrintNamed(std::string_view queue, std::string_view document, std::string_view data) override;
    base::Result<std::vector<std::string>> Queues() override;

private:
    std::shared_ptr<printing::Backend> inner_;
    supervisor* s_;
};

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
