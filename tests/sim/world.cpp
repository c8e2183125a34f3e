#include "sim/world.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <memory>
#include <random>
#include <set>

#include "agent/loop.h"
#include "base/coop.h"
#include "base/format.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/scheduler.h"
#include "base/worker.h"
#include "journal/journal.h"
#include "sim/panel.h"
#include "sim/rng.h"
#include "sim/spooler.h"
#include "supervisor/supervisor.h"

namespace velmora::sim {

namespace {

using namespace std::chrono_literals;
using base::SteadyClock;

const auto kOrigin = SteadyClock::time_point{} + std::chrono::hours(24 * 365);
// Monday 1 June 2026, 06:00 UTC: the restaurant opens later that morning.
const auto kWallOrigin = std::chrono::sys_days(std::chrono::year{2026} / 6 / 1) + std::chrono::hours(6);
const std::vector<std::string> kPrinters = {"Cocina", "Barra"};

// Everything the run says, with its virtual time: the report's last events
// and, when asked, the whole trace.
class Events {
public:
    Events(bool full, size_t keep) : full_(full), keep_(keep) {}
    void add(std::string_view who, std::string_view text) {
        auto* rt = base::coop::active();
        const auto t = rt != nullptr ? rt->now() - kOrigin : SteadyClock::duration{};
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t).count();
        char stamp[48];
        std::snprintf(stamp, sizeof stamp, "d%lld %02lld:%02lld:%02lld.%03lld ", static_cast<long long>(ms / 86400000),
                      static_cast<long long>(ms / 3600000 % 24), static_cast<long long>(ms / 60000 % 60),
                      static_cast<long long>(ms / 1000 % 60), static_cast<long long>(ms % 1000));
        std::string line = stamp;
        line += who;
        line += ": ";
        line += text;
        base::MutexLock lk(mu_);
        if (full_) {
            // As it happens: a run that stalls still shows how far it got.
            std::fprintf(stdout, "%s\n", line.c_str());
            std::fflush(stdout);
        }
        last_.push_back(std::move(line));
        if (last_.size() > keep_) last_.pop_front();
    }
    std::vector<std::string> last() const {
        base::MutexLock lk(mu_);
        return {last_.begin(), last_.end()};
    }

private:
    const bool full_;
    const size_t keep_;
    mutable base::Mutex mu_;
    std::deque<std::string> last_ GUARDED_BY(mu_);
};

// The agent's log: each entry an event, its folder's path hidden so that two
// runs of a seed read the same.
class LogToEvents final : public base::LogSink {
public:
    LogToEvents(Events& ev, std::string dir, std::string who) : ev_(ev), dir_(std::move(dir)), who_(std::move(who)) {}
    void write(std::string_view entry) override {
        std::string s(entry);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        // The logger's own date prefix: the event has the virtual time.
        if (auto p = s.find(' '); p != std::string::npos && s.size() > 20 && s[4] == '/') {
            if (auto q = s.find(' ', p + 1); q != std::string::npos) s.erase(0, q + 1);
        }
        for (size_t p; (p = s.find(dir_)) != std::string::npos;) s.replace(p, dir_.size(), "<carpeta>");
        ev_.add(who_, s);
    }

private:
    Events& ev_;
    std::string dir_;
    std::string who_;
};

// The configuration on the PC's disk; a kill leaves it as it was.
class Store final : public app::configStore {
public:
    explicit Store(std::string dir) : dir_(std::move(dir)) {
        cfg_.BaseURL = "https://panel.invalid";
        cfg_.AgentToken = "tok";
        cfg_.TenantSlug = "parrilla";
    }
    config::Loaded load() override {
        base::MutexLock lk(mu_);
        return config::Loaded{cfg_, std::nullopt};
    }
    base::Result<void> save(const config::Config& c) override {
        base::MutexLock lk(mu_);
        cfg_ = c;
        return {};
    }
    base::Result<void> clear() override {
        base::MutexLock lk(mu_);
        cfg_.AgentToken.clear();
        return {};
    }
    base::Result<std::string> dir() override { return dir_; }

private:
    const std::string dir_;
    base::Mutex mu_;
    config::Config cfg_ GUARDED_BY(mu_);
};

class NoAutostart final : public app::autostartSwitch {
public:
    base::Result<void> enable() override { return {}; }
    base::Result<void> disable() override { return {}; }
};

// The panel's pair call: a code from the panel pairs the PC again, and a
// revoked agent is let in once paired anew.
class Pairing final : public app::pairingCall {
public:
    Pairing(Panel& panel, Events& ev) : panel_(panel), ev_(ev) {}
    base::Result<api::PairResponse> pair(std::stop_token, SteadyClock::time_point, const std::string&,
                                         std::string_view code, std::string_view, std::string_view,
                                         std::string_view) override {
        ev_.add("panel", base::textf("vinculación con el código %s", std::string(code)));
        panel_.restore();
        return api::PairResponse{"tok", "a1", "parrilla"};
    }

private:
    Panel& panel_;
    Events& ev_;
};

// One copy's way to the panel: every poller it made, so that its end (a
// kill, an exit) closes their connections as the system would.
class Pollers final : public app::pollerFactory {
public:
    explicit Pollers(Panel& panel) : panel_(panel) {}
    std::shared_ptr<agent::Poller> newPoller(const config::Config&) override {
        auto p = panel_.connect();
        base::MutexLock lk(mu_);
        made_.push_back(p);
        return p;
    }
    std::vector<std::shared_ptr<agent::Poller>> made() {
        base::MutexLock lk(mu_);
        return made_;
    }

private:
    Panel& panel_;
    base::Mutex mu_;
    std::vector<std::shared_ptr<agent::Poller>> made_ GUARDED_BY(mu_);
};

// The tray as the supervisor sees it, in memory: what it shows, and dialogs
// answered on the tray's own sequence.
class Tray final : public app::trayUI {
public:
    Tray(Events& ev, Rng& rng) : ev_(ev), rng_(rng), ui_("ui") {}
    void AskAsync(std::string_view title, std::string_view, std::function<void(bool)> done) override {
        ev_.add("bandeja", base::textf("pregunta %q", title));
        const bool yes = rng_.chance(0.5);
        ui_.post([done = std::move(done), yes] { done(yes); });
    }
    // The person types the panel's code after a while.
    void AskPairingCodeAsync(std::function<void(std::string, bool)> done) override {
        ev_.add("bandeja", "pide el código de vinculación");
        {
            base::MutexLock lk(mu_);
            promptAt_ = base::systemClock()->now();
            typedAt_.reset();  // a code typed at an earlier window is done with
        }
        const auto after = std::chrono::milliseconds(rng_.range(2000, 60000));
        ui_.post([this, done = std::move(done), after] {
            (void)base::systemClock()->sleepFor(std::stop_token{}, after);
            {
                base::MutexLock lk(mu_);
                typedAt_ = base::systemClock()->now();
            }
            ev_.add("bandeja", "la persona escribe el código");
            done("K7M2Q9", true);
        });
    }
    void Info(std::string_view title, std::string_view) override { ev_.add("bandeja", base::textf("aviso %q", title)); }
    void Notify(std::string_view title, std::string_view) override {
        ev_.add("bandeja", base::textf("notificación %q", title));
    }
    void Quit() override { ev_.add("bandeja", "salir"); }
    void SetPaired(bool) override {}
    void SetQueues(const std::vector<std::string>&) override {}
    void SetStatus(tray::Status s, std::string_view detail) override {
        base::MutexLock lk(mu_);
        if (s == tray::StatusUnpaired) unpairedAt_ = base::systemClock()->now();
        if (s == status_) return;
        status_ = s;
        ev_.add("bandeja", base::textf("estado %d %s", static_cast<int>(s), std::string(detail)));
    }
    void SetVenue(std::string_view) override {}
    tray::Status status() {
        base::MutexLock lk(mu_);
        return status_;
    }
    // When the person last typed a pairing code; taken once.
    std::optional<SteadyClock::time_point> typedAt() {
        base::MutexLock lk(mu_);
        return typedAt_;
    }
    // When the tray last came to read "not paired".
    SteadyClock::time_point unpairedAt() {
        base::MutexLock lk(mu_);
        return unpairedAt_;
    }
    SteadyClock::time_point promptAt() {
        base::MutexLock lk(mu_);
        return promptAt_;
    }
    void clearTyped() {
        base::MutexLock lk(mu_);
        typedAt_.reset();
    }

private:
    Events& ev_;
    Rng& rng_;
    base::Worker ui_;
    base::Mutex mu_;
    tray::Status status_ GUARDED_BY(mu_) = tray::StatusUnpaired;
    std::optional<SteadyClock::time_point> typedAt_ GUARDED_BY(mu_);
    SteadyClock::time_point unpairedAt_ GUARDED_BY(mu_){};
    SteadyClock::time_point promptAt_ GUARDED_BY(mu_){};
};

// One copy of the agent: a process, as far as the world knows.
struct Copy {
    int group = 0;
    std::shared_ptr<base::Logger> logger;
    std::shared_ptr<base::Scheduler> scheduler;
    std::shared_ptr<Pollers> pollers;
    std::shared_ptr<Tray> tray;
    // The menu's clicks, each on the sequence of what it touches.
    std::shared_ptr<base::Sequences> clicks;
    std::shared_ptr<app::supervisor> sup;
};

class World {
public:
    explicit World(const Options& o)
        : o_(o),
          chance_(o.seed * 0x9e3779b97f4a7c15ULL + 1),
          order_(o.seed),
          events_(o.trace, o.lastEvents),
          rt_([this](size_t n) { return static_cast<size_t>(order_() % n); }, kOrigin,
              std::chrono::system_clock::time_point(kWallOrigin) + openingShift(o)) {}

