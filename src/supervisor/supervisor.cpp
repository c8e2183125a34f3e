#include "supervisor/supervisor.h"

#include <cstdlib>
#include <map>

#include "app/buildinfo.h"
#include "base/fs.h"
#include "base/host.h"
#include "tray/dialogs.h"
#include "tray/tray.h"

namespace velmora::app {

using base::textf;

const base::Error ErrPairingCancelled("vinculación cancelada");
const base::Error ErrUpdateUnderWay(
    "se está instalando una versión nueva del agente y esta copia ya no imprime; probá de nuevo en un minuto");

namespace {

constexpr auto kPairDeadline = std::chrono::seconds(30);

// The tray, with the click whose action it serves (none: the screen).
class realTray final : public trayUI {
public:
    realTray(std::shared_ptr<tray::Tray> t, std::shared_ptr<tray::ClickAnswer> answer)
        : t_(std::move(t)), answer_(std::move(answer)) {}
    void AskAsync(std::string_view title, std::string_view text, std::function<void(bool)> done) override {
        t_->AskAsync(title, text, std::move(done), answer_);
    }
    void AskPairingCodeAsync(std::function<void(std::string, bool)> done) override {
        t_->AskPairingCodeAsync(std::move(done));
    }
    void Info(std::string_view title, std::string_view text) override { t_->Info(title, text, answer_); }
    void Notify(std::string_view title, std::string_view text) override { t_->Notify(title, text, answer_); }
    void NotifyAsync(std::string_view title, std::string_view text, std::function<void()> closed) override {
        t_->NotifyAsync(title, text, std::move(closed), answer_);
    }
    void Quit() override { t_->Quit(); }
    void SetPaired(bool paired) override { t_->SetPaired(paired); }
    void SetQueues(const std::vector<std::string>& queues) override { t_->SetQueues(queues); }
    void SetStatus(tray::Status s, std::string_view detail) override { t_->SetStatus(s, detail); }
    void SetVenue(std::string_view venue) override { t_->SetVenue(venue); }

private:
    std::shared_ptr<tray::Tray> t_;
    std::shared_ptr<tray::ClickAnswer> answer_;
};

}  // namespace

std::shared_ptr<trayUI> trayOf(std::shared_ptr<tray::Tray> t, std::shared_ptr<tray::ClickAnswer> answer) {
    return std::make_shared<realTray>(std::move(t), std::move(answer));
}

supervisorDeps::supervisorDeps()
    : hostName(base::hostName),
      // The process's scheduler lives to the end: the pointer owns nothing.
      scheduler(std::shared_ptr<base::Scheduler>(&base::processScheduler(), [](base::Scheduler*) {})),
      canPrompt(tray::dialogsCanShow) {}

// Poller and backend that report every poll and queue listing to the tray.
class supervisor::observedPoller final : public agent::Poller {
public:
    // loop: the print loop's stop; polls that end once it is requested were
    // closed by the agent itself.
    observedPoller(std::shared_ptr<agent::Poller> inner, supervisor* s, std::stop_token loop)
        : inner_(std::move(inner)), s_(s), loop_(std::move(loop)) {}
    base::Result<api::PollResponse> Poll(std::stop_token stop, const api::PollRequest& req) override {
        auto r = inner_->Poll(stop, req);
        s_->pollSeen(r, stop.stop_requested() || loop_.stop_requested());
        return r;
    }
    base::Result<uint64_t> Start(const api::PollRequest& req) override {
        auto id = inner_->Start(req);
        if (id) started_[*id] = {s_->deps.clock->now(), std::chrono::milliseconds(req.WaitMS)};
        return id;
    }
    bool Answering(uint64_t id) const override { return inner_->Answering(id); }
    api::PollEvents Wait(std::stop_token stop, base::SteadyClock::time_point deadline, bool wakeable) override {
        auto ev = inner_->Wait(std::move(stop), deadline, wakeable);
        for (const auto& e : ev.ended) seen(e);
        return ev;
    }
    void Wake() override { inner_->Wake(); }
    std::vector<api::PollEnded> CloseAll() override {
        auto ended = inner_->CloseAll();
        for (const auto& e : ended) seen(e);
        return ended;
    }

private:
    // A poll that a proxy in between ended early is no outage: the status stays.
    void seen(const api::PollEnded& e) {
        auto it = started_.find(e.id);
        if (it == started_.end()) return s_->pollSeen(e.result, loop_.stop_requested());
        const auto [at, asked] = it->second;
        started_.erase(it);
        if (!e.result && agent::endedByFront(e.result.error(), s_->deps.clock->now() - at, asked)) return;
        s_->pollSeen(e.result, loop_.stop_requested());
    }

