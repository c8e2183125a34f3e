// The supervisor: one per process, it owns the agent's life once the tray is
// ready. It pairs the PC when there is no configuration, runs the print loop
// with the journal, the server client and the watchdog, starts the loop again
// 15 s after it fails, goes back to pairing after an unpair, waits for a new
// pairing after a revocation or while the configuration cannot be read, holds
// the loop still while an update asks for a pause, and quits when the tray
// does. It keeps the tray told of pairing, venue and connection.
//
// Its decisions are the transition function of machine.h. An event, from
// whichever sequence brings it (the tray's, the update work's, its own timer's,
// the print loop's), is one step of that function under the supervisor's lock:
// it never waits. The step hands the actions that cancel or wake work to the
// caller, and the rest to the print loop's sequence, which runs them one after
// the other; the print loop itself is one of them and its end comes back as an
// event. The timer is a one-shot on the scheduler that only brings an event
// back. No action waits for a person: the pairing code comes back as an event.
// A quit ends everything on one budget that begins at the click.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/loop.h"
#include "supervisor/machine.h"
#include "supervisor/seams.h"
#include "supervisor/trayui.h"
#include "supervisor/updater.h"
#include "api/client.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/scheduler.h"
#include "base/worker.h"
#include "config/config.h"
#include "journal/journal.h"
#include "printing/backend.h"
#include "singleton/lock.h"
#include "tray/facility.h"
#include "tray/status.h"
#include "watchdog/watchdog.h"

namespace velmora::tray {
class Tray;
class ClickAnswer;
}

namespace velmora::app {

// "vinculación cancelada"
extern const base::Error ErrPairingCancelled;

inline constexpr std::chrono::seconds kLongPollWait{20};
inline constexpr std::chrono::seconds kPauseTimeout{30};
// From the quit (the click on "Salir", a signal) to the end of the process.
inline constexpr std::chrono::seconds kQuitBudget{5};
// At a session's end the jobs already journalled go to the spooler until this
// long before the budget runs out, so the job in hand still ends inside it.
inline constexpr std::chrono::seconds kHandOverMargin{1};

// What the test print answers in a copy that gave up the lock to an update.
extern const base::Error ErrUpdateUnderWay;

// The real tray behind trayUI; with answer, the dialogs go to that click (a
// socket click gets their texts in its answer).
std::shared_ptr<trayUI> trayOf(std::shared_ptr<tray::Tray> t, std::shared_ptr<tray::ClickAnswer> answer = nullptr);


// What the supervisor needs from the world; tests replace any of it.
struct supervisorDeps {
    std::shared_ptr<configStore> store = fileConfigStore();
    std::shared_ptr<autostartSwitch> autoStart = systemAutostart();
    std::function<base::Result<std::string>()> hostName;
    std::shared_ptr<pairingCall> pairing = serverPairing();
    std::shared_ptr<pollerFactory> pollers = serverPollers();
    std::shared_ptr<journalOpener> journals = fileJournals();
    // The print loop.
    std::function<base::Result<void>(std::stop_token, agent::Deps)> runAgent = agent::Run;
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

    // The tray's OnReady: starts the update work and the print loop's thread,
    // which runs the supervisor's actions, and returns at once.
    void start(std::shared_ptr<trayUI> tray);
    // The one ordered end, whoever asked for it ("Salir", a signal, the
    // session's end, an update): quits (if nothing did yet), then, on the one
    // budget that began at the quit, waits for the print loop's thread to end,
    // for an install under way to end its step or roll back, for the menu's
    // actions under way and for the watchdog's pass. False (logged once, with
    // what had not ended) when the budget ran out: the caller then keeps the
    // lock until the process ends. Again, it only waits for what is left.
    bool shutdown(base::Sequences* actions = nullptr);
    // What a part is given to end: the budget's deadline; true when it ended by then.
    using shutdownPart = std::function<bool(base::SteadyClock::time_point deadline)>;
    // A part that ends with the agent after its own work (the dialogs, the
    // lock, the log), registered by whoever owns it. shutdown ends the parts in
    // the order they came, on the same deadline, each until it has ended once.
    // afterAll: only once everything before it has ended (the lock and the log
    // stay while the print loop may still print); these come after the closing
    // line.
    void atShutdown(std::string what, shutdownPart end, bool afterAll = false);
    // The budget's end, once a quit came.
    std::optional<base::SteadyClock::time_point> quitDeadline();
    // Until the print loop's thread has ended (tests).
    void wait();

    // The events.
    // Quit (the tray's OnExit): the loop is cancelled and every wait ends.
    // Asked by the system (a signal, the session's end), the jobs of answers
    // already journalled are still handed to the spooler within the budget.
    void stop(tray::QuitCause why = tray::QuitCause::person);
    // The session is ending now (WM_ENDSESSION): the same ordered end as
    // shutdown, returning once it is over (or the budget ran out) and the log
    // has its closing line.
    void sessionEnded(base::Sequences* actions = nullptr);
    // Unpair (the tray's OnUnpair): the configuration goes and the prompt comes back.
    base::Result<void> unpair();
    // Pair wanted (the tray's OnPair): opens the prompt where the agent waits for a pairing.
    void requestPair();
    // The machine woke from sleep or its network came back (the tray's
    // OnNetworkBack): a held poll is cut and the next one starts at once.
    void networkBack();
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