    // A run shorter than a day starts at an hour the restaurant is open,
    // drawn from the seed: a run of hours at dawn would see no job.
    static std::chrono::hours openingShift(const Options& o) {
        if (o.span >= std::chrono::hours(24)) return std::chrono::hours(0);
        return std::chrono::hours(5 + static_cast<int>((o.seed * 0x9e3779b97f4a7c15ULL >> 33) % 12));
    }

    Outcome run();

private:
    // Fault rates a simulated hour, before the options' scale.
    static constexpr double kKillsPerHour = 1.0 / 6;
    static constexpr double kQuitsPerHour = 1.0 / 24;
    static constexpr double kSpoolerRestartsPerHour = 1.0 / 12;
    static constexpr double kNetworkBacksPerHour = 1.0 / 3;
    static constexpr double kTestPrintsPerHour = 1.0 / 12;
    static constexpr double kClockJumpsPerHour = 1.0 / 24;
    static constexpr double kUnpairsPerHour = 1.0 / 12;
    static constexpr double kRevocationsPerHour = 1.0 / 96;

    void startCopy();
    // The process ends where it stands (kill) or after its own shutdown.
    enum class End { kill, quit, session };
    void endCopy(End how);
    void fail(std::string what);
    void unpairClick(const char* what);
    // A paired copy polls: never minutes without a poll, whatever else hangs.
    void checkPolling();
    static constexpr auto kLookEvery = std::chrono::minutes(1);
    static constexpr auto kMaxQuiet = std::chrono::minutes(5);
    static constexpr auto kPairLimit = std::chrono::seconds(35);
    bool submissionHeldSince(SteadyClock::time_point t);
    size_t heldLooked_ = 0;
    // A click's work shows within 2 s.
    std::optional<SteadyClock::time_point> unpairClickedAt_;
    // And the pairing window opens once the loop has let go.
    std::optional<SteadyClock::time_point> promptAwaited_;
    static constexpr auto kClickLimit = std::chrono::seconds(2);
    uint64_t polls_ = 0;
    SteadyClock::time_point lastPoll_ = kOrigin;
    void checkStep();
    void checkEnd();
    SteadyClock::duration untilNext(double perHour);
    std::vector<SteadyClock::time_point> jobsOfHour(SteadyClock::time_point hourStart);
    std::set<std::string> unsettled();
    void count(const std::string& kind) { ++outcome_.faults[kind]; }
    // The job a ticket belongs to, by its document name; empty for none.
    std::string jobOf(const Printout& p) { return jobOf(p.document); }
    std::string jobOf(const std::string& document) {
        auto it = byDocument_.find(document);
        return it == byDocument_.end() ? std::string() : it->second;
    }
    std::map<std::string, std::string> byDocument_;
    size_t seenPrintouts_ = 0, seenSubmissions_ = 0;
    std::map<std::string, int> prints_;
    std::set<std::string> taken_;
    size_t seenResults_ = 0;
    std::vector<SteadyClock::time_point> copyEnds_;

