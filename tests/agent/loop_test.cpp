#include "agent/loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/fakes.h"
#include "testutil.h"

namespace velmora::agent {
namespace {

using namespace std::chrono_literals;
using testing::answer;
using testing::failure;
using testing::FakeBackend;
using testing::FakePoller;
using testing::FakeTime;
using testing::FakeWatch;
using testing::job;
using testing::Notice;
using testing::PollCall;
using testing::LogLines;
using testing::Printed;

// "id ok error" for comparing results.
std::string show(const api::Result& r) { return r.ID + (r.OK ? " ok" : " failed") + (r.Error.empty() ? "" : " " + r.Error); }

std::vector<std::string> show(const std::vector<api::Result>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(show(r));
    return out;
}

std::string failedWith(const std::string& id, std::string_view text) { return id + " failed " + std::string(text); }

class Loop : public ::testing::Test {
protected:
    Loop() {
        poller = std::make_shared<FakePoller>(stop, &time);
        backend = std::make_shared<FakeBackend>();
        lines = std::make_shared<LogLines>();
        logger = std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{lines});
        auto j = journal::Open(dir.path() + "/jobs.journal");
        EXPECT_TRUE(j) << j.error().message();
        journal = std::shared_ptr<journal::Journal>(std::move(*j));
    }

    Deps deps() {
        Deps d;
        d.Client = poller;
        d.Backend = backend;
        d.Journal = journal;
        d.Version = "0.3.0";
        d.LongPollWait = 20s;
        d.Watch = watch;
        d.Logger = logger;
        d.Clock = time.clock();
        return d;
    }

    base::Result<void> run() { return agent::Run(stop.get_token(), deps()); }

    void runOK() {
        auto r = run();
        ASSERT_TRUE(r) << r.error().message();
    }

    std::vector<std::string> liveIDs() const {
        std::vector<std::string> ids;
        const auto entries = journal->Unreported();
        for (const auto& e : *entries) ids.push_back(e.JobID + (e.HandedToSpooler ? " handed" : " begun"));
        return ids;
    }

    void leave(const std::string& id, bool handed) {
        ASSERT_TRUE(journal->Begin(id));
        if (handed) {
            ASSERT_TRUE(journal->MarkHandedToSpooler(id));
        }
    }

    FakeTime time;  // before the poller, which waits on it
    testutil::TempDir dir;
    std::stop_source stop;
    std::shared_ptr<FakePoller> poller;
    std::shared_ptr<FakeBackend> backend;
    std::shared_ptr<FakeWatch> watch;  // set by the tests that want one
    std::shared_ptr<LogLines> lines;
    std::shared_ptr<base::Logger> logger;
    std::shared_ptr<journal::Journal> journal;
};

TEST_F(Loop, NeedsClientBackendAndJournal) {
    struct Case {
        const char* name;
        void (*strip)(Deps&);
    };
    const Case cases[] = {
        {"client", [](Deps& d) { d.Client = nullptr; }},
        {"backend", [](Deps& d) { d.Backend = nullptr; }},
        {"journal", [](Deps& d) { d.Journal = nullptr; }},
    };
    for (const auto& c : cases) {
        Deps d = deps();
        c.strip(d);
        auto r = agent::Run(stop.get_token(), d);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), "el bucle necesita cliente, backend y diario") << c.name;
    }
    EXPECT_TRUE(poller->requests.empty());
}

TEST_F(Loop, ReportsWhatAnEarlierRunLeftBeforeTakingAnythingNew) {
    leave("a1", false);
    leave("b2", true);
    const std::vector<std::string> leftovers = {failedWith("a1", kRestartedText), "b2 ok"};
    std::vector<std::string> liveDuringRetry, liveAtPrint;
    poller->then(failure("poll devolvió 502: mantenimiento"));
    poller->then([&](const PollCall&, const api::PollRequest&) -> base::Result<api::PollResponse> {
        liveDuringRetry = liveIDs();
        return api::PollResponse{{job("c3", "Cocina", "hola")}, true};
    });
    backend->onPrint = [&](const std::string&) { liveAtPrint = liveIDs(); };
    runOK();

    ASSERT_EQ(poller->requests.size(), 3u);
    EXPECT_EQ(show(poller->requests[0].Results), leftovers);
    // The failed poll acknowledged nothing: the same batch goes again.
    EXPECT_EQ(show(poller->requests[1].Results), leftovers);
    EXPECT_EQ(liveDuringRetry, (std::vector<std::string>{"a1 begun", "b2 handed"}));
    // Dropped once that poll succeeded, before the new job was taken.
    EXPECT_EQ(liveAtPrint, (std::vector<std::string>{"c3 begun"}));
    EXPECT_EQ(show(poller->requests[2].Results), (std::vector<std::string>{"c3 ok"}));
    // The last poll never succeeded: its result stays in the journal.
    EXPECT_EQ(liveIDs(), (std::vector<std::string>{"c3 handed"}));
    EXPECT_TRUE(lines->has("recuperación: 2 trabajo(s) del arranque anterior se reportan antes de reclamar nada"));
    EXPECT_TRUE(lines->has("el poll falló, se reintenta: poll devolvió 502: mantenimiento"));
    EXPECT_EQ(time.pauses, (std::vector<std::chrono::seconds>{2s}));
}