    std::shared_ptr<agent::Poller> inner_;
    supervisor* s_;
    std::stop_token loop_;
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

// What the print loop's thread was doing, for the log of what escaped it.
std::string doing(supervisorAction::Kind k) {
    using A = supervisorAction::Kind;
    switch (k) {
    case A::startLoop: return "en el bucle de impresión";
    case A::redeem: return "al canjear el código de vinculación";
    case A::prompt: return "al pedir el código de vinculación";
    case A::load:
    case A::look: return "al leer la configuración";
    case A::refreshQueues: return "al enumerar las impresoras";
    default: return "al mostrar el estado en la bandeja";
    }
}

}  // namespace

supervisor::supervisor(std::shared_ptr<base::Logger> logger_, std::shared_ptr<printing::Backend> backend_,
                       std::string logDir_, supervisorDeps deps_)
    : logger(std::move(logger_)),
      backend(std::move(backend_)),
      logDir(std::move(logDir_)),
      deps(std::move(deps_)),
      // Its own waits (the idle end) are real time; the budget's waits are on
      // the supervisor's clock (awaitLoop).
      loopSeq("print loop", base::systemClock(),
              base::WorkerOptions{.logger = logger, .runHereWithoutThread = false}) {
    if (!deps.clock) deps.clock = base::systemClock();
    if (!deps.scheduler) deps.scheduler = supervisorDeps().scheduler;
    // Work that throws on it is logged in the process's log.
    deps.scheduler->setLogger(logger);
    watch = watchdog::New(backend, logger, deps.clock);
    // The supervisor's timer runs on the clock of its waits: the process's
    // scheduler on the real one, its own on a test's.
    timers = deps.clock == base::systemClock() ? deps.scheduler : std::make_shared<base::Scheduler>(deps.clock, logger);
    lastJob.store(nanosOf(deps.clock->now()));
    updates_ = std::make_shared<updater>(static_cast<updateHost&>(*this), logger, std::move(deps.update),
                                         [store = deps.store] { return store->load(); },
                                         [store = deps.store] { return store->dir(); }, deps.clock, deps.scheduler);
}

supervisor::~supervisor() {
    updates_->stopTicks();
    base::MutexLock lk(mu);
    timer.cancel();
}

std::shared_ptr<supervisor> newSupervisor(std::shared_ptr<base::Logger> logger,
                                          std::shared_ptr<printing::Backend> backend, std::string logDir,
                                          supervisorDeps deps) {
    return std::make_shared<supervisor>(std::move(logger), std::move(backend), std::move(logDir), std::move(deps));
}

bool supervisor::waitFor(base::MutexLock& lk, base::SteadyClock::duration d, const std::function<bool()>& pred) {
    return deps.clock->waitUntil(lk.native(), cv, deps.clock->now() + d, pred);
}

std::shared_ptr<trayUI> supervisor::ui() {
    base::MutexLock lk(uiMu);
    return t;
}

supervisorState supervisor::state() {
    base::MutexLock lk(mu);
    return model.st;
}

bool supervisor::isQuitting() {
    base::MutexLock lk(mu);
    return quittingState(model.st);
}

bool supervisor::loopRunning() { return state() == supervisorState::running; }

base::SteadyClock::time_point supervisor::lastJobAt() {
    return base::SteadyClock::time_point(std::chrono::nanoseconds(lastJob.load()));
}

void supervisor::setLock(singleton::Lock l, std::string path) {
    base::MutexLock lk(lockMu);
    lock = std::move(l);
    lockFile = std::move(path);
}

bool supervisor::holdsLock() {
    base::MutexLock lk(lockMu);
    return lock.held();
}

void supervisor::releaseLock() {
    base::MutexLock lk(lockMu);
    if (!lock.held()) return;
    (void)lock.Release();
    lockGivenUp = true;
}

std::string supervisor::lockPath() {
    base::MutexLock lk(lockMu);
    return lockFile;
}

void supervisor::holdLock(singleton::Lock l) {
    base::MutexLock lk(lockMu);
    lock = std::move(l);
    lockGivenUp = !lock.held();
}

// Events and actions.

std::vector<supervisorAction> supervisor::applyLocked(const supervisorEvent& ev) {
    supervisorStep next = transition(std::move(model), ev);
    model = std::move(next.model);
    std::vector<supervisorAction> now;
    // A quit drops what was queued and not begun: no prompt opens after it.
    if (quittingState(model.st)) {
        // Not the end itself: a later event must not take it away.
        std::erase_if(queue, [](const supervisorAction& a) {
            return a.kind != supervisorAction::Kind::log && a.kind != supervisorAction::Kind::end;
        });
        timer.cancel();
    } else if (ev.kind == supervisorEvent::Kind::internalError) {
        // The rest of the step that threw counted on it: the retry starts over.
        std::erase_if(queue, [](const supervisorAction& a) { return a.kind != supervisorAction::Kind::log; });
    }
    for (auto& a : next.actions) {
        if (a.immediate()) {
            now.push_back(std::move(a));
        } else {
            queue.push_back(std::move(a));
        }
    }
    if (threadStarted) handOutLocked();
    cv.notify_all();
    return now;
}

void supervisor::post(const supervisorEvent& ev) {
    std::vector<supervisorAction> now;
    {
        base::MutexLock lk(mu);
        now = applyLocked(ev);
    }
    runNow(now);
}

void supervisor::runNow(const std::vector<supervisorAction>& actions) {
    for (const auto& a : actions) {
        switch (a.kind) {
        case supervisorAction::Kind::cancelLoop:
            cancelLoop();
            break;
        case supervisorAction::Kind::checkUpdates:
            updates_->checkUpdatesNow();
            break;
        case supervisorAction::Kind::wakeLoop:
            wakeLoop();
            break;
        default:
            // A tray action marked to run at once: it waits for nothing.
            if (a.now) execute(a);
            break;
        }
    }
}

void supervisor::start(std::shared_ptr<trayUI> tray) {
    {
        base::MutexLock lk(uiMu);
        t = std::move(tray);
    }
    updates_->start();
    supervisorEvent ev(supervisorEvent::Kind::started);
    ev.ok = deps.canPrompt();
    {
        base::MutexLock lk(mu);
        if (threadStarted) return;
        threadStarted = true;
        (void)applyLocked(ev);
    }
}

void supervisor::handOutLocked() {
    if (queue.empty() || drainPosted) return;
    // The task holds the supervisor: it never goes while its loop runs. With
    // no thread to be had nothing runs here (mu is held): the next event tries
    // again.
    drainPosted = loopSeq.post([self = shared_from_this()] { self->drain(); }, "el bucle de impresión");
}

void supervisor::drain() {
    for (;;) {
        std::optional<supervisorAction> a;
        {
            base::MutexLock lk(mu);
            if (queue.empty()) {
                drainPosted = false;
                return;
            }
            a = std::move(queue.front());
            queue.pop_front();
        }
        if (a->kind == supervisorAction::Kind::end) {
            {
                base::MutexLock lk(mu);
                threadEnded = true;
                queue.clear();
                drainPosted = false;
            }
            cv.notify_all();
            return;
        }
        // The top of the sequence: what escapes an action is logged and the
        // supervisor goes on as after a failure.
        try {
            execute(*a);
        } catch (const std::exception& e) {
            supervisorEvent ev(supervisorEvent::Kind::internalError);
            ev.text = doing(a->kind);
            ev.detail = e.what();
            post(ev);
        } catch (...) {
            supervisorEvent ev(supervisorEvent::Kind::internalError);
            ev.text = doing(a->kind);
            ev.detail = "excepción desconocida";
            post(ev);
        }
    }
}

void supervisor::execute(const supervisorAction& a) {
    using A = supervisorAction::Kind;
    auto tr = ui();
    switch (a.kind) {
    case A::refreshQueues:
        refreshQueues();
        break;
    case A::load:
        load(supervisorEvent::Kind::configLoaded);
        break;
    case A::look:
        load(supervisorEvent::Kind::looked);
        break;
    case A::prompt:
        tr->AskPairingCodeAsync([weak = weak_from_this()](std::string code, bool ok) {
            auto self = weak.lock();
            if (!self) return;
            supervisorEvent ev(supervisorEvent::Kind::codeGiven);
            ev.code = std::move(code);
            ev.ok = ok;
            self->post(ev);
        });
        break;
    case A::redeem:
        redeem(a.cfg, a.code);
        break;
    case A::startLoop:
        post(runLoop(a.cfg));
        break;
    case A::armTimer: {
        // The timer only brings an event back; a newer one replaces it, and
        // the machine drops a stale one by its generation.
        base::MutexLock lk(mu);
        if (!quittingState(model.st)) {
            timer = timers->after(
                a.delay,
                [weak = weak_from_this(), gen = a.gen] {
                    auto self = weak.lock();
                    if (!self) return;
                    supervisorEvent ev(supervisorEvent::Kind::timer);
                    ev.gen = gen;
                    self->post(ev);
                },
                "supervisor: el temporizador");
        }
        break;
    }
    case A::setPaired:
        tr->SetPaired(a.flag);
        break;
    case A::setVenue:
        tr->SetVenue(a.text);
        break;
    case A::setStatus:
        tr->SetStatus(a.status, a.text);
        break;
    case A::notify:
        if (!a.flag) {
            tr->Notify(a.title, a.text);
            break;
        }
        tr->NotifyAsync(a.title, a.text, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->post(supervisorEvent(supervisorEvent::Kind::noticeClosed));
        });
        break;
    case A::log:
        logger->print(a.text);
        break;
    case A::end:
    case A::cancelLoop:
    case A::checkUpdates:
    case A::wakeLoop:
        break;
    }
}