    const Options o_;
    Rng chance_;
    // The runtime's own draws: a plain generator, as they come from inside
    // its turn-passing, where a lock must not be taken.
    std::mt19937_64 order_;
    Events events_;
    base::coop::Runtime rt_;
    std::string dir_;
    std::unique_ptr<Panel> panel_;
    std::unique_ptr<Spooler> spooler_;
    std::shared_ptr<Store> store_;
    std::optional<Copy> copy_;
    // Jobs whose fate the journal did not know at a kill: a second print of
    // them is the price of not losing them.
    std::set<std::string> excused_;
    Outcome outcome_;
    bool failed_ = false;
};

SteadyClock::duration World::untilNext(double perHour) {
    const double rate = perHour * o_.faults;
    if (rate <= 0) return SteadyClock::duration::max() / 4;
    // Exponential gaps from a uniform draw.
    const double u = (static_cast<double>(chance_.next() >> 11) + 1) * 0x1.0p-53;
    const double hours = -std::log(u) / rate;
    return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double, std::ratio<3600>>(hours));
}

std::vector<SteadyClock::time_point> World::jobsOfHour(SteadyClock::time_point hourStart) {
    // The share of a day's jobs by local hour: lunch and dinner.
    static constexpr double kShare[24] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.01, 0.02, 0.12, 0.16, 0.12,
                                          0.03, 0.02, 0.02, 0.03, 0.06, 0.12, 0.16, 0.1, 0.03};
    const auto wall = rt_.wallNow();
    const auto hour = std::chrono::floor<std::chrono::hours>(wall - std::chrono::floor<std::chrono::days>(wall));
    const double mean = o_.jobsPerDay * kShare[hour.count() % 24];
    const int64_t n = chance_.range(0, static_cast<int64_t>(2 * mean + 0.5));
    std::vector<SteadyClock::time_point> at;
    for (int64_t i = 0; i < n; ++i) at.push_back(hourStart + std::chrono::milliseconds(chance_.range(0, 3599999)));
    std::sort(at.begin(), at.end());
    return at;
}