TEST_F(Loop, SendsAtMostFiftyResultsOldestFirst) {
    std::vector<std::string> ids;
    for (int i = 0; i < 70; ++i) {
        ids.push_back(base::textf("j%d", 100 + i));
        leave(ids.back(), true);
    }
    poller->then(2, answer());
    runOK();

    ASSERT_EQ(poller->requests.size(), 3u);
    auto idsOf = [](const api::PollRequest& r) {
        std::vector<std::string> out;
        for (const auto& x : r.Results) out.push_back(x.ID);
        return out;
    };
    EXPECT_EQ(idsOf(poller->requests[0]), std::vector<std::string>(ids.begin(), ids.begin() + 50));
    EXPECT_EQ(idsOf(poller->requests[1]), std::vector<std::string>(ids.begin() + 50, ids.end()));
    EXPECT_TRUE(poller->requests[2].Results.empty());
    EXPECT_TRUE(liveIDs().empty());
    EXPECT_TRUE(lines->has("recuperación: 70 trabajo(s) del arranque anterior se reportan antes de reclamar nada"));
}

TEST(Backoff, DoublesFromTwoSecondsUpToThirty) {
    const std::pair<int, std::chrono::seconds> cases[] = {{1, 2s}, {2, 4s}, {3, 8s}, {4, 16s}, {5, 30s}, {6, 30s}, {1000, 30s}};
    for (auto [failures, want] : cases) EXPECT_EQ(backoff(failures), want) << failures;
}

TEST(NextInterval, TwoSecondsWhileWorkIsRecentTenAfterFiveQuietMinutes) {
    const std::pair<base::SteadyClock::duration, std::chrono::seconds> cases[] = {
        {0s, 2s}, {299s, 2s}, {299999ms, 2s}, {300s, 10s}, {1h, 10s}};
    for (auto [since, want] : cases) EXPECT_EQ(nextInterval(since), want) << since.count();
}

TEST_F(Loop, BacksOffAfterFailedPollsAndStartsAgainAfterASuccess) {
    poller->then(6, failure("no se pudo contactar a Velmora: sin red"));
    poller->then(answer({job("a1", "Cocina", "x")}));
    poller->then(2, failure("no se pudo contactar a Velmora: sin red"));
    runOK();
    EXPECT_EQ(time.pauses, (std::vector<std::chrono::seconds>{2s, 4s, 8s, 16s, 30s, 30s, 2s, 4s}));
    EXPECT_EQ(lines->countStartingWith("el poll falló, se reintenta: no se pudo contactar a Velmora: sin red"), 8u);
}

TEST_F(Loop, PacesAQuietServerEveryTwoSecondsThenEveryTen) {
    // The server does not hold polls: 150 pauses of 2 s make five minutes.
    poller->then(151, answer({}, false));
    poller->then(answer({job("a1", "Cocina", "x")}, false));
    poller->then(answer({}, false));
    runOK();
    std::vector<std::chrono::seconds> want(150, 2s);
    want.push_back(10s);
    want.push_back(2s);  // a job brings the pace back
    want.push_back(2s);
    EXPECT_EQ(time.pauses, want);
}

TEST_F(Loop, PollsBackToBackOnlyWhenBothSidesHoldPolls) {
    struct Case {
        base::SteadyClock::duration wait;
        bool serverHolds;
        int64_t wantWaitMS;
        std::vector<std::chrono::seconds> wantPauses;
    };
    const Case cases[] = {
        {20s, true, 20000, {}},
        {20s, false, 20000, {2s}},
        {0s, true, 0, {2s}},
        {1500ms + 900us, true, 1500, {}},
    };
    for (const auto& c : cases) {
        std::stop_source cc;
        FakeTime t;
        auto p = std::make_shared<FakePoller>(cc, &t);
        p->then(answer({job("a1", "Cocina", "x")}, c.serverHolds));
        Deps d = deps();
        d.Client = p;
        d.LongPollWait = c.wait;
        d.Clock = t.clock();
        ASSERT_TRUE(agent::Run(cc.get_token(), d));
        ASSERT_EQ(p->requests.size(), 2u);
        EXPECT_EQ(p->requests[0].WaitMS, c.wantWaitMS);
        EXPECT_EQ(p->requests[0].Version, "0.3.0");
        EXPECT_EQ(t.pauses, c.wantPauses) << c.wantWaitMS << " " << c.serverHolds;
    }
}

// A server that says it holds polls but answers at once with nothing is not
// asked again at once: a floor of one second between such polls. An empty
// answer that was really held, or one with jobs, is followed at once.
TEST_F(Loop, EmptyAnswersThatCameBackAtOnceKeepAFloor) {
    poller->then(3, answer());
    poller->then([&](const PollCall&, const api::PollRequest&) -> base::Result<api::PollResponse> {
        time.advance(20s);  // held for the whole wait
        return api::PollResponse{{}, true};
    });
    poller->then([&](const PollCall&, const api::PollRequest&) -> base::Result<api::PollResponse> {
        time.advance(400ms);
        return api::PollResponse{{}, true};
    });
    poller->then(answer({job("a1", "Cocina", "x")}));
    runOK();
    ASSERT_EQ(poller->requests.size(), 7u);
    // The sleeper rounds to seconds; the exact pauses are what it was asked for.
    EXPECT_EQ(time.pauses, (std::vector<std::chrono::seconds>{1s, 1s, 1s, 0s}));
    EXPECT_EQ(time.exact, (std::vector<base::SteadyClock::duration>{1s, 1s, 1s, 600ms}));
}

