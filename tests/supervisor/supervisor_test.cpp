// The supervisor's cycle, pairing, observing wrappers and pause handshake, with
// a fake tray, fake timers and a stand-in print loop (or the real loop, file
// and journal against a fake server): nothing waits real seconds.
#include "supervisor/supervisor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "base/base64.h"
#include "base/fs.h"

#include "testutil.h"

using namespace velmora;
using namespace std::chrono_literals;
using app::supervisor;
using State = app::supervisorState;

namespace velmora::app {
void PrintTo(supervisorState st, std::ostream* os) { *os << stateName(st); }
}  // namespace velmora::app

namespace {

// Waits up to two seconds for pred.
template <class P>
bool eventually(P pred) {
    for (int i = 0; i < 400; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

class Lines : public base::LogSink {
public:
    void write(std::string_view e) override {
        std::lock_guard lk(mu);
        all.emplace_back(e.substr(20));  // without the date prefix
    }
    bool has(std::string_view s) {
        std::lock_guard lk(mu);
        for (auto& l : all)
            if (l.find(s) != std::string::npos) return true;
        return false;
    }
    int count(std::string_view s) {
        std::lock_guard lk(mu);
        int n = 0;
        for (auto& l : all)
            if (l.find(s) != std::string::npos) ++n;
        return n;
    }
    std::mutex mu;
    std::vector<std::string> all;
};

struct FakeTray : app::trayUI {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<std::string, bool>> codes;  // answers; empty: cancel
    int prompts = 0;
    tray::Status status = tray::StatusUnpaired;
    std::string detail, venue;
    bool paired = false;
    int queueCalls = 0;
    std::vector<std::string> queues;
    std::vector<std::string> notes;  // "title|text"

    bool Ask(std::string_view, std::string_view) { return false; }
    std::pair<std::string, bool> AskPairingCode() {
        std::lock_guard lk(mu);
        ++prompts;
        if (codes.empty()) return {"", false};
        auto c = codes.front();
        codes.pop_front();
        return c;
    }
    // Answered at once, on the asking thread, unless the test holds the
    // dialogs open: then the answer waits for answerHeld.
    bool hold = false;
    std::function<void(bool)> heldAsk;
    std::function<void(std::string, bool)> heldPrompt;
    void AskAsync(std::string_view title, std::string_view text, std::function<void(bool)> done) override {
        {
            std::lock_guard lk(mu);
            if (hold) {
                heldAsk = std::move(done);
                return;
            }
        }
        done(Ask(title, text));
    }
    void AskPairingCodeAsync(std::function<void(std::string, bool)> done) override {
        {
            std::lock_guard lk(mu);
            if (hold) {
                ++prompts;
                heldPrompt = std::move(done);
                return;
            }
        }
        auto [code, ok] = AskPairingCode();
        done(std::move(code), ok);
    }
    // The tray closes its dialogs at quit: their answers say no.
    void closeHeld() {
        std::function<void(bool)> a;
        std::function<void(std::string, bool)> p;
        {
            std::lock_guard lk(mu);
            a = std::move(heldAsk);
            p = std::move(heldPrompt);
        }
        if (a) a(false);
        if (p) p("", false);
    }
    bool promptHeld() {
        std::lock_guard lk(mu);
        return static_cast<bool>(heldPrompt);
    }
    void Info(std::string_view, std::string_view) override {}
    void Notify(std::string_view title, std::string_view text) override {
        std::lock_guard lk(mu);
        notes.push_back(std::string(title) + "|" + std::string(text));
    }
    // Closed at once, unless the test holds notices open: then until closeNotice.
    bool holdNotices = false;
    std::function<void()> heldNotice;
    void NotifyAsync(std::string_view title, std::string_view text, std::function<void()> closed) override {
        Notify(title, text);
        {
            std::lock_guard lk(mu);
            if (holdNotices) {
                heldNotice = std::move(closed);
                return;
            }
        }
        closed();
    }
    bool noticeHeld() {
        std::lock_guard lk(mu);
        return static_cast<bool>(heldNotice);
    }
    void closeNotice() {
        std::function<void()> c;
        {
            std::lock_guard lk(mu);
            c = std::move(heldNotice);
        }
        if (c) c();
    }
    void Quit() override {}
    void SetPaired(bool p) override {
        std::lock_guard lk(mu);
        paired = p;
    }
    void SetQueues(const std::vector<std::string>& q) override {
        std::lock_guard lk(mu);
        ++queueCalls;
        queues = q;
    }
    void SetStatus(tray::Status s, std::string_view d) override {
        std::lock_guard lk(mu);
        status = s;
        detail = d;
    }
    void SetVenue(std::string_view v) override {
        if (venueThrows.exchange(false)) throw std::runtime_error("bad_alloc");
        std::lock_guard lk(mu);
        venue = v;
    }
    std::atomic<bool> venueThrows{false};
    tray::Status st() {
        std::lock_guard lk(mu);
        return status;
    }
    int promptCount() {
        std::lock_guard lk(mu);
        return prompts;
    }
    bool noted(std::string_view title) {
        std::lock_guard lk(mu);
        for (auto& n : notes)
            if (n.rfind(std::string(title) + "|", 0) == 0) return true;
        return false;
    }
};

// The supervisor's clock: simulated, and every wait it begins is recorded by
// its length, so that a test sees which wait is on and ends it by moving the
// time ("fires" it).
struct Timers {
    struct Counting final : base::Clock {
        base::SimClock sim;
        mutable std::mutex mu;
        mutable std::vector<base::SteadyClock::duration> made;
        base::SteadyClock::time_point now() const override { return sim.now(); }
        std::chrono::system_clock::time_point wallNow() const override { return sim.wallNow(); }
        bool waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                       base::SteadyClock::time_point deadline, const std::function<bool()>& pred) const override {
            {
                std::lock_guard g(mu);
                made.push_back(deadline - sim.now());
            }
            return sim.waitUntil(lk, cv, deadline, pred);
        }
    };
    std::shared_ptr<Counting> clock = std::make_shared<Counting>();
    std::shared_ptr<base::Clock> fn() { return clock; }
    size_t count(base::SteadyClock::duration d) {
        std::lock_guard lk(clock->mu);
        return static_cast<size_t>(std::count(clock->made.begin(), clock->made.end(), d));
    }
    // Ends the waits of duration d begun at the present time.
    void fire(base::SteadyClock::duration d) { clock->sim.advance(d); }
};

// A scheduler whose time never moves: the watchdog's ticks stay away.
std::shared_ptr<base::Scheduler> stillScheduler() {
    return std::make_shared<base::Scheduler>(std::make_shared<base::SimClock>());
}

struct FakeBackend : printing::Backend {
    std::mutex mu;
    std::optional<base::Error> queuesErr;
    std::vector<std::string> printed;
    // Runs as each submission begins (a slow spooler).
    std::function<void()> onPrint;
    base::Result<void> Print(std::string_view q, std::string_view d) override {
        if (onPrint) onPrint();
        std::lock_guard lk(mu);
        printed.push_back(std::string(q) + "|" + std::string(d));
        return {};
    }
    base::Result<std::vector<std::string>> Queues() override {
        if (queuesErr) return base::fail(*queuesErr);
        return std::vector<std::string>{"Cocina", "Barra"};
    }
};

// The server as a poll sees it: answers with next.
struct FakePoller : agent::Poller {
    base::Result<api::PollResponse> next{api::PollResponse{}};
    base::Result<api::PollResponse> Poll(std::stop_token, const api::PollRequest&) override { return next; }
};

// Autostart that always works.
struct NoAutostart final : app::autostartSwitch {
    base::Result<void> enable() override { return base::ok(); }
    base::Result<void> disable() override { return base::ok(); }
};

// What a stand-in loop does when it is run.
enum class LoopAct { Fail, Revoke, WaitCancel, WaitCancelThenFail, WaitCancelThenRevoke };

// The supervisor with its real journal (in a folder of its own) and a
// stand-in print loop, which gets what the supervisor hands a loop.
struct Harness {
    testutil::TempDir tmp;
    std::shared_ptr<Lines> lines = std::make_shared<Lines>();
    std::shared_ptr<FakeTray> tray = std::make_shared<FakeTray>();
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    Timers timers;
    std::mutex cfgMu;
    config::Config cfg{"https://panel.test", "", ""};
    std::optional<base::Error> loadErr;
    std::optional<base::Error> pairErr;
    std::atomic<int> pairCalls{0};
    // Runs inside each pair call (a slow server).
    std::function<void(std::stop_token)> pairHook;
    std::deque<LoopAct> acts{LoopAct::WaitCancel};  // guarded by cfgMu; the last repeats
    std::atomic<int> loops{0};
    // The poller behind the loop's client.
    std::shared_ptr<FakePoller> poller = std::make_shared<FakePoller>();
    // A loop of the test's own in place of the acts, when set before build.
    std::function<base::Result<void>(std::stop_token)> loop;
    std::mutex depsMu;
    std::optional<agent::Deps> lastDeps;  // what the latest loop was given
    std::shared_ptr<supervisor> s;
    std::future<void> running;
    bool canPrompt = true;

    // The configuration in cfg, the folder tmp.
    struct Store final : app::configStore {
        Harness* h;
        explicit Store(Harness* x) : h(x) {}
        config::Loaded load() override {
            std::lock_guard lk(h->cfgMu);
            config::Loaded l{h->cfg, std::nullopt};
            if (h->loadErr) l.err = *h->loadErr;
            return l;
        }
        base::Result<void> save(const config::Config& c) override {
            std::lock_guard lk(h->cfgMu);
            h->cfg = c;
            return {};
        }
        base::Result<void> clear() override {
            std::lock_guard lk(h->cfgMu);
            h->cfg.AgentToken.clear();
            return {};
        }
        base::Result<std::string> dir() override { return h->tmp.path(); }
    };
    // The server's pair call as pairErr and pairHook script it.
    struct Pairing final : app::pairingCall {
        Harness* h;
        explicit Pairing(Harness* x) : h(x) {}
        base::Result<api::PairResponse> pair(std::stop_token stop, base::SteadyClock::time_point, const std::string&,
                                             std::string_view, std::string_view, std::string_view,
                                             std::string_view) override {
            ++h->pairCalls;
            if (h->pairHook) h->pairHook(stop);
            if (h->pairErr) return base::fail(*h->pairErr);
            return api::PairResponse{"tok", "a1", "parrilla"};
        }
    };
    // Every loop polls through poller.
    struct Pollers final : app::pollerFactory {
        Harness* h;
        explicit Pollers(Harness* x) : h(x) {}
        std::shared_ptr<agent::Poller> newPoller(const config::Config&) override { return h->poller; }
    };

    void build() {
        app::supervisorDeps d;
        d.store = std::make_shared<Store>(this);
        d.autoStart = std::make_shared<NoAutostart>();
        d.hostName = [] { return base::Result<std::string>("caja"); };
        d.pairing = std::make_shared<Pairing>(this);
        d.pollers = std::make_shared<Pollers>(this);
        d.runAgent = [this](std::stop_token stop, agent::Deps deps) -> base::Result<void> {
            {
                std::lock_guard lk(depsMu);
                lastDeps = deps;
            }
            return loop ? loop(stop) : fakeLoop(stop);
        };
        d.clock = timers.fn();
        d.scheduler = stillScheduler();
        d.canPrompt = [this] { return canPrompt; };
        auto logger = std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{lines});
        s = app::newSupervisor(logger, backend, "", std::move(d));
    }

    base::Result<void> fakeLoop(std::stop_token stop) {
        LoopAct a;
        {
            std::lock_guard lk(cfgMu);
            a = acts.front();
            if (acts.size() > 1) acts.pop_front();
        }
        ++loops;
        if (a == LoopAct::Fail) return base::fail("el diario no abre");
        if (a == LoopAct::Revoke) return base::fail(base::wrap("poll", api::ErrTokenRevoked));
        testutil::waitStop(stop);
        if (a == LoopAct::WaitCancelThenFail) return base::fail("falla al cerrar");
        if (a == LoopAct::WaitCancelThenRevoke) return base::fail(api::ErrTokenRevoked);
        return {};
    }

    void paired() { cfg.AgentToken = "tok"; }
    bool loopRuns() { return s->state() == State::running; }
    agent::Deps loopDeps() {
        std::lock_guard lk(depsMu);
        return *lastDeps;
    }
    void act(std::initializer_list<LoopAct> a) { acts = a; }
    void start() {
        build();
        s->start(tray);
        running = std::async(std::launch::async, [this] { s->wait(); });
    }
    bool ended(std::chrono::milliseconds within = 2000ms) {
        return running.wait_for(within) == std::future_status::ready;
    }
    ~Harness() {
        if (s && running.valid()) {
            s->stop();
            running.wait();
        }
    }
};

TEST(Supervisor, CycleEnds) {
    // Revocation: status, notification, and no further loop with that token.
    {
        Harness h;
        h.paired();
        h.act({LoopAct::Revoke});
        h.start();
        ASSERT_TRUE(eventually([&] { return h.timers.count(app::kPairedElsewhereCheck) == 1; }));
        h.timers.fire(app::kPairedElsewhereCheck);
        ASSERT_TRUE(eventually([&] { return h.timers.count(app::kPairedElsewhereCheck) == 2; }));
        EXPECT_FALSE(h.ended(0ms));
        EXPECT_EQ(h.loops, 1);
        EXPECT_EQ(h.tray->st(), tray::StatusRevoked);
        EXPECT_EQ(h.tray->detail, "Este agente fue revocado desde el panel de Velmora.");
        EXPECT_EQ(h.tray->venue, "");
        ASSERT_EQ(h.tray->notes.size(), 1u);
        EXPECT_EQ(h.tray->notes[0],
                  "Este agente fue revocado|Este agente fue revocado desde el panel de Velmora.\n\nEsta PC no va a "
                  "imprimir más comandas. Si fue un error, generá un código nuevo en el panel y usá Desvincular y "
                  "después volvé a vincular.");
    }
    // An error: offline with the error as detail, a 15 s wait, then again.
    {
        Harness h;
        h.paired();
        h.act({LoopAct::Fail, LoopAct::WaitCancel});
        h.start();
        ASSERT_TRUE(eventually([&] { return h.timers.count(15s) == 1; }));
        EXPECT_EQ(h.tray->st(), tray::StatusOffline);
        EXPECT_EQ(h.tray->detail, "el diario no abre");
        EXPECT_TRUE(h.lines->has("el bucle se cortó, se rearma en 15s: el diario no abre"));
        EXPECT_EQ(h.loops, 1);
        h.timers.fire(15s);
        ASSERT_TRUE(eventually([&] { return h.loops == 2; }));
        EXPECT_EQ(h.tray->st(), tray::StatusConnecting);
        // Cancelled by stop: the end, without a retry wait.
        h.s->stop();
        ASSERT_TRUE(h.ended());
        EXPECT_EQ(h.timers.count(15s), 1u);
        EXPECT_TRUE(h.lines->has("el agente se cerró desde la bandeja"));
    }
    // Cancelled by unpair: back to the prompt at once.
    {
        Harness h;
        h.paired();
        h.act({LoopAct::WaitCancel});
        h.start();
        ASSERT_TRUE(eventually([&] { return h.loopRuns(); }));
        ASSERT_TRUE(h.s->unpair());
        ASSERT_TRUE(eventually([&] { return h.tray->promptCount() == 1; }));
        EXPECT_TRUE(h.lines->has("se desvinculó esta PC, se vuelve a la ventana del código"));
        EXPECT_FALSE(h.loopRuns());
    }
}

TEST(Supervisor, UnpairDuringRetryWaitAsksForACodeAtOnce) {
    Harness h;
    h.paired();
    h.act({LoopAct::Fail});
    h.start();
    ASSERT_TRUE(eventually([&] { return h.timers.count(15s) == 1; }));
    ASSERT_TRUE(h.s->unpair());
    ASSERT_TRUE(eventually([&] { return h.tray->promptCount() == 1; }));
    EXPECT_EQ(h.loops, 1);
}

TEST(Supervisor, ConfigurationUnreadableIsShownAndWaitedOn) {
    Harness h;
    h.loadErr = base::Error("config.json no es JSON");
    h.start();
    ASSERT_TRUE(eventually([&] { return h.timers.count(app::kPairedElsewhereCheck) == 1; }));
    EXPECT_FALSE(h.ended(0ms));
    EXPECT_TRUE(h.lines->has("no se pudo leer la configuración: config.json no es JSON"));
    EXPECT_EQ(h.tray->st(), tray::StatusOffline);
    EXPECT_EQ(h.tray->detail, "config.json no es JSON");
    ASSERT_EQ(h.tray->notes.size(), 1u);
    EXPECT_EQ(h.tray->notes[0], "No se pudo leer la configuración|config.json no es JSON\n\nBorrá el archivo y volvé "
                                "a vincular la PC si el problema sigue.");
    EXPECT_EQ(h.loops, 0);
}

TEST(Supervisor, PairingPromptCancelRequestAndRefusal) {
    Harness h;
    h.act({LoopAct::WaitCancel});
    h.start();
    // The queues reach the tray before the prompt; a cancelled prompt waits.
    ASSERT_TRUE(eventually([&] { return h.tray->promptCount() == 1; }));
    EXPECT_EQ(h.tray->queues, (std::vector<std::string>{"Cocina", "Barra"}));
    ASSERT_TRUE(eventually([&] { return h.lines->has("la vinculación se canceló, el agente espera en la bandeja"); }));
    EXPECT_EQ(h.tray->st(), tray::StatusUnpaired);

    // Two quick requests open the prompt once.
    {
        std::lock_guard lk(h.tray->mu);
        h.tray->codes.push_back({"ABCDEF", true});
    }
    h.pairErr = base::Error("El código no es válido. Revisá el que muestra el panel.");
    {
        // Both arrive before the supervisor gets to the prompt (it waits on the
        // tray's lock), however the threads are scheduled.
        std::lock_guard lk(h.tray->mu);
        h.s->requestPair();
        h.s->requestPair();
    }
    // Refused: notification, then the prompt again (cancelled this time).
    ASSERT_TRUE(eventually([&] { return h.tray->promptCount() == 3; }));
    EXPECT_TRUE(h.tray->noted("No se pudo vincular"));
    EXPECT_TRUE(h.lines->has("la vinculación falló: El código no es válido."));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(h.tray->promptCount(), 3);
    EXPECT_EQ(h.pairCalls, 1);

    // A good code pairs, saves, and starts the loop.
    h.pairErr.reset();
    {
        std::lock_guard lk(h.tray->mu);
        h.tray->codes.push_back({"ABCDEF", true});
    }
    h.s->requestPair();
    ASSERT_TRUE(eventually([&] { return h.loops == 1; }));
    EXPECT_TRUE(h.tray->noted("Listo"));
    EXPECT_TRUE(h.lines->has("agente vinculado al local \"parrilla\""));
    EXPECT_EQ(h.cfg.AgentToken, "tok");
    EXPECT_TRUE(h.tray->paired);
    EXPECT_EQ(h.tray->venue, "parrilla");

    // Quitting while waiting for a request ends run.
    h.s->stop();
    ASSERT_TRUE(h.ended());
}

// A refused code: the notice says why, and the prompt comes back only once the
// person has closed it, never on top of it.
TEST(Supervisor, RefusedCodePromptsAgainOnlyAfterTheNoticeIsClosed) {
    Harness h;
    h.tray->holdNotices = true;
    {
        std::lock_guard lk(h.tray->mu);
        h.tray->codes.push_back({"ABCDEF", true});
    }
    h.pairErr = base::Error("El código no es válido. Revisá el que muestra el panel.");
    h.start();
    ASSERT_TRUE(eventually([&] { return h.tray->noticeHeld(); }));
    EXPECT_TRUE(h.tray->noted("No se pudo vincular"));
    EXPECT_EQ(h.tray->st(), tray::StatusUnpaired);
    // Neither the wait nor a click on "Vincular esta PC" opens the prompt over the notice.
    h.s->requestPair();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(h.tray->promptCount(), 1);

    h.tray->closeNotice();
    ASSERT_TRUE(eventually([&] { return h.tray->promptCount() == 2; }));
    ASSERT_TRUE(eventually([&] { return h.lines->has("la vinculación se canceló, el agente espera en la bandeja"); }));
    EXPECT_EQ(h.pairCalls, 1);
    // Quitting with the notice open ends the supervisor; the notice closing late opens nothing.
    {
        std::lock_guard lk(h.tray->mu);
        h.tray->codes.push_back({"ABCDEF", true});
    }
    h.s->requestPair();
    ASSERT_TRUE(eventually([&] { return h.tray->noticeHeld(); }));
    EXPECT_EQ(h.tray->promptCount(), 3);
    h.s->stop();
    ASSERT_TRUE(h.ended());
    h.tray->closeNotice();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(h.tray->promptCount(), 3);
}

TEST(Supervisor, WithoutADesktopWaitsForCodeFromAnotherShell) {
    Harness h;
    h.canPrompt = false;
    h.act({LoopAct::WaitCancel});
    h.start();
    ASSERT_TRUE(eventually([&] { return h.timers.count(app::kPairedElsewhereCheck) == 1; }));
    h.timers.fire(app::kPairedElsewhereCheck);
    ASSERT_TRUE(eventually([&] { return h.timers.count(app::kPairedElsewhereCheck) == 2; }));
    EXPECT_EQ(h.loops, 0);
    {
        std::lock_guard lk(h.cfgMu);
        h.paired();
    }
    h.timers.fire(app::kPairedElsewhereCheck);
    ASSERT_TRUE(eventually([&] { return h.loops == 1; }));
    EXPECT_EQ(h.tray->promptCount(), 0);
    EXPECT_EQ(h.lines->count("el agente espera a que vincules esta PC con -code"), 1);
}

// The supervisor over the real configuration file, journal and print loop, in a
// folder of its own; the server (pair call and polls), the tray and the timers
// are fakes.
struct World {
    testutil::TempDir tmp;
    testutil::EnvGuard env{"LOCALAPPDATA", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "HOME", "VELMORA_BASE_URL"};
    std::shared_ptr<Lines> lines = std::make_shared<Lines>();
    std::shared_ptr<FakeTray> tray = std::make_shared<FakeTray>();
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    Timers timers;
    std::mutex mu;
    std::set<std::string> revoked;    // tokens the server refuses
    std::vector<std::string> polled;  // tokens of the polls it accepted
    int refused = 0;                  // polls refused as revoked
    std::vector<std::string> pairedAt;  // base URL of each pair call
    int pairs = 0;
    std::shared_ptr<supervisor> s;
    std::future<void> running;