void World::startCopy() {
    Copy c;
    c.group = rt_.newGroup();
    rt_.setGroup(c.group);
    const std::string who = base::textf("agente%d", c.group);
    c.logger = std::make_shared<base::Logger>(
        std::vector<std::shared_ptr<base::LogSink>>{std::make_shared<LogToEvents>(events_, dir_, who)},
        [this] {
            const auto t = std::chrono::system_clock::to_time_t(rt_.wallNow());
            std::tm tm{};
            gmtime_r(&t, &tm);
            return tm;
        });
    c.scheduler = std::make_shared<base::Scheduler>(base::systemClock(), c.logger);
    c.pollers = std::make_shared<Pollers>(*panel_);
    c.tray = std::make_shared<Tray>(events_, chance_);
    c.clicks = std::make_shared<base::Sequences>();
    app::supervisorDeps d;
    d.store = store_;
    d.autoStart = std::make_shared<NoAutostart>();
    d.hostName = [] { return base::Result<std::string>("caja"); };
    d.pairing = std::make_shared<Pairing>(*panel_, events_);
    d.pollers = c.pollers;
    d.journals = app::fileJournals();
    d.clock = base::systemClock();
    d.scheduler = c.scheduler;
    d.canPrompt = [] { return true; };
    d.update.platformUpdates = false;
    // The spooler is shared by every copy, as the PC's is.
    std::shared_ptr<printing::Backend> backend(spooler_.get(), [](printing::Backend*) {});
    c.sup = app::newSupervisor(c.logger, backend, dir_, std::move(d));
    c.sup->start(c.tray);
    rt_.setGroup(0);
    events_.add("mundo", base::textf("arranca %s", who));
    copy_ = std::move(c);
}

std::set<std::string> World::unsettled() {
    // What the journal holds begun and not handed: read from a copy of the
    // file, so that the dead copy's handle and the next start see it as is.
    std::set<std::string> out;
    const auto path = dir_ + "/jobs.journal";
    const auto look = dir_ + "/mirada";
    std::error_code ec;
    std::filesystem::remove_all(look, ec);
    std::filesystem::create_directory(look, ec);
    std::filesystem::copy_file(path, look + "/jobs.journal", ec);
    if (ec) return out;
    auto j = journal::Open(look + "/jobs.journal");
    if (!j) return out;
    if (auto entries = (*j)->Unreported()) {
        for (const auto& e : *entries) {
            if (!e.HandedToSpooler) out.insert(e.JobID);
        }
    }
    (void)(*j)->Close();
    std::filesystem::remove_all(look, ec);
    return out;
}