TEST_F(Loop, RevocationEndsTheLoopAtOnceAndKeepsThePendingResults) {
    poller->then(answer({job("a1", "Cocina", "x")}));
    poller->then([](const PollCall&, const api::PollRequest&) -> base::Result<api::PollResponse> {
        return base::fail(base::errorf("poll: %w", api::ErrTokenRevoked));
    });
    poller->then(answer());
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(api::ErrTokenRevoked));
    EXPECT_EQ(poller->requests.size(), 2u);
    EXPECT_TRUE(time.pauses.empty());
    EXPECT_TRUE(lines->has("Este agente fue revocado desde el panel de Velmora."));
    EXPECT_EQ(lines->countStartingWith("el poll falló"), 0u);
    EXPECT_EQ(liveIDs(), (std::vector<std::string>{"a1 handed"}));
}

TEST_F(Loop, CancelledDuringAPollReturnsPromptlyWithoutAFailure) {
    bool polling = false;
    std::mutex mu;
    std::condition_variable cv;
    poller->then([&](const PollCall& c, const api::PollRequest&) {
        {
            std::lock_guard lk(mu);
            polling = true;
        }
        cv.notify_all();
        return testing::holdUntilCancelled(c);
    });
    std::thread canceller([&] {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return polling; });
        stop.request_stop();
    });
    const auto t0 = base::SteadyClock::now();
    auto r = run();
    canceller.join();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_LT(base::SteadyClock::now() - t0, 5s);
    EXPECT_EQ(poller->requests.size(), 1u);
    EXPECT_TRUE(time.pauses.empty());
    EXPECT_TRUE(lines->lines().empty());
}

TEST_F(Loop, CancelledDuringAPauseReturnsWithoutAnotherPoll) {
    poller->then(failure("poll devolvió 500: error"));
    poller->then(answer());
    time.onSleep = [&] {
        stop.request_stop();
        return false;
    };
    runOK();
    EXPECT_EQ(poller->requests.size(), 1u);
    EXPECT_EQ(time.pauses, (std::vector<std::chrono::seconds>{2s}));
}

TEST(EndedByFront, OnlyAnEarlyEndOfAHeldPollByTheFront) {
    const base::Error gateway = base::Error::withCause("poll devolvió 504: 504 Gateway Time-out", api::ErrFrontEnded);
    const base::Error closed = base::errorf("no se pudo contactar a Velmora: %w",
                                            base::Error::withCause("Empty reply from server", base::ErrNoAnswer));
    const base::Error other("poll devolvió 500: error");
    struct Case {
        const char* name;
        base::Error err;
        base::SteadyClock::duration held, asked;
        bool want;
    };
    const Case cases[] = {
        {"504 after 5 s of 20", gateway, 5s, 20s, true},
        {"closed without an answer", closed, 5s, 20s, true},
        {"504 at once: the server is down", gateway, 200ms, 20s, false},
        {"500 is the server's own", other, 5s, 20s, false},
        {"504 once the hold had passed", gateway, 20s, 20s, false},
        {"the shortest hold cut too", gateway, 1500ms, 2s, false},
        {"no hold asked", gateway, 5s, 0s, false},
    };
    for (const auto& c : cases) EXPECT_EQ(endedByFront(c.err, c.held, c.asked), c.want) << c.name;

    EXPECT_EQ(shorterHold(5s, 20s), 4s);      // a second under what the front allowed
    EXPECT_EQ(shorterHold(15s, 20s), 10s);    // at most half
    EXPECT_EQ(shorterHold(2500ms, 4s), 2s);   // never under the shortest hold
    EXPECT_EQ(shorterHold(5025ms, 20s), 4s);  // in tenths of a second
}

// A front that ends held polls after 5 s: no failure, no pause, the next poll
// goes at once asking for 4 s; the full hold is tried again after an hour.
TEST_F(Loop, APollAFrontEndsEarlyIsAskedAgainAtOnceForLess) {
    auto cut = [&](base::SteadyClock::duration after) {
        return [&, after](const PollCall&, const api::PollRequest&) -> base::Result<api::PollResponse> {
            time.advance(after);
            return base::fail(base::Error::withCause("poll devolvió 504: 504 Gateway Time-out", api::ErrFrontEnded));
        };
    };
    auto heldEmpty = [&](base::SteadyClock::duration d) {
        return [&, d](const PollCall&, const api::PollRequest&) -> base::Result<api::PollResponse> {
            time.advance(d);
            return api::PollResponse{{}, true};
        };
    };
    poller->then(cut(5s));
    poller->then(heldEmpty(4s));
    poller->then(answer({job("a1", "Cocina", "x")}));
    poller->then(heldEmpty(1h));
    poller->then(cut(5s));  // the full hold, tried again, still too long
    poller->then(cut(200ms));  // at once: an outage, which backs off
    poller->then(heldEmpty(4s));
    runOK();
    std::vector<int64_t> asked;
    for (const auto& r : poller->requests) asked.push_back(r.WaitMS);
    EXPECT_EQ(asked, (std::vector<int64_t>{20000, 4000, 4000, 4000, 20000, 4000, 4000, 4000}));
    EXPECT_EQ(time.pauses, (std::vector<std::chrono::seconds>{2s}));
    EXPECT_EQ(backend->printed.size(), 1u);
    EXPECT_EQ(lines->countStartingWith("un proxy o balanceador cortó el poll a los 5s (poll devolvió 504: 504 "
                                       "Gateway Time-out); se pide retenerlo hasta 4s"),
              2u);
    EXPECT_EQ(lines->countStartingWith("el poll falló, se reintenta: poll devolvió 504"), 1u);
    EXPECT_TRUE(lines->has("se vuelve a pedir al panel que retenga cada poll hasta 20s"));
}