    // A long poll that the server holds until the agent lets go.
    struct Poller : agent::Poller {
        World* w;
        std::string token;
        base::Result<api::PollResponse> Poll(std::stop_token stop, const api::PollRequest&) override {
            {
                std::lock_guard lk(w->mu);
                if (w->revoked.count(token)) {
                    ++w->refused;
                    return base::fail(base::wrap("poll", api::ErrTokenRevoked));
                }
                w->polled.push_back(token);
            }
            testutil::waitStop(stop);
            return base::fail("poll cortado");
        }
    };

    World() {
        testutil::setEnv("LOCALAPPDATA", (tmp.fs() / "local").string());
        testutil::setEnv("XDG_CONFIG_HOME", (tmp.fs() / "xdg").string());
        testutil::setEnv("HOME", tmp.path());
        testutil::unsetEnv("XDG_DATA_HOME");
        testutil::setEnv("VELMORA_BASE_URL", "http://panel.test");
    }
    ~World() {
        if (s && running.valid()) {
            s->stop();
            running.wait();
        }
    }
    std::filesystem::path file() { return std::filesystem::path(*config::Path()); }
    void save(const std::string& token) { ASSERT_TRUE(config::Save({"http://panel.test", token, "parrilla"})); }
    // Each pairing gives a new token.
    struct Pairing final : app::pairingCall {
        World* w;
        explicit Pairing(World* x) : w(x) {}
        base::Result<api::PairResponse> pair(std::stop_token, base::SteadyClock::time_point, const std::string& url,
                                             std::string_view, std::string_view, std::string_view,
                                             std::string_view) override {
            std::lock_guard lk(w->mu);
            w->pairedAt.push_back(url);
            return api::PairResponse{"tok" + std::to_string(++w->pairs), "a1", "parrilla"};
        }
    };
    // A long poll with the configuration's token.
    struct Pollers final : app::pollerFactory {
        World* w;
        explicit Pollers(World* x) : w(x) {}
        std::shared_ptr<agent::Poller> newPoller(const config::Config& c) override {
            auto p = std::make_shared<Poller>();
            p->w = w;
            p->token = c.AgentToken;
            return p;
        }
    };

