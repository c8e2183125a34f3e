// The update work with a scripted clock: the timing rules, the
// manual check's texts, a whole install (confirmed, not confirmed, mislabelled)
// against a stand-in print loop, the lock retries and the marker.
#include "supervisor/updater.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "supervisor/supervisor.h"
#include "base/fs.h"
#include "testutil.h"
#include "update/support.h"

using namespace velmora;
using namespace std::chrono_literals;
using app::supervisor;
using State = app::supervisorState;

namespace {

template <class P>
bool eventually(P pred) {
    for (int i = 0; i < 1000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

// The scripted time: monotonic and wall clock move together, in seconds since
// the supervisor was made. A wait that nothing ends jumps to its deadline: a
// short one (the marker's look, the lock's retries) at once, a longer one (the
// pause) after two real seconds for the other tasks to answer; an open-ended
// one (the pause held until the resume) waits for its event only.
struct Clock final : base::Clock {
    mutable std::atomic<int64_t> ns{0};
    mutable std::mutex advance;
    const base::SteadyClock::time_point steady0 = base::SteadyClock::now();
    const std::chrono::system_clock::time_point wall0 = std::chrono::system_clock::now();
    void set(std::chrono::nanoseconds d) { ns.store(d.count()); }
    std::chrono::nanoseconds at() const { return std::chrono::nanoseconds(ns.load()); }
    base::SteadyClock::time_point steady() const { return steady0 + at(); }
    std::chrono::system_clock::time_point wall() const {
        return wall0 + std::chrono::duration_cast<std::chrono::system_clock::duration>(at());
    }
    base::SteadyClock::time_point now() const override { return steady(); }
    std::chrono::system_clock::time_point wallNow() const override { return wall(); }
    bool waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, base::SteadyClock::time_point deadline,
                   const std::function<bool()>& pred) const override {
        if (pred()) return true;
        const auto left = deadline - steady();
        if (left >= 1h) {
            cv.wait(lk, pred);
            return true;
        }
        if (cv.wait_for(lk, left > 1s ? std::chrono::milliseconds(2000) : std::chrono::milliseconds(1), pred)) {
            return true;
        }
        // A test that holds `advance` reads the time and acts before it moves.
        std::unique_lock moving(advance, std::try_to_lock);
        if (!moving.owns_lock()) return pred();
        const int64_t want = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - steady0).count();
        int64_t cur = ns.load();
        while (cur < want && !ns.compare_exchange_weak(cur, want)) {
        }
        return pred();
    }
};

class Lines : public base::LogSink {
public:
    explicit Lines(const Clock& c) : clock(c) {}
    void write(std::string_view e) override {
        std::lock_guard lk(mu);
        std::string line(e.substr(20));
        while (!line.empty() && line.back() == '\n') line.pop_back();
        all.push_back({std::chrono::duration_cast<std::chrono::seconds>(clock.at()), line});
    }
    // When each line containing s was written.
    std::vector<std::chrono::seconds> when(std::string_view s) {
        std::lock_guard lk(mu);
        std::vector<std::chrono::seconds> out;
        for (auto& [t, l] : all)
            if (l.find(s) != std::string::npos) out.push_back(t);
        return out;
    }
    bool has(std::string_view s) { return !when(s).empty(); }
    const Clock& clock;
    std::mutex mu;
    std::vector<std::pair<std::chrono::seconds, std::string>> all;
};

struct FakeTray : app::trayUI {
    std::mutex mu;
    std::vector<std::string> shown;  // "Info|title|text" and "Ask|title|text"
    bool answer = true;
    std::atomic<int> quits{0};
    std::string status;