void World::endCopy(End how) {
    if (!copy_) return;
    unpairClickedAt_.reset();
    promptAwaited_.reset();
    copyEnds_.push_back(rt_.now());
    auto c = std::move(*copy_);
    copy_.reset();
    if (how == End::kill) {
        rt_.kill(c.group);
        count("muerte del proceso");
        events_.add("mundo", base::textf("mata agente%d", c.group));
        for (const auto& id : unsettled()) excused_.insert(id);
    } else {
        const auto t0 = rt_.now();
        const bool session = how == End::session;
        events_.add("mundo", base::textf(session ? "termina la sesión de Windows de agente%d" : "Salir en agente%d",
                                         c.group));
        const size_t hungBefore = spooler_->hanging() + spooler_->askHanging();
        bool ended = true;
        if (session) {
            c.sup->sessionEnded(c.clicks.get());
        } else {
            c.sup->stop(tray::QuitCause::person);
            ended = c.sup->shutdown(c.clicks.get());
        }
        const auto took = rt_.now() - t0;
        if (took > app::kQuitBudget + 100ms) {
            fail(base::textf("la salida tardó %s (el límite es 5 s)", base::formatDuration(took)));
        }
        // Only a spooler that holds a call may keep the end from finishing.
        if (!ended && hungBefore == 0 && spooler_->hanging() + spooler_->askHanging() == 0) {
            fail("la salida no terminó su trabajo a tiempo y la cola no retenía ninguna llamada");
        }
        // What is left of the process goes with it.
        rt_.kill(c.group);
        count(session ? "fin de sesión" : "salir");
    }
    // The system closes the dead process's connections.
    for (const auto& p : c.pollers->made()) (void)p->CloseAll();
    // Its threads never run again; what they use stays where it is.
    new Copy(std::move(c));
}

void World::checkPolling() {
    const auto now = rt_.now();
    if (promptAwaited_ && copy_) {
        const auto at = *promptAwaited_;
        if (copy_->tray->promptAt() >= at) {
            promptAwaited_.reset();
        } else if (now - at > kPairLimit && !submissionHeldSince(at)) {
            fail(base::textf("la ventana del código no se abrió %s después de Desvincular",
                             base::formatDuration(now - at)));
            return;
        }
    }
    // A typed code pairs the PC within the pair call's 30 s, unless the print
    // loop's sequence is held by a ticket in the spooler's hands.
    if (copy_) {
        if (auto typed = copy_->tray->typedAt()) {
            if (!store_->load().cfg.AgentToken.empty()) {
                copy_->tray->clearTyped();
            } else if (now - *typed > kPairLimit && !submissionHeldSince(*typed)) {
                fail(base::textf("la PC no quedó vinculada %s después de escribir el código",
                                 base::formatDuration(now - *typed)));
                return;
            }
        }
    }
    const auto polls = panel_->stats().polls;
    // Not expected to poll: no copy, not paired, revoked, or a ticket in the
    // spooler's hands that it holds on to.
    if (polls != polls_ || !copy_ || store_->load().cfg.AgentToken.empty() || panel_->revoked() ||
        spooler_->hanging() > 0) {
        polls_ = polls;
        lastPoll_ = now;
        return;
    }
    if (now - lastPoll_ > kMaxQuiet) {
        fail(base::textf("el agente lleva %s sin consultar al panel", base::formatDuration(now - lastPoll_)));
    }
}

bool World::submissionHeldSince(SteadyClock::time_point t) {
    if (spooler_->hanging() > 0) return true;
    for (const auto& sub : spooler_->submissionsFrom(heldLooked_)) {
        if (sub.returned >= t && sub.returned - sub.called > 1s) return true;
    }
    return false;
}

void World::unpairClick(const char* what) {
    count("desvincular y volver a vincular");
    events_.add("mundo", base::textf("clic en %s", what));
    auto sup = copy_->sup;
    rt_.setGroup(copy_->group);
    // Confirmed; the prompt comes back and the person types the code.
    (void)copy_->clicks->post("configuración", [sup] { (void)sup->unpair(); });
    rt_.setGroup(0);
    unpairClickedAt_ = rt_.now();
    promptAwaited_ = rt_.now();
}

void World::fail(std::string what) {
    if (failed_) return;
    failed_ = true;
    outcome_.ok = false;
    outcome_.invariant = std::move(what);
    events_.add("mundo", "FALLA: " + outcome_.invariant);
}