void supervisor::load(supervisorEvent::Kind kind) {
    supervisorEvent ev(kind);
    ev.loaded = deps.store->load();
    if (ev.loaded.err) ev.fresh = config::Config{config::FreshBaseURL(), "", ""};
    post(ev);
}

void supervisor::redeem(const config::Config& cfg, const std::string& code) {
    auto failed = [this](std::string line, std::string title, const base::Error& err) {
        supervisorEvent ev(supervisorEvent::Kind::pairFailed);
        ev.text = std::move(line);
        ev.title = std::move(title);
        ev.detail = err.message();
        post(ev);
    };
    std::string host = "PC del local";
    if (auto h = deps.hostName()) host = *h;
    // Under the quit: a quit ends the call at once.
    auto resp = deps.pairing->pair(quit.get_token(), deps.clock->now() + kPairDeadline, cfg.BaseURL, code,
                                   host, kPlatform, kVersion);
    if (!resp) {
        failed(base::textf("la vinculación falló: %v", resp.error()), "No se pudo vincular", resp.error());
        return;
    }
    config::Config next{cfg.BaseURL, resp->AgentToken, resp->TenantSlug};
    if (auto saved = deps.store->save(next); !saved) {
        failed(base::textf("no se pudo guardar la configuración: %v", saved.error()),
               "No se pudo guardar la vinculación", saved.error());
        return;
    }
    if (auto en = deps.autoStart->enable(); !en) {
        logger->printf("no se pudo configurar el autoarranque: %v", en.error());
    }
    logger->printf("agente vinculado al local %q", next.TenantSlug);
    if (auto tr = ui()) {
        tr->Notify("Listo", textf("Esta PC quedó vinculada a %q y va a arrancar sola cada vez que inicies sesión en "
                                  "Windows.",
                                  next.TenantSlug));
    }
    supervisorEvent ev(supervisorEvent::Kind::paired);
    ev.cfg = std::move(next);
    post(ev);
}

