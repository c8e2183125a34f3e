#include "supervisor/supervisor.h"

#include <cstdlib>
#include <map>
#include <thread>

#include "app/buildinfo.h"
#include "autostart/autostart.h"
#include "base/fs.h"
#include "base/host.h"
#include "tray/tray.h"

namespace velmora::app {

using base::textf;

const base::Error ErrPairingCancelled("vinculación cancelada");

namespace {

constexpr auto kPairDeadline = std::chrono::seconds(30);
constexpr std::string_view kRevokedText = "Este agente fue revocado desde el panel de Velmora.";

class realTray final : public trayUI {
public:
    explicit realTray(std::shared_ptr<tray::Tray> t) : t_(std::move(t)) {}
    bool Ask(std::string_view title, std::string_view text) override { return t_->Ask(title, text); }
    std::pair<std::string, bool> AskPairingCode() override { return t_->AskPairingCode(); }
    void Info(std::string_view title, std::string_view text) override { t_->Info(title, text); }
    void Notify(std::string_view title, std::string_view text) override { t_->Notify(title, text); }
    void Quit() override { t_->Quit(); }
    void SetPaired(bool paired) override { t_->SetPaired(paired); }
    void SetQueues(const std::vector<std::string>& queues) override { t_->SetQueues(queues); }
    void SetStatus(tray::Status s, std::string_view detail) override { t_->SetStatus(s, detail); }
    void SetVenue(std::string_view venue) override { t_->SetVenue(venue); }

private:
    std::shared_ptr<tray::Tray> t_;
};

bool desktopPresent() {
#ifdef _WIN32
    return true;
#else
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* v = std::getenv(name);
        if (v != nullptr && *v != '\0') return true;
    }
    return false;
#endif
}

}  // namespace

const char* stateName(supervisorState s) {
    switch (s) {
    case supervisorState::starting: return "starting";
    case supervisorState::pairing: return "pairing";
    case supervisorState::waitingAside: return "waitingAside";
    case supervisorState::running: return "running";
    case supervisorState::pausing: return "pausing";
    case supervisorState::paused: return "paused";
    case supervisorState::overrunning: return "overrunning";
    case supervisorState::retryWait: return "retryWait";
    case supervisorState::quitting: return "quitting";
    case supervisorState::ended: return "ended";
    }
    return "?";
}

std::shared_ptr<trayUI> trayOf(std::shared_ptr<tray::Tray> t) { return std::make_shared<realTray>(std::move(t)); }

supervisorDeps::supervisorDeps()
    : enableAutostart([] { return autostart::Enable(); }),
      disableAutostart([] { return autostart::Disable(); }),
      hostName(base::hostName),
      pairCall([](const base::Context& ctx, const std::string& baseURL, std::string_view code, std::string_view host,
                  std::string_view os, std::string_view version) {
          return api::New(baseURL, "").Pair(ctx, code, host, os, version);
      }),
      newPoller([](const config::Config& cfg) { return agent::clientPoller(api::New(cfg.BaseURL, cfg.AgentToken)); }),
      // The process's scheduler lives to the end: the pointer owns nothing.
      scheduler(std::shared_ptr<base::Scheduler>(&base::processScheduler(), [](base::Scheduler*) {})),
      canPrompt(desktopPresent) {}