    bool Ask(std::string_view title, std::string_view text) {
        std::lock_guard lk(mu);
        shown.push_back("Ask|" + std::string(title) + "|" + std::string(text));
        return answer;
    }
    std::pair<std::string, bool> AskPairingCode() { return {"", false}; }
    // Answered at once, unless the test holds the question open: then the
    // answer waits for answerHeld.
    bool hold = false;
    std::function<void(bool)> heldAsk;
    void AskAsync(std::string_view title, std::string_view text, std::function<void(bool)> done) override {
        {
            std::lock_guard lk(mu);
            if (hold) {
                shown.push_back("Ask|" + std::string(title) + "|" + std::string(text));
                heldAsk = std::move(done);
                return;
            }
        }
        done(Ask(title, text));
    }
    void answerHeld(bool yes) {
        std::function<void(bool)> a;
        {
            std::lock_guard lk(mu);
            a = std::move(heldAsk);
        }
        ASSERT_TRUE(a);
        a(yes);
    }
    void AskPairingCodeAsync(std::function<void(std::string, bool)> done) override {
        auto [code, ok] = AskPairingCode();
        done(std::move(code), ok);
    }
    void Info(std::string_view title, std::string_view text) override {
        std::lock_guard lk(mu);
        shown.push_back("Info|" + std::string(title) + "|" + std::string(text));
    }
    void Notify(std::string_view, std::string_view) override {}
    void Quit() override { ++quits; }
    void SetPaired(bool) override {}
    void SetQueues(const std::vector<std::string>&) override {}
    void SetStatus(tray::Status, std::string_view d) override {
        std::lock_guard lk(mu);
        status = d;
    }
    void SetVenue(std::string_view) override {}
    std::vector<std::string> dialogs() {
        std::lock_guard lk(mu);
        return shown;
    }
};

struct NoPrinters : printing::Backend {
    base::Result<void> Print(std::string_view, std::string_view) override { return base::ok(); }
    base::Result<std::vector<std::string>> Queues() override { return std::vector<std::string>{}; }
};

// A step of the script: at that time, a tick of the update work (or a click
// on "Buscar actualizaciones"), after `before`.
enum class Ev { Tick, Check };
struct Step {
    Step(std::chrono::seconds a, Ev e = Ev::Tick, std::function<void()> b = {})
        : at(a), ev(e), before(std::move(b)) {}
    std::chrono::seconds at;
    Ev ev;
    std::function<void()> before;
};

struct FakeChild : update::Child {
    std::vector<std::string>* calls;
    explicit FakeChild(std::vector<std::string>* c) : calls(c) {}
    base::Result<void> Kill() override {
        calls->push_back("Kill");
        return base::ok();
    }
    base::Result<void> Wait() override {
        calls->push_back("Wait");
        return base::ok();
    }
};

const std::string kNewBytes = "MZ versión 0.3.1";

// The server's answer to every poll: one job.
struct JobsPoller : agent::Poller {
    base::Result<api::PollResponse> Poll(std::stop_token, const api::PollRequest&) override {
        return api::PollResponse{{api::Job{"j1", "comanda", "Cocina", ""}}, true};
    }
};

// A configuration that does not change, in the folder dirFn names; saving
// and clearing go to the real file, as nothing here pairs.
struct FixedStore final : app::configStore {
    config::Config cfg;
    std::function<base::Result<std::string>()> dirFn;
    FixedStore(config::Config c, std::function<base::Result<std::string>()> d) : cfg(std::move(c)), dirFn(std::move(d)) {}
    config::Loaded load() override {
        config::Loaded l;
        l.cfg = cfg;
        return l;
    }
    base::Result<void> save(const config::Config& c) override { return config::Save(c); }
    base::Result<void> clear() override { return config::Clear(); }
    base::Result<std::string> dir() override { return dirFn(); }
};

// Every loop polls through a new P.
template <class P>
struct PollersOf final : app::pollerFactory {
    std::function<void(P&)> setUp;
    std::shared_ptr<agent::Poller> newPoller(const config::Config&) override {
        auto p = std::make_shared<P>();
        if (setUp) setUp(*p);
        return p;
    }
};

class Updater : public ::testing::Test {
protected:
    std::shared_ptr<Clock> clockPtr = std::make_shared<Clock>();
    Clock& clock = *clockPtr;
    // The scheduler's own time: the periodic tick runs only when a test moves it.
    std::shared_ptr<base::SimClock> tickClock = std::make_shared<base::SimClock>();
    std::shared_ptr<base::Scheduler> scheduler = std::make_shared<base::Scheduler>(tickClock);
    std::shared_ptr<Lines> lines = std::make_shared<Lines>(clock);
    std::shared_ptr<base::Logger> logger = std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{lines});
    testutil::TempDir dir;
    std::string exe = base::joinPath(dir.path(), "agente.exe");
    std::shared_ptr<FakeTray> tray = std::make_shared<FakeTray>();

    // What the fakes answer and record.
    std::optional<base::Error> fetchErr;
    update::Manifest offer = update::testing::signedFor(kNewBytes, "0.3.1");
    std::vector<std::chrono::seconds> fetches;
    std::vector<std::string> downloads;
    std::vector<std::string> childCalls;
    std::vector<std::string> started;     // argument lists of StartNew
    std::string confirmWith;              // what the "new process" writes as marker, "" for nothing
    std::atomic<int> acquires{0};
    bool acquireFails = false;
    bool noKey = false;  // the built-in key is unreadable

    // Fakes that a test may change after the agent started.
    std::function<void()> beforeFetch;
    std::function<base::Result<std::unique_ptr<update::Child>>(const std::string&, const std::vector<std::string>&)>
        startNewHook;
    std::optional<base::Error> downloadErr;
    // Runs inside the download, before it writes; its failure is the download's.
    std::function<base::Result<void>(std::stop_token)> downloadHook;
    // Runs in the stand-in print loop once it is cancelled (a ticket to finish).
    std::function<void()> loopCancelledHook;

    // What the supervisor is made with; a test may change it before make().
    app::supervisorDeps d;
    std::shared_ptr<supervisor> s;

    void SetUp() override {
        ASSERT_TRUE(base::writeFile(exe, "MZ versión 0.3.0", 0700));
        s.reset();
        beforeFetch = {};
        startNewHook = {};
        downloadErr.reset();
        d = app::supervisorDeps{};
        d.store = std::make_shared<FixedStore>(config::Config{"http://panel.invalid/", "token", "local"},
                                               [this]() -> base::Result<std::string> { return dir.path(); });
        d.clock = clockPtr;
        d.scheduler = scheduler;
        d.pollers = std::make_shared<PollersOf<JobsPoller>>();
        // A stand-in print loop that runs until cancelled.
        d.runAgent = [this](std::stop_token stop, agent::Deps deps) -> base::Result<void> {
            {
                std::lock_guard lk(clientMu);
                client = deps.Client;
            }
            ++loops;
            testutil::waitStop(stop);
            if (loopCancelledHook) loopCancelledHook();
            return base::ok();
        };
        d.update.version = "0.3.0";
        d.update.platformUpdates = true;
        noKey = false;
        d.update.source = std::make_shared<FakeSource>(this);
        d.update.local = std::make_shared<FakeLocal>(this);
    }

