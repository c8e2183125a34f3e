#include "watchdog/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "watchdog/fakes.h"

namespace velmora::watchdog {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using printing::JobStatusError;
using printing::JobStatusOffline;
using printing::JobStatusPrinting;
using Printed = FakeSpooler::Printed;

const std::string kJob = "0123abcd-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
const std::string kDoc = "Velmora 0123abcd";
// ESC/POS with the bytes that break C strings.
const std::string kBytes("\x1b@comanda\x00mesa 4\n\x1dV\x00", 20);

QueueJob job(uint32_t id, std::string document, uint32_t status, Time submitted, std::string text = "") {
    return QueueJob{id, std::move(document), "cajero", status, std::move(text), submitted};
}

class WatchdogTest : public ::testing::Test {
protected:
    void SetUp() override {
        wd = New(spooler, memLogger(sink), clockTiming());
        changed.watch(*wd);
    }
    void TearDown() override {
        for (const auto& line : sink->lines()) EXPECT_EQ(line.rfind("vigilante: ", 0), 0u) << line;
    }

    std::shared_ptr<base::Clock> clockTiming() { return clock.shared(); }

    api::QueueHealth health(const std::string& queue) {
        for (auto& h : wd->Health()) {
            if (h.Queue == queue) return h;
        }
        ADD_FAILURE() << "no health for " << queue;
        return {};
    }