void World::checkStep() {
    if (panel_->anomalyCount() > 0) {
        const auto a = panel_->anomalies().front();
        fail(base::textf("el servidor vio %s en %s: %s", a.kind, a.jobID, a.detail));
        return;
    }
    // Only what is new since the last step.
    for (const auto& p : spooler_->printoutsFrom(seenPrintouts_)) {
        ++seenPrintouts_;
        const auto id = jobOf(p);
        if (id.empty()) {
            // The test ticket is the agent's own.
            if (p.bytes.find("Prueba de impresion") != std::string::npos) continue;
            fail(base::textf("salió un ticket de un trabajo que no existe: %q", p.document));
            return;
        }
        auto job = panel_->job(id);
        if (!job || p.bytes != job->bytes) {
            fail(base::textf("el ticket de %s no tiene los bytes del trabajo", id));
            return;
        }
        if (++prints_[id] == 2 && !excused_.contains(id)) {
            fail(base::textf("el trabajo %s se imprimió dos veces", id));
            return;
        }
    }
    // An ok result means the spooler took the ticket.
    for (const auto& sub : spooler_->submissionsFrom(seenSubmissions_)) {
        ++seenSubmissions_;
        if (sub.outcome == "accepted" || sub.outcome == "stuck") taken_.insert(jobOf(sub.document));
    }
    for (const auto& [id, r] : panel_->resultsFrom(seenResults_)) {
        ++seenResults_;
        if (r.ok && !taken_.contains(id)) {
            fail(base::textf("el trabajo %s se informó impreso y la cola nunca lo recibió", id));
            return;
        }
    }
}

void World::checkEnd() {
    std::map<std::string, int> prints;
    for (const auto& p : spooler_->printouts()) ++prints[jobOf(p)];
    // Tickets a restart of the spooler threw away after taking them: gone
    // where the agent cannot see.
    std::set<std::string> lostBySpooler;
    for (const auto& q : spooler_->dropped()) lostBySpooler.insert(jobOf(q.Document));
    for (const auto& [id, j] : panel_->jobs()) {
        ++outcome_.jobs;
        if (j.forgotten) continue;
        if (j.results.empty()) {
            fail(base::textf("el trabajo %s no tiene resultado al final (%d entregas)", id, j.handOuts.size()));
            return;
        }
        ++outcome_.reported;
        // An answer that reached a copy whole is that copy's to print: the
        // server sends the job again only when the copy ended meanwhile.
        for (size_t k = 0; k + 1 < j.handOuts.size(); ++k) {
            if (!j.handOuts[k].reached) continue;
            const auto from = j.handOuts[k].at, to = j.handOuts[k + 1].at;
            const bool ended = std::any_of(copyEnds_.begin(), copyEnds_.end(),
                                           [&](auto t) { return t >= from && t <= to; });
            if (!ended) {
                fail(base::textf("el trabajo %s llegó entero al agente y el servidor tuvo que volver a mandarlo", id));
                return;
            }
        }
        if (!j.acknowledged) {
            fail(base::textf("el resultado del trabajo %s nunca se confirmó", id));
            return;
        }
        const bool anyOK = std::any_of(j.results.begin(), j.results.end(), [](const ResultSeen& r) { return r.ok; });
        const int n = prints.contains(id) ? prints[id] : 0;
        if (n > 0) ++outcome_.printed;
        if (anyOK && n == 0 && !lostBySpooler.contains(id)) {
            std::string where = "la cola no lo tiene";
            for (const auto& q : spooler_->queued()) {
                if (jobOf(q.Document) == id) where = base::textf("sigue en la cola (estado %d)", q.Status);
            }
            fail(base::textf("el trabajo %s se informó impreso y nunca salió: %s", id, where));
            return;
        }
        if (!anyOK && n > 0 && !excused_.contains(id)) {
            fail(base::textf("el trabajo %s se informó fallido pero salió impreso", id));
            return;
        }
    }
}