    // The server as the fields above script it.
    struct FakeSource final : app::updateSource {
        Updater* t;
        explicit FakeSource(Updater* u) : t(u) {}
        std::shared_ptr<base::HttpClient> client(std::chrono::milliseconds timeout) override {
            return base::newHttpClient(timeout);
        }
        base::Result<update::Manifest> fetch(std::stop_token, base::SteadyClock::time_point, base::HttpClient&,
                                             std::string_view base) override {
            if (t->beforeFetch) t->beforeFetch();
            EXPECT_EQ(base, "http://panel.invalid/");
            t->fetches.push_back(std::chrono::duration_cast<std::chrono::seconds>(t->clock.at()));
            if (t->fetchErr) return base::fail(*t->fetchErr);
            return t->offer;
        }
        base::Result<std::string> publicKey() override {
            if (t->noKey) return update::decodePublicKey("");
            return base::Result<std::string>(update::testing::testKey().pub);
        }
        base::Result<void> download(std::stop_token stop, base::SteadyClock::time_point, base::HttpClient&,
                                    std::string_view url, const std::string& dest,
                                    const update::Manifest&) override {
            if (t->downloadErr) return base::fail(*t->downloadErr);
            if (t->downloadHook) {
                if (auto r = t->downloadHook(stop); !r) return r;
            }
            t->downloads.push_back(std::string(url));
            return base::writeFile(dest, kNewBytes, 0700);
        }
    };

    // The executable in the test folder, the scripted new process, the lock.
    struct FakeLocal final : app::updateLocal {
        Updater* t;
        explicit FakeLocal(Updater* u) : t(u) {}
        base::Result<std::string> executable() override { return base::Result<std::string>(t->exe); }
        base::Result<std::unique_ptr<update::Child>> startNew(const std::string& program,
                                                              const std::vector<std::string>& args) override {
            if (t->startNewHook) return t->startNewHook(program, args);
            return t->startNew(program, args);
        }
        base::Result<singleton::Lock> acquire(const std::string& path) override {
            ++t->acquires;
            if (t->acquireFails) return base::fail("ocupado");
            return singleton::Acquire(path);
        }
    };

    // The fake new process: recorded, and it confirms with confirmWith.
    base::Result<std::unique_ptr<update::Child>> startNew(const std::string& program,
                                                          const std::vector<std::string>& args) {
        std::string line = program;
        for (auto& a : args) line += " " + a;
        started.push_back(line);
        if (!confirmWith.empty()) {
            EXPECT_TRUE(update::WriteMarker(dir.path(), confirmWith));
        }
        return std::make_unique<FakeChild>(&childCalls);
    }

    void make() {
        s = app::newSupervisor(logger, std::make_shared<NoPrinters>(), dir.path(), d);
    }
    app::updater& upd() { return s->updates(); }
    // Until the update work has run what was posted to it so far (a click's check).
    void settle() {
        auto done = std::make_shared<std::promise<void>>();
        auto f = done->get_future();
        if (upd().sequence().post([done] { done->set_value(); })) {
            ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
        }
    }

    std::atomic<int> loops{0};
    std::mutex clientMu;
    std::shared_ptr<agent::Poller> client;  // the latest loop's
    std::thread runner;

    // A poll through the loop's client that brings a job.
    void pollWithJobs() {
        std::shared_ptr<agent::Poller> c;
        {
            std::lock_guard lk(clientMu);
            c = client;
        }
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->Poll({}, {}));
    }

    // Starts the supervisor as the tray does, with a stand-in print loop that
    // runs until cancelled; when loopRuns is false, it is then held still by a
    // pause, so that no loop runs that an install could pause.
    void startAgent(bool loopRuns) {
        if (!s) make();
        runner = std::thread([this] {
            s->start(tray);
            s->wait();
        });
        ASSERT_TRUE(eventually([&] { return loops.load() == 1; }));
        if (!loopRuns) {
            ASSERT_TRUE(s->pauseLoop());
        }
    }

    // The script, step by step, on this thread.
    void runScript(std::deque<Step> script) {
        startAgent(false);
        for (auto& st : script) {
            clock.set(st.at);
            if (st.before) st.before();
            if (st.ev == Ev::Tick) {
                upd().updateTick();
            } else {
                s->checkUpdatesNow();
                settle();
            }
        }
    }

    void TearDown() override {
        if (!s) return;
        s->stop();
        if (runner.joinable()) runner.join();
        // The update work ends before the fakes go.
        s->shutdown();
    }

    static std::deque<Step> ticksEveryMinute(std::chrono::seconds from, std::chrono::seconds to) {
        std::deque<Step> out;
        for (auto t = from; t <= to; t += 60s) out.push_back({t});
        return out;
    }
};

const char* kNotConnectedLine = "actualización a 0.3.1: el agente no está conectado; se reintenta más tarde";

TEST_F(Updater, FirstCheckAtTheFirstTickThenEverySixHours) {
    fetchErr = base::Error("sin red");
    std::deque<Step> script{{30s}, {60s}, {120s}, {6h}, {6h + 59s}, {6h + 60s}, {6h + 120s}, {12h + 60s}};
    runScript(script);
    EXPECT_EQ(fetches, (std::vector<std::chrono::seconds>{60s, 6h + 60s, 12h + 60s}));
    EXPECT_EQ(lines->when("actualización: sin red").size(), 3u);
}

TEST_F(Updater, InstallWaitsForTenIdleMinutesAndIsNotRetriedBeforeTheNextCheck) {
    // The loop is not running, so each install attempt ends at once with its log line.
    auto script = ticksEveryMinute(60s, 1200s);
    script.push_back({6h + 60s});
    runScript(script);
    EXPECT_EQ(fetches, (std::vector<std::chrono::seconds>{60s, 6h + 60s}));
    // Ten minutes after the supervisor was made, not earlier; once per check.
    EXPECT_EQ(lines->when(kNotConnectedLine), (std::vector<std::chrono::seconds>{600s, 6h + 60s}));
    EXPECT_TRUE(downloads.empty());
}