    void start() {
        app::supervisorDeps d;
        d.autoStart = std::make_shared<NoAutostart>();
        d.hostName = [] { return base::Result<std::string>("caja"); };
        d.pairing = std::make_shared<Pairing>(this);
        d.pollers = std::make_shared<Pollers>(this);
        d.clock = timers.fn();
        d.scheduler = stillScheduler();
        d.canPrompt = [] { return true; };
        auto logger = std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{lines});
        s = app::newSupervisor(logger, backend, "", std::move(d));
        s->start(tray);
        running = std::async(std::launch::async, [this] { s->wait(); });
    }
    bool polledWith(const std::string& token) {
        std::lock_guard lk(mu);
        return std::find(polled.begin(), polled.end(), token) != polled.end();
    }
    bool ended() { return running.wait_for(50ms) == std::future_status::ready; }
    int refusedPolls() {
        std::lock_guard lk(mu);
        return refused;
    }
    void giveCode() {
        std::lock_guard lk(tray->mu);
        tray->codes.push_back({"ABCDEF", true});
    }
    // Lets the look for a new pairing run once more.
    void look() {
        if (timers.count(app::kPairedElsewhereCheck) > 0) timers.fire(app::kPairedElsewhereCheck);
    }
};

// Revocation and an unreadable configuration leave the agent waiting as an
// unpaired one does, and a new pairing or a mended file gets it polling again
// without a restart.
TEST(Supervisor, RevokedOrUnreadableConfigurationWaitsForANewPairing) {
    const std::string revokedText = "Este agente fue revocado desde el panel de Velmora.";
    struct Case {
        const char* name;
        std::function<void(World&)> breakIt;  // before the start
        bool revokes;
        std::function<void(World&)> fix;
        std::string token;  // the token the agent polls with afterwards
    };
    const Case cases[] = {
        {"revoked, Desvincular, then Vincular", [](World& w) { w.save("viejo"); }, true,
         [](World& w) {
             w.giveCode();
             ASSERT_TRUE(w.s->unpair());
             w.s->requestPair();
         },
         "tok1"},
        {"revoked, Vincular without Desvincular", [](World& w) { w.save("viejo"); }, true,
         [](World& w) {
             w.giveCode();
             w.s->requestPair();
         },
         "tok1"},
        {"revoked, then -code from another shell", [](World& w) { w.save("viejo"); }, true,
         [](World& w) { w.save("nuevo"); }, "nuevo"},
        {"corrupt file, removed and paired with -code",
         [](World& w) {
             std::filesystem::create_directories(w.file().parent_path());
             std::ofstream(w.file()) << "{\"agentToken\": ";
         },
         false,
         [](World& w) {
             std::filesystem::remove(w.file());
             w.save("nuevo");
         },
         "nuevo"},
        {"config.json is a folder, removed, then the prompt",
         [](World& w) { std::filesystem::create_directories(w.file() / "x"); }, false,
         [](World& w) {
             w.giveCode();
             std::filesystem::remove_all(w.file());
         },
         "tok1"},
        {"token that no key opens, paired over from the tray",
         [](World& w) {
#ifdef _WIN32
             // Sealed for another user: the data protection cannot open it.
             std::filesystem::create_directories(w.file().parent_path());
             std::ofstream(w.file()) << "{\"agentToken\": \"" << base::base64Encode(std::string("\1\0\0\0", 4) +
                                                                                   std::string(76, 'A'))
                                     << "\"}";
#else
             // The key file is gone.
             w.save("viejo");
             std::filesystem::remove(w.tmp.fs() / "xdg" / "velmora-print-agent" / "token.key");
#endif
         },
         false,
         [](World& w) {
             w.giveCode();
             w.s->requestPair();
         },
         "tok1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        if (c.revokes) w.revoked.insert("viejo");
        c.breakIt(w);
        w.start();
        // Waiting: the status and one notification, and the look for a new
        // pairing going on.
        const tray::Status want = c.revokes ? tray::StatusRevoked : tray::StatusOffline;
        const char* note = c.revokes ? "Este agente fue revocado" : "No se pudo leer la configuración";
        EXPECT_TRUE(eventually([&] { return w.tray->noted(note) && w.timers.count(app::kPairedElsewhereCheck) > 0; }));
        EXPECT_EQ(w.tray->st(), want);
        // Looking again at the same state starts nothing and says nothing new.
        w.look();
        EXPECT_TRUE(eventually([&] { return w.timers.count(app::kPairedElsewhereCheck) > 1; }));
        EXPECT_EQ(w.tray->st(), want);
        EXPECT_EQ(w.refusedPolls(), c.revokes ? 1 : 0);
        {
            std::lock_guard lk(w.tray->mu);
            EXPECT_EQ(w.tray->notes.size(), 1u);
        }
        EXPECT_FALSE(w.ended());

        c.fix(w);
        // Within one more look, whatever way the pairing came back.
        EXPECT_TRUE(eventually([&] {
            w.look();
            return w.polledWith(c.token);
        })) << testing::PrintToString(w.lines->all);
        EXPECT_EQ(w.tray->st(), tray::StatusConnecting);
        EXPECT_EQ(w.refusedPolls(), c.revokes ? 1 : 0);
        // Said by the print loop as it stops and by the supervisor as it takes
        // the end, once each: not again while it waits.
        EXPECT_EQ(w.lines->count(revokedText), c.revokes ? 2 : 0);
        // And the file holds the new pairing for the next start.
        auto stored = config::Load();
        EXPECT_FALSE(stored.err);
        EXPECT_EQ(stored.cfg.AgentToken, c.token);
        std::lock_guard lk(w.mu);
        for (const auto& url : w.pairedAt) EXPECT_EQ(url, "http://panel.test");
    }
}

TEST(Supervisor, ObservedPollerAndBackend) {
    {
        // The client and the backend that the loop is given report to the tray.
        Harness h;
        h.paired();
        h.start();
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lk(h.depsMu);
            return h.lastDeps.has_value();
        }));
        const agent::Deps d = h.loopDeps();
        agent::Poller& p = *d.Client;
        const auto before = h.s->lastJobAt();
        h.timers.fire(1s);  // the polls below come a second later

        h.poller->next = base::fail(base::Error("sin red"));
        EXPECT_FALSE(p.Poll({}, {}));
        EXPECT_EQ(h.tray->st(), tray::StatusOffline);
        EXPECT_EQ(h.tray->detail, "sin red");

        h.poller->next = api::PollResponse{};
        EXPECT_TRUE(p.Poll({}, {}));
        EXPECT_EQ(h.tray->st(), tray::StatusOnline);
        EXPECT_EQ(h.tray->detail, "");
        EXPECT_EQ(h.s->lastJobAt(), before);  // no jobs: unchanged

        h.poller->next = base::fail(base::wrap("poll", api::ErrTokenRevoked));
        auto r = p.Poll({}, {});
        EXPECT_TRUE(!r && base::is(r.error(), api::ErrTokenRevoked));
        EXPECT_EQ(h.tray->st(), tray::StatusOnline);  // left for run to show

        h.poller->next = api::PollResponse{{api::Job{"j1", "comanda", "Cocina", ""}}, true};
        EXPECT_TRUE(p.Poll({}, {}));
        EXPECT_EQ(h.s->lastJobAt(), before + 1s);  // the injected clock's now

        // Queue listings reach the tray; a failing one leaves it alone.
        printing::Backend& b = *d.Backend;
        const int calls = h.tray->queueCalls;
        ASSERT_TRUE(b.Queues());
        EXPECT_EQ(h.tray->queueCalls, calls + 1);
        h.backend->queuesErr = base::Error("spooler caído");
        EXPECT_FALSE(b.Queues());
        EXPECT_EQ(h.tray->queueCalls, calls + 1);
        EXPECT_EQ(h.tray->queues, (std::vector<std::string>{"Cocina", "Barra"}));
    }
    // The listing at start fails: logged, the tray's list untouched, and the
    // agent goes on to the prompt.
    {
        Harness h;
        h.backend->queuesErr = base::Error("spooler caído");
        h.start();
        ASSERT_TRUE(eventually([&] { return h.tray->promptCount() == 1; }));
        EXPECT_TRUE(h.lines->has("no se pudieron enumerar las impresoras: spooler caído"));
        EXPECT_EQ(h.tray->queueCalls, 0);
    }
}