supervisorEvent supervisor::runLoop(const config::Config& cfg) {
    supervisorEvent ended(supervisorEvent::Kind::loopEnded);
    auto failed = [&](const base::Error& err) {
        ended.end = base::is(err, api::ErrTokenRevoked) ? loopEnd::revoked : loopEnd::failed;
        ended.detail = err.message();
        return ended;
    };
    auto dir = deps.store->dir();
    if (!dir) return failed(dir.error());
    auto opened = deps.journals->open(base::joinPath(*dir, "jobs.journal"));
    if (!opened) return failed(opened.error());
    std::shared_ptr<journal::Journal> j = std::move(*opened);

    // The quit stops the loop too, even before its source is stored. The
    // callback only requests a stop (it runs on the quitting thread), and it
    // is unregistered, waiting for a call under way, before stop goes.
    std::stop_source stop;
    std::stop_callback quitStops(quit.get_token(), [stop]() mutable { stop.request_stop(); });
    // Every way out, an exception too, stops the loop and closes the journal.
    struct closeOnExit {
        std::stop_source stop;
        std::shared_ptr<journal::Journal> j;
        ~closeOnExit() {
            stop.request_stop();
            (void)j->Close();
        }
    } closing{stop, j};
    auto client = std::make_shared<observedPoller>(deps.pollers->newPoller(cfg), this, stop.get_token());
    // A pause or unpair that came before the source was stored stopped
    // nothing: it must still count.
    bool early = false;
    {
        base::MutexLock lk(mu);
        loopStop = stop;
        loopPoller = client;
        early = model.st != supervisorState::running || model.unpairPending;
    }
    if (early) stop.request_stop();

    agent::Deps d;
    d.Client = client;
    d.Backend = std::make_shared<observedBackend>(backend, this);
    d.Journal = j;
    d.History = std::dynamic_pointer_cast<printing::JobHistory>(backend);
    d.Version = kVersion;
    d.LongPollWait = kLongPollWait;
    d.Watch = agent::watchOf(watch);
    d.Logger = logger;
    d.Quit = quit.get_token();
    d.FinishBy = finish.get_token();

    base::Result<void> r;
    {
        base::Scheduler::Handle ticks = watch->Start(*deps.scheduler);
        r = deps.runAgent(stop.get_token(), std::move(d));
        stop.request_stop();
        // A pass under way ends at its next queue or stuck job; nothing here
        // waits for it (the spooler may hold it): only the final end does.
        watch->CutPass();
        ticks.cancel();
    }
    {
        base::MutexLock lk(mu);
        loopStop = std::stop_source(std::nostopstate);
        loopPoller.reset();
    }
    if (!r) return failed(r.error());
    return ended;
}