TEST_F(Updater, JobsKeepTheOfferPending) {
    auto script = ticksEveryMinute(60s, 1500s);
    // A poll brought jobs at 290 s: ten idle minutes end at 890 s, the next tick is 900 s.
    script[4].before = [this] {
        clock.set(290s);
        pollWithJobs();
        clock.set(300s);
    };
    ASSERT_EQ(script[4].at, 300s);
    runScript(script);
    EXPECT_EQ(lines->when(kNotConnectedLine), (std::vector<std::chrono::seconds>{900s}));
}

TEST_F(Updater, LeftoverNewFileGoesAtTheFirstTickAfterTwoMinutesOnce) {
    const std::string leftover = update::PathsFor(exe).newExe;
    fetchErr = base::Error("sin red");
    ASSERT_TRUE(base::writeFile(leftover, "resto", 0600));
    bool at60 = false, at120 = false;
    std::deque<Step> script{{60s}, {90s, Ev::Tick, [&] { at60 = base::exists(leftover); }},
                            {130s}, {190s, Ev::Tick, [&] {
                                 at120 = base::exists(leftover);
                                 ASSERT_TRUE(base::writeFile(leftover, "otro", 0600));
                             }},
                            {250s}};
    runScript(script);
    EXPECT_TRUE(at60);
    EXPECT_FALSE(at120);
    EXPECT_TRUE(base::exists(leftover)) << "cleaned once only";
}