// Poller and backend that report every poll and queue listing to the tray.
class supervisor::observedPoller final : public agent::Poller {
public:
    observedPoller(std::shared_ptr<agent::Poller> inner, supervisor* s) : inner_(std::move(inner)), s_(s) {}
    base::Result<api::PollResponse> Poll(const base::Context& ctx, const api::PollRequest& req) override {
        auto r = inner_->Poll(ctx, req);
        s_->pollSeen(r);
        return r;
    }
    base::Result<uint64_t> Start(const api::PollRequest& req) override {
        auto id = inner_->Start(req);
        if (id) started_[*id] = {s_->deps.clock->now(), std::chrono::milliseconds(req.WaitMS)};
        return id;
    }
    bool Answering(uint64_t id) const override { return inner_->Answering(id); }
    api::PollEvents Wait(const base::Context& ctx, base::SteadyClock::time_point deadline,
                         base::Waitable* wake) override {
        auto ev = inner_->Wait(ctx, deadline, wake);
        for (const auto& e : ev.ended) seen(e);
        return ev;
    }
    std::vector<api::PollEnded> CloseAll() override {
        auto ended = inner_->CloseAll();
        for (const auto& e : ended) seen(e);
        return ended;
    }

private:
    // A poll that a proxy in between ended early is no outage: the status stays.
    void seen(const api::PollEnded& e) {
        auto it = started_.find(e.id);
        if (it == started_.end()) return s_->pollSeen(e.result);
        const auto [at, asked] = it->second;
        started_.erase(it);
        if (!e.result && agent::endedByFront(e.result.error(), s_->deps.clock->now() - at, asked)) return;
        s_->pollSeen(e.result);
    }

    std::shared_ptr<agent::Poller> inner_;
    supervisor* s_;
    std::map<uint64_t, std::pair<base::SteadyClock::time_point, std::chrono::milliseconds>> started_;
};

class supervisor::observedBackend final : public printing::Backend, public printing::NamedPrinter {
public:
    observedBackend(std::shared_ptr<printing::Backend> inner, supervisor* s) : inner_(std::move(inner)), s_(s) {}
    base::Result<void> Print(std::string_view queue, std::string_view data) override {
        return inner_->Print(queue, data);
    }
    base::Result<void> PrintNamed(std::string_view queue, std::string_view document, std::string_view data) override {
        return printing::PrintAs(*inner_, queue, document, data);
    }
    base::Result<std::vector<std::string>> Queues() override {
        auto q = inner_->Queues();
        if (q) s_->queuesSeen(*q);
        return q;
    }

private:
    std::shared_ptr<printing::Backend> inner_;
    supervisor* s_;
};