    // The tray's TestPrint: the test ticket on queue, through the plain
    // backend; ErrUpdateUnderWay once the lock went to an update.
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

    // Applies ev under mu: the new model, the sequence's actions queued; the
    // actions the caller runs at once are returned.
    std::vector<supervisorAction> applyLocked(const supervisorEvent& ev) REQUIRES(mu);
    void post(const supervisorEvent& ev) EXCLUDES(mu);
    void runNow(const std::vector<supervisorAction>& actions) EXCLUDES(mu);
    // Hands the queued actions to the print loop's sequence, once.
    void handOutLocked() REQUIRES(mu);
    // On the print loop's sequence: runs the queued actions one by one.
    void drain() EXCLUDES(mu);
    void execute(const supervisorAction& a);
    void load(supervisorEvent::Kind kind);
    void redeem(const config::Config& cfg, const std::string& code);
    // One print loop to its end.
    supervisorEvent runLoop(const config::Config& cfg);
    void refreshQueues();
    void cancelLoop();
    // News for the running loop's server (the network back): its held poll is cut.
    void wakeLoop();
    // Waits until deadline for the print loop's thread; at a hand-over quit
    // the hand-over is ended kHandOverMargin before. True when it ended.
    bool awaitLoop(base::SteadyClock::time_point deadline);
    // The closing line of a quit the system asked for, once.
    void logClosing();
    // Waits on cv (lk holds mu) until pred holds or d has passed on the clock.
    bool waitFor(base::MutexLock& lk, base::SteadyClock::duration d, const std::function<bool()>& pred) REQUIRES(mu);
    // The tray, once start has it (a click may come before).
    std::shared_ptr<trayUI> ui();
    // What the observing wrappers report.
    // closed: the agent itself ended the poll (pause, unpair, quit).
    void pollSeen(const base::Result<api::PollResponse>& r, bool closed);
    void queuesSeen(const std::vector<std::string>& queues);

    // updateHost
    bool loopRunning() override;
    std::string lockPath() override;
    void holdLock(singleton::Lock lock) override;
    std::stop_token quitToken() override { return quit.get_token(); }
    std::shared_ptr<trayUI> tray() override { return ui(); }
    void quitIsForUpdate() override;

    std::shared_ptr<base::Logger> logger;
    std::shared_ptr<printing::Backend> backend;
    std::string logDir;
    std::shared_ptr<watchdog::Watchdog> watch;
    supervisorDeps deps;

    base::Mutex uiMu;
    std::shared_ptr<trayUI> t GUARDED_BY(uiMu);  // set once by start; read through ui() off its sequence

    // The model and the actions not yet run; every wait of the supervisor is
    // on cv under mu, so an event ends it at once. Never held while calling out.
    base::Mutex mu;
    std::condition_variable cv;
    supervisorModel model GUARDED_BY(mu);
    std::deque<supervisorAction> queue GUARDED_BY(mu);
    bool drainPosted GUARDED_BY(mu) = false;  // a drain task is on the print loop's sequence
    // The armed timer; replacing or cancelling it never waits.
    base::Scheduler::Handle timer GUARDED_BY(mu);
    std::shared_ptr<base::Scheduler> timers;
    std::stop_source loopStop GUARDED_BY(mu){std::nostopstate};  // the running loop's
    std::shared_ptr<agent::Poller> loopPoller GUARDED_BY(mu);     // the running loop's, for networkBack
    bool threadStarted GUARDED_BY(mu) = false;
    bool threadEnded GUARDED_BY(mu) = false;  // the print loop's sequence ran its end
    // When the quit came, on the clock's monotonic time: the budget's start.
    std::optional<base::SteadyClock::time_point> quitAt GUARDED_BY(mu);
    bool lateLogged GUARDED_BY(mu) = false;
    tray::QuitCause quitWhy GUARDED_BY(mu) = tray::QuitCause::person;
    // Set by an update before it ends the tray's loop: the cause of the quit that follows.
    std::optional<tray::QuitCause> nextQuitWhy GUARDED_BY(mu);
    bool closingLogged GUARDED_BY(mu) = false;
    struct registeredPart {
        std::string what;
        shutdownPart end;
        bool afterAll = false;
        // Both under mu.
        bool ended = false;
        bool busy = false;  // a shutdown is ending it now
    };
    std::vector<std::shared_ptr<registeredPart>> parts GUARDED_BY(mu);
    // Ended at once by a quit from the tray; by the system's, only when the
    // hand-over has to end inside the budget.
    std::stop_source finish;
    // Stopped by the quit: the loop, the pair call and the update's network
    // work end with the agent.
    std::stop_source quit;

    // The clock's monotonic time, in ns.
    std::atomic<int64_t> lastJob{0};

    base::Mutex lockMu;
    singleton::Lock lock GUARDED_BY(lockMu);
    std::string lockFile GUARDED_BY(lockMu);
    bool lockGivenUp GUARDED_BY(lockMu) = false;  // an update has it

    // The print loop's sequence: the actions, the loop among them.
    base::Worker loopSeq;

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
