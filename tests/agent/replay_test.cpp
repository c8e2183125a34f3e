// A restart's report of the jobs an earlier run left in the journal: a job not
// marked handed is asked of the spooler's history, and reported printed only
// when the spooler holds exactly one job that can be it.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "agent/fakes.h"
#include "agent/loop.h"
#include "journal/journal.h"
#include "testutil.h"

namespace velmora::agent {
namespace {

using namespace std::chrono_literals;
using testing::FakeBackend;
using testing::FakePoller;
using testing::LogLines;

// Answers from a table keyed by "queue|document"; records every question.
class FakeHistory : public printing::JobHistory {
public:
    base::Result<std::vector<printing::QueueJob>> FindSubmitted(std::string_view queue, std::string_view document,
                                                                printing::Time since) override {
        const std::string key = std::string(queue) + "|" + std::string(document);
        asked.push_back({key, since});
        if (failing) return base::fail(base::Error("no se pudo leer la cola de \"Cocina\": cups caído"));
        std::vector<printing::QueueJob> out;
        for (const auto& j : jobs[key]) {
            if (j.Submitted >= since) out.push_back(j);
        }
        return out;
    }
    void add(const std::string& queue, const std::string& document, printing::Time at) {
        jobs[queue + "|" + document].push_back(printing::QueueJob{0, document, "agente", printing::JobStatusPrinted,
                                                                   "Printed", at});
    }

    std::map<std::string, std::vector<printing::QueueJob>> jobs;
    std::vector<std::pair<std::string, printing::Time>> asked;
    bool failing = false;
};

std::vector<std::string> show(const std::vector<api::Result>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.ID + (r.OK ? " ok" : " failed " + r.Error));
    return out;
}

const std::string kFailed = " failed " + std::string(kRestartedText);

class Replay : public ::testing::Test {
protected:
    Replay() {
        auto j = journal::Open(dir.path() + "/jobs.journal");
        EXPECT_TRUE(j) << j.error().message();
        journal = std::shared_ptr<journal::Journal>(std::move(*j));
        logger = std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{lines});
    }
    std::vector<std::string> replay() {
        auto r = replayJournal(*journal, &history, logger.get());
        EXPECT_TRUE(r);
        return r ? show(*r) : std::vector<std::string>{};
    }

    testutil::TempDir dir;
    std::shared_ptr<journal::Journal> journal;
    FakeHistory history;
    std::shared_ptr<LogLines> lines = std::make_shared<LogLines>();
    std::shared_ptr<base::Logger> logger;
    // Begun at 12:00:00.700; the spooler's times are whole seconds.
    const printing::Time began = printing::Time(std::chrono::sys_days(std::chrono::year(2026) / 12 / 16).time_since_epoch()) + 12h + 700ms;
    const printing::Time beganSecond = std::chrono::floor<std::chrono::seconds>(began);
};