void supervisor::cancelLoop() {
    std::stop_source stop{std::nostopstate};
    {
        base::MutexLock lk(mu);
        stop = loopStop;
    }
    stop.request_stop();  // nothing without a loop
}

void supervisor::wakeLoop() {
    std::shared_ptr<agent::Poller> p;
    {
        base::MutexLock lk(mu);
        p = loopPoller;
    }
    if (p) p->Wake();
}

void supervisor::wait() {
    base::MutexLock lk(mu);
    (void)deps.clock->waitUntil(lk.native(), cv, base::kNoDeadline,
                                [this]() REQUIRES(mu) { return threadEnded || !threadStarted; });
}

void supervisor::quitIsForUpdate() {
    base::MutexLock lk(mu);
    nextQuitWhy = tray::QuitCause::update;
}

void supervisor::stop(tray::QuitCause why) {
    bool first = false;
    {
        base::MutexLock lk(mu);
        if (!quitAt) {
            quitAt = deps.clock->now();
            quitWhy = nextQuitWhy.value_or(why);
            first = true;
        }
        why = quitWhy;
    }
    if (why == tray::QuitCause::person) finish.request_stop();
    quit.request_stop();
    post(supervisorEvent(supervisorEvent::Kind::quit));
    if (!first) return;
    switch (why) {
    case tray::QuitCause::person:
        logger->print("el agente se cerró desde la bandeja");
        break;
    case tray::QuitCause::system:
        logger->print("el sistema pidió cerrar el agente: se entregan a la impresora los trabajos ya recibidos");
        break;
    case tray::QuitCause::sessionEnd:
        logger->print("terminó la sesión de Windows: se entregan a la impresora los trabajos ya recibidos");
        break;
    case tray::QuitCause::update:
        break;
    }
}