TEST(Supervisor, ReleaseLockTwiceReleasesOnce) {
    testutil::TempDir dir;
    Harness h;
    h.build();
    const std::string path = (dir.fs() / "agent.lock").string();
    auto l = singleton::Acquire(path);
    ASSERT_TRUE(l);
    h.s->setLock(std::move(*l), path);
    EXPECT_TRUE(h.s->holdsLock());
    EXPECT_FALSE(singleton::Acquire(path));
    h.s->releaseLock();
    h.s->releaseLock();
    EXPECT_FALSE(h.s->holdsLock());
    EXPECT_TRUE(singleton::Acquire(path));
}

TEST(Supervisor, PauseHandshake) {
    // Not connected: answered at once, nothing changes.
    struct Idle {
        const char* name;
        bool paired;
        LoopAct act;
        State where;
    };
    for (const Idle c : {Idle{"at the prompt", false, LoopAct::WaitCancel, State::pairing},
                         Idle{"waiting to retry a failed loop", true, LoopAct::Fail, State::retryWait},
                         Idle{"revoked, waiting aside", true, LoopAct::Revoke, State::waitingAside}}) {
        SCOPED_TRACE(c.name);
        Harness h;
        if (c.paired) h.paired();
        h.act({c.act});
        h.start();
        ASSERT_TRUE(eventually([&] { return h.s->state() == c.where; }));
        auto r = h.s->pauseLoop();
        ASSERT_FALSE(r);
        EXPECT_TRUE(base::is(r.error(), app::ErrNotConnected));
        EXPECT_EQ(h.timers.count(app::kPauseTimeout), 0u);
        EXPECT_EQ(h.s->state(), c.where);
    }
    // Held, then resumed: a fresh loop.
    {
        Harness h;
        h.paired();
        h.act({LoopAct::WaitCancel});
        h.start();
        ASSERT_TRUE(eventually([&] { return h.loopRuns(); }));
        ASSERT_TRUE(h.s->pauseLoop());
        EXPECT_EQ(h.s->state(), State::paused);
        EXPECT_FALSE(h.loopRuns());
        auto again = h.s->pauseLoop();
        EXPECT_TRUE(!again && base::is(again.error(), app::ErrNotConnected));
        h.s->resumeLoop();
        ASSERT_TRUE(eventually([&] { return h.loops == 2; }));
        EXPECT_TRUE(h.lines->has("actualización: el bucle vuelve a arrancar"));
        EXPECT_TRUE(h.loopRuns());
    }
    // A loop that ends with an error or a revocation while a pause is requested
    // counts as paused; its result is dropped.
    for (LoopAct end : {LoopAct::WaitCancelThenFail, LoopAct::WaitCancelThenRevoke}) {
        Harness h;
        h.paired();
        h.act({end, LoopAct::WaitCancel});
        h.start();
        ASSERT_TRUE(eventually([&] { return h.loopRuns(); }));
        ASSERT_TRUE(h.s->pauseLoop());
        EXPECT_EQ(h.timers.count(15s), 0u);
        EXPECT_EQ(h.tray->st(), tray::StatusConnecting);
        h.s->resumeLoop();
        ASSERT_TRUE(eventually([&] { return h.loops == 2; }));
    }
    // Quitting while held ends run; quitting while a pause waits gives ErrShuttingDown.
    {
        Harness h;
        h.paired();
        h.act({LoopAct::WaitCancel});
        h.start();
        ASSERT_TRUE(eventually([&] { return h.loopRuns(); }));
        ASSERT_TRUE(h.s->pauseLoop());
        h.s->stop();
        ASSERT_TRUE(h.ended());
        EXPECT_EQ(h.loops, 1);
    }
}

