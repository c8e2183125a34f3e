/*
 * Tests the simulated panel and the simulated spooler, first each alone and then both together
 * under the real agent loop. Every bench shares one SimClock and a seeded Rng, so time moves only
 * when a test calls advance and each run can be replayed. PanelBench connects a Poller to the
 * Panel, and its poll() advances the clock a second at a time until that poll's id shows up among
 * the ended events. SpoolBench gives "Cocina" the faults under test and leaves "Barra" without
 * faults. When a thread blocks in Wait or PrintNamed, the test calls awaitWaiters before it acts,
 * so that it checks a wakeup instead of racing one.
 */
#include <gtest/gtest.h>

#include <thread>

#include "api/client.h"
#include "agent/loop.h"
#include "base/base64.h"
#include "journal/journal.h"
#include "sim/panel.h"
#include "sim/spooler.h"
#include "testutil.h"
#include "watchdog/watchdog.h"

namespace velmora::sim {
namespace {

using namespace std::chrono_literals;

// Builds a poll for the "Cocina" queue alone, with a wait in milliseconds (20'000 by default). The
// results it carries are how the agent reports on jobs, and the panel acknowledges those jobs when
// this poll arrives.
api::PollRequest request(int64_t waitMS = 20'000, std::vector<api::Result> results = {}) {
    api::PollRequest r;
    r.Version = "1.0.0";
    r.Queues = {"Cocina"};
    r.WaitMS = waitMS;
    r.Results = std::move(results);
    return r;
}

struct PanelBench {
    // Members start in declaration order: clock, then rng from the seed, then panel built on both,
    // then agent from panel.connect(). Moving a member above one it uses would hand it an object
    // that is not yet built.
    explicit PanelBench(PanelFaults f = {}, uint64_t seed = 1) : rng(seed), panel(clock, rng, f) {}
    std::shared_ptr<base::SimClock> clock = std::make_shared<base::SimClock>();
    Rng rng;
    Panel panel;
    std::shared_ptr<agent::Poller> agent = panel.connect();