TEST_F(Updater, ManualRequestIsServedAtOnceAndClicksDoNotPileUp) {
    fetchErr = base::Error("sin red");
    // The answer to the first click is on screen while two more come in.
    std::atomic<bool> release{false};
    std::atomic<int> checks{0};
    beforeFetch = [&] {
        ++checks;
        while (!release.load()) std::this_thread::sleep_for(1ms);
    };
    runScript({{10s}});
    // The first click's task runs the check; the next two return at once.
    auto first = std::async(std::launch::async, [&] { s->checkUpdatesNow(); });
    ASSERT_TRUE(eventually([&] { return checks.load() == 1; }));
    s->checkUpdatesNow();
    s->checkUpdatesNow();
    release = true;
    first.get();
    ASSERT_TRUE(eventually([&] { return tray->dialogs().size() == 2; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(checks.load(), 2) << "one running, at most one more";
    EXPECT_EQ(tray->dialogs(), (std::vector<std::string>(2, "Info|No se pudo buscar actualizaciones|sin red")));
}

// The periodic check (or an install) holds the update work: a click returns at
// once, its check waits its turn on the update work and shows its own finding,
// with no notice about the wait.
TEST_F(Updater, ManualCheckWhileTheUpdateWorkIsBusyWaitsItsTurn) {
    std::atomic<bool> release{false};
    std::atomic<int> checks{0};
    beforeFetch = [&] {
        ++checks;
        while (!release.load()) std::this_thread::sleep_for(1ms);
    };
    fetchErr = base::Error("sin red");
    startAgent(false);
    clock.set(60s);
    auto tick = std::async(std::launch::async, [&] { upd().updateTick(); });
    ASSERT_TRUE(eventually([&] { return checks.load() == 1; }));
    auto click = std::async(std::launch::async, [&] { s->checkUpdatesNow(); });
    EXPECT_EQ(click.wait_for(2s), std::future_status::ready) << "the click waited for the update work";
    release = true;
    tick.get();
    click.get();
    ASSERT_TRUE(eventually([&] { return checks.load() == 2 && tray->dialogs().size() == 1; }));
    EXPECT_EQ(tray->dialogs(), (std::vector<std::string>{"Info|No se pudo buscar actualizaciones|sin red"}));
}

TEST_F(Updater, ManualCheckTexts) {
    struct Case {
        const char* name;
        std::string version = "0.3.0";
        bool platform = true;
        std::optional<base::Error> fetchErr;
        std::string offered = "0.3.1";
        bool listedBad = false;
        bool noKey = false;
        bool answer = false;
        std::vector<std::string> want;
        bool fetched = true;
    };
    const std::string ask =
        "Ask|Hay una versión nueva|Hay una versión nueva (0.3.1). ¿Actualizar ahora? Esta PC deja de imprimir unos "
        "segundos; las comandas que lleguen salen apenas termina.";
    std::vector<Case> cases(9);
    cases[0] = {"development build", "dev", true, {}, "0.3.1", false, false, false,
                {"Info|Actualizaciones|Esta copia del agente no se actualiza sola (versión de desarrollo)."}, false};
    cases[1] = {"not this platform", "0.3.0", false, {}, "0.3.1", false, false, false,
                {"Info|Actualizaciones|" + std::string(app::kNotThisPlatformText)}, false};
    cases[2] = {"check fails", "0.3.0", true, base::Error("el manifiesto devolvió 404"), "0.3.1", false, false, false,
                {"Info|No se pudo buscar actualizaciones|el manifiesto devolvió 404"}, true};
    cases[3] = {"no key", "0.3.0", true, {}, "0.3.1", false, true, false,
                {"Info|No se pudo buscar actualizaciones|clave pública del agente inválida"}, true};
    cases[4] = {"latest", "0.3.0", true, {}, "0.3.0", false, false, false,
                {"Info|Actualizaciones|Ya tenés la última versión (0.3.0)."}, true};
    // A version recorded as bad is skipped: the running one is the latest, and no question opens.
    cases[5] = {"newer but recorded as bad", "0.3.0", true, {}, "0.3.1", true, false, false,
                {"Info|Actualizaciones|Ya tenés la última versión (0.3.0)."}, true};
    cases[6] = {"newer, answered no", "0.3.0", true, {}, "0.3.1", false, false, false, {ask}, true};
    cases[7] = {"newer, yes, loop not running", "0.3.0", true, {}, "0.3.1", false, false, true,
                {ask, "Info|No se pudo actualizar|el agente no está conectado; se reintenta más tarde\n\nEl agente "
                      "sigue funcionando con la versión anterior."}, true};
    cases[8] = {"newer but recorded as bad, a yes ready", "0.3.0", true, {}, "0.3.1", true, false, true,
                {"Info|Actualizaciones|Ya tenés la última versión (0.3.0)."}, true};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        loops = 0;
        SetUp();
        d.update.version = c.version;
        d.update.platformUpdates = c.platform;
        fetchErr = c.fetchErr;
        fetches.clear();
        offer = update::testing::signedFor(kNewBytes, c.offered);
        if (c.listedBad) {
            ASSERT_TRUE(update::MarkBad(dir.path(), c.offered));
        }
        noKey = c.noKey;
        tray = std::make_shared<FakeTray>();
        tray->answer = c.answer;
        startAgent(false);
        s->checkUpdatesNow();
        ASSERT_TRUE(eventually([&] { return tray->dialogs().size() >= c.want.size(); }));
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(tray->dialogs(), c.want);
        EXPECT_EQ(fetches.size(), c.fetched ? 1u : 0u);
        EXPECT_TRUE(downloads.empty());
        std::filesystem::remove(dir.fs() / "update-bad.txt");
    }
}

// A running agent that holds its lock and prints until paused.
class Install : public Updater {
protected:
    std::string lockPath = base::joinPath(dir.path(), "agent.lock");

    void SetUp() override {
        Updater::SetUp();
        make();
        auto l = singleton::Acquire(lockPath);
        ASSERT_TRUE(l);
        s->setLock(std::move(*l), lockPath);
        startAgent(true);
        ASSERT_EQ(s->state(), State::running);
    }
    std::string at(const std::string& path) { return base::exists(path) ? testutil::readAll(path) : "<nada>"; }
};

TEST_F(Install, ConfirmedNewVersionMakesTheOldOneQuit) {
    confirmWith = "0.3.1";
    auto r = upd().install(offer);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(downloads, (std::vector<std::string>{"http://panel.invalid/descargas/velmora-print-agent.exe"}));
    EXPECT_EQ(started, (std::vector<std::string>{exe + " -after-update 0.3.0"}));
    EXPECT_EQ(at(exe), kNewBytes);
    EXPECT_EQ(at(update::PathsFor(exe).oldExe), "MZ versión 0.3.0");
    EXPECT_EQ(tray->quits.load(), 1);
    EXPECT_TRUE(childCalls.empty());
    EXPECT_FALSE(s->holdsLock()) << "the new process holds it now";
    EXPECT_EQ(acquires.load(), 0);
    EXPECT_TRUE(lines->has("actualización: se instala 0.3.1 (desde 0.3.0)"));
    EXPECT_TRUE(lines->has("actualización: 0.3.1 confirmó que anda, esta copia se cierra"));
    EXPECT_EQ(clock.at(), 0s) << "the marker was there at the first look";
    // The tray's loop reports its end as a quit; the log must not read as a person's.
    s->stop(tray::QuitCause::person);
    EXPECT_FALSE(lines->has("el agente se cerró desde la bandeja"));
}

TEST_F(Install, UnconfirmedOrMislabelledVersionIsRolledBackAfterTheLimit) {
    for (std::string confirm : {"", "0.3.9"}) {
        SCOPED_TRACE("marker: " + confirm);
        confirmWith = confirm;
        clock.set(0s);
        childCalls.clear();
        const int loopsBefore = loops.load();
        auto r = upd().install(offer);
        ASSERT_FALSE(r);
        EXPECT_TRUE(base::is(r.error(), update::ErrNewVersionFailed)) << r.error().message();
        EXPECT_GE(clock.at(), 90s) << "the whole limit was waited";
        EXPECT_LT(clock.at(), 92s);
        EXPECT_EQ(childCalls, (std::vector<std::string>{"Kill", "Wait"}));
        EXPECT_EQ(at(exe), "MZ versión 0.3.0");
        EXPECT_EQ(at(update::PathsFor(exe).newExe), "<nada>");
        EXPECT_EQ(at(update::PathsFor(exe).oldExe), "<nada>");
        EXPECT_TRUE(s->holdsLock());
        EXPECT_EQ(tray->quits.load(), 0);
        EXPECT_TRUE(eventually([&] { return loops.load() == loopsBefore + 1; })) << "printing resumed";
        EXPECT_TRUE(update::IsBad(dir.path(), "0.3.1"));
    }
    EXPECT_EQ(testutil::readAll(dir.fs() / "update-bad.txt"), "0.3.1\n0.3.1\n");
    // From now on the version is not offered.
    auto found = upd().findUpdate();
    ASSERT_TRUE(found);
    EXPECT_FALSE(found->has_value());
}

// The rollback itself fails: nobody is told that the previous version is back.
TEST_F(Install, RollbackThatFailsSaysWhereEachVersionIs) {
    const update::Paths p = update::PathsFor(exe);
    struct Case {
        const char* name;
        std::function<void()> spoil;  // while the new version runs
        std::string cause;            // the start of Rollback's error
        std::string where;
    };
    const Case cases[] = {
        {"old copy gone", [&] { std::filesystem::remove(p.oldExe); }, "no hay versión anterior para restaurar: ",
         "No quedó una copia de la versión anterior en el disco y en " + exe + " está la versión nueva, que no anduvo."},
        {"new one cannot be moved aside", [&] { std::filesystem::create_directories(p.newExe + "/x"); },
         "no se pudo apartar la versión nueva: ",
         "La versión anterior quedó en " + p.oldExe + " y en " + exe + " está la versión nueva, que no anduvo."},
    };
    tray->answer = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(base::writeFile(exe, "MZ versión 0.3.0", 0700));
        std::filesystem::remove_all(p.newExe);
        std::filesystem::remove(dir.fs() / "update-bad.txt");
        tray->shown.clear();
        const int loopsBefore = loops.load();
        startNewHook = [&](const std::string& prog, const std::vector<std::string>& args) {
            c.spoil();
            return startNew(prog, args);
        };
        clock.set(0s);
        s->checkUpdatesNow();
        ASSERT_TRUE(eventually([&] { return tray->dialogs().size() == 2; }));
        startNewHook = {};
        const std::string text = tray->dialogs()[1];
        const std::string head = "Info|No se pudo actualizar|la versión nueva no arrancó bien y no se pudo volver a la "
                                 "anterior: " + c.cause;
        EXPECT_EQ(text.rfind(head, 0), 0u) << text;
        EXPECT_NE(text.find(c.where + " Este agente sigue imprimiendo hasta que se cierre, pero así no vuelve a "
                                      "arrancar bien: poné la versión anterior en " + exe + " o reinstalá el agente."),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("se volvió a la anterior"), std::string::npos);
        EXPECT_EQ(text.find("sigue funcionando con la versión anterior"), std::string::npos);
        EXPECT_EQ(at(exe), kNewBytes);
        EXPECT_TRUE(lines->has("actualización a 0.3.1: no se pudo volver a la versión anterior: " + c.cause));
        // This copy still holds the lock and prints; the version is recorded as bad.
        EXPECT_TRUE(s->holdsLock());
        EXPECT_TRUE(eventually([&] { return loops.load() == loopsBefore + 1; }));
        EXPECT_TRUE(update::IsBad(dir.path(), "0.3.1"));
        EXPECT_EQ(tray->quits.load(), 0);
        std::filesystem::remove_all(p.newExe);
    }
}

// The lock cannot be taken back after a failed update: another copy holds it
// and prints, so this one must not resume beside it; it quits instead.
TEST_F(Install, LockHeldByAnotherCopyAfterAFailureMakesThisOneQuitWithoutPrinting) {
    acquireFails = true;
    const int loopsBefore = loops.load();
    auto r = upd().install(offer);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::is(r.error(), app::ErrStandDown)) << r.error().message();
    EXPECT_EQ(r.error().message(), "la versión nueva no arrancó bien y se volvió a la anterior; otra copia del agente "
                                   "tiene el candado y sigue imprimiendo ella; esta copia se cierra");
    EXPECT_EQ(acquires.load(), 20);
    EXPECT_FALSE(s->holdsLock());
    EXPECT_EQ(tray->quits.load(), 1);
    EXPECT_EQ(at(exe), "MZ versión 0.3.0") << "the files are back all the same";
    EXPECT_TRUE(update::IsBad(dir.path(), "0.3.1"));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(loops.load(), loopsBefore) << "printing was not resumed";
    EXPECT_EQ(s->state(), State::paused);
    EXPECT_TRUE(lines->has("actualización: no se pudo volver a tomar el candado: ocupado"));
    EXPECT_TRUE(lines->has("actualización: otra copia del agente tiene el candado y sigue imprimiendo ella; esta "
                           "copia se cierra"));
}