// A loop that ignores its cancellation until told to stop.
TEST(Supervisor, PauseTimeoutThenLateStopRestartsAtOnce) {
    Harness h;
    h.paired();
    std::promise<void> letGo;
    auto go = letGo.get_future().share();
    std::atomic<int> runs{0};
    h.loop = [&](std::stop_token stop) -> base::Result<void> {
        if (++runs == 1) go.wait();  // deaf to cancel
        else testutil::waitStop(stop);
        return {};
    };
    h.start();
    ASSERT_TRUE(eventually([&] { return h.loopRuns(); }));
    auto pause = std::async(std::launch::async, [&] { return h.s->pauseLoop(); });
    ASSERT_TRUE(eventually([&] { return h.timers.count(app::kPauseTimeout) == 1; }));
    h.timers.fire(app::kPauseTimeout);
    auto r = pause.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "el bucle de impresión no se detuvo en 30s");
    EXPECT_EQ(h.s->state(), State::overrunning);
    letGo.set_value();
    ASSERT_TRUE(eventually([&] { return runs == 2; }));
    EXPECT_TRUE(h.lines->has("el bucle paró tarde después de una actualización abandonada, se rearma"));
    EXPECT_TRUE(h.loopRuns());
}

TEST(Supervisor, PauseAnsweredWithShuttingDownWhenQuitting) {
    Harness h;
    h.paired();
    std::promise<void> letGo;
    auto go = letGo.get_future().share();
    h.loop = [&](std::stop_token) -> base::Result<void> {
        go.wait();
        return {};
    };
    h.start();
    ASSERT_TRUE(eventually([&] { return h.loopRuns(); }));
    auto pause = std::async(std::launch::async, [&] { return h.s->pauseLoop(); });
    ASSERT_TRUE(eventually([&] { return h.s->state() == State::pausing; }));
    h.s->stop();
    letGo.set_value();
    auto r = pause.get();
    EXPECT_TRUE(!r && base::is(r.error(), app::ErrShuttingDown));
    ASSERT_TRUE(h.ended());
}