namespace {

int64_t nanosOf(base::SteadyClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

supervisor::supervisor(std::shared_ptr<base::Logger> logger_, std::shared_ptr<printing::Backend> backend_,
                       std::string logDir_, supervisorDeps deps_)
    : logger(std::move(logger_)), backend(std::move(backend_)), logDir(std::move(logDir_)), deps(std::move(deps_)) {
    if (!deps.clock) deps.clock = base::systemClock();
    if (!deps.scheduler) deps.scheduler = supervisorDeps().scheduler;
    std::tie(quitCtx, quitCancel) = base::Context::background().withCancel();
    watch = watchdog::New(backend, logger, deps.clock);
    lastJob.store(nanosOf(deps.clock->now()));
    updates_ = std::make_shared<updater>(static_cast<updateHost&>(*this), logger, std::move(deps.update), deps.load,
                                         deps.dir, deps.clock, deps.scheduler);
}

supervisor::~supervisor() { updates_->stopTicks(); }

std::shared_ptr<supervisor> newSupervisor(std::shared_ptr<base::Logger> logger,
                                          std::shared_ptr<printing::Backend> backend, std::string logDir,
                                          supervisorDeps deps) {
    return std::make_shared<supervisor>(std::move(logger), std::move(backend), std::move(logDir), std::move(deps));
}

bool supervisor::waitFor(std::unique_lock<std::mutex>& lk, base::SteadyClock::duration d,
                         const std::function<bool()>& pred) {
    return deps.clock->waitUntil(lk, cv, deps.clock->now() + d, pred);
}

std::shared_ptr<trayUI> supervisor::ui() {
    std::lock_guard lk(uiMu);
    return t;
}

bool supervisor::quittingLocked() const {
    return st == supervisorState::quitting || st == supervisorState::ended;
}

void supervisor::enterLocked(supervisorState s) {
    if (quittingLocked()) return;
    st = s;
}

void supervisor::enter(supervisorState s) {
    {
        std::lock_guard lk(mu);
        enterLocked(s);
    }
    cv.notify_all();
}

supervisorState supervisor::state() {
    std::lock_guard lk(mu);
    return st;
}

bool supervisor::isQuitting() {
    std::lock_guard lk(mu);
    return quittingLocked();
}

bool supervisor::loopRunning() { return state() == supervisorState::running; }

base::SteadyClock::time_point supervisor::lastJobAt() {
    return base::SteadyClock::time_point(std::chrono::nanoseconds(lastJob.load()));
}

bool supervisor::takeUnpaired() {
    std::lock_guard lk(mu);
    return std::exchange(unpairPending, false);
}

void supervisor::setLock(singleton::Lock l, std::string path) {
    std::lock_guard lk(lockMu);
    lock = std::move(l);
    lockFile = std::move(path);
}

bool supervisor::holdsLock() {
    std::lock_guard lk(lockMu);
    return lock.held();
}

void supervisor::releaseLock() {
    std::lock_guard lk(lockMu);
    if (lock.held()) (void)lock.Release();
}

std::string supervisor::lockPath() {
    std::lock_guard lk(lockMu);
    return lockFile;
}

void supervisor::holdLock(singleton::Lock l) {
    std::lock_guard lk(lockMu);
    lock = std::move(l);
}

void supervisor::start(std::shared_ptr<trayUI> tray) {
    {
        std::lock_guard lk(uiMu);
        t = std::move(tray);
    }
    updates_->start();
    run();
    {
        std::lock_guard lk(mu);
        st = supervisorState::ended;
    }
    cv.notify_all();
}

void supervisor::shutdown() {
    {
        std::lock_guard lk(mu);
        if (st != supervisorState::ended) st = supervisorState::quitting;
    }
    cv.notify_all();
    quitCancel();
    cancelLoop();  // the tray may have ended without its exit callback
    updates_->shutdown();
}

void supervisor::checkUpdatesNow() { updates_->checkUpdatesNow(); }

void supervisor::run() {
    refreshQueues();
    // The token that the server revoked: a configuration that still holds it
    // runs no loop (the revocation would only come back), it waits for a new
    // pairing.
    std::string revokedToken;
    // The load error last shown: finding it again does not notify again.
    std::string shownLoadErr;
    // A configuration paired while waiting aside: the next cycle runs it.
    std::optional<config::Config> next;
    while (!isQuitting()) {
        enter(supervisorState::starting);
        config::Config cfg;
        if (next) {
            cfg = std::move(*next);
            next.reset();
        } else {
            config::Loaded loaded = deps.load();
            if (loaded.err) {
                const std::string detail = loaded.err->message();
                const bool fresh = detail != shownLoadErr;
                if (fresh) logger->printf("no se pudo leer la configuración: %v", *loaded.err);
                t->SetStatus(tray::StatusOffline, detail);
                if (fresh) {
                    shownLoadErr = detail;
                    t->Notify("No se pudo leer la configuración",
                              detail + "\n\nBorrá el archivo y volvé a vincular la PC si el problema sigue.");
                }
                // Removing or mending the file, "-code", or pairing over it
                // from the tray gets the agent going again.
                auto readable = [](const config::Loaded& l) { return !l.err; };
                if (!waitAside(config::Config{config::FreshBaseURL(), "", ""}, readable, tray::StatusOffline, detail,
                               next))
                    return;
                continue;
            }
            shownLoadErr.clear();
            cfg = loaded.cfg;
            if (cfg.Paired() && cfg.AgentToken == revokedToken) {
                auto another = [&revokedToken](const config::Loaded& l) {
                    return !l.err && l.cfg.AgentToken != revokedToken;
                };
                if (!waitAside(cfg, another, tray::StatusRevoked, std::string(kRevokedText), next)) return;
                continue;
            }
        }
        if (!cfg.Paired()) {
            t->SetPaired(false);
            auto paired = pair(cfg);
            if (!paired) {
                if (!base::is(paired.error(), ErrPairingCancelled)) continue;
                logger->print("la vinculación se canceló, el agente espera en la bandeja");
                t->SetStatus(tray::StatusUnpaired, "");
                auto pairedElsewhere = [](const config::Loaded& l) { return !l.err && l.cfg.Paired(); };
                if (waitForPairing(pairedElsewhere) == waitEnd::quit) return;
                continue;
            }
            cfg = *paired;
        }

        t->SetPaired(true);
        t->SetVenue(cfg.TenantSlug);
        t->SetStatus(tray::StatusConnecting, "");
        {
            std::lock_guard lk(mu);
            if (quittingLocked()) return;
            st = supervisorState::running;
            loopActive = true;
        }
        cv.notify_all();
        base::Result<void> loopErr = runLoop(cfg);

        auto [paused, abandoned] = afterLoop();
        if (paused) {
            {
                std::unique_lock lk(mu);
                while (!resumeRequested && !quittingLocked()) waitFor(lk, std::chrono::hours(1), [this] {
                    return resumeRequested || quittingLocked();
                });
                if (quittingLocked()) return;
                resumeRequested = false;
            }
            logger->print("actualización: el bucle vuelve a arrancar");
            continue;
        }
        if (!loopErr && base::is(loopErr.error(), api::ErrTokenRevoked)) {
            // The print loop has logged it; the next cycle waits for a new pairing.
            revokedToken = cfg.AgentToken;
            t->SetVenue("");
            t->SetStatus(tray::StatusRevoked, kRevokedText);
            t->Notify("Este agente fue revocado",
                      std::string(kRevokedText) +
                          "\n\nEsta PC no va a imprimir más comandas. Si fue un error, generá un código nuevo en el "
                          "panel y usá Desvincular y después volvé a vincular.");
            continue;
        }
        if (!loopErr) {
            logger->printf("el bucle se cortó, se rearma en %s: %v", kRetryDelay, loopErr.error());
            t->SetStatus(tray::StatusOffline, loopErr.error().message());
            if (!waitForRetry()) return;
            continue;
        }
        if (takeUnpaired()) {
            logger->print("se desvinculó esta PC, se vuelve a la ventana del código");
            continue;
        }
        if (abandoned) {
            logger->print("el bucle paró tarde después de una actualización abandonada, se rearma");
            continue;
        }
        return;
    }
}

supervisor::waitEnd supervisor::waitForPairing(const std::function<bool(const config::Loaded&)>& usable) {
    // Besides a pair request from the tray, a configuration written by "-code"
    // from another shell ends the wait: on a PC without a desktop that is the
    // only way to pair, and elsewhere it spares the user a restart.
    for (;;) {
        {
            std::unique_lock lk(mu);
            waitFor(lk, kPairedElsewhereCheck, [this] { return quittingLocked() || unpairPending || pairRequested; });
            if (quittingLocked()) return waitEnd::quit;
            if (std::exchange(unpairPending, false)) {
                lk.unlock();
                logger->print("se desvinculó esta PC, se vuelve a la ventana del código");
                return waitEnd::changed;
            }
            if (std::exchange(pairRequested, false)) return waitEnd::pairRequest;
        }
        config::Loaded l = deps.load();
        if (usable(l)) {
            logger->print(l.cfg.Paired() ? "apareció una vinculación hecha con -code, el agente arranca"
                                         : "ya no hay vinculación guardada, el agente vuelve a pedir el código");
            return waitEnd::changed;
        }
    }
}

bool supervisor::waitAside(const config::Config& base, const std::function<bool(const config::Loaded&)>& usable,
                           tray::Status status, const std::string& detail, std::optional<config::Config>& paired) {
    for (;;) {
        enter(supervisorState::waitingAside);
        t->SetStatus(status, detail);
        switch (waitForPairing(usable)) {
        case waitEnd::quit:
            return false;
        case waitEnd::changed:
            return true;
        case waitEnd::pairRequest:
            break;
        }
        // As for a PC without pairing: after a refusal the prompt comes back.
        for (;;) {
            auto p = pair(base);
            if (p) {
                paired = std::move(*p);
                return true;
            }
            if (isQuitting()) return false;
            if (base::is(p.error(), ErrPairingCancelled)) break;
        }
        logger->print("la vinculación se canceló, el agente espera en la bandeja");
    }
}

base::Result<config::Config> supervisor::pair(const config::Config& cfg) {
    enter(supervisorState::pairing);
    t->SetStatus(tray::StatusUnpaired, "");
    // A "Vincular" from before or during this attempt asks for nothing more.
    struct dropRequests {
        supervisor* s;
        void now() {
            std::lock_guard lk(s->mu);
            s->pairRequested = false;
        }
        ~dropRequests() { now(); }
    } drop{this};
    drop.now();

    if (!deps.canPrompt()) {
        // Nobody can see a prompt here: say once how to pair and wait.
        if (!promptMissingLogged) {
            promptMissingLogged = true;
            logger->print(
                "no hay escritorio para pedir el código de vinculación: el agente espera a que vincules esta PC "
                "con -code desde otra terminal");
        }
        return base::fail(ErrPairingCancelled);
    }

    auto [code, given] = t->AskPairingCode();
    if (!given) return base::fail(ErrPairingCancelled);
    t->SetStatus(tray::StatusConnecting, "");

    std::string host = "PC del local";
    if (auto h = deps.hostName()) host = *h;
    auto [ctx, cancelPair] = base::Context::background().withTimeout(kPairDeadline);
    auto resp = deps.pairCall(ctx, cfg.BaseURL, code, host, kPlatform, kVersion);
    cancelPair();
    if (!resp) {
        logger->printf("la vinculación falló: %v", resp.error());
        t->SetStatus(tray::StatusUnpaired, "");
        t->Notify("No se pudo vincular", resp.error().message());
        return base::fail(resp.error());
    }

    config::Config next{cfg.BaseURL, resp->AgentToken, resp->TenantSlug};
    if (auto saved = deps.save(next); !saved) {
        logger->printf("no se pudo guardar la configuración: %v", saved.error());
        t->SetStatus(tray::StatusUnpaired, "");
        t->Notify("No se pudo guardar la vinculación", saved.error().message());
        return base::fail(saved.error());
    }
    if (auto en = deps.enableAutostart(); !en) {
        logger->printf("no se pudo configurar el autoarranque: %v", en.error());
    }
    logger->printf("agente vinculado al local %q", next.TenantSlug);
    t->Notify("Listo", textf("Esta PC quedó vinculada a %q y va a arrancar sola cada vez que inicies sesión en "
                             "Windows.",
                             next.TenantSlug));
    return next;
}

base::Result<void> supervisor::runLoop(const config::Config& cfg) {
    auto dir = deps.dir();
    if (!dir) return base::fail(dir.error());
    auto opened = deps.openJournal(base::joinPath(*dir, "jobs.journal"));
    if (!opened) return base::fail(opened.error());
    std::shared_ptr<journal::Journal> j = std::move(*opened);

    auto [ctx, cancel] = base::Context::background().withCancel();
    // A quit, unpair or pause that came before the handle was stored
    // cancelled nothing: it must still count.
    bool early = false;
    {
        std::lock_guard lk(mu);
        cancelFn = cancel;
        early = st != supervisorState::running || unpairPending;
    }
    if (early) cancel();

    agent::Deps d;
    d.Client = std::make_shared<observedPoller>(deps.newPoller(cfg), this);
    d.Backend = std::make_shared<observedBackend>(backend, this);
    d.Journal = j;
    d.History = std::dynamic_pointer_cast<printing::JobHistory>(backend);
    d.Version = kVersion;
    d.LongPollWait = kLongPollWait;
    d.Watch = agent::watchOf(watch);
    d.Logger = logger;

    base::Scheduler::Handle ticks = watch->Start(*deps.scheduler);
    base::Result<void> r = deps.runAgent(ctx, std::move(d));
    cancel();
    // The pause promises that nothing prints any more: a pass under way ends first.
    ticks.cancel();
    (void)j->Close();
    return r;
}

bool supervisor::waitForRetry() {
    std::unique_lock lk(mu);
    enterLocked(supervisorState::retryWait);
    waitFor(lk, kRetryDelay, [this] { return unpairPending || quittingLocked(); });
    // An unpair goes straight back to the prompt; a quit ends run.
    if (std::exchange(unpairPending, false)) return true;
    return !quittingLocked();
}

std::pair<bool, bool> supervisor::afterLoop() {
    std::pair<bool, bool> out{false, false};
    {
        std::lock_guard lk(mu);
        loopActive = false;
        cancelFn = {};
        if (st == supervisorState::pausing) {
            st = supervisorState::paused;
            out = {true, false};
        } else if (st == supervisorState::running || st == supervisorState::overrunning) {
            // No loop to pause until the cycle has started the next one.
            out = {false, st == supervisorState::overrunning};
            st = supervisorState::starting;
        }
    }
    cv.notify_all();
    return out;
}

void supervisor::cancelLoop() {
    base::CancelFunc fn;
    {
        std::lock_guard lk(mu);
        fn = cancelFn;
    }
    if (fn) fn();
}

void supervisor::stop() {
    {
        std::lock_guard lk(mu);
        if (st != supervisorState::ended) st = supervisorState::quitting;
    }
    cv.notify_all();
    quitCancel();
    cancelLoop();
    logger->print("el agente se cerró desde la bandeja");
}

base::Result<void> supervisor::unpair() {
    if (auto r = deps.clear(); !r) return r;
    if (auto r = deps.disableAutostart(); !r) logger->printf("no se pudo sacar el autoarranque: %v", r.error());
    {
        std::lock_guard lk(mu);
        unpairPending = true;
    }
    cv.notify_all();
    cancelLoop();
    return base::ok();
}

void supervisor::requestPair() {
    {
        std::lock_guard lk(mu);
        pairRequested = true;
    }
    cv.notify_all();
}

void supervisor::refreshQueues() {
    auto q = backend->Queues();
    if (!q) {
        logger->printf("no se pudieron enumerar las impresoras: %v", q.error());
        return;
    }
    t->SetQueues(*q);
}

void supervisor::pollSeen(const base::Result<api::PollResponse>& r) {
    if (!r) {
        if (base::is(r.error(), api::ErrTokenRevoked)) return;
        ui()->SetStatus(tray::StatusOffline, r.error().message());
        return;
    }
    ui()->SetStatus(tray::StatusOnline, "");
    if (!r->Jobs.empty()) lastJob.store(nanosOf(deps.clock->now()));
    updates_->writeUpdateMarker();
}

void supervisor::queuesSeen(const std::vector<std::string>& queues) { ui()->SetQueues(queues); }

// The pause handshake, the update's side.

base::Result<void> supervisor::pauseLoop() {
    std::unique_lock lk(mu);
    if (st != supervisorState::running) return base::fail(ErrNotConnected);
    st = supervisorState::pausing;
    resumeRequested = false;  // a resume from before belongs to no pause
    base::CancelFunc fn = cancelFn;
    lk.unlock();
    if (fn) fn();
    lk.lock();
    // The loop has ended when the state moved on from pausing: held, or (on a
    // quit) once the loop is gone.
    if (!waitFor(lk, kPauseTimeout, [this] {
            return st == supervisorState::paused || (quittingLocked() && !loopActive);
        })) {
        if (st == supervisorState::pausing) st = supervisorState::overrunning;
        return base::fail(base::errorf("el bucle de impresión no se detuvo en %s", kPauseTimeout));
    }
    if (quittingLocked()) return base::fail(ErrShuttingDown);
    return base::ok();
}

void supervisor::resumeLoop() {
    {
        std::lock_guard lk(mu);
        resumeRequested = true;
    }
    cv.notify_all();
}

}  // namespace velmora::app