    // Waits nothing: what has ended by now.
    api::PollEvents look() { return agent->Wait({}, clock->now(), false); }
    // A whole poll, the clock moved a second at a time until it ends.
    base::Result<api::PollResponse> poll(const api::PollRequest& req, base::SteadyClock::duration* took = nullptr) {
        // t0 is simulated time, so took reads exact seconds: a poll that ends after eight
        // one-second steps reports 8s.
        const auto t0 = clock->now();
        auto id = agent->Start(req);
        EXPECT_TRUE(id.has_value());
        for (int i = 0; i < 200; ++i) {
            // Ended events of other ids are skipped.
            for (auto& e : look().ended) {
                if (e.id != *id) continue;
                if (took) *took = clock->now() - t0;
                return std::move(e.result);
            }
            // The clock moves only after a look, so a poll that ends at once reports a took of
            // zero.
            clock->advance(1s);
        }
        // 200 one-second steps give up after 200 simulated seconds, which is more than the 20 s
        // default wait.
        ADD_FAILURE() << "the poll never ended";
        return base::fail(base::Error("never"));
    }
};

TEST(SimPanel, HoldsUntilAJobComesOrTheWaitEnds) {
    PanelBench b;
    // Nothing to hand out: held for the whole wait, then empty.
    base::SteadyClock::duration took{};
    auto empty = b.poll(request(8'000), &took);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->Jobs.empty());
    EXPECT_TRUE(empty->LongPoll);
    EXPECT_EQ(took, 8s);

    // A job ends the hold at once, also for a Wait blocked on a thread.
    auto id = b.agent->Start(request());
    ASSERT_TRUE(id.has_value());
    // Three of the twenty seconds have passed, so the hold must still be open.
    b.clock->advance(3s);
    EXPECT_TRUE(b.look().ended.empty());
    api::PollEvents got;
    // kNoDeadline blocks this thread until something ends the poll, and only the panel's new job
    // can do that here.
    std::jthread waiter([&] { got = b.agent->Wait({}, base::kNoDeadline, false); });
    // Without this, the job could be added before the thread waits, and the test would never check
    // that a blocked Wait is woken.
    ASSERT_TRUE(b.clock->awaitWaiters(1));
    const std::string job = b.panel.addJob("Cocina");
    waiter.join();
    ASSERT_EQ(got.ended.size(), 1u);
    ASSERT_TRUE(got.ended[0].result.has_value());
    ASSERT_EQ(got.ended[0].result->Jobs.size(), 1u);
    const api::Job& j = got.ended[0].result->Jobs[0];
    const JobRecord rec = *b.panel.job(job);
    EXPECT_EQ(j.ID, job);
    EXPECT_EQ(j.Queue, "Cocina");
    // The payload is the job's stored bytes in base64.
    EXPECT_EQ(base::base64Decode(j.Payload).value(), rec.bytes);
    // The document name made from a job id must be one that the watchdog counts as the agent's.
    EXPECT_TRUE(watchdog::IsAgentDocument(api::DocumentName(job)));
    ASSERT_EQ(rec.handOuts.size(), 1u);
    EXPECT_TRUE(rec.handOuts[0].reached);

    // A wake ends a wakeable wait, and only that one.
    b.agent->Wake();
    // Here the wake is not reported to a wait that is not wakeable, and the wakeable wait that
    // follows still sees it.
    EXPECT_FALSE(b.agent->Wait({}, b.clock->now(), false).woken);
    EXPECT_TRUE(b.agent->Wait({}, b.clock->now(), true).woken);
}

TEST(SimPanel, ResultsAreAcknowledgedByThePollThatCarriesThem) {
    PanelBench b;
    const std::string id = b.panel.addJob("Barra");
    auto first = b.poll(request());
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(first->Jobs.size(), 1u);
    // Handing a job out does not acknowledge it; only a later poll that carries its result does.
    EXPECT_FALSE(b.panel.job(id)->acknowledged);

    auto second = b.poll(request(20'000, {api::Result{id, true, {}}}));
    ASSERT_TRUE(second.has_value());
    const JobRecord rec = *b.panel.job(id);
    ASSERT_EQ(rec.results.size(), 1u);
    EXPECT_TRUE(rec.results[0].ok);
    EXPECT_TRUE(rec.acknowledged);

    // The same result again is no anomaly; an ok turned failure and ids the
    // panel never handed out are.
    (void)b.poll(request(0, {api::Result{id, true, {}}}));
    EXPECT_TRUE(b.panel.anomalies().empty());
    // This job is only queued, and no poll has handed it out, so a result for it counts as
    // never-handed-out.
    const std::string waiting = b.panel.addJob("Barra");
    (void)b.agent->Start(request(0, {api::Result{id, false, "x"}, api::Result{"nope", true, {}},
                                     api::Result{waiting, true, {}}}));
    std::vector<std::string> kinds;
    for (const auto& a : b.panel.anomalies()) kinds.push_back(a.kind);
    // The anomalies come in the same order as the results in the request.
    EXPECT_EQ(kinds, (std::vector<std::string>{"ok-then-failed", "unknown-id", "never-handed-out"}));
}

// The redelivery rule after answers the agent never read whole.
TEST(SimPanel, RedeliversAJobWithoutResultAfterTwoQuietPolls) {
    struct Case {
        const char* name;
        int otherResults;   // results of other jobs each later poll carries
        bool carriesResult; // later polls carry the job's own result
        bool redelivered;
    };
    const Case cases[] = {
        {"quiet polls", 0, false, true},
        {"full polls leave no room", 50, false, false},
        {"its result came", 0, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PanelFaults f;
        // With a probability of 1, every answer is cut, so neither the fillers nor the job ever
        // reach the agent whole.
        f.cut = 1;  // every answer is cut mid-body
        // A hundred jobs per answer lets all fifty fillers go out in one answer.
        f.maxJobsPerAnswer = 100;
        PanelBench b(f);
        std::vector<api::Result> fillers;
        // Each filler's ok result rides on every later poll, so in the second case each of those
        // polls carries fifty results.
        for (int i = 0; i < c.otherResults; ++i) fillers.push_back({b.panel.addJob("Cocina"), true, {}});
        // The fillers are handed out (and cut) first; then the job itself.
        (void)b.poll(request(1'000));
        const std::string id = b.panel.addJob("Cocina");
        auto cut = b.poll(request(1'000));
        ASSERT_FALSE(cut.has_value());
        // A cut body is not a front-ended error.
        EXPECT_FALSE(api::frontEnded(cut.error()));
        JobRecord rec = *b.panel.job(id);
        ASSERT_EQ(rec.handOuts.size(), 1u);
        EXPECT_FALSE(rec.handOuts[0].reached);

        auto later = fillers;
        if (c.carriesResult) later.push_back({id, false, "falló"});
        // Polls within 90 s of the hand-out do not count.
        b.clock->advance(85s);
        (void)b.poll(request(1'000, later));
        (void)b.poll(request(1'000, later));
        EXPECT_EQ(b.panel.job(id)->handOuts.size(), 1u);
        // Ten more seconds puts the hand-out about 97 s back, past the window.
        b.clock->advance(10s);
        (void)b.poll(request(1'000, later));
        EXPECT_EQ(b.panel.job(id)->handOuts.size(), 1u) << "one quiet poll is not enough";
        (void)b.poll(request(1'000, later));
        (void)b.poll(request(1'000, later));
        rec = *b.panel.job(id);
        // Only the quiet case gets a second hand-out; fifty other results or its own failed result
        // stop it.
        EXPECT_EQ(rec.redelivered, c.redelivered ? 1 : 0);
        EXPECT_EQ(rec.handOuts.size(), c.redelivered ? 2u : 1u);
    }
}

// Each fault of an exchange as the agent sees it, and what the server keeps.
TEST(SimPanel, FaultsBreakPollsAsTheWireWould) {
    struct Case {
        const char* name;
        // A pointer to one probability field of PanelFaults, so each case turns on a single fault.
        double PanelFaults::*fault;
        bool ok;
        bool frontEnded;
        bool revoked;
        bool handedOut;  // the job left the queue
    };
    const Case cases[] = {
        {"cut", &PanelFaults::cut, false, false, false, true},
        {"lost", &PanelFaults::lost, false, true, false, true},
        {"slow", &PanelFaults::slow, true, false, false, true},
        {"reset", &PanelFaults::reset, false, true, false, false},
        {"front", &PanelFaults::front, false, true, false, false},
        {"revoke", &PanelFaults::revoke, false, false, true, false},
        {"restart", &PanelFaults::restart, false, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PanelFaults f;
        f.*c.fault = 1;
        // With restartForgets at 0, a restart is counted as "restart-keep", which is the key the
        // stats check reads for that case.
        f.frontBlind = 0;
        f.restartForgets = 0;
        PanelBench b(f);
        // A job waiting when the poll comes goes into its answer; the others
        // come after the poll ended.
        if (c.handedOut) b.panel.addJob("Cocina");
        auto started = b.agent->Start(request());
        ASSERT_TRUE(started.has_value());
        std::optional<base::Result<api::PollResponse>> out;
        for (int i = 0; i < 200 && !out; ++i) {
            // Only one poll is open, so any ended event is its event.
            for (auto& e : b.look().ended) out = std::move(e.result);
            if (!out) b.clock->advance(1s);
        }
        if (!c.handedOut) b.panel.addJob("Cocina");
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(out->has_value(), c.ok);
        // The outer optional holds a Result; a false Result means the poll failed.
        if (!*out) {
            EXPECT_EQ(api::frontEnded(out->error()), c.frontEnded) << out->error().message();
            EXPECT_EQ(out->error().is(api::ErrTokenRevoked), c.revoked);
        }
        const auto jobs = b.panel.jobs();
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_EQ(jobs.begin()->second.handOuts.size(), c.handedOut ? 1u : 0u);
        EXPECT_EQ(b.panel.stats().faults.at(c.name == std::string("restart") ? "restart-keep" : c.name), 1u);
    }
}

TEST(SimPanel, SameSeedSameRun) {
    auto run = [](uint64_t seed) {
        PanelFaults f;
        // Every fault at 10% gives a mix of outcomes for the trace to record.
        f.cut = f.lost = f.front = f.reset = f.slow = f.restart = 0.1;
        PanelBench b(f, seed);
        std::string trace;
        for (int i = 0; i < 40; ++i) {
            // Every third poll adds a job, going to Barra or Cocina by whether i is odd.
            if (i % 3 == 0) trace += b.panel.addJob(i % 2 ? "Cocina" : "Barra") + " ";
            auto r = b.poll(request(5'000));
            trace += r ? base::textf("ok%d ", r->Jobs.size()) : r.error().message() + " ";
        }
        return trace;
    };
    EXPECT_EQ(run(7), run(7));
    // A different seed must give a different trace, or the seed would not be steering the faults.
    EXPECT_NE(run(7), run(8));
}

struct SpoolBench {
    // Declaration order again puts clock and rng before spooler; Cocina gets the faults and Barra
    // gets none.
    explicit SpoolBench(PrinterFaults f, uint64_t seed = 3) : rng(seed), spooler(clock, rng, {{"Cocina", f}, {"Barra", {}}}) {}
    std::shared_ptr<base::SimClock> clock = std::make_shared<base::SimClock>();
    Rng rng;
    Spooler spooler;
};

TEST(SimSpooler, AStuckJobWaitsUntilTheWatchdogReprintsIt) {
    PrinterFaults stuck;
    stuck.stuck = 1;
    SpoolBench b(stuck);
    // The no-op deleter lets the watchdog share a spooler that the bench owns, without freeing it.
    auto dog = watchdog::New(std::shared_ptr<printing::Backend>(&b.spooler, [](printing::Backend*) {}), nullptr,
                             b.clock);
    const std::string doc = api::DocumentName("0a1b2c3d-1");
    // Tracking before printing gives the watchdog the queue and bytes it needs for a reprint.
    dog->Track("0a1b2c3d-1", "Cocina", "ticket");
    ASSERT_TRUE(printing::PrintAs(b.spooler, "Cocina", doc, "ticket").has_value());
    // Forty seconds with the printer stuck leaves the job in the queue, and IsStuck sees that at
    // the simulated wall time.
    b.clock->advance(40s);
    auto jobs = b.spooler.QueueJobs("Cocina");
    ASSERT_TRUE(jobs.has_value());
    ASSERT_EQ(jobs->size(), 1u);
    EXPECT_EQ((*jobs)[0].Document, doc);
    EXPECT_TRUE(watchdog::IsStuck((*jobs)[0], b.clock->wallNow()));
    EXPECT_EQ(b.spooler.FindSubmitted("Cocina", doc, printing::Time{})->size(), 1u);
    EXPECT_TRUE(b.spooler.printouts().empty());

    // The printer is fine again: the watchdog's delete and reprint comes out once.
    b.spooler.setFaults("Cocina", {});
    // One Tick is enough for the watchdog to act on the stuck job.
    dog->Tick();
    b.clock->advance(5s);
    const auto out = b.spooler.printouts();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].document, doc);
    EXPECT_EQ(out[0].bytes, "ticket");
    EXPECT_TRUE(b.spooler.QueueJobs("Cocina")->empty());
    // Printed, Windows forgets it.
    EXPECT_TRUE(b.spooler.FindSubmitted("Cocina", doc, printing::Time{})->empty());
    // The spooler records exactly one dropped job.
    ASSERT_EQ(b.spooler.dropped().size(), 1u);
    (void)dog->Stop(base::SteadyClock::now() + 5s);
}

TEST(SimSpooler, AHaltedPrinterHoldsItsQueue) {
    SpoolBench b({});
    // A halt of duration::max() lasts until resume, however far the clock moves.
    b.spooler.halt("Cocina", printing::PrinterStatusPaperOut, base::SteadyClock::duration::max());
    ASSERT_TRUE(b.spooler.PrintNamed("Cocina", "Velmora 00000001", "a").has_value());
    ASSERT_TRUE(b.spooler.PrintNamed("Barra", "Velmora 00000002", "b").has_value());
    b.clock->advance(60s);
    EXPECT_EQ(b.spooler.PrinterStatus("Cocina").value(), printing::PrinterStatusPaperOut);
    // Only Barra's document has come out; Cocina's waits behind the halt.
    ASSERT_EQ(b.spooler.printouts().size(), 1u);
    b.spooler.resume("Cocina");
    b.clock->advance(2s);
    const auto out = b.spooler.printouts();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].queue, "Cocina");
    // Once resumed, Cocina reports a status of 0.
    EXPECT_EQ(b.spooler.PrinterStatus("Cocina").value(), 0u);
}

TEST(SimSpooler, AHungSubmissionGoesOnWhenReleased) {
    struct Case {
        const char* name;
        bool forever;
        std::function<void(SpoolBench&)> end;
        bool ok;
        const char* outcome;
    };
    const Case cases[] = {
        {"released", true, [](SpoolBench& b) { b.spooler.releaseHangs(); }, true, "accepted"},
        {"for a while", false, [](SpoolBench& b) { b.clock->advance(10s); }, true, "accepted"},
        {"spooler restarted", true, [](SpoolBench& b) { b.spooler.restart(false); }, false, "aborted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PrinterFaults f;
        (c.forever ? f.hangForever : f.hang) = 1;
        f.hangMin = f.hangMax = 10s;
        SpoolBench b(f);
        base::Result<void> r;
        // PrintNamed blocks this thread for as long as the hang lasts.
        std::jthread call([&] { r = b.spooler.PrintNamed("Cocina", "Velmora 0000000a", "x"); });
        // The spooler must report the hang, and the thread must block on the clock, before any
        // case advances time or ends the hang.
        ASSERT_TRUE(testutil::eventually([&] { return b.spooler.hanging() == 1; }));
        ASSERT_TRUE(b.clock->awaitWaiters(1));
        // Time alone does not end a hang for ever.
        if (c.forever) b.clock->advance(1h);
        EXPECT_EQ(b.spooler.hanging(), 1u);
        c.end(b);
        call.join();
        EXPECT_EQ(r.has_value(), c.ok);
        ASSERT_EQ(b.spooler.submissions().size(), 1u);
        EXPECT_EQ(b.spooler.submissions()[0].outcome, c.outcome);
        // Five seconds gives an accepted submission time to print; an aborted one prints nothing.
        b.clock->advance(5s);
        EXPECT_EQ(b.spooler.printouts().size(), c.ok ? 1u : 0u);
    }
}

// Both edges under the real print loop, on real threads: whatever the faults,
// the panel sees no anomaly, every result is true to the paper, and nothing
// prints more often than it was handed out.
TEST(SimEdges, TheRealLoopPrintsThroughBoth) {
    auto clock = std::make_shared<base::SimClock>();
    Rng rng(11);
    PanelFaults pf;
    // Panel faults at 5% each and spooler faults at 10% make retries common on both edges.
    pf.cut = pf.lost = pf.front = pf.slow = pf.reset = 0.05;
    Panel panel(clock, rng, pf);
    PrinterFaults sf;
    sf.fail = sf.hang = 0.1;
    // Panel and spooler share one clock and one Rng, so the seed decides the faults on both edges.
    auto spooler = std::make_shared<Spooler>(clock, rng, std::vector<Printer>{{"Cocina", sf}, {"Barra", sf}});
    testutil::TempDir dir;
    auto j = journal::Open(dir.path() + "/jobs.journal");
    ASSERT_TRUE(j.has_value());
    agent::Deps d;
    d.Client = panel.connect();
    d.Backend = spooler;
    d.Journal = std::shared_ptr<journal::Journal>(std::move(*j));
    d.LongPollWait = 20s;
    d.Clock = clock;
    // A logger with no sinks keeps the loop's logging out of the test output.
    d.Logger = std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{});
    // d is copied into the lambda, so the loop keeps its own handles; the jthread passes the stop
    // token on.
    std::jthread loop([d](std::stop_token stop) { (void)agent::Run(stop, d); });

    std::vector<std::string> ids;
    // Settled means every job the panel holds has been acknowledged.
    auto settled = [&] {
        for (const auto& [id, r] : panel.jobs()) {
            if (!r.acknowledged) return false;
        }
        return true;
    };
    // The first 300 steps add a job every 10 steps, 30 jobs in all, and 15 of them (at steps 0,
    // 20, …, 280) go to Barra. After that the loop runs until every job is settled, capped at 3600
    // steps.
    for (int step = 0; step < 3600 && (step < 300 || !settled()); ++step) {
        if (step % 10 == 0 && step < 300) ids.push_back(panel.addJob(step % 20 ? "Cocina" : "Barra"));
        clock->advance(1s);
        // One real millisecond per step lets the loop's threads run between clock moves.
        std::this_thread::sleep_for(1ms);
    }
    loop.request_stop();
    // Releasing the hangs frees a submission that is still blocked, so join can return.
    spooler->releaseHangs();
    loop.join();

    EXPECT_TRUE(panel.anomalies().empty());
    const auto printed = spooler->printouts();
    for (const auto& [id, r] : panel.jobs()) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(r.handOuts.empty());
        EXPECT_FALSE(r.results.empty());
        size_t copies = 0;
        for (const auto& p : printed) {
            if (p.document != api::DocumentName(id)) continue;
            ++copies;
            EXPECT_EQ(p.bytes, r.bytes);
            EXPECT_EQ(p.queue, r.queue);
        }
        // A job can print no more often than it was handed out.
        EXPECT_LE(copies, r.handOuts.size());
        const bool ok = std::any_of(r.results.begin(), r.results.end(), [](const ResultSeen& s) { return s.ok; });
        // A job has paper exactly when some result for it said ok.
        EXPECT_EQ(ok, copies > 0);
    }
    // The panel holds exactly the 30 jobs added, with none lost or created.
    EXPECT_EQ(panel.jobs().size(), ids.size());
    EXPECT_FALSE(panel.stats().faults.empty());
    EXPECT_FALSE(spooler->stats().faults.empty());
}

}  // namespace
}  // namespace velmora::sim