TEST_F(Loop, JournalsEveryJobOfAnAnswerBeforePrintingTheFirst) {
    poller->then(answer({job("0123456789abcdef", "Cocina", "uno"), job("", "Cocina", "dos"),
                         job("fedcba9876543210", "Barra", "tres", "precuenta")}));
    poller->then(answer());
    std::vector<std::string> liveAtFirstPrint;
    backend->onPrint = [&](const std::string&) {
        if (liveAtFirstPrint.empty()) liveAtFirstPrint = liveIDs();
    };
    runOK();

    EXPECT_EQ(liveAtFirstPrint, (std::vector<std::string>{"0123456789abcdef begun", "fedcba9876543210 begun"}));
    EXPECT_EQ(backend->printed, (std::vector<Printed>{{"Cocina", "Velmora 01234567", "uno"},
                                                      {"Barra", "Velmora fedcba98", "tres"}}));
    ASSERT_EQ(poller->requests.size(), 3u);
    // The job left out comes first.
    EXPECT_EQ(show(poller->requests[1].Results),
              (std::vector<std::string>{failedWith("", kNotJournalledText), "0123456789abcdef ok", "fedcba9876543210 ok"}));
    EXPECT_TRUE(lines->has("no se pudo anotar  en el diario, no se imprime: el diario no acepta un trabajo sin id"));
    EXPECT_TRUE(lines->has("impreso 0123456789abcdef (comanda) en \"Cocina\""));
    EXPECT_TRUE(lines->has("impreso fedcba9876543210 (precuenta) en \"Barra\""));
    // Acknowledging the job that was never journalled changes nothing.
    EXPECT_EQ(lines->countStartingWith("no se pudo limpiar"), 0u);
    EXPECT_TRUE(liveIDs().empty());
}