TEST_F(Replay, AJobNotMarkedHandedIsOkOnlyWhenTheSpoolerHoldsExactlyOne) {
    struct Case {
        const char* name;
        std::vector<printing::Time> spooled;  // jobs "Velmora a1b2c3d4" on Cocina
        bool failing;
        std::string want;
        std::string wantLine;
    };
    const Case cases[] = {
        {"found once, in the second it was begun", {beganSecond}, false, "a1b2c3d4-1 ok",
         "recuperación: a1b2c3d4-1 llegó a la cola \"Cocina\" antes del reinicio, se reporta impreso"},
        {"none", {}, false, "a1b2c3d4-1" + kFailed, ""},
        {"only an older one", {beganSecond - 1s}, false, "a1b2c3d4-1" + kFailed, ""},
        {"twice", {beganSecond, beganSecond + 3s}, false, "a1b2c3d4-1" + kFailed,
         "recuperación: 2 trabajos \"Velmora a1b2c3d4\" en la cola \"Cocina\", no se sabe cuál es a1b2c3d4-1"},
        {"the lookup fails", {beganSecond}, true, "a1b2c3d4-1" + kFailed,
         "recuperación: no se pudo consultar la cola \"Cocina\" por a1b2c3d4-1: no se pudo leer la cola de "
         "\"Cocina\": cups caído"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto j = journal::Open(dir.path() + "/case" + std::to_string(n++) + ".journal");
        ASSERT_TRUE(j);
        ASSERT_TRUE((*j)->Begin("a1b2c3d4-1", "Cocina", began));
        FakeHistory h;
        for (auto t : c.spooled) h.add("Cocina", "Velmora a1b2c3d4", t);
        h.failing = c.failing;
        auto l = std::make_shared<LogLines>();
        base::Logger log({l});
        auto r = replayJournal(**j, &h, &log);
        ASSERT_TRUE(r);
        EXPECT_EQ(show(*r), std::vector<std::string>{c.want});
        ASSERT_EQ(h.asked.size(), 1u);
        EXPECT_EQ(h.asked[0].first, "Cocina|Velmora a1b2c3d4");
        EXPECT_EQ(h.asked[0].second, beganSecond);
        if (!c.wantLine.empty()) {
            EXPECT_TRUE(l->has(c.wantLine)) << ::testing::PrintToString(l->lines());
        }
    }
}

// What the spooler holds cannot tell which job it is, or the journal cannot
// say where and when to look: reported failed, as before the lookup existed.
TEST_F(Replay, WithoutAnAnswerThatCanOnlyBeThisJobItIsFailed) {
    // A line of an older agent: neither queue nor time.
    ASSERT_TRUE(journal->Begin("old00001"));
    // Two ids that share their first 8 bytes share the document name: the one
    // spooled may be either.
    ASSERT_TRUE(journal->Begin("twin0001-a", "Cocina", began));
    ASSERT_TRUE(journal->Begin("twin0001-b", "Cocina", began));
    ASSERT_TRUE(journal->MarkHandedToSpooler("twin0001-a"));
    // A job handed out again: the first copy printed, the second was not yet.
    ASSERT_TRUE(journal->Begin("again001", "Barra", began));
    ASSERT_TRUE(journal->MarkHandedToSpooler("again001"));
    ASSERT_TRUE(journal->Begin("again001", "Barra", began));
    // The same name on another queue is another job.
    ASSERT_TRUE(journal->Begin("split001-a", "Cocina", began));
    ASSERT_TRUE(journal->Begin("split001-b", "Barra", began));
    for (const char* doc : {"Velmora old00001", "Velmora twin0001", "Velmora split001"}) {
        history.add("Cocina", doc, beganSecond);
    }
    history.add("Barra", "Velmora again001", beganSecond);

    EXPECT_EQ(replay(), (std::vector<std::string>{"old00001" + kFailed, "twin0001-a ok", "twin0001-b" + kFailed,
                                                  "again001 ok", "again001" + kFailed, "split001-a ok",
                                                  "split001-b" + kFailed}));
    // Only the split pair could be asked about.
    ASSERT_EQ(history.asked.size(), 2u);
    EXPECT_EQ(history.asked[0].first, "Cocina|Velmora split001");
    EXPECT_EQ(history.asked[1].first, "Barra|Velmora split001");
}

// The whole loop: the first poll after a restart carries the spooler's answer.
// The killed run's last job reaches the spooler only after the restart looked
// for it the first time; the loop looks again after a pause.
TEST_F(Replay, TheLoopReportsAJobTheSpoolerGotAsPrinted) {
    ASSERT_TRUE(journal->Begin("c0ffee00", "Cocina", began));
    ASSERT_TRUE(journal->Begin("dead0000", "Cocina", began));
    std::stop_source stop;
    testing::FakeTime time;
    auto poller = std::make_shared<FakePoller>(stop, &time);
    poller->then(testing::failure("poll devolvió 502: mantenimiento"));  // nothing acknowledged
    const std::vector<base::SteadyClock::duration>& pauses = time.exact;
    Deps d;
    d.Client = poller;
    d.Backend = std::make_shared<FakeBackend>();
    d.Journal = journal;
    d.Logger = logger;
    d.History = std::shared_ptr<printing::JobHistory>(&history, [](printing::JobHistory*) {});
    d.Clock = time.clock();
    time.onSleep = [&] {
        if (pauses.size() == 1) history.add("Cocina", "Velmora c0ffee00", beganSecond + 1s);
        return true;
    };
    ASSERT_TRUE(agent::Run(stop.get_token(), d));
    ASSERT_GE(poller->requests.size(), 1u);
    EXPECT_EQ(show(poller->requests[0].Results), (std::vector<std::string>{"c0ffee00 ok", "dead0000" + kFailed}));
    ASSERT_GE(pauses.size(), 1u);
    EXPECT_EQ(pauses[0], 3s) << "one pause before the second look";
    EXPECT_EQ(history.asked.size(), 4u) << "each job asked about twice";
    EXPECT_TRUE(lines->has("recuperación: dead0000 no está en la cola \"Cocina\""));
    // Noted as handed: another restart before the server heard does not
    // depend on the spooler remembering it.
    history.jobs.clear();
    auto again = replayJournal(*journal, &history, logger.get());
    ASSERT_TRUE(again);
    EXPECT_EQ(show(*again), (std::vector<std::string>{"c0ffee00 ok", "dead0000" + kFailed}));
}

// A restart cancelled during that pause reports nothing and keeps the journal.
TEST_F(Replay, CancelledWhileWaitingForTheSpooler) {
    ASSERT_TRUE(journal->Begin("dead0000", "Cocina", began));
    std::stop_source stop;
    testing::FakeTime time;
    auto poller = std::make_shared<FakePoller>(stop, &time);
    Deps d;
    d.Client = poller;
    d.Backend = std::make_shared<FakeBackend>();
    d.Journal = journal;
    d.Logger = logger;
    d.History = std::shared_ptr<printing::JobHistory>(&history, [](printing::JobHistory*) {});
    d.Clock = time.clock();
    time.onSleep = [&] {
        stop.request_stop();
        return false;
    };
    ASSERT_TRUE(agent::Run(stop.get_token(), d));
    EXPECT_TRUE(poller->requests.empty());
    EXPECT_EQ(journal->Unreported()->size(), 1u);
}

}  // namespace
}  // namespace velmora::agent