bool supervisor::awaitLoop(base::SteadyClock::time_point deadline) {
    base::MutexLock lk(mu);
    if (!threadStarted) return true;
    const auto handOverBy = deadline - kHandOverMargin;
    if (deps.clock->waitUntil(lk.native(), cv, handOverBy, [this]() REQUIRES(mu) { return threadEnded; })) return true;
    lk.unlock();
    // The job in hand ends; the rest stay begun and the next start reports them.
    finish.request_stop();
    lk.lock();
    return deps.clock->waitUntil(lk.native(), cv, deadline, [this]() REQUIRES(mu) { return threadEnded; });
}

void supervisor::logClosing() {
    tray::QuitCause why;
    {
        base::MutexLock lk(mu);
        if (std::exchange(closingLogged, true)) return;
        why = quitWhy;
    }
    if (why == tray::QuitCause::system) logger->print("el agente se cerró porque el sistema lo pidió");
    if (why == tray::QuitCause::sessionEnd) logger->print("el agente se cerró porque terminó la sesión de Windows");
}

void supervisor::sessionEnded(base::Sequences* actions) {
    stop(tray::QuitCause::sessionEnd);
    (void)shutdown(actions);
}

void supervisor::atShutdown(std::string what, shutdownPart end, bool afterAll) {
    base::MutexLock lk(mu);
    auto p = std::make_shared<registeredPart>();
    p->what = std::move(what);
    p->end = std::move(end);
    p->afterAll = afterAll;
    parts.push_back(std::move(p));
}

std::optional<base::SteadyClock::time_point> supervisor::quitDeadline() {
    base::MutexLock lk(mu);
    if (!quitAt) return std::nullopt;
    return *quitAt + kQuitBudget;
}