// "Salir" while the new version has not confirmed: the install stops it and
// puts the old one back (without marking the new one bad) before the end of
// the process, which waits for that.
TEST_F(Install, QuitDuringTheConfirmationWaitRollsBackBeforeTheEnd) {
    std::promise<void> started, letKill;
    auto killGo = letKill.get_future().share();
    struct SlowChild : update::Child {
        std::shared_future<void> go;
        std::vector<std::string>* calls;
        base::Result<void> Kill() override {
            go.wait();
            calls->push_back("Kill");
            return base::ok();
        }
        base::Result<void> Wait() override {
            calls->push_back("Wait");
            return base::ok();
        }
    };
    startNewHook = [&](const std::string&, const std::vector<std::string>&)
        -> base::Result<std::unique_ptr<update::Child>> {
        auto c = std::make_unique<SlowChild>();
        c->go = killGo;
        c->calls = &childCalls;
        s->stop();  // the quit arrives as the new version starts
        started.set_value();
        return std::unique_ptr<update::Child>(std::move(c));
    };
    auto r = std::async(std::launch::async, [&] { return upd().install(offer); });
    started.get_future().wait();
    auto end = std::async(std::launch::async, [&] { s->shutdown(); });
    EXPECT_EQ(end.wait_for(100ms), std::future_status::timeout) << "ended before the install did";
    letKill.set_value();
    end.get();
    // Shutdown saw the install end; its call returns right after.
    EXPECT_EQ(r.wait_for(2s), std::future_status::ready);
    auto res = r.get();
    ASSERT_FALSE(res);
    EXPECT_TRUE(base::is(res.error(), update::ErrNewVersionFailed)) << res.error().message();
    EXPECT_LT(clock.at(), 90s) << "the quit cut the wait short";
    EXPECT_EQ(childCalls, (std::vector<std::string>{"Kill", "Wait"}));
    EXPECT_EQ(at(exe), "MZ versión 0.3.0");
    EXPECT_EQ(at(update::PathsFor(exe).newExe), "<nada>");
    EXPECT_FALSE(update::IsBad(dir.path(), "0.3.1"));
    EXPECT_FALSE(lines->has("no terminó"));
    runner.join();
}