    FakeClock clock;
    std::shared_ptr<FakeSpooler> spooler = std::make_shared<FakeSpooler>(&clock);
    std::shared_ptr<MemSink> sink = std::make_shared<MemSink>();
    std::shared_ptr<Watchdog> wd;
    ChangeFlag changed;
};

TEST(IsStuck, StatusBitsAndStrictAgeLimits) {
    const Time now = baseTime();
    struct Case {
        const char* what;
        uint32_t status;
        std::chrono::nanoseconds age;
        bool want;
    };
    const Case cases[] = {
        {"error", JobStatusError, 0s, true},
        {"offline", JobStatusOffline, 0s, true},
        {"out of paper", printing::JobStatusPaperOut, 0s, true},
        {"blocked queue", printing::JobStatusBlockedDevq, 0s, true},
        {"user intervention", printing::JobStatusUserIntervention, 0s, true},
        {"error while printing", JobStatusError | JobStatusPrinting, 0s, true},
        {"error, submitted in the future", JobStatusError, -60s, true},
        {"waiting 30 s", 0, 30s, false},
        {"waiting just over 30 s", 0, 30s + 1ms, true},
        {"waiting 31 s", 0, 31s, true},
        {"paused 30 s", printing::JobStatusPaused, 30s, false},
        {"paused 31 s", printing::JobStatusPaused, 31s, true},
        {"printing 31 s", JobStatusPrinting, 31s, false},
        {"printing 90 s", JobStatusPrinting, 90s, false},
        {"printing just over 90 s", JobStatusPrinting, 90s + 1ms, true},
        {"submitted in the future", 0, -600s, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsStuck(job(1, kDoc, c.status, now - c.age), now), c.want) << c.what;
    }
    // A submission time that was not a valid date reads as the epoch: no age
    // rule then, only the status bits.
    for (Time unknown : {Time{}, Time{} - 1h}) {
        EXPECT_FALSE(IsStuck(job(1, kDoc, 0, unknown), now));
        EXPECT_FALSE(IsStuck(job(1, kDoc, JobStatusPrinting, unknown), now));
        EXPECT_TRUE(IsStuck(job(1, kDoc, JobStatusOffline, unknown), now));
    }
}

TEST_F(WatchdogTest, AJobWithoutAValidSubmissionTimeIsNeverDeletedAsOld) {
    wd->Track("ffffffff", "Cocina", "x");  // watches the queue
    spooler->put("Cocina", job(7, kDoc, 0, Time{}));
    spooler->put("Cocina", job(8, "Velmora 99ffee00", JobStatusOffline, Time{}, " "));
    wd->Tick();
    EXPECT_TRUE(spooler->deleted.empty());
    EXPECT_TRUE(spooler->printed.empty());
    // The error bit still reports the queue, without a made-up age or date.
    const auto h = health("Cocina");
    EXPECT_EQ(h.State, "stuck");
    EXPECT_EQ(h.Detail, "hay una comanda esperando en la cola de Windows");
    EXPECT_EQ(h.Since, "");
}

TEST_F(WatchdogTest, OnlyTheAgentsOwnDocumentsAreTouched) {
    const char* const names[] = {
        "Velmora 0123ABCD", "Velmora 0123abc", "Velmora 0123abcde", "velmora 0123abcd", "Velmora  123abcd",
        "Velmora 0123abcg", "Velmora 0123abcd\n", "xVelmora 0123abcd", "Velmora", "Factura 0001.pdf", "Velmora abc",
    };
    wd->Track("ffffffff", "Cocina", "x");  // watches the queue
    const Time old = clock.now() - 45s;
    uint32_t id = 1;
    for (const char* n : names) spooler->put("Cocina", job(id++, n, JobStatusError, old));
    spooler->put("Cocina", job(id++, std::string("Velmora 0123abc\0", 16), JobStatusError, old));
    spooler->put("Cocina", job(50, "Velmora 99ffee00", JobStatusError, old));
    spooler->put("Cocina", job(51, kDoc, 0, old));

    wd->Tick();

    EXPECT_EQ(spooler->deleted, (std::vector<uint32_t>{50, 51}));
    EXPECT_TRUE(spooler->printed.empty());
    EXPECT_EQ(health("Cocina").State, "ok");
    EXPECT_FALSE(changed.take());
    EXPECT_TRUE(IsAgentDocument("Velmora 0123abcd"));
    EXPECT_FALSE(IsAgentDocument("Velmora 0123abcd\n"));
}

// One pass over one agent job in Cocina, row by row of the decision table.
TEST_F(WatchdogTest, DecisionTable) {
    const std::optional<std::chrono::nanoseconds> untracked;
    struct Case {
        const char* what;
        std::optional<std::chrono::nanoseconds> trackedAgo;
        std::chrono::nanoseconds submittedAgo;
        uint32_t status;
        bool deleteFails, printFails;
        bool wantDeleted, wantReprinted;
        const char* wantState;
        std::vector<std::string> wantLog;
    };
    const std::string trabado = "vigilante: \"Velmora 0123abcd\" estaba trabado en \"Cocina\", se borró y se reimprime";
    const Case cases[] = {
        {"tracked just now", 0s, 0s, JobStatusOffline, false, false, false, false, "stuck", {}},
        {"tracked under 5 s ago", 5s - 1ms, 5s, JobStatusOffline, false, false, false, false, "stuck", {}},
        {"tracked 5 s ago", 5s, 5s, JobStatusOffline, false, false, true, true, "ok", {trabado}},
        {"tracked long ago, waiting too long", 599s, 599s, 0, false, false, true, true, "ok", {trabado}},
        {"tracked, delete fails", 7s, 7s, JobStatusOffline, true, false, false, false, "stuck",
         {"vigilante: no se pudo borrar \"Velmora 0123abcd\" de \"Cocina\": acceso denegado"}},
        {"tracked, reprint fails", 7s, 7s, JobStatusOffline, false, true, true, false, "stuck",
         {trabado, "vigilante: la reimpresión de \"Velmora 0123abcd\" falló: impresora apagada"}},
        {"unknown, error 20 s ago", untracked, 20s, JobStatusError, false, false, false, false, "stuck", {}},
        {"unknown, error 30 s ago", untracked, 30s, JobStatusError, false, false, false, false, "stuck", {}},
        {"unknown, 45 s ago", untracked, 45s, 0, false, false, true, false, "ok",
         {"vigilante: \"Velmora 0123abcd\" (vieja) estaba trabada en \"Cocina\", se borró sin reimprimir"}},
        {"unknown, error just over 30 s ago", untracked, 30s + 1ms, JobStatusError, false, false, true, false, "ok",
         {"vigilante: \"Velmora 0123abcd\" (vieja) estaba trabada en \"Cocina\", se borró sin reimprimir"}},
        {"unknown, delete fails", untracked, 45s, JobStatusError, true, false, false, false, "stuck",
         {"vigilante: no se pudo borrar \"Velmora 0123abcd\" (vieja) de \"Cocina\": acceso denegado"}},
        {"tracked, not stuck yet", 10s, 10s, 0, false, false, false, false, "ok", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clock.set(baseTime());
        spooler = std::make_shared<FakeSpooler>(&clock);
        sink = std::make_shared<MemSink>();
        wd = New(spooler, memLogger(sink), clockTiming());
        changed.watch(*wd);
        if (c.deleteFails) spooler->deleteErr = base::Error("acceso denegado");
        if (c.printFails) spooler->printErr = base::Error("impresora apagada");
        wd->Track("ffffffff", "Cocina", "x");  // the queue stays watched either way
        if (c.trackedAgo) {
            wd->Track(kJob, "Cocina", kBytes);
            clock.advance(*c.trackedAgo);
        } else {
            clock.advance(10s);
        }
        spooler->put("Cocina", job(7, kDoc, c.status, clock.now() - c.submittedAgo, "Printer Offline"));

        wd->Tick();

        EXPECT_EQ(spooler->deleted, c.wantDeleted ? std::vector<uint32_t>{7} : std::vector<uint32_t>{});
        const std::vector<Printed> reprint{{"Cocina", kDoc, kBytes}};
        EXPECT_EQ(spooler->printed, c.wantReprinted ? reprint : std::vector<Printed>{});
        EXPECT_EQ(health("Cocina").State, c.wantState);
        EXPECT_EQ(changed.take(), std::string(c.wantState) == "stuck");
        EXPECT_EQ(sink->lines(), c.wantLog);
    }
}

TEST_F(WatchdogTest, StuckJobIsReprintedOnceAndDeletedAsOldWhenItsRecordExpires) {
    spooler->printStatus = JobStatusOffline;  // the reprint gets stuck too
    wd->Track(kJob, "Cocina", "primera versión");
    std::string bytes = kBytes;
    wd->Track("0123abcd-otro", "Cocina", bytes);  // same first 8 bytes: one record, the latest
    bytes[0] = 'X';                                // the record holds its own copy
    spooler->put("Cocina", job(7, kDoc, JobStatusOffline, clock.now()));

    clock.advance(2s);
    wd->Tick();  // too fresh: reported, left alone
    EXPECT_TRUE(spooler->deleted.empty());
    EXPECT_EQ(health("Cocina").State, "stuck");
    EXPECT_TRUE(changed.take());

    clock.advance(5s);
    wd->Tick();
    EXPECT_EQ(spooler->deleted, std::vector<uint32_t>{7});
    EXPECT_EQ(spooler->printed, (std::vector<Printed>{{"Cocina", kDoc, kBytes}}));
    EXPECT_EQ(health("Cocina").State, "ok");
    EXPECT_TRUE(changed.take());

    // The reprint is stuck as well: it stays, and the queue reports it.
    clock.advance(5s);
    wd->Tick();
    EXPECT_EQ(health("Cocina").State, "stuck");
    EXPECT_EQ(health("Cocina").Detail, "hay una comanda esperando hace 5 s en la cola de Windows");
    // The server hands the job out again and its print fails: the flag survives both.
    wd->Track(kJob, "Cocina", kBytes);
    wd->Forget(kJob);
    const Time retracked = clock.now();
    clock.advance(10s);
    wd->Tick();
    clock.set(retracked + 600s);
    wd->Tick();
    EXPECT_EQ(spooler->printed.size(), 1u);
    EXPECT_EQ(spooler->deleted.size(), 1u);
    EXPECT_EQ(health("Cocina").State, "stuck");

    // Past 600 s the record is gone, and the job with it, as an old one.
    clock.advance(1ms);
    wd->Tick();
    EXPECT_EQ(spooler->deleted, (std::vector<uint32_t>{7, 100}));
    EXPECT_EQ(spooler->printed.size(), 1u);
    EXPECT_EQ(health("Cocina").State, "ok");
    EXPECT_EQ(sink->lines(),
              (std::vector<std::string>{
                  "vigilante: \"Velmora 0123abcd\" estaba trabado en \"Cocina\", se borró y se reimprime",
                  "vigilante: \"Velmora 0123abcd\" (vieja) estaba trabada en \"Cocina\", se borró sin reimprimir",
              }));
}

// A pause or a quit cuts the pass under way: it ends before its next stuck job
// or queue, never between a delete and its reprint, and the next Start runs
// whole passes again.
TEST_F(WatchdogTest, ACutPassEndsAtTheNextJobOrQueueAndNeverSplitsAReprint) {
    wd->Track("aaaaaaaa-1", "Barra", "uno");
    wd->Track("bbbbbbbb-1", "Barra", "dos");
    wd->Track("cccccccc-1", "Cocina", "tres");
    spooler->put("Barra", job(1, "Velmora aaaaaaaa", JobStatusOffline, clock.now()));
    spooler->put("Barra", job(2, "Velmora bbbbbbbb", JobStatusOffline, clock.now()));
    spooler->put("Cocina", job(3, "Velmora cccccccc", JobStatusOffline, clock.now()));
    clock.advance(kReprintGrace + 1s);
    spooler->onCall = [&](const char* what) {
        if (std::string(what) == "DeleteJob") wd->CutPass();
    };
    wd->Tick();
    EXPECT_EQ(spooler->deleted, std::vector<uint32_t>{1});
    ASSERT_EQ(spooler->printed.size(), 1u) << "the deleted ticket is reprinted all the same";
    EXPECT_EQ(spooler->printed[0].data, "uno");
    EXPECT_EQ(spooler->listed, std::vector<std::string>{"Barra"});

    spooler->onCall = {};
    {
        base::Scheduler sched{clock.shared()};
        wd->Start(sched).cancel();
    }
    wd->Tick();
    EXPECT_EQ(spooler->deleted, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(spooler->printed.size(), 3u);
}

// A ticket waits in a stopped queue while the PC's clock is set hours either
// way (set right at boot, a time zone fixed), before or after its reprint. The
// watchdog's own ages do not move with the wall clock: the ticket is reprinted
// once, 5 s after it was printed, never deleted as old, and the queue reads
// "stuck" until the printer takes the copy.
TEST_F(WatchdogTest, WallClockJumpsNeitherAgeNorRejuvenateTheRecords) {
    struct Case {
        const char* what;
        std::chrono::nanoseconds jump;
        bool afterReprint;
    };
    const Case cases[] = {
        {"2 h forward, before the reprint", 2h, false},
        {"2 h forward, after the reprint", 2h, true},
        {"11 min forward, after the reprint", 11min, true},
        {"2 h back, before the reprint", -2h, false},
        {"2 h back, after the reprint", -2h, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clock.set(baseTime());
        spooler = std::make_shared<FakeSpooler>(&clock);
        sink = std::make_shared<MemSink>();
        wd = New(spooler, memLogger(sink), clockTiming());
        changed.watch(*wd);
        // The queue is stopped: the reprint waits too.
        spooler->printStatus = JobStatusOffline;
        spooler->printerStatus = printing::PrinterStatusPaused;
        wd->Track(kJob, "Cocina", kBytes);
        spooler->put("Cocina", job(7, kDoc, JobStatusOffline, clock.now(), "Printer Offline"));

        std::vector<std::string> states;
        auto tick = [&] {
            clock.advance(5s);
            wd->Tick();
            const auto h = health("Cocina");
            if (states.empty() || states.back() != h.State) states.push_back(h.State);
            EXPECT_EQ(h.Detail.find("hace -"), std::string::npos) << h.Detail;
        };
        if (!c.afterReprint) clock.jump(c.jump);
        tick();  // 5 s after the print: deleted and reprinted
        EXPECT_EQ(spooler->deleted, std::vector<uint32_t>{7});
        EXPECT_EQ(spooler->printed.size(), 1u);
        if (c.afterReprint) clock.jump(c.jump);
        for (int i = 0; i < 24; i++) tick();  // two minutes of a stopped queue

        EXPECT_EQ(spooler->deleted, std::vector<uint32_t>{7});
        EXPECT_EQ(spooler->printed, (std::vector<Printed>{{"Cocina", kDoc, kBytes}}));
        EXPECT_EQ(spooler->queues["Cocina"].size(), 1u);
        // The queue starts again and prints the copy.
        spooler->queues["Cocina"].clear();
        tick();
        EXPECT_EQ(states, (std::vector<std::string>{"stuck", "ok"}));
        EXPECT_EQ(sink->lines(), std::vector<std::string>{"vigilante: \"Velmora 0123abcd\" estaba trabado en "
                                                          "\"Cocina\", se borró y se reimprime"});
    }
}

// The pass that deletes and reprints a stuck ticket lists the queue before the
// reprint: the queue's state then comes from its printer. A halted printer keeps
// the queue "stuck" through the reprint and while the fresh copy waits (on
// Windows a paused printer's jobs carry no status bits); a running one, or one
// whose state cannot be read, lets the queue read "ok" as before.
TEST_F(WatchdogTest, AQueueWhosePrinterIsHaltedStaysStuckThroughTheReprint) {
    using namespace printing;
    struct Case {
        const char* what;
        uint32_t printer;
        bool unreadable;
        bool wantHalted;
    };
    const Case cases[] = {
        {"paused (a disabled CUPS queue)", PrinterStatusPaused, false, true},
        {"in error", PrinterStatusError, false, true},
        {"off line", PrinterStatusOffline, false, true},
        {"out of paper", PrinterStatusPaperOut, false, true},
        {"paper jam", PrinterStatusPaperJam, false, true},
        {"not available", PrinterStatusNotAvailable, false, true},
        {"needs a person", PrinterStatusUserIntervention, false, true},
        {"door open", PrinterStatusDoorOpen, false, true},
        {"running", 0, false, false},
        {"printing, warming up, toner low", 0x400 | 0x10000 | 0x20000, false, false},
        {"state unreadable", PrinterStatusPaused, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clock.set(baseTime());
        spooler = std::make_shared<FakeSpooler>(&clock);
        sink = std::make_shared<MemSink>();
        wd = New(spooler, memLogger(sink), clockTiming());
        changed.watch(*wd);
        spooler->printerStatus = c.printer;
        if (c.unreadable) spooler->printerStatusErr = base::Error("el servicio de impresión no responde");
        wd->Track(kJob, "Cocina", kBytes);
        spooler->put("Cocina", job(7, kDoc, JobStatusOffline, clock.now(), "Printer Offline"));
        clock.advance(2s);
        wd->Tick();  // too fresh to reprint
        EXPECT_EQ(health("Cocina").State, "stuck");
        EXPECT_TRUE(changed.take());

        clock.advance(5s);
        wd->Tick();  // deleted and reprinted; the copy has no status bits
        ASSERT_EQ(spooler->printed.size(), 1u);
        const auto h = health("Cocina");
        EXPECT_EQ(h.State, c.wantHalted ? "stuck" : "ok");
        EXPECT_EQ(changed.take(), !c.wantHalted);  // no stuck → ok → stuck for the server
        if (c.wantHalted) {
            EXPECT_EQ(h.Detail, "Printer Offline");
            EXPECT_EQ(h.Since, "2026-09-19T18:14:00Z");
        }

        clock.advance(5s);
        wd->Tick();  // the copy waits, 5 s old
        EXPECT_EQ(health("Cocina").State, c.wantHalted ? "stuck" : "ok");
        EXPECT_FALSE(changed.take());
        if (c.wantHalted) {
            EXPECT_EQ(health("Cocina").Detail, "hay una comanda esperando hace 5 s en la cola de Windows");
        }

        // The printer runs again: the copy prints, and the queue is "ok".
        spooler->printerStatus = 0;
        spooler->printerStatusErr.reset();
        clock.advance(5s);
        wd->Tick();
        EXPECT_EQ(health("Cocina").State, "ok");
        EXPECT_EQ(changed.take(), c.wantHalted);
        EXPECT_EQ(spooler->deleted, std::vector<uint32_t>{7});
        EXPECT_EQ(spooler->printed.size(), 1u);
        if (c.unreadable) {
            ASSERT_FALSE(sink->lines().empty());
            EXPECT_EQ(sink->lines().back(), "vigilante: no se pudo leer el estado de \"Cocina\": el servicio de "
                                            "impresión no responde");
        }
    }
}

// A halted printer says nothing about a queue without a ticket of ours, nor is
// it asked then.
TEST_F(WatchdogTest, AHaltedPrinterWithoutOurTicketsReadsOk) {
    spooler->printerStatus = printing::PrinterStatusPaused;
    wd->Track(kJob, "Cocina", kBytes);
    spooler->put("Cocina", job(1, "Factura.pdf", 0, clock.now()));
    std::vector<std::string> calls;
    spooler->onCall = [&](const char* what) { calls.emplace_back(what); };
    wd->Tick();
    EXPECT_EQ(health("Cocina").State, "ok");
    EXPECT_EQ(calls, std::vector<std::string>{"QueueJobs"});
    // A ticket of ours that was old and is deleted leaves nothing waiting either.
    spooler->put("Cocina", job(2, "Velmora 99ffee00", 0, clock.now() - 60s));
    calls.clear();
    wd->Tick();
    EXPECT_EQ(health("Cocina").State, "ok");
    EXPECT_EQ(calls, (std::vector<std::string>{"QueueJobs", "DeleteJob"}));
}

TEST_F(WatchdogTest, JobTrackedAgainDuringItsDeleteIsStillReprintedOnlyOnce) {
    spooler->printStatus = JobStatusOffline;
    wd->Track(kJob, "Cocina", kBytes);
    spooler->put("Cocina", job(7, kDoc, JobStatusOffline, clock.now()));
    // The server hands the job out again while the watchdog is deleting it.
    spooler->onCall = [this](const char* what) {
        if (std::string(what) != "DeleteJob") return;
        spooler->onCall = nullptr;
        wd->Track(kJob, "Cocina", kBytes);
    };
    clock.advance(6s);
    wd->Tick();
    EXPECT_EQ(spooler->printed.size(), 1u);
    // Both the reprint and the new copy stay stuck: neither is printed again.
    spooler->put("Cocina", job(8, kDoc, JobStatusOffline, clock.now()));
    clock.advance(10s);
    wd->Tick();
    clock.advance(10s);
    wd->Tick();
    EXPECT_EQ(spooler->printed.size(), 1u);
    EXPECT_EQ(spooler->deleted, std::vector<uint32_t>{7});
}

TEST_F(WatchdogTest, FailedReprintIsNotTriedAgain) {
    spooler->printErr = base::Error("impresora apagada");
    wd->Track(kJob, "Cocina", kBytes);
    spooler->put("Cocina", job(7, kDoc, JobStatusError, clock.now()));
    clock.advance(6s);
    wd->Tick();
    EXPECT_EQ(spooler->deleted, std::vector<uint32_t>{7});
    EXPECT_EQ(health("Cocina").State, "stuck");

    // Whatever of the job turns up stuck again is only reported.
    spooler->printErr.reset();
    spooler->put("Cocina", job(8, kDoc, JobStatusError, clock.now()));
    wd->Forget(kJob);
    clock.advance(5s);
    wd->Tick();
    EXPECT_EQ(spooler->deleted, std::vector<uint32_t>{7});
    EXPECT_TRUE(spooler->printed.empty());
}

TEST_F(WatchdogTest, DeleteFailureIsRetriedOnTheNextPass) {
    spooler->deleteErr = base::Error("acceso denegado");
    wd->Track(kJob, "Cocina", kBytes);
    spooler->put("Cocina", job(7, kDoc, JobStatusOffline, clock.now()));
    clock.advance(6s);
    wd->Tick();
    EXPECT_TRUE(spooler->printed.empty());
    spooler->deleteErr.reset();
    clock.advance(5s);
    wd->Tick();
    EXPECT_EQ(spooler->deleted, std::vector<uint32_t>{7});
    EXPECT_EQ(spooler->printed, (std::vector<Printed>{{"Cocina", kDoc, kBytes}}));
}

TEST_F(WatchdogTest, ForgetDropsTheRecordOfAFailedHandOver) {
    wd->Track(kJob, "Cocina", kBytes);
    wd->Track("ffffffff", "Cocina", "x");
    wd->Forget(kJob);
    wd->Forget("99999999");  // nothing to forget
    spooler->put("Cocina", job(7, kDoc, JobStatusError, clock.now()));
    clock.advance(10s);
    wd->Tick();  // no record: an unknown job, only 10 s old
    EXPECT_TRUE(spooler->deleted.empty());
    clock.advance(21s);
    wd->Tick();
    EXPECT_EQ(spooler->deleted, std::vector<uint32_t>{7});
    EXPECT_TRUE(spooler->printed.empty());
}

TEST_F(WatchdogTest, WatchesQueuesWithLiveRecordsAndEveryQueueOnceInspected) {
    wd->Tick();
    EXPECT_TRUE(spooler->listed.empty());

    wd->Track("aaaaaaaa", "Barra", "x");
    clock.advance(300s);
    wd->Track("bbbbbbbb", "Cocina", "x");
    clock.advance(300s + 1ms);
    wd->Tick();  // Barra's only record is just past 600 s
    EXPECT_EQ(spooler->listed, std::vector<std::string>{"Cocina"});

    clock.advance(1000s);
    wd->Tick();  // no record left, but Cocina has a health entry
    EXPECT_EQ(spooler->listed, (std::vector<std::string>{"Cocina", "Cocina"}));
    ASSERT_EQ(wd->Health().size(), 1u);
    EXPECT_EQ(wd->Health()[0].State, "ok");
    EXPECT_FALSE(changed.take());  // first seen "ok": no change
}

TEST_F(WatchdogTest, UnreadableQueueKeepsItsHealthAndOthersAreStillInspected) {
    wd->Track(kJob, "Cocina", kBytes);
    wd->Track("ffffffff", "Barra", "x");
    spooler->put("Cocina", job(7, kDoc, JobStatusOffline, clock.now(), "Printer Offline"));
    wd->Tick();
    const auto before = health("Cocina");
    EXPECT_EQ(before.State, "stuck");
    EXPECT_TRUE(changed.take());

    spooler->listErr.emplace("Cocina", base::Error("el servicio de impresión no responde"));
    spooler->queues["Cocina"].clear();
    spooler->put("Barra", job(9, "Velmora aaaaaaaa", JobStatusError, clock.now()));
    spooler->listed.clear();
    clock.advance(5s);
    wd->Tick();
    EXPECT_EQ(spooler->listed, (std::vector<std::string>{"Barra", "Cocina"}));
    auto after = health("Cocina");
    EXPECT_EQ(after.State, before.State);
    EXPECT_EQ(after.Detail, before.Detail);
    EXPECT_EQ(after.Since, before.Since);
    EXPECT_EQ(health("Barra").State, "stuck");
    EXPECT_EQ(sink->lines(), std::vector<std::string>{"vigilante: no se pudo leer la cola \"Cocina\": el servicio "
                                                      "de impresión no responde"});
}

TEST_F(WatchdogTest, HealthDescribesTheFirstStuckJobAndSignalsStateChangesOnly) {
    wd->Track(kJob, "Cocina", kBytes);
    const Time t = clock.now();
    // Listed first: another program's job and a look-alike, both stuck and never counted.
    spooler->put("Cocina", job(1, "Factura.pdf", JobStatusError, t - 100s, "Error"));
    spooler->put("Cocina", job(2, "Velmora 0123ABCD", JobStatusError, t - 5s, "Error"));
    // Waiting 45.9 s, tracked just now, no text of its own.
    spooler->put("Cocina", job(3, kDoc, 0, t - 45s - 900ms, "  "));
    spooler->put("Cocina", job(4, "Velmora 44444444", JobStatusOffline, t - 10s, " Printer Offline\n"));
    wd->Tick();
    auto h = health("Cocina");
    EXPECT_EQ(h.State, "stuck");
    EXPECT_EQ(h.Detail, "hay una comanda esperando hace 45 s en la cola de Windows");
    EXPECT_EQ(h.Since, "2026-09-19T18:13:14Z");
    EXPECT_TRUE(changed.take());

    // The first stuck job leaves the queue: detail and since move on, no signal.
    spooler->queues["Cocina"].erase(spooler->queues["Cocina"].begin() + 2);
    clock.advance(5s);
    wd->Tick();
    h = health("Cocina");
    EXPECT_EQ(h.State, "stuck");
    EXPECT_EQ(h.Detail, "Printer Offline");
    EXPECT_EQ(h.Since, "2026-09-19T18:13:50Z");
    EXPECT_FALSE(changed.take());

    // Clear again: "ok" with nothing else, and a signal.
    spooler->queues["Cocina"].pop_back();
    clock.advance(5s);
    wd->Tick();
    h = health("Cocina");
    EXPECT_EQ(h.Queue, "Cocina");
    EXPECT_EQ(h.State, "ok");
    EXPECT_EQ(h.Detail, "");
    EXPECT_EQ(h.Since, "");
    EXPECT_TRUE(changed.take());
    EXPECT_TRUE(spooler->deleted.empty());
}

TEST_F(WatchdogTest, ManyChangesBetweenPollsLeaveOneNotice) {
    for (const char* q : {"Barra", "Cocina", "Patio"}) {
        wd->Track(std::string("0000000") + q[0], q, "x");
        spooler->put(q, job(1, "Velmora aaaaaaaa", JobStatusError, clock.now()));
    }
    wd->Tick();
    EXPECT_EQ(wd->Health().size(), 3u);
    EXPECT_TRUE(changed.take());
    EXPECT_FALSE(changed.take());
}

TEST_F(WatchdogTest, HealthIsSortedByQueueNameBytes) {
    EXPECT_TRUE(wd->Health().empty());
    int n = 0;
    for (const char* q : {"Cocina", "Ñandú", "alfa", "Barra", "Zeta"}) wd->Track("0000000" + std::to_string(n++), q, "x");
    wd->Tick();
    std::vector<std::string> names;
    for (const auto& h : wd->Health()) names.push_back(h.Queue);
    EXPECT_EQ(names, (std::vector<std::string>{"Barra", "Cocina", "Zeta", "alfa", "Ñandú"}));
}

TEST_F(WatchdogTest, BackendWithoutInspectorDoesNothing) {
    auto printer = std::make_shared<PrintOnly>();
    wd = New(printer, memLogger(sink), clockTiming());
    changed.watch(*wd);
    wd->Track(kJob, "Cocina", kBytes);
    clock.advance(60s);
    wd->Tick();
    EXPECT_TRUE(wd->Health().empty());
    EXPECT_EQ(printer->prints, 0);
    EXPECT_FALSE(changed.pending());
}

// The schedule: ticks on a scheduler that runs on the simulated clock.
class RunTest : public WatchdogTest {
protected:
    void SetUp() override {
        WatchdogTest::SetUp();
        t0 = clock.steady();
        spooler->onCall = [this](const char* what) {
            if (std::string(what) != "QueueJobs") return;
            std::lock_guard lk(mu);
            ticks.push_back(clock.steady() - t0);
            if (onTick) onTick();
        };
    }
    size_t count() {
        std::lock_guard lk(mu);
        return ticks.size();
    }
    // Moves the clock by d and waits (in real time) for the n-th tick. The
    // clock moves once the pass before has ended (the watchdog's worker waits
    // on the clock again beside the scheduler): a pass still under way would
    // take the next tick's place.
    void advanceTo(base::SteadyClock::duration d, size_t n) {
        ASSERT_TRUE(clock.shared()->awaitWaiters(count() > 0 ? 2 : 1));
        clock.advance(d);
        for (int i = 0; i < 5000 && count() < n; ++i) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(count(), n);
    }

    base::Scheduler sched{clock.shared()};
    base::SteadyClock::time_point t0;
    std::mutex mu;
    std::vector<base::SteadyClock::duration> ticks;  // when each pass began, since the start
    std::function<void()> onTick;
};

TEST_F(RunTest, TicksEveryFiveSecondsAfterTheFirstWaitUntilCancelled) {
    wd->Track(kJob, "Cocina", kBytes);
    auto h = wd->Start(sched);
    advanceTo(4s, 0);
    advanceTo(1s, 1);
    advanceTo(5s, 2);
    advanceTo(5s, 3);
    h.cancel();
    clock.advance(10s);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ticks, (std::vector<base::SteadyClock::duration>{5s, 10s, 15s}));
}

TEST_F(RunTest, ALongPassDelaysOnlyTheNextPassToTheFirstTickAfterIt) {
    wd->Track(kJob, "Cocina", kBytes);
    // Other work of the scheduler, due after the ticks of 10 s and 15 s: once
    // it has run, the scheduler has seen those ticks.
    std::atomic<bool> probed{false};
    auto probe = sched.at(t0 + 16s, [&] { probed = true; });
    bool first = true;
    onTick = [&] {
        if (!std::exchange(first, false)) return;
        clock.advance(12s);  // the pass that began at 5 s ends at 17 s
        for (int i = 0; i < 5000 && !probed; ++i) std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(probed.load()) << "the scheduler waited for the pass";
    };
    auto h = wd->Start(sched);
    advanceTo(5s, 1);
    advanceTo(3s, 2);
    // The ticks of 10 s and 15 s found the pass running: nothing at 17 s.
    EXPECT_EQ(ticks, (std::vector<base::SteadyClock::duration>{5s, 20s}));
}

TEST_F(WatchdogTest, RunWithTheRealTimerStopsAtOnceWhenCancelled) {
    wd = New(spooler, memLogger(sink));
    changed.watch(*wd);
    wd->Track(kJob, "Cocina", kBytes);
    base::Scheduler sched;
    auto start = std::chrono::steady_clock::now();
    auto h = wd->Start(sched);
    std::this_thread::sleep_for(50ms);
    h.cancel();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(spooler->listed.empty());  // the first pass is 5 s away

    sched.stop();
    auto again = wd->Start(sched);  // a stopped scheduler: nothing ever runs
    EXPECT_FALSE(again);
    EXPECT_TRUE(spooler->listed.empty());
}

// Every spooler call and log line of a pass that deletes and reprints is held
// up in turn; meanwhile Track and Health must answer.
TEST_F(WatchdogTest, SpoolerAndLogAreNeverCalledUnderTheLock) {
    for (const std::string point : {"QueueJobs", "DeleteJob", "PrintNamed", "PrinterStatus", "log"}) {
        SCOPED_TRACE(point);
        clock.set(baseTime());
        spooler = std::make_shared<FakeSpooler>(&clock);
        sink = std::make_shared<MemSink>();
        wd = New(spooler, memLogger(sink), clockTiming());
        changed.watch(*wd);
        wd->Track(kJob, "Cocina", kBytes);
        spooler->put("Cocina", job(7, kDoc, JobStatusOffline, clock.now()));
        clock.advance(6s);

        std::promise<void> entered, release;
        auto releasedF = release.get_future().share();
        std::atomic<bool> held{false};
        auto block = [&, releasedF] {
            if (held.exchange(true)) return;
            entered.set_value();
            releasedF.wait_for(20s);
        };
        if (point == "log") {
            sink->onWrite = [&](const std::string&) { block(); };
        } else {
            spooler->onCall = [&, point](const char* what) {
                if (point == what) block();
            };
        }
        std::thread tick([&] { wd->Tick(); });
        ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready);

        auto answer = std::async(std::launch::async, [&] {
            wd->Track("fedcba98", "Barra", "y");
            wd->Forget("fedcba98");
            return wd->Health().size();
        });
        EXPECT_EQ(answer.wait_for(10s), std::future_status::ready);
        release.set_value();
        tick.join();
        answer.get();
        EXPECT_EQ(spooler->printed.size(), 1u);
    }
}

}  // namespace
}  // namespace velmora::watchdog