// Polls that the agent closed itself (a pause, an unpair, a quit) say nothing
// about the connection; while an update holds the loop the tray says so.
TEST(Supervisor, PollsTheAgentClosedLeaveTheStatus) {
    Harness h;
    h.paired();
    h.start();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(h.depsMu);
        return h.lastDeps.has_value();
    }));
    const agent::Deps d = h.loopDeps();
    agent::Poller& p = *d.Client;
    h.poller->next = api::PollResponse{};
    ASSERT_TRUE(p.Poll({}, {}));
    EXPECT_EQ(h.tray->st(), tray::StatusOnline);

    h.poller->next = base::fail(base::Error("operación cancelada"));
    std::stop_source closed;
    closed.request_stop();
    EXPECT_FALSE(p.Poll(closed.get_token(), {}));
    EXPECT_EQ(h.tray->st(), tray::StatusOnline);

    ASSERT_TRUE(h.s->pauseLoop());
    ASSERT_TRUE(eventually([&] { return h.tray->st() == tray::StatusConnecting; }));
    EXPECT_EQ(h.tray->detail, app::kUpdatingText);
    // A poll of the loop the pause ended, however it ends.
    EXPECT_FALSE(p.Poll({}, {}));
    EXPECT_FALSE(p.CloseAll().size());
    EXPECT_EQ(h.tray->st(), tray::StatusConnecting);
    EXPECT_EQ(h.tray->detail, app::kUpdatingText);
}

// A copy that gave its lock to an update prints no test ticket until it has
// the lock back; a copy that never had one prints as before.
TEST(Supervisor, NoTestPrintOnceTheLockWentToAnUpdate) {
    Harness h;
    h.build();
    EXPECT_TRUE(h.s->testPrint("Barra"));
    testutil::TempDir dir;
    const std::string path = base::joinPath(dir.path(), "agent.lock");
    auto l = singleton::Acquire(path);
    ASSERT_TRUE(l);
    h.s->setLock(std::move(*l), path);
    EXPECT_TRUE(h.s->testPrint("Barra"));
    h.s->releaseLock();
    auto r = h.s->testPrint("Barra");
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::is(r.error(), app::ErrUpdateUnderWay));
    EXPECT_EQ(r.error().message(),
              "se está instalando una versión nueva del agente y esta copia ya no imprime; probá de nuevo en un "
              "minuto");
    EXPECT_EQ(h.backend->printed.size(), 2u);
    ASSERT_TRUE(h.s->updates().reacquireLock());
    EXPECT_TRUE(h.s->testPrint("Barra"));
    EXPECT_EQ(h.backend->printed.size(), 3u);
}