// A quit at each step of an install: the install ends its step or rolls back,
// the old version stays in place, and shutdown returns within the budget from
// the quit, with the lock held to the end.
TEST_F(Install, QuitAtEachStepEndsWithinTheBudget) {
    enum class Step { download, pause, swapped, confirming };
    struct Row {
        const char* name;
        Step step;
        std::chrono::seconds took;  // from the quit to the end of shutdown, on the scripted clock
    };
    const Row rows[] = {
        {"during the download", Step::download, 0s},
        {"while the pause waits for the loop to finish a ticket", Step::pause, 1s},
        {"between the swap and the start of the new version", Step::swapped, 0s},
        {"during the confirmation wait", Step::confirming, 0s},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh agent for each row.
        TearDown();
        downloadHook = {};
        loopCancelledHook = {};
        loops = 0;
        SetUp();
        std::promise<void> reached, go;
        auto goes = go.get_future().share();
        std::atomic<bool> once{false};
        auto reach = [&] {
            if (!once.exchange(true)) reached.set_value();
        };
        switch (row.step) {
        case Step::download:
            downloadHook = [&](std::stop_token stop) -> base::Result<void> {
                reach();
                testutil::waitStop(stop);
                return base::fail(base::ErrCanceled);
            };
            break;
        case Step::pause:
            loopCancelledHook = [&] {
                if (once) return;
                reach();
                goes.wait();
                clock.set(clock.at() + 1s);  // the ticket's last bytes
            };
            break;
        case Step::swapped:
            startNewHook = [&](const std::string& program, const std::vector<std::string>& args) {
                reach();
                goes.wait();
                return startNew(program, args);
            };
            break;
        case Step::confirming:
            startNewHook = [&](const std::string& program, const std::vector<std::string>& args) {
                auto c = startNew(program, args);
                reach();
                return c;
            };
            break;
        }
        auto r = std::async(std::launch::async, [&] { return upd().install(offer); });
        reached.get_future().wait();
        if (row.step == Step::confirming) {
            const auto from = clock.at();
            ASSERT_TRUE(eventually([&] { return clock.at() >= from + 2s; }));  // two looks for the marker
        }
        std::chrono::nanoseconds t0;
        {
            // The marker's looks move the clock a second each: none between reading it and the quit.
            std::lock_guard still(clock.advance);
            t0 = clock.at();
            s->stop();
        }
        auto end = std::async(std::launch::async, [&] { return s->shutdown(); });
        if (row.step == Step::pause || row.step == Step::swapped) go.set_value();
        EXPECT_TRUE(end.get());
        const auto took = clock.at() - t0;
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(took), row.took);
        std::printf("quit %s: %lld ms to the end of shutdown\n", row.name,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        // The install has ended its step (shutdown saw it); its call returns right after.
        ASSERT_EQ(r.wait_for(2s), std::future_status::ready);
        EXPECT_FALSE(r.get());
        EXPECT_EQ(at(exe), "MZ versión 0.3.0");
        EXPECT_TRUE(s->holdsLock());
        EXPECT_FALSE(update::IsBad(dir.path(), "0.3.1"));
        EXPECT_FALSE(lines->has("no terminó"));
        EXPECT_EQ(s->state(), State::ended);
    }
}