bool supervisor::shutdown(base::Sequences* actions) {
    base::SteadyClock::time_point deadline;
    bool byPerson = false;
    {
        base::MutexLock lk(mu);
        if (!quitAt) quitAt = deps.clock->now();
        deadline = *quitAt + kQuitBudget;
        byPerson = quitWhy == tray::QuitCause::person;
    }
    if (byPerson) finish.request_stop();
    // The tray may have ended without its exit callback.
    quit.request_stop();
    post(supervisorEvent(supervisorEvent::Kind::quit));
    const bool loopEnded = awaitLoop(deadline);
    // Its last task has nothing left but to return.
    if (loopEnded) loopSeq.stop();
    // An install under way ends its step or rolls back, on what is left of the budget.
    const bool installEnded = updates_->shutdown(deadline);
    // The menu's actions under way (a test print's spooler call) on the same budget.
    const bool menuEnded = actions == nullptr || actions->stop(deadline);
    // A watchdog pass under way ends at its next queue or stuck job.
    const bool watchEnded = watch->Stop(deadline);
    std::string what;
    auto add = [&what](std::string_view part) {
        if (!what.empty()) what += " y ";
        what += part;
    };
    if (!loopEnded) add("el ciclo de impresión");
    if (!installEnded) add("la instalación de la actualización");
    if (!menuEnded) add("la acción del menú en curso");
    if (!watchEnded) add("la revisión de las colas");
    // The registered parts, in order; one another shutdown is ending is left to it.
    std::vector<std::shared_ptr<registeredPart>> registered;
    {
        base::MutexLock lk(mu);
        registered = parts;
    }
    auto claim = [this](registeredPart& p) {
        base::MutexLock lk(mu);
        if (p.ended || p.busy) return false;
        p.busy = true;
        return true;
    };
    auto settle = [this](registeredPart& p, bool ended) {
        base::MutexLock lk(mu);
        p.busy = false;
        p.ended = ended;
    };
    for (const auto& p : registered) {
        if (p->afterAll || !claim(*p)) continue;
        const bool ended = p->end(deadline);
        settle(*p, ended);
        if (!ended) add(p->what);
    }
    if (!what.empty()) {
        base::MutexLock lk(mu);
        if (!std::exchange(lateLogged, true)) {
            logger->printf("%s no terminó %s después de pedir el cierre: el agente se cierra igual", what,
                           kQuitBudget);
        }
    }
    logClosing();
    if (!what.empty()) return false;
    // Everything else has ended: the lock, then the log, with nothing written after it.
    for (const auto& p : registered) {
        if (!p->afterAll || !claim(*p)) continue;
        const bool ended = p->end(deadline);
        settle(*p, ended);
        if (!ended) return false;
    }
    return true;
}

base::Result<void> supervisor::unpair() {
    if (auto r = deps.store->clear(); !r) return r;
    if (auto r = deps.autoStart->disable(); !r) logger->printf("no se pudo sacar el autoarranque: %v", r.error());
    post(supervisorEvent(supervisorEvent::Kind::unpaired));
    return base::ok();
}

void supervisor::networkBack() { post(supervisorEvent(supervisorEvent::Kind::networkBack)); }

void supervisor::requestPair() { post(supervisorEvent(supervisorEvent::Kind::pairWanted)); }

void supervisor::checkUpdatesNow(std::shared_ptr<trayUI> to) {
    std::vector<supervisorAction> now;
    {
        base::MutexLock lk(mu);
        now = applyLocked(supervisorEvent(supervisorEvent::Kind::checkUpdates));
    }
    // The check's dialogs go to the click that asked for it.
    for (const auto& a : now) {
        if (a.kind == supervisorAction::Kind::checkUpdates) {
            updates_->checkUpdatesNow(to);
        } else {
            runNow({a});
        }
    }
}

void supervisor::refreshQueues() {
    auto q = backend->Queues();
    if (!q) {
        logger->printf("no se pudieron enumerar las impresoras: %v", q.error());
        return;
    }
    ui()->SetQueues(*q);
}

void supervisor::pollSeen(const base::Result<api::PollResponse>& r, bool closed) {
    if (!r) {
        // The agent closed it (pause, unpair, quit): nothing about the connection.
        if (closed || base::is(r.error(), api::ErrTokenRevoked)) return;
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
    base::MutexLock lk(mu);
    if (model.st != supervisorState::running) return base::fail(ErrNotConnected);
    auto now = applyLocked(supervisorEvent(supervisorEvent::Kind::pause));
    lk.unlock();
    runNow(now);
    lk.lock();
    // The loop has ended when the state moved on from pausing: held, or (on a
    // quit) once the loop is gone.
    if (!waitFor(lk, kPauseTimeout, [this]() REQUIRES(mu) {
            return model.st == supervisorState::paused || (quittingState(model.st) && !model.loopActive);
        })) {
        (void)applyLocked(supervisorEvent(supervisorEvent::Kind::pauseGaveUp));
        return base::fail(base::errorf("el bucle de impresión no se detuvo en %s", kPauseTimeout));
    }
    if (quittingState(model.st)) return base::fail(ErrShuttingDown);
    return base::ok();
}

void supervisor::resumeLoop() { post(supervisorEvent(supervisorEvent::Kind::resume)); }

}  // namespace velmora::app