// A quit that comes while an answer's jobs print: a plain quit leaves the rest
// begun in the journal; a session's end hands them over until its own limit.
TEST_F(Loop, AQuitLeavesTheAnswerBegunUnlessItsJobsMayStillBeHandedOver) {
    struct Case {
        const char* name;
        bool finishing;       // FinishBy is set
        int finishEndsAfter;  // FinishBy ends after this many prints (0: never)
        std::vector<std::string> printed, live;  // the bytes printed; the journal after
    };
    const std::vector<Case> cases = {
        {"plain quit", false, 0, {"uno"}, {"j1 handed", "j2 begun", "j3 begun"}},
        {"session end", true, 0, {"uno", "dos", "tres"}, {"j1 handed", "j2 handed", "j3 handed"}},
        {"session end past its limit", true, 2, {"uno", "dos"}, {"j1 handed", "j2 handed", "j3 begun"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto j = journal::Open(dir.path() + "/" + c.name + ".journal");
        ASSERT_TRUE(j);
        journal = std::shared_ptr<journal::Journal>(std::move(*j));
        std::stop_source loopStop, quit, finish;
        poller = std::make_shared<FakePoller>(loopStop, &time);
        poller->then(answer({job("j1", "Cocina", "uno"), job("j2", "Cocina", "dos"), job("j3", "Barra", "tres")}));
        backend = std::make_shared<FakeBackend>();
        int prints = 0;
        backend->onPrint = [&](const std::string&) {
            if (++prints == 1) {
                quit.request_stop();
                loopStop.request_stop();
            }
            if (prints == c.finishEndsAfter) finish.request_stop();
        };
        Deps d = deps();
        d.Quit = quit.get_token();
        if (c.finishing) d.FinishBy = finish.get_token();
        auto r = agent::Run(loopStop.get_token(), d);
        ASSERT_TRUE(r) << r.error().message();
        std::vector<std::string> printed;
        for (const auto& p : backend->printed) printed.push_back(p.data);
        EXPECT_EQ(printed, c.printed);
        EXPECT_EQ(liveIDs(), c.live);
    }
}

TEST_F(Loop, UndecodablePayloadNeverReachesTheBackend) {
    watch = std::make_shared<FakeWatch>();
    api::Job bad{"a1", "comanda", "Cocina", "no es base64!"};
    poller->then(answer({bad}));
    runOK();
    EXPECT_TRUE(backend->printed.empty());
    EXPECT_TRUE(watch->events.empty());
    ASSERT_EQ(poller->requests.size(), 2u);
    EXPECT_EQ(show(poller->requests[1].Results), (std::vector<std::string>{failedWith("a1", kUndecodableText)}));
    EXPECT_EQ(lines->countStartingWith("el trabajo a1 trae un payload ilegible: "), 1u);
    EXPECT_EQ(liveIDs(), (std::vector<std::string>{"a1 begun"}));
}

TEST_F(Loop, PrintingFailureIsReportedWithItsTextAndWithdrawnFromTheWatchdog) {
    watch = std::make_shared<FakeWatch>();
    watch->setHealth({{"Barra", "stuck", "Offline", "2026-09-19T18:14:49Z"}});
    backend->failing["Barra"] = "apagada";
    std::vector<std::string> watchAtPrint;
    backend->onPrint = [&](const std::string&) { watchAtPrint.push_back(watch->events.back()); };
    poller->then(answer({job("b1", "Barra", "\x1b@barra"), job("c1", "Cocina", std::string("co\0cina", 7))}));
    runOK();

    // Tracked with the decoded bytes before each hand-over, forgotten when it failed.
    EXPECT_EQ(watchAtPrint, (std::vector<std::string>{"track b1 Barra \x1b@barra", "track c1 Cocina " + std::string("co\0cina", 7)}));
    EXPECT_EQ(watch->events, (std::vector<std::string>{"track b1 Barra \x1b@barra", "forget b1",
                                                       "track c1 Cocina " + std::string("co\0cina", 7)}));
    ASSERT_EQ(poller->requests.size(), 2u);
    EXPECT_EQ(show(poller->requests[1].Results),
              (std::vector<std::string>{"b1 failed no se pudo abrir la impresora \"Barra\": apagada", "c1 ok"}));
    for (const auto& r : poller->requests) {
        ASSERT_EQ(r.Printers.size(), 1u);
        EXPECT_EQ(r.Printers[0].State, "stuck");
    }
    EXPECT_TRUE(lines->has("falló la impresión de b1 en \"Barra\": no se pudo abrir la impresora \"Barra\": apagada"));
    EXPECT_TRUE(lines->has("impreso c1 (comanda) en \"Cocina\""));
    EXPECT_EQ(liveIDs(), (std::vector<std::string>{"b1 begun", "c1 handed"}));
}

TEST_F(Loop, HealthChangeCutsAHeldPollShortAndItIsRepeatedAtOnce) {
    leave("a1", true);
    watch = std::make_shared<FakeWatch>();
    watch->setHealth({{"Cocina", "ok", "", ""}});
    poller->then([&](const PollCall& c, const api::PollRequest&) {
        watch->setHealth({{"Cocina", "stuck", "Out of Paper", "2026-09-19T18:14:49Z"}});
        watch->change();
        return testing::holdUntilCancelled(c);
    });
    poller->then(answer());
    runOK();

    ASSERT_EQ(poller->requests.size(), 3u);
    EXPECT_EQ(show(poller->requests[0].Results), (std::vector<std::string>{"a1 ok"}));
    EXPECT_EQ(show(poller->requests[1].Results), (std::vector<std::string>{"a1 ok"}));
    EXPECT_EQ(poller->requests[0].Printers[0].State, "ok");
    EXPECT_EQ(poller->requests[1].Printers[0].State, "stuck");
    EXPECT_TRUE(poller->requests[2].Results.empty());
    // No pause after the cut; only the floor after the last, empty answer.
    EXPECT_EQ(time.pauses, (std::vector<std::chrono::seconds>{1s}));
    EXPECT_EQ(lines->countStartingWith("el poll falló"), 0u);
    EXPECT_TRUE(liveIDs().empty());
    // The loop's client is gone: the watchdog no longer calls into it.
    EXPECT_FALSE(watch->listening());
}

// Back from sleep or with the network back, a held poll may hang on a dead
// connection: it is cut and the next one goes out at once, with or without a
// watchdog.
TEST_F(Loop, NetworkBackCutsAHeldPollShortAndItIsRepeatedAtOnce) {
    for (bool withWatch : {false, true}) {
        SCOPED_TRACE(withWatch);
        std::stop_source loopStop;
        poller = std::make_shared<FakePoller>(loopStop, &time);
        time.pauses.clear();
        watch = withWatch ? std::make_shared<FakeWatch>() : nullptr;
        poller->then([&](const PollCall& c, const api::PollRequest&) {
            poller->Wake();  // what the supervisor does when the network is back
            return testing::holdUntilCancelled(c);
        });
        poller->then(answer());
        Deps d = deps();
        auto r = agent::Run(loopStop.get_token(), d);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(poller->requests.size(), 3u);
        EXPECT_EQ(time.pauses, (std::vector<std::chrono::seconds>{1s}));
        EXPECT_EQ(lines->countStartingWith("el poll falló"), 0u);
    }
}

// Once the answer has begun (the client commits the poll's handle), a health
// change no longer cuts it: the jobs in its body would be lost.
TEST_F(Loop, HealthChangeAfterTheAnswerBeganLetsTheBodyFinish) {
    watch = std::make_shared<FakeWatch>();
    bool cutWhileReading = true;
    poller->then([&](const PollCall& c, const api::PollRequest&) -> base::Result<api::PollResponse> {
        EXPECT_TRUE(c.commit());  // the 200 headers are in
        watch->change();
        while (poller->wakePending()) std::this_thread::yield();  // the watcher took it
        cutWhileReading = c.done();
        return api::PollResponse{{job("a1", "Cocina", "uno")}, true};
    });
    // A committed poll with no change at all: the watcher still ends with it.
    poller->then([](const PollCall& c, const api::PollRequest&) -> base::Result<api::PollResponse> {
        EXPECT_TRUE(c.commit());
        return api::PollResponse{{}, false};
    });
    poller->then(answer());
    runOK();
    EXPECT_FALSE(cutWhileReading);
    ASSERT_EQ(poller->requests.size(), 4u);
    EXPECT_EQ(backend->printed.size(), 1u);
    EXPECT_EQ(show(poller->requests[1].Results), (std::vector<std::string>{"a1 ok"}));
}

// A job whose members cannot all be read, or whose id is over the bound, is
// reported failed with a clear text and never printed; its neighbours print.
TEST_F(Loop, UnreadableOrOverlongJobsFailAloneWithAClearText) {
    api::Job bad = job("b1", "Cocina", "dos");
    bad.Problem = "el trabajo llegó con datos ilegibles: el campo \"jobs[1].queue\" debe ser texto, no número";
    api::Job noID;
    noID.Problem = "el trabajo llegó con datos ilegibles: el campo \"jobs[2].id\" debe ser texto, no número";
    const std::string longID(journal::kMaxJobID + 1, '7');
    poller->then(answer({job("a1", "Cocina", "uno"), bad, noID, job(longID, "Cocina", "tres"),
                         job(std::string(journal::kMaxJobID, '8'), "Cocina", "cuatro")}));
    poller->then(answer());
    runOK();
    ASSERT_EQ(poller->requests.size(), 3u);
    EXPECT_EQ(show(poller->requests[1].Results),
              (std::vector<std::string>{failedWith("", noID.Problem), failedWith(longID, kLongIDText), "a1 ok",
                                        failedWith("b1", bad.Problem), std::string(journal::kMaxJobID, '8') + " ok"}));
    ASSERT_EQ(backend->printed.size(), 2u);
    EXPECT_EQ(backend->printed[0].data, "uno");
    EXPECT_EQ(backend->printed[1].data, "cuatro");
    EXPECT_TRUE(lines->has("el trabajo " + std::string(64, '7') + "… trae un id de 1025 bytes, no se imprime"));
    EXPECT_TRUE(lines->has("el trabajo b1 no se imprime: " + bad.Problem));
}

// A poll cut short is neither a failure nor a success: the series of pauses
// goes on where it was and the batch is not acknowledged.
TEST_F(Loop, CutShortPollKeepsTheFailureCountAndTheBatch) {
    leave("a1", true);
    watch = std::make_shared<FakeWatch>();
    poller->then(failure("no se pudo contactar a Velmora: sin red"));
    poller->then([&](const PollCall& c, const api::PollRequest&) {
        watch->change();
        return testing::holdUntilCancelled(c);
    });
    poller->then(failure("no se pudo contactar a Velmora: sin red"));
    poller->then(answer());
    runOK();

    ASSERT_EQ(poller->requests.size(), 5u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(show(poller->requests[i].Results), (std::vector<std::string>{"a1 ok"})) << i;
    EXPECT_TRUE(poller->requests[4].Results.empty());
    EXPECT_EQ(time.pauses, (std::vector<std::chrono::seconds>{2s, 4s, 1s}));
    EXPECT_EQ(lines->countStartingWith("el poll falló"), 2u);
    EXPECT_TRUE(liveIDs().empty());
}

TEST_F(Loop, NoticeRaisedBetweenPollsCutsTheNextOneShort) {
    watch = std::make_shared<FakeWatch>();
    watch->change();
    // The first poll and the one the notice starts run side by side, and which
    // of them reaches the server first is up to their threads: each answers
    // once both are out, so the steps fit whichever order they come in.
    std::atomic<int> begun{0};
    Notice bothOut;
    auto step = [&](const PollCall& c, const api::PollRequest&) -> base::Result<api::PollResponse> {
        if (++begun == 2) bothOut.tryPost();
        if (begun < 2 && !bothOut.wait(c)) return testing::holdUntilCancelled(c);
        bothOut.tryPost();
        return api::PollResponse{{}, true};
    };
    poller->then(step);
    poller->then(step);
    runOK();
    EXPECT_EQ(poller->requests.size(), 3u);
    EXPECT_EQ(time.pauses, (std::vector<std::chrono::seconds>{1s}));
    EXPECT_EQ(lines->countStartingWith("el poll falló"), 0u);
    EXPECT_FALSE(poller->wakePending());
}

// A health change starts a new poll without throwing the held one away: the
// server may still answer on it, and the jobs of that answer are journalled,
// printed and reported like any other. The result both polls carried is
// acknowledged by the first that succeeds, and dropped once.
TEST_F(Loop, ASupersededPollIsReadToItsEndAndItsJobsPrinted) {
    leave("p1", true);
    watch = std::make_shared<FakeWatch>();
    Notice newerStarted, printedA1;
    backend->onPrint = [&](const std::string&) { printedA1.tryPost(); };
    poller->then([&](const PollCall& c, const api::PollRequest&) -> base::Result<api::PollResponse> {
        watch->change();
        // The server holds this poll and hands it a job once the newer one is out.
        if (!newerStarted.wait(c)) return testing::holdUntilCancelled(c);
        return api::PollResponse{{job("a1", "Cocina", "uno")}, true};
    });
    poller->then([&](const PollCall& c, const api::PollRequest&) -> base::Result<api::PollResponse> {
        newerStarted.tryPost();
        (void)printedA1.wait(c, 5s);  // a server holding it meanwhile
        return api::PollResponse{{}, true};
    });
    poller->then(answer());
    runOK();

    ASSERT_EQ(backend->printed, (std::vector<Printed>{{"Cocina", "Velmora a1", "uno"}}));
    ASSERT_EQ(poller->requests.size(), 4u);
    EXPECT_EQ(show(poller->requests[0].Results), (std::vector<std::string>{"p1 ok"}));
    EXPECT_EQ(show(poller->requests[1].Results), (std::vector<std::string>{"p1 ok"}));
    EXPECT_EQ(show(poller->requests[2].Results), (std::vector<std::string>{"a1 ok"}));
    EXPECT_TRUE(poller->requests[3].Results.empty());
    EXPECT_EQ(lines->countStartingWith("el poll falló"), 0u);
    EXPECT_EQ(lines->countStartingWith("no se pudo limpiar"), 0u);
    EXPECT_TRUE(liveIDs().empty());
}

// Two superseded polls at most are kept open: further news waits in the
// watchdog's signal, not dropped, until one of them ends.
TEST_F(Loop, AtMostTwoSupersededPollsAndTheNewsWaitsForOneToEnd) {
    watch = std::make_shared<FakeWatch>();
    Notice releaseFirst;
    size_t pollsWhileAtTheBound = 0;
    bool newsKept = false;
    poller->then([&](const PollCall& c, const api::PollRequest&) -> base::Result<api::PollResponse> {
        watch->change();
        if (!releaseFirst.wait(c)) return testing::holdUntilCancelled(c);
        return api::PollResponse{{}, true};
    });
    poller->then([&](const PollCall& c, const api::PollRequest&) {
        watch->change();
        return testing::holdUntilCancelled(c);
    });
    poller->then([&](const PollCall& c, const api::PollRequest&) {
        watch->change();
        std::this_thread::sleep_for(100ms);  // room for a fourth poll that must not come
        pollsWhileAtTheBound = poller->count();
        newsKept = poller->wakePending();
        releaseFirst.tryPost();
        return testing::holdUntilCancelled(c);
    });
    runOK();  // the fourth poll ends the loop; every poll's thread is joined
    EXPECT_EQ(pollsWhileAtTheBound, 3u);
    EXPECT_TRUE(newsKept);
    EXPECT_EQ(poller->requests.size(), 4u);
    EXPECT_EQ(lines->countStartingWith("el poll falló"), 0u);
    EXPECT_EQ(lines->countStartingWith("un poll reemplazado falló"), 0u);
}

// Whatever a poll does (throws, or is revoked while a newer one is held), no
// poll's thread outlives the loop and the loop does not hang.
TEST_F(Loop, AThrowingOrRevokedPollEndsNoThreadUnjoined) {
    poller->then([](const PollCall&, const api::PollRequest&) -> base::Result<api::PollResponse> {
        throw std::runtime_error("roto");
    });
    poller->then(answer());
    runOK();
    EXPECT_TRUE(lines->has("el poll falló, se reintenta: el poll se cortó por un error inesperado"));
    EXPECT_EQ(time.pauses, (std::vector<std::chrono::seconds>{2s, 1s}));

    std::stop_source cc;
    auto p = std::make_shared<FakePoller>(cc, &time);
    watch = std::make_shared<FakeWatch>();
    Notice newerStarted;
    p->then([&](const PollCall& c, const api::PollRequest&) -> base::Result<api::PollResponse> {
        watch->change();
        if (!newerStarted.wait(c)) return testing::holdUntilCancelled(c);
        return base::fail(api::ErrTokenRevoked);
    });
    p->then([&](const PollCall& c, const api::PollRequest&) {
        newerStarted.tryPost();
        return testing::holdUntilCancelled(c);
    });
    Deps d = deps();
    d.Client = p;
    auto l = std::make_shared<LogLines>();
    d.Logger = std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{l});
    auto r = agent::Run(cc.get_token(), d);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(api::ErrTokenRevoked));
    EXPECT_EQ(l->countStartingWith("Este agente fue revocado desde el panel de Velmora."), 1u);
    EXPECT_EQ(p->requests.size(), 2u);
}

TEST_F(Loop, SendsTheLastGoodQueueListWhenListingFails) {
    backend->queueAnswers.push_back(base::fail(base::Error("cups caído")));
    backend->queueAnswers.push_back(std::vector<std::string>{"Cocina"});
    backend->queueAnswers.push_back(base::fail(base::Error("cups caído")));
    poller->then(3, answer());
    runOK();
    ASSERT_EQ(poller->requests.size(), 4u);
    using Q = std::vector<std::string>;
    EXPECT_EQ(poller->requests[0].Queues, Q{});
    EXPECT_EQ(poller->requests[1].Queues, Q{"Cocina"});
    EXPECT_EQ(poller->requests[2].Queues, Q{"Cocina"});
    EXPECT_EQ(poller->requests[3].Queues, (Q{"Barra", "Cocina"}));
    EXPECT_EQ(lines->countStartingWith("no se pudieron enumerar las impresoras: cups caído"), 2u);
}

// A journal that closed itself (a failed reopen after compaction, a failed
// swap) would refuse every later job: the loop ends with its error so that the
// supervisor opens a fresh one. Nothing is printed that the journal did not
// take, and what it holds is reported by the next run.
TEST_F(Loop, AJournalThatClosedItselfEndsTheLoop) {
    struct Case {
        const char* name;
        bool pending;       // a result waits to be acknowledged
        bool closeInPoll;   // else while the first job prints
        size_t wantPrinted;
        std::string wantLine;
    };
    const Case cases[] = {
        {"while the first job prints", false, false, 1,
         "el trabajo a1 se imprimió pero no se pudo marcar en el diario: el diario está cerrado"},
        {"before the acknowledged result is dropped", true, true, 0,
         "no se pudo limpiar el diario para p1: el diario está cerrado"},
        {"before the jobs are journalled", false, true, 0,
         "no se pudo anotar a1 en el diario, no se imprime: el diario está cerrado"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = journal::Open(dir.path() + "/case" + std::to_string(n++) + ".journal");
        ASSERT_TRUE(opened);
        std::shared_ptr<journal::Journal> j(std::move(*opened));
        if (c.pending) {
            ASSERT_TRUE(j->Begin("p1"));
            ASSERT_TRUE(j->MarkHandedToSpooler("p1"));
        }
        std::stop_source cc;
        auto p = std::make_shared<FakePoller>(cc, &time);
        auto b = std::make_shared<FakeBackend>();
        auto l = std::make_shared<LogLines>();
        if (c.closeInPoll) {
            p->then([&](const PollCall&, const api::PollRequest&) -> base::Result<api::PollResponse> {
                EXPECT_TRUE(j->Close());
                return api::PollResponse{{job("a1", "Cocina", "uno"), job("b1", "Cocina", "dos")}, true};
            });
        } else {
            b->onPrint = [&](const std::string&) { EXPECT_TRUE(j->Close()); };
            p->then(answer({job("a1", "Cocina", "uno"), job("b1", "Cocina", "dos")}));
        }
        Deps d = deps();
        d.Client = p;
        d.Backend = b;
        d.Journal = j;
        d.Logger = std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{l});
        auto r = agent::Run(cc.get_token(), d);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(journal::ErrClosed)) << r.error().message();
        EXPECT_EQ(p->requests.size(), 1u);
        EXPECT_EQ(b->printed.size(), c.wantPrinted);
        EXPECT_TRUE(l->has(c.wantLine));
    }
}