// "Hay una versión nueva" open: the click's task is free, a second click
// neither waits nor checks again meanwhile, no tick installs behind it, and a
// quit ends within the budget without installing, however the question was
// closed.
TEST_F(Install, AnOpenQuestionHoldsNoClickAndAQuitInstallsNothing) {
    struct Row {
        const char* name;
        bool yes;  // what the question answered as the quit came
    };
    const Row rows[] = {{"closed by the quit", false}, {"yes as the quit came", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        loops = 0;
        fetches.clear();
        downloads.clear();
        started.clear();
        tray = std::make_shared<FakeTray>();
        SetUp();
        tray->hold = true;
        clock.set(1h);  // past the first check and the cleanup: a tick would want to run

        auto first = std::async(std::launch::async, [&] { s->checkUpdatesNow(); });
        ASSERT_EQ(first.wait_for(10s), std::future_status::ready) << "the click waited for the person";
        settle();
        auto second = std::async(std::launch::async, [&] { s->checkUpdatesNow(); });
        ASSERT_EQ(second.wait_for(10s), std::future_status::ready) << "the second click waited for the first";
        settle();
        EXPECT_EQ(fetches.size(), 1u) << "the second click is served after the first, not beside it";
        EXPECT_FALSE(upd().tickWanted()) << "a tick would install behind the open question";

        const auto t0 = clock.at();
        s->stop();
        tray->answerHeld(row.yes);
        EXPECT_TRUE(s->shutdown());
        EXPECT_LT(clock.at() - t0, app::kQuitBudget);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(fetches.size(), 1u) << "no check after the quit";
        EXPECT_EQ(tray->dialogs().size(), 1u) << "no question after the quit";
        EXPECT_TRUE(downloads.empty());
        EXPECT_TRUE(started.empty());
        EXPECT_EQ(at(exe), "MZ versión 0.3.0");
        EXPECT_TRUE(s->holdsLock());
        EXPECT_FALSE(lines->has("no terminó"));
    }
}

// The periodic work runs on the scheduler, every minute of its clock.
TEST_F(Updater, TheTickRunsOnTheSchedulerEveryMinute) {
    fetchErr = base::Error("sin red");
    startAgent(false);
    clock.set(60s);
    tickClock->advance(59s);
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(fetches.empty());
    tickClock->advance(1s);
    ASSERT_TRUE(eventually([&] { return lines->has("actualización: sin red"); }));
    EXPECT_EQ(fetches, (std::vector<std::chrono::seconds>{60s}));
}

// The check waits for the network on the update worker: meanwhile the
// scheduler's other timers keep their time.
TEST_F(Updater, ASlowCheckHoldsUpNoTimer) {
    fetchErr = base::Error("sin red");
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    beforeFetch = [&, released] {
        entered.set_value();
        released.wait();
    };
    startAgent(false);
    clock.set(60s);
    tickClock->advance(60s);
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
    std::promise<void> other;
    auto h = scheduler->after(1s, [&] { other.set_value(); });
    tickClock->advance(1s);
    EXPECT_EQ(other.get_future().wait_for(10s), std::future_status::ready) << "a timer waited for the check";
    release.set_value();
    ASSERT_TRUE(eventually([&] { return lines->has("actualización: sin red"); }));
}

TEST_F(Install, DownloadFailureChangesNothing) {
    downloadErr = base::Error("el archivo bajado no coincide con el manifiesto");
    auto r = upd().install(offer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "el archivo bajado no coincide con el manifiesto");
    EXPECT_TRUE(started.empty());
    EXPECT_EQ(at(exe), "MZ versión 0.3.0");
    EXPECT_TRUE(s->holdsLock());
    EXPECT_EQ(loops.load(), 1) << "the loop was never paused";
    EXPECT_FALSE(update::IsBad(dir.path(), "0.3.1"));
    // The install's detail stays until the next poll sets the status again.
    std::lock_guard lk(tray->mu);
    EXPECT_EQ(tray->status, "Actualizando…");
}

TEST_F(Install, LockThatCannotBeRetakenIsTriedTwentyTimesAndLogged) {
    acquireFails = true;
    s->releaseLock();
    auto r = upd().reacquireLock();
    ASSERT_FALSE(r);
    EXPECT_EQ(acquires.load(), 20);
    EXPECT_EQ(clock.at(), 19 * 500ms);
    EXPECT_TRUE(lines->has("actualización: no se pudo volver a tomar el candado: ocupado"));
    acquireFails = false;
    ASSERT_TRUE(upd().reacquireLock());
    EXPECT_TRUE(s->holdsLock());
}

TEST_F(Updater, NoLockPathMeansNothingToRetake) {
    make();
    s->setLock(singleton::Lock{}, "");
    EXPECT_TRUE(upd().reacquireLock());
    EXPECT_EQ(acquires.load(), 0);
}

// Polls through the real print-loop wiring: the observing poller writes the
// marker after good polls, once, and only in a process started by an update.
struct ScriptPoller : agent::Poller {
    std::deque<bool> answers;  // true: a good poll
    base::Result<api::PollResponse> Poll(std::stop_token, const api::PollRequest&) override {
        bool good = !answers.empty() && answers.front();
        if (!answers.empty()) answers.pop_front();
        if (!good) return base::fail("sin red");
        return api::PollResponse{};
    }
};

TEST(UpdateMarker, WrittenOnceAfterAGoodPollAndOnlyAfterAnUpdate) {
    struct Case {
        const char* name;
        std::string afterUpdate;
        bool dirFailsFirst;
        bool wantMarker;
        int wantConfirmLines;
    };
    const std::vector<Case> cases = {
        {"plain start", "", false, false, 0},
        {"after update", "0.3.0", false, true, 1},
        {"folder unknown at first", "0.3.0", true, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Clock clock;
        auto lines = std::make_shared<Lines>(clock);
        auto logger = std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{lines});
        testutil::TempDir dir;
        std::atomic<int> dirCalls{0};
        std::atomic<int> polled{0};
        app::supervisorDeps d;
        d.store = std::make_shared<FixedStore>(config::Config{"http://panel.invalid", "token", "local"},
                                               [&]() -> base::Result<std::string> {
                                                   // The journal asks first; the marker's first look fails when told to.
                                                   if (c.dirFailsFirst && ++dirCalls == 2) {
                                                       return base::fail("LOCALAPPDATA no está definido");
                                                   }
                                                   return dir.path();
                                               });
        auto pollers = std::make_shared<PollersOf<ScriptPoller>>();
        pollers->setUp = [](ScriptPoller& p) { p.answers = {false, true, true, false, true}; };
        d.pollers = pollers;
        d.runAgent = [&](std::stop_token stop, agent::Deps deps) -> base::Result<void> {
            for (int i = 0; i < 5; ++i) {
                (void)deps.Client->Poll(stop, api::PollRequest{});
                if (i == 0) {
                    EXPECT_FALSE(base::exists(base::joinPath(dir.path(), "update-ok"))) << "a failed poll";
                }
                if (i == 1 && c.wantMarker && !c.dirFailsFirst) {
                    EXPECT_EQ(update::MarkerVersion(dir.path()), "0.3.1");
                    // Removed behind its back: never written again by this process.
                    update::ClearMarker(dir.path());
                }
            }
            ++polled;
            testutil::waitStop(stop);
            return base::ok();
        };
        d.update.version = "0.3.1";
        d.update.platformUpdates = false;  // no update task here
        d.update.afterUpdate = c.afterUpdate;
        auto s = app::newSupervisor(logger, std::make_shared<NoPrinters>(), dir.path(), std::move(d));
        auto tray = std::make_shared<FakeTray>();
        std::thread runner([&] {
            s->start(tray);
            s->wait();
        });
        ASSERT_TRUE(eventually([&] { return polled.load() == 1; }));
        s->stop();
        runner.join();
        EXPECT_EQ(lines->when("actualización desde 0.3.0 confirmada: primer poll bueno").size(),
                  static_cast<size_t>(c.wantConfirmLines));
        if (c.dirFailsFirst) {
            EXPECT_TRUE(lines->has("actualización: no se pudo ubicar la carpeta de configuración para dejar la "
                                   "marca, se reintenta en el próximo poll: LOCALAPPDATA no está definido"));
            EXPECT_EQ(update::MarkerVersion(dir.path()), "0.3.1");
        } else {
            EXPECT_EQ(update::MarkerVersion(dir.path()), "") << "written at most once";
        }
    }
}

}  // namespace