Outcome World::run() {
    rt_.enter("mundo");
    rt_.onStuck = [this](const std::string& who) {
        fail("todo espera y nada puede despertar: " + who);
        // Nothing can go on, on whichever thread found it: report and end.
        outcome_.last = events_.last();
        const auto text = report(o_, outcome_);
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        _exit(1);
    };
    rt_.preempt = 0.02;
    rt_.draw = [this] { return static_cast<double>(order_() >> 11) * 0x1.0p-53; };
    if (o_.trace) {
        rt_.onSwitch = [this](std::string_view name, int id) { events_.add("turno", base::textf("%s#%d", name, id)); };
    }
    // In memory when the system has it: the journal flushes every line.
    char tmpl[] = "/dev/shm/velmora-sim-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        outcome_.ok = false;
        outcome_.invariant = "no se pudo crear la carpeta de la simulación";
        return outcome_;
    }
    dir_ = tmpl;
    store_ = std::make_shared<Store>(dir_);

    PanelFaults pf;
    pf.restart = 0.0005 * o_.faults;
    pf.reset = 0.01 * o_.faults;
    pf.front = 0.01 * o_.faults;
    pf.cut = 0.005 * o_.faults;
    pf.lost = 0.005 * o_.faults;
    pf.slow = 0.01 * o_.faults;
    panel_ = std::make_unique<Panel>(base::systemClock(), chance_, pf);
    PrinterFaults sf;
    sf.hang = 0.02 * o_.faults;
    sf.hangForever = 0.002 * o_.faults;
    sf.fail = 0.01 * o_.faults;
    sf.stuck = 0.02 * o_.faults;
    sf.halt = 0.005 * o_.faults;
    sf.hangAsk = 0.01 * o_.faults;
    sf.hangAskForever = 0.0002 * o_.faults;
    std::vector<Printer> printers;
    for (const auto& q : kPrinters) printers.push_back(Printer{q, sf});
    spooler_ = std::make_unique<Spooler>(base::systemClock(), chance_, printers);

    startCopy();
    const auto end = kOrigin + o_.span;
    auto hour = kOrigin;
    std::deque<SteadyClock::time_point> jobs;
    auto nextKill = kOrigin + untilNext(kKillsPerHour);
    auto nextQuit = kOrigin + untilNext(kQuitsPerHour);
    auto nextSpooler = kOrigin + untilNext(kSpoolerRestartsPerHour);
    auto nextNet = kOrigin + untilNext(kNetworkBacksPerHour);
    auto nextTest = kOrigin + untilNext(kTestPrintsPerHour);
    auto nextJump = kOrigin + untilNext(kClockJumpsPerHour);
    auto nextUnpair = kOrigin + untilNext(kUnpairsPerHour);
    auto nextRevoke = kOrigin + untilNext(kRevocationsPerHour);
    auto nextLook = kOrigin + kLookEvery;
    std::optional<SteadyClock::time_point> restartAt;
    bool aligned = false;

    const auto never = SteadyClock::time_point::max();
    while (!failed_) {
        // Each hour's jobs are drawn when the hour begins.
        if (jobs.empty() && hour >= end) break;
        auto next = std::min({jobs.empty() ? never : jobs.front(), hour < end ? hour : never, nextKill, nextQuit,
                              nextSpooler, nextNet, nextTest, nextJump, nextUnpair, nextRevoke, nextLook,
                              restartAt.value_or(never)});
        rt_.sleepUntil(next);
        const auto now = rt_.now();
        if (hour < end && now >= hour) {
            for (auto t : jobsOfHour(hour)) jobs.push_back(t);
            hour += 1h;
        } else if (restartAt && now >= *restartAt) {
            restartAt.reset();
            startCopy();
        } else if (!jobs.empty() && now >= jobs.front()) {
            jobs.pop_front();
            const auto& q = chance_.pick(kPrinters);
            const auto id = panel_->addJob(q);
            byDocument_[api::DocumentName(id)] = id;
            events_.add("mundo", base::textf("comanda %s para %s", id, q));
        } else if (now >= nextKill) {
            nextKill = now + untilNext(kKillsPerHour);
            // Half of the kills land on a job's arrival, in the middle of
            // its journalling and printing.
            if (!aligned && !jobs.empty() && chance_.chance(0.5)) {
                aligned = true;
                nextKill = jobs.front();
                continue;
            }
            aligned = false;
            if (copy_) {
                endCopy(End::kill);
                restartAt = now + std::chrono::milliseconds(chance_.range(1000, 60000));
            }
        } else if (now >= nextQuit) {
            nextQuit = now + untilNext(kQuitsPerHour);
            if (copy_) {
                endCopy(chance_.chance(0.5) ? End::quit : End::session);
                restartAt = now + std::chrono::milliseconds(chance_.range(60000, 1200000));
            }
        } else if (now >= nextSpooler) {
            nextSpooler = now + untilNext(kSpoolerRestartsPerHour);
            const bool forget = chance_.chance(0.5);
            count(forget ? "cola reiniciada (olvida)" : "cola reiniciada");
            events_.add("mundo", forget ? "la cola de impresión se reinicia y olvida" : "la cola de impresión se reinicia");
            spooler_->restart(forget);
        } else if (now >= nextNet) {
            nextNet = now + untilNext(kNetworkBacksPerHour);
            if (copy_) {
                count("red de vuelta");
                events_.add("mundo", "vuelve la red");
                copy_->sup->networkBack();
            }
        } else if (now >= nextTest) {
            nextTest = now + untilNext(kTestPrintsPerHour);
            if (copy_) {
                count("prueba de impresión");
                events_.add("mundo", "prueba de impresión en Cocina");
                // A click: its own sequence, as the tray's menu does.
                auto sup = copy_->sup;
                rt_.setGroup(copy_->group);
                (void)copy_->clicks->post("impresora Cocina", [sup] { (void)sup->testPrint("Cocina"); });
                rt_.setGroup(0);
            }
        } else if (unpairClickedAt_ && now >= *unpairClickedAt_ + kClickLimit) {
            const auto at = *unpairClickedAt_;
            unpairClickedAt_.reset();
            if (copy_ && copy_->tray->unpairedAt() < at) fail("\"Desvincular\" no tuvo efecto en 2 s");
        } else if (now >= nextLook) {
            nextLook = now + kLookEvery;
            checkPolling();
        } else if (now >= nextUnpair) {
            nextUnpair = now + untilNext(kUnpairsPerHour);
            // The menu offers it only to a paired PC.
            if (copy_ && !store_->load().cfg.AgentToken.empty() && copy_->tray->status() != tray::StatusUnpaired) {
                unpairClick("Desvincular");
            }
        } else if (now >= nextRevoke) {
            nextRevoke = now + untilNext(kRevocationsPerHour);
            count("revocación");
            events_.add("mundo", "el panel revoca el agente");
            panel_->revoke();
            // Someone notices and pairs the PC again, as the notice says.
            nextUnpair = std::min(nextUnpair, now + std::chrono::milliseconds(chance_.range(60000, 1800000)));
        } else if (now >= nextJump) {
            nextJump = now + untilNext(kClockJumpsPerHour);
            const auto d = std::chrono::minutes(chance_.range(-120, 120));
            count("reloj movido");
            events_.add("mundo", base::textf("el reloj se mueve %d min", static_cast<int>(d.count())));
            rt_.jumpWall(d);
        }
        checkStep();
    }
    if (!failed_) {
        // The quiet end: no more faults; everything owed must settle.
        events_.add("mundo", "fin de las fallas");
        auto quiet = panel_->faults();
        quiet.revoke = quiet.restart = quiet.reset = quiet.front = quiet.cut = quiet.lost = quiet.slow = 0;
        panel_->setFaults(quiet);
        for (const auto& q : kPrinters) spooler_->setFaults(q, PrinterFaults{});
        spooler_->releaseHangs();
        if (!copy_) startCopy();
        // A revocation nobody answered yet: the person pairs the PC again.
        if (panel_->revoked()) unpairClick("Desvincular");
        // A last job for each printer, so that every queue is looked into
        // again (a ticket left stuck there from before is found and dealt with).
        for (const auto& q : kPrinters) {
            const auto id = panel_->addJob(q);
            byDocument_[api::DocumentName(id)] = id;
            events_.add("mundo", base::textf("comanda %s para %s", id, q));
        }
        rt_.sleepUntil(rt_.now() + 30min);
        checkStep();
        if (!failed_) checkEnd();
        if (!failed_ && copy_ && copy_->tray->status() != tray::StatusOnline) {
            fail(base::textf("al final la bandeja no dice en línea (estado %d)", static_cast<int>(copy_->tray->status())));
        }
        if (!failed_ && copy_) endCopy(End::quit);
    }
    outcome_.simulatedSeconds = std::chrono::duration<double>(rt_.now() - kOrigin).count();
    outcome_.switches = rt_.switches();
    outcome_.threads = static_cast<uint64_t>(rt_.threadsMade());
    for (const auto& [k, v] : panel_->stats().faults) outcome_.faults["servidor: " + k] += v;
    for (const auto& [k, v] : spooler_->stats().faults) outcome_.faults["cola: " + k] += v;
    outcome_.last = events_.last();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    return outcome_;
}

}  // namespace

std::string report(const Options& o, const Outcome& r) {
    std::string out = base::textf("semilla %d: FALLA: %s\n", static_cast<long long>(o.seed), r.invariant);
    if (!o.trace) {
        out += "últimos sucesos:\n";
        for (const auto& l : r.last) out += "  " + l + "\n";
    }
    out += base::textf("repetir con todo el detalle: velmora-sim --seed %d --hours %d --faults %s --jobs %d --trace\n",
                       static_cast<long long>(o.seed), static_cast<long long>(o.span / std::chrono::hours(1)),
                       std::to_string(o.faults), o.jobsPerDay);
    return out;
}

Outcome runSeed(const Options& o) {
    // Left to the parked threads of killed copies, which live in its runtime.
    auto* w = new World(o);
    return w->run();
}

}  // namespace velmora::sim