TEST_F(Loop, JournalFailuresOtherThanClosingAreLoggedAndTheLoopGoesOn) {
    poller->then(answer({job("", "Cocina", "uno"), job("b2", "Cocina", "dos")}));
    poller->then(answer());
    runOK();
    ASSERT_EQ(poller->requests.size(), 3u);
    EXPECT_EQ(show(poller->requests[1].Results),
              (std::vector<std::string>{failedWith("", kNotJournalledText), "b2 ok"}));
    EXPECT_EQ(backend->printed.size(), 1u);
}

// Every copy of a job the server hands out again gets a truthful result, also
// across a crash. With more than 50 results pending, a job can come again
// while the result of its first copy still waits for a poll.
TEST_F(Loop, AJobHandedOutAgainWhileItsResultIsPendingGetsAResultPerCopy) {
    std::vector<api::Job> first;
    for (int i = 0; i < 50; ++i) first.push_back(job("j" + std::to_string(i), "Cocina", "x"));
    first.push_back(job("a1", "Cocina", "uno"));
    poller->then(answer(first));
    poller->then(answer({job("a1", "Cocina", "uno")}));
    poller->then(answer());
    std::vector<std::string> atCrash;  // what a restart would report, taken as the second copy prints
    backend->onPrint = [&](const std::string&) {
        if (backend->printed.size() == 51) atCrash = show(*replayJournal(*journal));
    };
    runOK();
    EXPECT_EQ(atCrash, (std::vector<std::string>{"a1 ok", failedWith("a1", kRestartedText)}));
    ASSERT_EQ(poller->requests.size(), 4u);
    EXPECT_EQ(show(poller->requests[2].Results), (std::vector<std::string>{"a1 ok", "a1 ok"}));
    EXPECT_TRUE(liveIDs().empty());
}

TEST_F(Loop, ARepeatedJobIsJournalledAndPrintedAgain) {
    poller->then(answer({job("a1", "Cocina", "uno")}));
    poller->then(answer({job("a1", "Cocina", "uno")}));
    runOK();
    EXPECT_EQ(backend->printed.size(), 2u);
    EXPECT_EQ(show(poller->requests[2].Results), (std::vector<std::string>{"a1 ok"}));
}

TEST(ClientPoller, PollsThroughTheServerClient) {
    // Nothing listens on port 1: the client's own transport error comes back.
    auto p = clientPoller(api::New("http://127.0.0.1:1/", "token"));
    auto r = p->Poll({}, api::PollRequest{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("no se pudo contactar a Velmora: ", 0), 0u) << r.error().message();
}

}  // namespace
}  // namespace velmora::agent