// What escapes a step before the loop starts drops the rest of that start: the
// supervisor neither starts a loop it has given up on nor ends, and the next
// start comes after the retry delay.
TEST(Supervisor, AnExceptionBeforeTheLoopStartsIsRetriedLikeAFailedLoop) {
    Harness h;
    h.paired();
    std::atomic<int> runs{0};
    h.loop = [&](std::stop_token stop) -> base::Result<void> {
        ++runs;
        testutil::waitStop(stop);
        return {};
    };
    h.tray->venueThrows = true;
    h.start();
    ASSERT_TRUE(eventually([&] { return h.timers.count(app::kRetryDelay) == 1; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(runs.load(), 0);
    EXPECT_FALSE(h.ended(50ms));
    h.timers.fire(app::kRetryDelay);
    ASSERT_TRUE(eventually([&] { return runs == 1 && h.loopRuns(); }));
    h.s->stop();
    EXPECT_TRUE(h.ended());
}

// What escapes the print loop is logged with what the thread was doing, and
// the loop starts again after the retry delay, as after any failure.
TEST(Supervisor, AnExceptionInTheLoopIsLoggedAndTheLoopStartsAgain) {
    Harness h;
    h.paired();
    std::atomic<int> runs{0};
    h.loop = [&](std::stop_token stop) -> base::Result<void> {
        if (++runs == 1) throw std::runtime_error("vector::at");
        testutil::waitStop(stop);
        return {};
    };
    h.start();
    ASSERT_TRUE(eventually([&] { return h.timers.count(app::kRetryDelay) == 1; }));
    EXPECT_EQ(h.lines->count("error interno: en el bucle de impresión: vector::at"), 1);
    EXPECT_EQ(h.tray->st(), tray::StatusOffline);
    // The journal was closed on the way out: the next loop opens it again.
    h.timers.fire(app::kRetryDelay);
    ASSERT_TRUE(eventually([&] { return runs == 2 && h.loopRuns(); }));
    h.s->stop();
    EXPECT_TRUE(h.ended());
}

// One quit, one budget: from the quit the print loop's thread ends at a safe
// point, and shutdown returns within kQuitBudget of the quit on the simulated
// clock; past it, it says so once and the lock stays held.
TEST(Supervisor, QuitEndsWithinOneBudget) {
    // A step the test lets go of.
    struct Gate {
        std::atomic<bool> entered{false};
        std::promise<void> go;
        std::shared_future<void> goes = go.get_future().share();
        void pass() {
            entered = true;
            goes.wait();
        }
    };
    const std::string ticket = "comanda larga";
    auto answer = [&] {
        const std::string payload = base::base64Encode(ticket);
        return api::PollResponse{{api::Job{"c1", "comanda", "Barra", payload}, api::Job{"c2", "comanda", "Barra", payload}},
                                 true};
    };
    auto realLoop = [](Harness& h) {
        h.loop = [&h](std::stop_token stop) { return agent::Run(stop, h.loopDeps()); };
    };
    struct Row {
        const char* name;
        // Brings the agent to the moment of the quit.
        std::function<void(Harness&, Gate&)> before;
        // After the quit, while shutdown waits (the tray closing its dialogs,
        // the spooler taking its time).
        std::function<void(Harness&, Gate&)> after;
        bool inTime;
        std::chrono::seconds took;  // from the quit to the end of shutdown, simulated
        std::function<void(Harness&, Gate&)> check;
    };
    const Row rows[] = {
        {"printing a long ticket, a second one not started",
         [&](Harness& h, Gate& g) {
             h.paired();
             h.poller->next = answer();
             h.backend->onPrint = [&h, &g] {
                 g.pass();
                 h.timers.fire(2s);  // the spooler takes the ticket's bytes
             };
             realLoop(h);
             h.start();
             ASSERT_TRUE(eventually([&] { return g.entered.load(); }));
         },
         [](Harness&, Gate& g) { g.go.set_value(); }, true, 2s,
         [&](Harness& h, Gate&) {
             EXPECT_EQ(h.backend->printed.size(), 1u);
             // The journal is whole: the ticket in hand handed over, the next
             // one begun, reported as such by the next start.
             auto j = journal::Open(base::joinPath(h.tmp.path(), "jobs.journal"));
             ASSERT_TRUE(j);
             auto replayed = agent::replayJournal(**j);
             ASSERT_TRUE(replayed);
             ASSERT_EQ(replayed->size(), 2u);
             EXPECT_TRUE((*replayed)[0].OK);
             EXPECT_FALSE((*replayed)[1].OK);
             EXPECT_EQ((*replayed)[1].Error, agent::kRestartedText);
         }},
        {"with the pairing prompt open",
         [](Harness& h, Gate&) {
             h.tray->hold = true;
             h.start();
             ASSERT_TRUE(eventually([&] { return h.tray->promptHeld(); }));
         },
         [](Harness& h, Gate&) { h.tray->closeHeld(); }, true, 0s,
         [](Harness& h, Gate&) {
             EXPECT_EQ(h.tray->promptCount(), 1);
             EXPECT_EQ(h.pairCalls, 0);
         }},
        {"with a menu dialog open",
         [](Harness& h, Gate&) {
             h.paired();
             h.start();
             ASSERT_TRUE(eventually([&] { return h.loopRuns(); }));
             h.tray->hold = true;
             h.tray->AskAsync("Desvincular esta PC", "¿Seguimos?", [&h](bool yes) {
                 if (yes) (void)h.s->unpair();
             });
         },
         [](Harness& h, Gate&) { h.tray->closeHeld(); }, true, 0s,
         [](Harness& h, Gate&) { EXPECT_EQ(h.cfg.AgentToken, "tok"); }},
        {"with a pairing call in flight",
         [](Harness& h, Gate& g) {
             h.tray->codes.push_back({"ABCDEF", true});
             h.pairErr = base::Error("operación cancelada");
             h.pairHook = [&g](std::stop_token stop) {
                 g.entered = true;
                 testutil::waitStop(stop);  // only the quit ends it
             };
             h.start();
             ASSERT_TRUE(eventually([&] { return g.entered.load(); }));
         },
         {}, true, 0s,
         [](Harness& h, Gate&) {
             EXPECT_EQ(h.loops, 0);
             EXPECT_FALSE(h.tray->noted("No se pudo vincular"));
         }},
        {"a spooler that keeps the ticket past the budget",
         [&](Harness& h, Gate& g) {
             h.paired();
             h.poller->next = answer();
             h.backend->onPrint = [&g] { g.pass(); };
             realLoop(h);
             h.start();
             ASSERT_TRUE(eventually([&] { return g.entered.load(); }));
         },
         [](Harness& h, Gate&) { h.timers.fire(app::kQuitBudget); }, false, 5s,
         [](Harness& h, Gate& g) {
             EXPECT_EQ(h.lines->count("el ciclo de impresión no terminó 5s después de pedir el cierre: el agente se "
                                      "cierra igual"),
                       1);
             EXPECT_TRUE(h.s->holdsLock());
             EXPECT_FALSE(h.ended(0ms));
             g.go.set_value();
             EXPECT_TRUE(h.ended());
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h;
        Gate g;
        testutil::TempDir lockDir;
        const std::string lockPath = base::joinPath(lockDir.path(), "agent.lock");
        auto l = singleton::Acquire(lockPath);
        ASSERT_TRUE(l);
        row.before(h, g);
        h.s->setLock(std::move(*l), lockPath);
        const auto t0 = h.timers.clock->now();
        h.s->stop();
        auto end = std::async(std::launch::async, [&] {
            const bool ok = h.s->shutdown();
            return std::pair{ok, h.timers.clock->now() - t0};
        });
        if (row.after) row.after(h, g);
        auto [ok, took] = end.get();
        EXPECT_EQ(ok, row.inTime);
        EXPECT_EQ(took, row.took);
        std::printf("quit %s: %lld ms to the end of shutdown\n", row.name,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        if (ok) {
            // The loop's thread has ended: only now may the lock go.
            EXPECT_TRUE(h.ended());
            EXPECT_TRUE(h.s->holdsLock());
        }
        EXPECT_FALSE(h.tray->promptHeld());
        if (row.check) row.check(h, g);
        EXPECT_EQ(h.s->state(), State::ended);
    }
}

// The session's end quits as the system's: the tickets of the answer in hand
// still go to the spooler, until a second before the budget runs out; the
// journal is whole when sessionEnded returns, and the log says why it closed.
TEST(Supervisor, ASessionEndHandsOverTheAnswerInHandWithinTheBudget) {
    struct Row {
        const char* name;
        std::chrono::milliseconds perTicket;  // the spooler's time, simulated
        size_t printed;
        std::vector<bool> replayedOK;  // what the next start reports
    };
    const Row rows[] = {
        {"every ticket within the budget", 1500ms, 3, {true, true, true}},
        {"the hand-over ends a second before the budget", 2000ms, 2, {true, true, false}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h;
        h.paired();
        const std::string payload = base::base64Encode("comanda");
        h.poller->next = api::PollResponse{{api::Job{"c1", "comanda", "Barra", payload},
                                            api::Job{"c2", "comanda", "Barra", payload},
                                            api::Job{"c3", "comanda", "Cocina", payload}},
                                           true};
        h.loop = [&h](std::stop_token stop) { return agent::Run(stop, h.loopDeps()); };
        std::atomic<int> prints{0};
        base::SteadyClock::time_point quitAt;
        h.backend->onPrint = [&] {
            // The session ends while the first ticket goes out.
            if (++prints == 1) {
                quitAt = h.timers.clock->now();
                h.s->stop(tray::QuitCause::sessionEnd);
            }
            h.timers.fire(row.perTicket);
            // Past the hand-over's end, the loop sees it before the next ticket.
            if (h.timers.clock->now() - quitAt >= app::kQuitBudget - app::kHandOverMargin) {
                ASSERT_TRUE(eventually([&] { return h.loopDeps().FinishBy->stop_requested(); }));
            }
        };
        h.start();
        ASSERT_TRUE(eventually([&] { return h.s->isQuitting(); }));
        h.s->sessionEnded();
        EXPECT_EQ(h.backend->printed.size(), row.printed);
        EXPECT_EQ(h.lines->count("terminó la sesión de Windows: se entregan a la impresora los trabajos ya recibidos"), 1);
        EXPECT_EQ(h.lines->count("el agente se cerró porque terminó la sesión de Windows"), 1);
        EXPECT_EQ(h.lines->count("el agente se cerró desde la bandeja"), 0);
        auto j = journal::Open(base::joinPath(h.tmp.path(), "jobs.journal"));
        ASSERT_TRUE(j);
        auto replayed = agent::replayJournal(**j);
        ASSERT_TRUE(replayed);
        std::vector<bool> ok;
        for (const auto& r : *replayed) ok.push_back(r.OK);
        EXPECT_EQ(ok, row.replayedOK);
        // The tray's end afterwards finds everything over and logs nothing twice.
        EXPECT_TRUE(h.s->shutdown());
        EXPECT_EQ(h.lines->count("el agente se cerró porque terminó la sesión de Windows"), 1);
    }
}

// What registers with the end (the dialogs, the lock, the log) ends after the
// agent's own work, in order, on the one deadline of the quit; the lock and the
// log only once everything before them has ended, the log after the closing
// line. A part that did not end is named in the late line and ended again by
// the next shutdown; one that ended is not called again.
TEST(Supervisor, RegisteredPartsEndInOrderOnTheQuitsDeadline) {
    struct Row {
        const char* name;
        std::vector<bool> dialogsEnd;  // what each call of the dialogs' part answers
        std::vector<bool> shutdowns;   // what each shutdown answers
        std::vector<std::string> calls;
    };
    const Row rows[] = {
        {"everything ends", {true}, {true, true}, {"diálogos", "candado", "registro"}},
        {"a dialog outlives the deadline, then ends",
         {false, true},
         {false, true, true},
         {"diálogos", "diálogos", "candado", "registro"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h;
        h.build();
        std::vector<std::string> calls;
        std::vector<base::SteadyClock::time_point> given;
        size_t dialogCalls = 0;
        int closingLinesBeforeLog = -1;
        auto part = [&](std::string name, std::function<bool()> answer) {
            return [&, name, answer](base::SteadyClock::time_point deadline) {
                calls.push_back(name);
                given.push_back(deadline);
                return answer();
            };
        };
        h.s->atShutdown("el cierre de los diálogos", part("diálogos", [&] { return row.dialogsEnd.at(dialogCalls++); }));
        h.s->atShutdown("el candado", part("candado", [] { return true; }), true);
        h.s->atShutdown("el registro", part("registro", [&] {
                            closingLinesBeforeLog =
                                h.lines->count("el agente se cerró porque terminó la sesión de Windows");
                            return true;
                        }),
                        true);
        EXPECT_FALSE(h.s->quitDeadline());
        const auto quitAt = h.timers.clock->now();
        h.s->stop(tray::QuitCause::sessionEnd);
        ASSERT_TRUE(h.s->quitDeadline());
        EXPECT_EQ(*h.s->quitDeadline(), quitAt + app::kQuitBudget);
        std::vector<bool> answered;
        for (size_t i = 0; i < row.shutdowns.size(); ++i) answered.push_back(h.s->shutdown());
        EXPECT_EQ(answered, row.shutdowns);
        EXPECT_EQ(calls, row.calls);
        for (auto d : given) EXPECT_EQ(d, quitAt + app::kQuitBudget);
        EXPECT_EQ(closingLinesBeforeLog, 1);
        const bool late = !row.shutdowns.front();
        EXPECT_EQ(h.lines->count("el cierre de los diálogos no terminó 5s después de pedir el cierre: el agente se cierra igual"),
                  late ? 1 : 0);
        EXPECT_EQ(h.lines->count("el agente se cerró porque terminó la sesión de Windows"), 1);
    }
}

TEST(TestTicket, BytesAndHostNames) {
    std::tm when{};
    when.tm_mday = 19;
    when.tm_mon = 8;
    when.tm_year = 126;
    when.tm_hour = 18;
    when.tm_min = 4;
    const std::string t = app::testTicketAt("0.3.0", "Cocina-Ñandú", when);
    const std::string want = std::string("\x1b\x40\x1b\x61\x01\x1b\x21\x30VELMORA\n\x1b\x21\x00", 19) +
                             "Prueba de impresion\n\n" + std::string("\x1b\x61\x00", 3) +
                             "Si estas leyendo esto en papel, el\nagente le habla bien a esta impresora.\n\n"
                             "Fecha: 19-09-2026 18:04\nAgente: version 0.3.0\nEquipo: Cocina-..and..\n\n\n\n" +
                             std::string("\x1d\x56\x42\x00", 4);
    EXPECT_EQ(t, want);

    EXPECT_EQ(app::asciiOnly("a\tb\x01ñ"), "a\tb\x01..");
    struct {
        base::Result<std::string> read;
        std::string want;
    } cases[] = {
        {std::string("Caja 1"), "Caja 1"},
        {std::string(""), "sin nombre"},
        {std::string(" \t"), "sin nombre"},
        {base::fail("sin nombre de equipo"), "sin nombre"},
    };
    for (auto& c : cases) EXPECT_EQ(app::hostnameOrDash([&] { return c.read; }), c.want);
}

TEST(TestTicket, TestPrintUsesThePlainBackend) {
    Harness h;
    h.build();
    ASSERT_TRUE(h.s->testPrint("Barra"));
    ASSERT_EQ(h.backend->printed.size(), 1u);
    EXPECT_EQ(h.backend->printed[0].rfind("Barra|\x1b\x40", 0), 0u);
    EXPECT_NE(h.backend->printed[0].find("Equipo: caja\n"), std::string::npos);
}

}  // namespace
