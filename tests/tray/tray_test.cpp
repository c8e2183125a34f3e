// The tray's menu, status and click actions, over a fake facility and fake dialogs.
#include "tray/tray.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <future>

#include "tray/icon.h"
#include "testutil.h"
#include "tray_fakes.h"

namespace velmora::tray {
namespace {

using namespace testing;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using testutil::eventually;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Clock = std::chrono::system_clock;

// A local time on 14 March 2026.
Clock::time_point at(int hour, int minute) {
    // Fields left out of the aggregate init stay zero, so the seconds are 0, and mktime reads the
    // struct as local time.
    std::tm t{};
    // tm_year counts years since 1900 and tm_mon counts from zero, so these two values pick the
    // year and month the helper is fixed to.
    t.tm_year = 126;
    t.tm_mon = 2;
    t.tm_mday = 14;
    t.tm_hour = hour;
    t.tm_min = minute;
    // A negative tm_isdst lets mktime work out daylight saving itself, so the result is the given
    // hour and minute on the local wall clock whatever the zone's rules are. The titles format
    // this local time back, so at(9, 7) shows as 09:07.
    t.tm_isdst = -1;
    return Clock::from_time_t(std::mktime(&t));
}

// Runs the tray's loop on a thread of its own against shared fakes: a facility for the menu,
// dialogs, a memory log sink, a simulated clock and the action sequences that clicks are posted
// to. Tests set opts and the fakes first, then call start. TearDown quits the facility and joins
// the loop.
class TrayTest : public ::testing::Test {
protected:
    // Fills in the options and dependencies, starts run on the loop thread and blocks until
    // OnReady hands back the Tray. The test fails if that takes more than 10 s. Options set after
    // this call are not seen, because the thread gets a copy of opts.
    void start() {
        opts.Logger = logger;
        opts.Dialogs = dialogs;
        // OnExit counts under mu and wakes exitedOnce, which checks that the count ends at exactly
        // one.
        opts.OnExit = [this] {
            std::lock_guard lk(mu);
            ++exits;
            exitCv.notify_all();
        };
        // The promise is held by a shared_ptr so the OnReady callback, copied along with the
        // loop's options, can fulfil it while this thread waits on the future.
        auto ready = std::make_shared<std::promise<std::shared_ptr<Tray>>>();
        auto readyFuture = ready->get_future();
        // The callback captures its own copy of the facility pointer, the same one handed to run
        // through d below.
        auto fac = facility;
        opts.OnReady = [ready, fac, this](std::shared_ptr<Tray> t) {
            // What the supervisor finds when it starts.
            readyTitle = fac->menu().front().title;
            readyTooltip = fac->tooltipNow();
            // readyOnLoop records whether the facility reports being on its loop thread when
            // OnReady fires. The first test expects true.
            readyOnLoop = fac->onLoop();
            ready->set_value(std::move(t));
        };
        Deps d;
        d.facility = facility;
        // Stands in for openFolder. Each call appends the folder under mu and returns openResult,
        // which tests set to a failure to take the error path. Left default, it counts as success,
        // as the first click in LogFolder shows.
        d.openFolder = [this](const std::string& dir) -> base::Result<void> {
            std::lock_guard lk(mu);
            opened.push_back(dir);
            return openResult;
        };
        d.clock = clock;
        d.actions = actions;
        // The simulated clock starts at 14:05, which is why online titles read 14:05 until a test
        // moves the clock.
        setNow(at(14, 5));
        // opts and d are captured by value, so the loop owns copies. ended is written on the loop
        // thread and is only read after loop.join().
        loop = std::thread([this, o = opts, d] { ended = run(o, d); });
        ASSERT_EQ(readyFuture.wait_for(10s), std::future_status::ready);
        tray = readyFuture.get();
    }

    // Quit comes first so the loop can end, and only then the join. Otherwise join would wait on a
    // loop that is still running.
    void TearDown() override {
        facility->Quit();
        if (loop.joinable()) loop.join();
        {
            // The dialogs a test left open hold the tray.
            std::lock_guard lk(dialogs->mu);
            // Held dialogs keep close and answer callbacks into the tray. Dropping them under the
            // dialogs' mutex lets the tray go with the fixture.
            dialogs->heldConfirms.clear();
            dialogs->heldInfos.clear();
            dialogs->heldPrompts.clear();
        }
        // Only a fixture whose start got through OnReady has a tray. Tests that never call start
        // skip the exit check.
        if (tray) {
            EXPECT_TRUE(exitedOnce());
        }
    }

    // Waits up to 10 s for the first exit, then reports whether the count is exactly one, so a
    // second OnExit call also fails the check.
    bool exitedOnce() {
        std::unique_lock lk(mu);
        exitCv.wait_for(lk, 10s, [&] { return exits > 0; });
        return exits == 1;
    }

    // SimClock only moves by a delta, so the jump is the target minus the current simulated time.
    // From 14:05 to at(16, 30) it jumps 2 h 25 min.
    void setNow(Clock::time_point t) { clock->jumpWall(t - clock->wallNow()); }

    // Waits until every action sequence has run everything posted so far.
    void drain() {
        // Posts a marker to each sequence and waits for it. Each sequence runs its tasks in order,
        // so once the marker runs, everything posted before it has run too. Each wait is bounded
        // by 10 s.
        for (const auto& w : actions->all()) {
            auto done = std::make_shared<std::promise<void>>();
            auto f = done->get_future();
            // A refused post fails the test at once rather than leaving it waiting on a future
            // that would never be set.
            ASSERT_TRUE(w->post([done] { done->set_value(); }));
            ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
        }
    }

    // Clicks item and waits until the action it started has ended.
    void click(FakeItem* item) {
        // Only the posting happens on this thread. The action itself runs on a sequence, so drain
        // is what makes its effects visible to the checks that follow.
        item->click();
        drain();
    }

    // The status title is always the first line of the menu.
    std::string shownTitle() { return facility->menu().front().title; }

    // The questions' answers, waited for here as a caller of the tray would
    // be told them.
    bool ask(std::string_view title, std::string_view message) {
        // The answer arrives on whatever thread the tray calls back from. The promise carries it
        // here, and the 10 s wait turns a missing answer into a failed expectation.
        auto yes = std::make_shared<std::promise<bool>>();
        auto f = yes->get_future();
        tray->AskAsync(title, message, [yes](bool y) { yes->set_value(y); });
        EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
        return f.get();
    }
    // Works the same way for the pairing prompt. The pair holds the normalised code and whether it
    // was confirmed, so " ab-cd.e_f " comes back as ABCDEF with true.
    std::pair<std::string, bool> askCode() {
        auto answer = std::make_shared<std::promise<std::pair<std::string, bool>>>();
        auto f = answer->get_future();
        tray->AskPairingCodeAsync([answer](std::string code, bool ok) { answer->set_value({std::move(code), ok}); });
        EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
        return f.get();
    }

    std::shared_ptr<FakeFacility> facility = std::make_shared<FakeFacility>();
    std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
    std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
    // The logger's time function always returns a zeroed tm, so log lines never carry a changing
    // timestamp.
    std::shared_ptr<base::Logger> logger =
        std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{sink}, [] { return std::tm{}; });
    std::shared_ptr<base::SimClock> clock = std::make_shared<base::SimClock>();
    // The action sequences run on the simulated clock. drain walks all of them.
    std::shared_ptr<base::Sequences> actions = std::make_shared<base::Sequences>(clock);
    Options opts;
    std::condition_variable exitCv;
    int exits = 0;  // under mu
    std::mutex mu;
    std::vector<std::string> opened;
    base::Result<void> openResult;
    std::string readyTitle;
    std::string readyTooltip;
    bool readyOnLoop = false;
    std::shared_ptr<Tray> tray;
    std::thread loop;
    base::Result<void> ended;  // what run returned, once loop is joined
};

// Matches a menu line on all five of its displayed properties at once, so a wrong tooltip or
// enabled state fails the same expectation as a wrong title.
MATCHER_P5(IsLine, title, tooltip, separator, visible, enabled, "") {
    return arg.title == title && arg.tooltip == tooltip && arg.separator == separator && arg.visible == visible &&
           arg.enabled == enabled;
}

// The four shorthands: shown is visible and enabled, hidden is not visible but enabled, greyed is
// visible and disabled with no tooltip, and a separator has an empty title and tooltip.
auto shown(const char* title, const char* tooltip = "") { return IsLine(title, tooltip, false, true, true); }
auto hidden(const char* title, const char* tooltip = "") { return IsLine(title, tooltip, false, false, true); }
auto greyed(const char* title) { return IsLine(title, "", false, true, false); }
auto separator() { return IsLine("", "", true, true, true); }

// Fixes the whole top-level menu in order, the printer submenu, the starting icon and what OnReady
// saw, so any reordering or late build of the menu fails here.
TEST_F(TrayTest, MenuIsBuiltTopToBottomBeforeTheSupervisorStarts) {
    opts.Version = "0.3.0";
    start();

    const auto menu = facility->menu();
    EXPECT_THAT(menu, ElementsAre(greyed("Sin vincular"), greyed("Versión 0.3.0"),
                                  hidden("Buscar actualizaciones",
                                         "Se fija si hay una versión nueva del agente y la instala"),
                                  separator(),
                                  shown("Imprimir prueba", "Manda un ticket de prueba a una impresora de esta PC"),
                                  shown("Ver registro", "Abre la carpeta con el registro del agente"), separator(),
                                  shown("Vincular esta PC", "Pide el código del panel y vincula esta PC con Velmora"),
                                  hidden("Desvincular", "Borra la vinculación de esta PC con Velmora"),
                                  shown("Salir", "Cierra el agente. Esta PC deja de imprimir comandas.")));
    const auto& printers = menu[4].children;
    ASSERT_EQ(printers.size(), 13u);
    EXPECT_THAT(printers[0], greyed("No se encontró ninguna impresora"));
    for (size_t i = 1; i < printers.size(); ++i) EXPECT_THAT(printers[i], hidden(""));

    // An unpaired tray starts with the grey icon.
    EXPECT_EQ(facility->iconNow(), iconBytes(kGrey));
    EXPECT_EQ(readyTitle, "Sin vincular");
    EXPECT_EQ(readyTooltip, "Velmora: Sin vincular");
    EXPECT_TRUE(readyOnLoop) << "OnReady runs on the loop's thread";
}

// With no opts.Version, the version line reads "dev". Once OnCheckUpdates is set, the update line
// is visible, and each click calls it once, so two clicks count 2.
TEST_F(TrayTest, VersionDevAndTheUpdateCheck) {
    std::atomic<int> checks{0};
    opts.OnCheckUpdates = [&](std::shared_ptr<Tray>, std::shared_ptr<ClickAnswer>) { ++checks; };
    start();

    EXPECT_THAT(facility->line(facility->find("Versión dev")), greyed("Versión dev"));
    FakeItem* updates = facility->find("Buscar actualizaciones");
    EXPECT_TRUE(facility->line(updates).visible);
    click(updates);
    click(updates);
    EXPECT_EQ(checks.load(), 2);
}

// Each row sets a venue and a status at a given time, then checks the title, the tooltip (a fixed
// prefix plus the title) and the icon colour. The rows pin down these rules: the venue is trimmed
// and a blank one counts as none, and unpaired and revoked ignore the venue. A detail only adds
// "reintentando" when offline, and an unknown status shows "Iniciando" in grey.
TEST_F(TrayTest, StatusTitlesAndColours) {
    struct Case {
        const char* name;
        Status status;
        const char* venue;
        const char* detail;
        Clock::time_point now;
        const char* title;
        Color color;
    };
    const Case cases[] = {
        {"unpaired ignores the venue", StatusUnpaired, "Parrilla Norte", "", at(14, 5), "Sin vincular", kGrey},
        {"connecting", StatusConnecting, "", "", at(14, 5), "Conectando", kGrey},
        {"connecting with venue", StatusConnecting, "Parrilla Norte", "", at(14, 5), "Parrilla Norte: conectando",
         kGrey},
        {"online, venue trimmed", StatusOnline, "  Parrilla Norte  ", "", at(14, 5),
         "Parrilla Norte: en línea, última sincronización 14:05", kGreen},
        {"online without venue, two-digit hour", StatusOnline, "", "", at(9, 7),
         "En línea, última sincronización 09:07", kGreen},
        {"offline with detail", StatusOffline, "", "connection refused", at(14, 5),
         "Sin conexión con Velmora, reintentando", kRed},
        {"offline without detail", StatusOffline, "", "", at(14, 5), "Sin conexión con Velmora", kRed},
        {"offline with venue", StatusOffline, "Parrilla Norte", "timeout", at(14, 5),
         "Parrilla Norte: sin conexión, reintentando", kRed},
        {"blank venue is no venue", StatusConnecting, " \t ", "", at(14, 5), "Conectando", kGrey},
        {"connecting for an update reads as connecting", StatusConnecting, "Parrilla Norte", "Actualizando…",
         at(14, 5), "Parrilla Norte: conectando", kGrey},
        {"connecting for an update, no venue", StatusConnecting, "", "Actualizando…", at(14, 5), "Conectando", kGrey},
        {"revoked", StatusRevoked, "Parrilla Norte", "Este agente fue revocado desde el panel de Velmora.",
         at(14, 5), "Este agente fue revocado", kRed},
        {"unknown value", static_cast<Status>(7), "Parrilla Norte", "", at(14, 5), "Iniciando", kGrey},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // setNow comes before SetStatus, so an online row stamps its last sync with that row's
        // time.
        setNow(c.now);
        // The venue is set before the status in each row, so every title shows this row's venue
        // and not the one from the row before.
        tray->SetVenue(c.venue);
        tray->SetStatus(c.status, c.detail);
        EXPECT_EQ(shownTitle(), c.title);
        EXPECT_EQ(facility->tooltipNow(), std::string("Velmora: ") + c.title);
        EXPECT_EQ(facility->iconNow(), iconBytes(c.color));
    }
}

// The last sync time is taken when an online status is set, not when the title is redrawn. Moving
// the clock to 16:30 and changing the venue still shows 14:05, and only a fresh online status
// after going offline stamps 16:30.
TEST_F(TrayTest, LastSyncMovesOnlyWithAnOnlineStatus) {
    start();
    tray->SetStatus(StatusOnline, "");
    setNow(at(16, 30));
    tray->SetVenue("Parrilla Norte");
    EXPECT_EQ(shownTitle(), "Parrilla Norte: en línea, última sincronización 14:05");
    tray->SetStatus(StatusOffline, "timeout");
    tray->SetStatus(StatusOnline, "");
    // The new online status after offline restamps the time with the clock's 16:30.
    EXPECT_EQ(shownTitle(), "Parrilla Norte: en línea, última sincronización 16:30");
}

// Checks how slots fill: names go into slots in order, and unused slots and the notice hide. More
// names than slots show only the first kSlots, and an empty list hides every slot and brings back
// the greyed notice.
TEST_F(TrayTest, SetQueuesUpdatesThePrinterLines) {
    start();
    FakeItem* none = facility->find("No se encontró ninguna impresora");

    tray->SetQueues({"Cocina", "Barra"});
    // changeCount counts the fake's menu changes. An identical second list must add none.
    const int afterFirst = facility->changeCount();
    tray->SetQueues({"Cocina", "Barra"});
    EXPECT_EQ(facility->changeCount(), afterFirst) << "the same list twice changes the menu once";
    EXPECT_THAT(facility->line(facility->slot(0)), shown("Cocina"));
    EXPECT_THAT(facility->line(facility->slot(1)), shown("Barra"));
    EXPECT_FALSE(facility->line(facility->slot(2)).visible);
    EXPECT_FALSE(facility->line(none).visible);

    std::vector<std::string> many;
    for (int i = 1; i <= 14; ++i) many.push_back("Impresora " + std::to_string(i));
    tray->SetQueues(many);
    // With 14 names, only the first kSlots get a line. The rest are not shown anywhere.
    for (size_t i = 0; i < Tray::kSlots; ++i) EXPECT_THAT(facility->line(facility->slot(i)), shown(many[i].c_str()));

    tray->SetQueues({});
    for (size_t i = 0; i < Tray::kSlots; ++i) EXPECT_FALSE(facility->line(facility->slot(i)).visible);
    // The notice comes back greyed, that is visible but not clickable.
    EXPECT_THAT(facility->line(none), greyed("No se encontró ninguna impresora"));
}

// Two SetQueues racing (the print loop's listing and another caller): the
// lines must end showing the list stored last, and a click prints what its
// line shows.
TEST_F(TrayTest, RacingSetQueuesLeaveTheMenuAndTheStateAgreeing) {
    // printed is read only after the click has been drained.
    std::vector<std::string> printed;
    opts.TestPrint = [&](const std::string& q) -> base::Result<void> {
        printed.push_back(q);
        return base::ok();
    };
    start();
    std::mutex m;
    std::condition_variable cv;
    bool held = false, release = false;
    // The hook blocks the first SetQueues in the middle of writing slot 0's title and signals
    // held, so the second call starts while the first is still writing the menu.
    facility->onSetTitle = [&](const std::string& title) {
        if (title != "Vieja 1") return;
        std::unique_lock lk(m);
        held = true;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
    };
    // The first call runs on its own thread because the hook will block it.
    std::thread first([&] { tray->SetQueues({"Vieja 1", "Vieja 2"}); });
    {
        std::unique_lock lk(m);
        // The wait for held is bounded, so a first call that never reaches the hook fails instead
        // of hanging.
        ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return held; }));
    }
    std::thread second([&] { tray->SetQueues({"Nueva"}); });
    std::this_thread::sleep_for(100ms);  // the second call reaches the menu, or waits for it
    {
        std::lock_guard lk(m);
        release = true;
    }
    // Once released, the first call finishes its writes and the second one goes ahead.
    cv.notify_all();
    first.join();
    second.join();
    // The hook refers to this test's locals, so it is removed before they go out of scope.
    facility->onSetTitle = nullptr;

    // The slot shows the list stored last, and slot 1 is hidden, so nothing from the two-name list
    // is left over.
    EXPECT_THAT(facility->line(facility->slot(0)), shown("Nueva"));
    EXPECT_FALSE(facility->line(facility->slot(1)).visible);
    // The click goes through the stored list, so it prints "Nueva" and not "Vieja 1".
    click(facility->slot(0));
    EXPECT_THAT(printed, ElementsAre("Nueva"));
}

TEST_F(TrayTest, SetPairedSwitchesPairAndUnpair) {
    start();
    FakeItem* pair = facility->find("Vincular esta PC");
    FakeItem* unpair = facility->find("Desvincular");
    // Each SetPaired call swaps both lines: paired shows only Desvincular, and unpaired shows only
    // Vincular.
    tray->SetPaired(true);
    EXPECT_FALSE(facility->line(pair).visible);
    EXPECT_TRUE(facility->line(unpair).visible);
    tray->SetPaired(false);
    EXPECT_TRUE(facility->line(pair).visible);
    EXPECT_FALSE(facility->line(unpair).visible);
}

// Each outcome opens one Info dialog. Success names the queue and gives paper advice, and failure
// quotes the printer's error. The log records each request and each failure.
TEST_F(TrayTest, TestPrintReportsEachOutcome) {
    std::vector<std::string> printed;
    opts.TestPrint = [&](const std::string& q) -> base::Result<void> {
        printed.push_back(q);
        if (q == "Barra") return base::fail("la impresora no responde");
        return base::ok();
    };
    start();
    tray->SetQueues({"Cocina", "Barra"});

    click(facility->slot(0));
    click(facility->slot(1));
    // Gone between the click and the action: nothing happens.
    FakeItem* second = facility->slot(1);
    // Shrinking the list hides slot 1 after its pointer was taken. The click that follows prints
    // nothing, shows no dialog and logs nothing.
    tray->SetQueues({"Cocina"});
    click(second);

    EXPECT_THAT(printed, ElementsAre("Cocina", "Barra"));
    EXPECT_THAT(dialogs->taken(),
                ElementsAre(DialogCall{"Info", "Prueba enviada",
                                       "Se mandó un ticket de prueba a \"Cocina\". Si no sale papel, revisá que la "
                                       "impresora esté encendida y con rollo."},
                            DialogCall{"Info", "No se pudo imprimir la prueba",
                                       "La impresora \"Barra\" devolvió: la impresora no responde"}));
    EXPECT_THAT(sink->lines(), ElementsAre("ticket de prueba pedido para la cola \"Cocina\"",
                                           "ticket de prueba pedido para la cola \"Barra\"",
                                           "el ticket de prueba en \"Barra\" falló: la impresora no responde"));
}

// Names from the server and the spooler with marks that reorder text: the menu
// and the dialogs show them without the marks; the test print uses the real name.
TEST_F(TrayTest, BidiControlsLeaveNamesInTheMenuAndDialogs) {
    std::vector<std::string> printed;
    opts.TestPrint = [&](const std::string& q) -> base::Result<void> {
        printed.push_back(q);
        return base::fail("no se pudo abrir " + q);
    };
    start();
    struct Case { const char* name; std::string raw, shown; };
    // Each venue carries Unicode direction controls (overrides, isolates and marks). The title and
    // tooltip show the text without them, and when nothing but controls and spaces is left, the
    // title reads as if there were no venue.
    const Case venues[] = {
        {"right-to-left override", "\u202eetroN allirraP", "etroN allirraP: en línea, última sincronización 14:05"},
        {"isolates and marks", "\u2067Parrilla\u2069 \u200fNorte\u061c", "Parrilla Norte: en línea, última sincronización 14:05"},
        {"only marks", " \u202e\u200e ", "En línea, última sincronización 14:05"},
    };
    for (const auto& c : venues) {
        tray->SetVenue(c.raw);
        tray->SetStatus(StatusOnline, "");
        EXPECT_EQ(shownTitle(), c.shown) << c.name;
        EXPECT_EQ(facility->tooltipNow(), "Velmora: " + c.shown) << c.name;
    }

    // The queue name keeps its override in the real name given to TestPrint. Only the menu line
    // drops it.
    const std::string queue = "Cocina \u202eatinretxe";
    tray->SetQueues({queue});
    FakeItem* line = facility->slot(0);
    // children[1] is slot 0, one past the no-printer notice.
    EXPECT_EQ(facility->menu()[4].children[1].title, "Cocina atinretxe");
    click(line);
    EXPECT_THAT(printed, ElementsAre(queue));
    tray->Info("Aviso \u202d", "Se mandó a \u2066Cocina\u2069");
    EXPECT_TRUE(ask("Seguro\u200e?", "x\u202ay"));
    EXPECT_THAT(dialogs->taken(),
                ElementsAre(DialogCall{"Info", "No se pudo imprimir la prueba",
                                       "La impresora \"Cocina \\u202eatinretxe\" devolvió: no se pudo abrir Cocina "
                                       "atinretxe"},
                            DialogCall{"Info", "Aviso ", "Se mandó a Cocina"},
                            DialogCall{"Confirm", "Seguro?", "xy"}));
}

using testutil::Gate;

// Clicks run one after the other: a click during a long action waits for it,
// and the menu is not held meanwhile.
// A spooler that holds a test print holds only the next one to the same
// printer: another printer, the log folder, pairing, unpairing and the update
// check go on beside it.
TEST_F(TrayTest, ClicksRunSideBySideAndOnlyOnePrinterWaitsForItself) {
    // Gate holds the first Cocina print inside TestPrint. awaitReached(1) returns once that print
    // is inside, and release lets it go on.
    Gate gate;
    std::mutex m;
    std::vector<std::string> events;
    auto note = [&](std::string e) {
        std::lock_guard lk(m);
        events.push_back(std::move(e));
    };
    opts.TestPrint = [&](const std::string& q) -> base::Result<void> {
        note("start " + q);
        if (q == "Cocina") gate.pass();
        note("end " + q);
        return base::ok();
    };
    opts.OnUnpair = [&] {
        note("unpair");
        return base::ok();
    };
    opts.OnPair = [&] { note("pair"); };
    opts.OnCheckUpdates = [&](std::shared_ptr<Tray>, std::shared_ptr<ClickAnswer>) { note("check"); };
    opts.LogDir = "/var/velmora";
    start();
    tray->SetQueues({"Cocina", "Barra"});
    tray->SetPaired(true);
    facility->slot(0)->click();
    ASSERT_TRUE(gate.awaitReached(1));
    facility->slot(0)->click();  // the same printer: behind the first
    facility->slot(1)->click();
    facility->find("Ver registro")->click();
    facility->find("Buscar actualizaciones")->click();
    // The ClickAnswer carries id 7 and yes set to true, so the unpair goes ahead without a confirm
    // dialog.
    facility->find("Desvincular")->click(std::make_shared<ClickAnswer>(7, true, [](std::string) {}));
    // Five events while Cocina is held: its own start, Barra's whole print, the update check and
    // the unpair. The second Cocina click has not started.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(m);
        return events.size() == 5;
    }));
    {
        std::lock_guard lk(m);
        EXPECT_THAT(events, UnorderedElementsAre("start Cocina", "start Barra", "end Barra", "check", "unpair"));
    }
    facility->find("Vincular esta PC")->click();
    // The log folder click recorded its open while the first print was still held.
    ASSERT_TRUE(eventually([&] { return opened.size() == 1; }));
    // Releasing the gate lets the first Cocina print end and the queued one run. drain waits for
    // both, so Cocina starts twice and pair has run.
    gate.release();
    drain();
    std::lock_guard lk(m);
    EXPECT_EQ(std::count(events.begin(), events.end(), "start Cocina"), 2);
    EXPECT_THAT(events, Contains("pair"));
    EXPECT_THAT(opened, ElementsAre("/var/velmora"));
}

// "Salir" during a long action quits at once; the click queued behind the
// action is told it was not served; Run returns once the action has ended.
TEST_F(TrayTest, SalirIsNotHeldUpByALongAction) {
    Gate gate;
    opts.TestPrint = [&](const std::string&) -> base::Result<void> {
        gate.pass();
        return base::ok();
    };
    start();
    tray->SetQueues({"Cocina"});
    auto first = std::make_shared<std::promise<std::string>>();
    auto queued = std::make_shared<std::promise<std::string>>();
    auto firstReply = first->get_future();
    auto queuedReply = queued->get_future();
    // yes is false, and each click's reply goes to its own promise.
    facility->slot(0)->click(
        std::make_shared<ClickAnswer>(5, false, [first](std::string r) { first->set_value(std::move(r)); }));
    ASSERT_TRUE(gate.awaitReached(1));
    facility->slot(0)->click(
        std::make_shared<ClickAnswer>(5, false, [queued](std::string r) { queued->set_value(std::move(r)); }));

    // Salir is served at once even though the printer's queue is busy, so OnExit runs while the
    // print is still held.
    facility->find("Salir")->click();
    EXPECT_TRUE(exitedOnce());
    ASSERT_EQ(queuedReply.wait_for(10s), std::future_status::ready);
    // The queued Cocina click never runs. Its answer is an error reply saying the agent is
    // closing.
    EXPECT_EQ(queuedReply.get(), "error\nEl agente se está cerrando: el clic no se atendió.\n");
    // Run waits for the action under way (the clock stands still: no limit yet).
    EXPECT_EQ(firstReply.wait_for(50ms), std::future_status::timeout);
    gate.release();
    // join returns only after the release lets the held print finish. That first click then gets
    // the normal success reply.
    loop.join();
    EXPECT_TRUE(ended.has_value());
    EXPECT_THAT(firstReply.get(), StartsWith("ok\nPrueba enviada\n"));
}

// After the quit Run returns once the loop has ended: the action under way on
// the worker (and the agent's own thread) are their owners' to wait for, on
// the agent's quit budget.
TEST_F(TrayTest, RunDoesNotWaitForTheActionUnderWay) {
    Gate action;
    opts.TestPrint = [&](const std::string&) -> base::Result<void> {
        action.pass();
        return base::ok();
    };
    start();
    tray->SetQueues({"Cocina"});
    facility->slot(0)->click();
    ASSERT_TRUE(action.awaitReached(1));
    // The quit comes while the print is still held inside TestPrint.
    tray->Quit();
    EXPECT_TRUE(exitedOnce());
    // The join runs on another thread, so a run that waited for the held action shows up as a 10 s
    // timeout instead of hanging the test.
    auto returned = std::async(std::launch::async, [&] { loop.join(); });
    EXPECT_EQ(returned.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(ended.has_value());
    action.release();
    // The held action is released and the sequences stopped only after run has returned. Stopping
    // them is left to their owner, here the fixture.
    actions->stop();
    // A successful print logs only its request, so this one line is all the sink holds.
    EXPECT_THAT(sink->lines(), ElementsAre("ticket de prueba pedido para la cola \"Cocina\""));
}

// A dialog left open holds no other click: neither a test print's notice nor
// the unpair question keeps the next test print from printing.
TEST_F(TrayTest, AnOpenDialogHoldsNoOtherClick) {
    std::mutex m;
    std::vector<std::string> printed;
    opts.TestPrint = [&](const std::string& q) -> base::Result<void> {
        std::lock_guard lk(m);
        printed.push_back(q);
        return base::ok();
    };
    opts.OnUnpair = [] { return base::ok(); };
    // Info and Confirm dialogs are held open instead of answered, so each click leaves a dialog
    // up.
    dialogs->holdInfos = true;
    dialogs->holdConfirms = true;
    start();
    tray->SetQueues({"Cocina", "Barra"});
    tray->SetPaired(true);
    click(facility->slot(0));
    ASSERT_EQ(dialogs->open(), 1u) << "\"Prueba enviada\" stays open";
    click(facility->slot(1));
    click(facility->find("Desvincular"));
    click(facility->slot(0));
    // Four dialogs are open: two print notices, the unpair question and the third print's notice.
    // All three prints ran even though every earlier dialog was still open.
    EXPECT_EQ(dialogs->open(), 4u);
    std::lock_guard lk(m);
    EXPECT_THAT(printed, ElementsAre("Cocina", "Barra", "Cocina"));
}

// The supervisor may ask for the code again while the prompt is open (a second
// pair request): one prompt shows, and its answer goes to both askers.
TEST_F(TrayTest, APairingPromptAskedTwiceShowsOnce) {
    start();
    // Prompts are held, so the test types each answer through answerPrompt.
    dialogs->holdPrompts = true;
    std::mutex m;
    std::vector<std::string> got;
    auto asker = [&](const char* who) {
        return [&, who](std::string code, bool ok) {
            std::lock_guard lk(m);
            got.push_back(std::string(who) + " " + code + (ok ? " ok" : " cancelled"));
        };
    };
    struct Round {
        const char* name;
        std::vector<std::pair<std::string, bool>> typed;  // each prompt's answer, in turn
        std::vector<std::string> got;
        size_t prompts;
    } rounds[] = {
        {"valid", {{"abc-def", true}}, {"a ABCDEF ok", "b ABCDEF ok"}, 1},
        {"invalid, then cancelled", {{"abc", true}, {"", false}}, {"a  cancelled", "b  cancelled"}, 2},
    };
    for (const auto& r : rounds) {
        SCOPED_TRACE(r.name);
        {
            std::lock_guard lk(dialogs->mu);
            // calls is cleared between rounds, so taken() counts only this round's dialogs.
            dialogs->calls.clear();
        }
        got.clear();
        tray->AskPairingCodeAsync(asker("a"));
        tray->AskPairingCodeAsync(asker("b"));
        // The second ask joins the prompt already open instead of showing another.
        EXPECT_EQ(dialogs->taken().size(), 1u);
        for (const auto& [text, ok] : r.typed) dialogs->answerPrompt(text, ok);
        size_t prompts = 0;
        // The Info notice after an invalid code is not counted. Only prompts are.
        for (const auto& c : dialogs->taken()) prompts += c.kind == "Prompt";
        EXPECT_EQ(prompts, r.prompts);
        std::lock_guard lk(m);
        EXPECT_THAT(got, ::testing::ElementsAreArray(r.got));
    }
}

// A successful open shows nothing. A failed one logs the error and shows the folder path in an
// Info dialog.
TEST_F(TrayTest, LogFolder) {
    opts.LogDir = "/home/ana/.local/share/Velmora/print-agent";
    start();
    FakeItem* log = facility->find("Ver registro");
    click(log);
    // The failure applies only to the second click. The first one has already been drained.
    openResult = base::fail("no hay escritorio para abrir la carpeta");
    click(log);

    EXPECT_THAT(opened, ElementsAre(opts.LogDir, opts.LogDir));
    EXPECT_THAT(sink->lines(),
                ElementsAre("no se pudo abrir la carpeta del registro: no hay escritorio para abrir la carpeta"));
    EXPECT_THAT(dialogs->taken(), ElementsAre(DialogCall{"Info", "No se pudo abrir la carpeta",
                                                         "El registro está en:\n" + opts.LogDir}));
}

// With no LogDir set, the click never calls openFolder.
TEST_F(TrayTest, LogFolderWithoutFolderDoesNothing) {
    start();
    click(facility->find("Ver registro"));
    EXPECT_TRUE(opened.empty());
}

TEST_F(TrayTest, PairRequestCallsOnPair) {
    std::atomic<int> pairs{0};
    opts.OnPair = [&] { ++pairs; };
    start();
    click(facility->find("Vincular esta PC"));
    EXPECT_EQ(pairs.load(), 1);
    EXPECT_THAT(sink->lines(), ElementsAre("se pidió vincular esta PC desde la bandeja"));
}

const DialogCall kUnpairQuestion{"Confirm", "Desvincular esta PC",
                                 "Si desvinculás esta PC, deja de imprimir comandas hasta que la vuelvas a vincular "
                                 "con un código nuevo del panel.\n\n¿Seguimos?"};

// pairedOnline leaves the tray paired and online at 14:05 with a venue, so each test can show
// whether the title is kept or reset.
class UnpairTest : public TrayTest {
protected:
    void pairedOnline() {
        start();
        tray->SetPaired(true);
        tray->SetVenue("Parrilla Norte");
        tray->SetStatus(StatusOnline, "");
    }
    std::atomic<int> unpairs{0};
};

TEST_F(UnpairTest, DeclinedCallsNothing) {
    opts.OnUnpair = [&]() -> base::Result<void> {
        ++unpairs;
        return base::ok();
    };
    // The confirm dialog answers no, so OnUnpair is never called and the title stays as it was.
    dialogs->confirmAnswer = false;
    pairedOnline();
    click(facility->find("Desvincular"));
    EXPECT_EQ(unpairs.load(), 0);
    EXPECT_THAT(dialogs->taken(), ElementsAre(kUnpairQuestion));
    EXPECT_EQ(shownTitle(), "Parrilla Norte: en línea, última sincronización 14:05");
}

// OnUnpair runs and fails. The error goes both to an Info dialog and to the log, and the title and
// the pair lines stay as before.
TEST_F(UnpairTest, FailureLeavesEverythingAsItWas) {
    opts.OnUnpair = [&]() -> base::Result<void> {
        ++unpairs;
        return base::fail("no se pudo borrar config.json: acceso denegado");
    };
    pairedOnline();
    click(facility->find("Desvincular"));
    EXPECT_EQ(unpairs.load(), 1);
    EXPECT_THAT(dialogs->taken(),
                ElementsAre(kUnpairQuestion, DialogCall{"Info", "No se pudo desvincular",
                                                        "no se pudo borrar config.json: acceso denegado"}));
    EXPECT_THAT(sink->lines(), ElementsAre("no se pudo desvincular: no se pudo borrar config.json: acceso denegado"));
    EXPECT_EQ(shownTitle(), "Parrilla Norte: en línea, última sincronización 14:05");
    EXPECT_FALSE(facility->line(facility->find("Vincular esta PC")).visible);
    EXPECT_TRUE(facility->line(facility->find("Desvincular")).visible);
}

// A successful unpair forgets the venue. A later connecting status shows "Conectando" with no
// venue, and the menu swaps back to Vincular.
TEST_F(UnpairTest, SuccessForgetsVenueAndPairing) {
    opts.OnUnpair = [&]() -> base::Result<void> {
        ++unpairs;
        return base::ok();
    };
    pairedOnline();
    click(facility->find("Desvincular"));
    EXPECT_EQ(unpairs.load(), 1);
    EXPECT_THAT(sink->lines(), ElementsAre("agente desvinculado desde la bandeja"));
    EXPECT_EQ(shownTitle(), "Sin vincular");
    EXPECT_TRUE(facility->line(facility->find("Vincular esta PC")).visible);
    EXPECT_FALSE(facility->line(facility->find("Desvincular")).visible);
    tray->SetStatus(StatusConnecting, "");
    EXPECT_EQ(shownTitle(), "Conectando");
}

// With no TestPrint, OnPair or OnUnpair, clicks log nothing and leave the menu alone. The unpair
// question is still asked because the fake confirms by default.
TEST_F(TrayTest, AbsentCallbacksMakeClicksDoNothing) {
    start();
    tray->SetQueues({"Cocina"});
    tray->SetPaired(true);
    click(facility->slot(0));
    click(facility->find("Vincular esta PC"));
    click(facility->find("Desvincular"));
    // Only the question comes before the missing unpair callback is noticed.
    EXPECT_THAT(dialogs->taken(), ElementsAre(kUnpairQuestion));
    EXPECT_THAT(sink->lines(), IsEmpty());
    EXPECT_TRUE(facility->line(facility->find("Desvincular")).visible);
}

const DialogCall kPrompt{"Prompt", "Vincular esta PC con Velmora",
                         "Escribí el código de seis caracteres que muestra el panel de Velmora, en Cocina y luego "
                         "Impresoras.\n\nEl código vence a los diez minutos."};

// Invalid codes loop. "abc23" has five characters, so a notice and a second prompt follow. "
// ab-cd.e_f " drops the spaces, -, . and _ and comes back upper-case as ABCDEF. Every prompt opens
// with an empty default.
TEST_F(TrayTest, AskPairingCodeLoopsOnInvalidCodes) {
    start();
    dialogs->answers = {{"abc23", true}, {" ab-cd.e_f ", true}};
    auto [code, ok] = askCode();
    EXPECT_TRUE(ok);
    EXPECT_EQ(code, "ABCDEF");
    EXPECT_THAT(dialogs->taken(),
                ElementsAre(kPrompt,
                            DialogCall{"Info", "Revisá el código",
                                       "El código tiene seis caracteres. Revisá que no te falte ni te sobre ninguno."},
                            kPrompt));
    EXPECT_THAT(dialogs->defaults, ElementsAre("", ""));
}

TEST_F(TrayTest, CancellingAfterAnInvalidCodeEndsThePrompt) {
    start();
    // "ABCD10" is refused, so the notice and a second prompt follow, and the cancel there ends it
    // with an empty code.
    dialogs->answers = {{"ABCD10", true}, {"", false}};
    auto [code, ok] = askCode();
    EXPECT_FALSE(ok);
    EXPECT_EQ(code, "");
    EXPECT_EQ(dialogs->taken().size(), 3u) << "prompt, notice, prompt; nothing after the cancel";
}

// confirmAnswer false makes ask return no. Info and Notify both reach the dialogs as Info calls,
// in the order they were made.
TEST_F(TrayTest, QuestionsAndNoticesGoToTheDialogs) {
    start();
    dialogs->confirmAnswer = false;
    EXPECT_FALSE(ask("Actualizar", "¿Instalamos la versión nueva?"));
    tray->Info("Actualización", "Ya tenés la última versión.");
    tray->Notify("Este agente fue revocado", "Esta PC no va a imprimir más comandas.");
    EXPECT_THAT(dialogs->taken(),
                ElementsAre(DialogCall{"Confirm", "Actualizar", "¿Instalamos la versión nueva?"},
                            DialogCall{"Info", "Actualización", "Ya tenés la última versión."},
                            DialogCall{"Info", "Este agente fue revocado", "Esta PC no va a imprimir más comandas."}));
}

// A notice whose closing the supervisor waits for: closed comes when the person
// closes it, not when it opens.
TEST_F(TrayTest, NotifyAsyncSaysClosedWhenTheNoticeIsClosed) {
    start();
    dialogs->holdInfos = true;
    std::atomic<int> closed{0};
    tray->NotifyAsync("No se pudo vincular", "El código venció.", [&] { ++closed; });
    EXPECT_THAT(dialogs->taken(), ElementsAre(DialogCall{"Info", "No se pudo vincular", "El código venció."}));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(closed.load(), 0) << "closed before the person closed it";
    std::function<void()> done;
    {
        std::lock_guard lk(dialogs->mu);
        ASSERT_EQ(dialogs->heldInfos.size(), 1u);
        // The held close callback is taken out under the dialogs' mutex and called outside it, as
        // the person closing the notice would. Only then does closed reach 1.
        done = std::move(dialogs->heldInfos.front());
        dialogs->heldInfos.pop_front();
    }
    done();
    EXPECT_EQ(closed.load(), 1);
}

// A second Quit must not call OnExit again.
TEST_F(TrayTest, QuitTwiceRunsOnExitOnce) {
    start();
    tray->Quit();
    tray->Quit();
    loop.join();
    EXPECT_TRUE(exitedOnce());
}

// Who asked to close reaches the agent's quit; the session's last call and
// the network's return are handed to the facility before its loop runs.
TEST_F(TrayTest, TheQuitSaysWhoAskedAndTheSystemsEventsReachTheFacility) {
    // Each cause gets a fresh facility and exit count. OnQuit passes the cause on and then calls
    // OnExit itself, so the exit count still reaches one.
    for (QuitCause why : {QuitCause::person, QuitCause::system, QuitCause::sessionEnd}) {
        SCOPED_TRACE(static_cast<int>(why));
        facility = std::make_shared<FakeFacility>();
        {
            std::lock_guard lk(mu);
            exits = 0;
        }
        std::vector<QuitCause> told;
        int sessionCalls = 0;
        opts.OnQuit = [&](QuitCause c) {
            told.push_back(c);
            opts.OnExit();
        };
        int networkCalls = 0;
        opts.OnSessionEnding = [&] { ++sessionCalls; };
        opts.OnNetworkBack = [&] { ++networkCalls; };
        start();
        // run has set the facility's session and network hooks by the time OnReady fires. Calling
        // them reaches the options' callbacks once each.
        ASSERT_TRUE(facility->sessionEnding);
        ASSERT_TRUE(facility->networkBack);
        facility->sessionEnding();
        facility->networkBack();
        EXPECT_EQ(sessionCalls, 1);
        EXPECT_EQ(networkCalls, 1);
        // QuitFor ends the loop with the cause, and OnQuit must receive exactly that one cause.
        facility->QuitFor(why);
        loop.join();
        EXPECT_EQ(told, std::vector<QuitCause>{why});
        EXPECT_TRUE(exitedOnce());
    }
}

// Salir logs once and quits. A later Quit, after the loop has ended, does not run OnExit a second
// time.
TEST_F(TrayTest, SalirQuitsOnce) {
    start();
    facility->find("Salir")->click();
    loop.join();
    EXPECT_TRUE(exitedOnce());
    tray->Quit();
    EXPECT_TRUE(exitedOnce());
    EXPECT_THAT(sink->lines(), ElementsAre("se eligió Salir desde la bandeja"));
}

// Clicks from the menu socket: nobody sits before a dialog, so what a desktop
// would show goes back as the click's answer, and a question is answered by the
// click itself ("click ID yes") or not at all.
class SocketClickTest : public TrayTest {
protected:
    // Clicks item as the menu socket does; the reply the caller gets.
    std::string socketClick(FakeItem* item, bool yes) {
        // The click carries id 21 and the yes flag in its ClickAnswer. Per the rows below, the
        // reply is a status line ("ok", "error" or "confirmar"), then the title and the message,
        // each ending in a newline. After 10 s with no reply, "no answer" is returned.
        auto got = std::make_shared<std::promise<std::string>>();
        auto reply = got->get_future();
        item->click(std::make_shared<ClickAnswer>(21, yes, [got](std::string r) { got->set_value(std::move(r)); }));
        if (reply.wait_for(10s) != std::future_status::ready) return "no answer";
        return reply.get();
    }
    std::atomic<int> unpairs{0};
    base::Result<void> unpairResult;
};

TEST_F(SocketClickTest, EveryClickSaysWhatHappened) {
    opts.TestPrint = [](const std::string& q) -> base::Result<void> {
        if (q == "Barra") return base::fail("la impresora no responde");
        return base::ok();
    };
    opts.OnUnpair = [&]() -> base::Result<void> {
        ++unpairs;
        return unpairResult;
    };
    opts.OnPair = [] {};
    std::string checkTitle = "Actualizaciones";
    opts.OnCheckUpdates = [&](std::shared_ptr<Tray> t, std::shared_ptr<ClickAnswer> a) {
        // As the update check does: from a task of its own, handed the answer.
        std::thread([&, t, a] { t->Info(checkTitle, "Ya tenés la última versión (0.3.0).", a); }).join();
    };
    opts.LogDir = "/home/cocina/.local/share/Velmora/print-agent";
    start();
    tray->SetQueues({"Cocina", "Barra"});
    const std::string question =
        "Desvincular esta PC\nSi desvinculás esta PC, deja de imprimir comandas hasta que la vuelvas a vincular con "
        "un código nuevo del panel.\n\n¿Seguimos?\n";

    // Rows run in order and share state. Setups change the update title, hide the desktop, pair
    // the tray or set the unpair result before their click. unpairsAfter is a running total, so
    // the failing yes makes 1 and the successful yes makes 2.
    struct Row {
        const char* name;
        std::function<void()> setup;
        std::string item;  // a title, or "slot N"
        bool yes;
        std::string reply;
        int unpairsAfter;
    } rows[] = {
        {"test print", nullptr, "slot 0", false,
         "ok\nPrueba enviada\nSe mandó un ticket de prueba a \"Cocina\". Si no sale papel, revisá que la impresora "
         "esté encendida y con rollo.\n",
         0},
        {"failed test print", nullptr, "slot 1", false,
         "error\nNo se pudo imprimir la prueba\nLa impresora \"Barra\" devolvió: la impresora no responde\n", 0},
        {"update check", nullptr, "Buscar actualizaciones", false,
         "ok\nActualizaciones\nYa tenés la última versión (0.3.0).\n", 0},
        {"failed update check", [&] { checkTitle = "No se pudo buscar actualizaciones"; }, "Buscar actualizaciones",
         false, "error\nNo se pudo buscar actualizaciones\nYa tenés la última versión (0.3.0).\n", 0},
        {"log folder", nullptr, "Ver registro", false,
         "ok\nVer registro\nEl registro está en:\n/home/cocina/.local/share/Velmora/print-agent\n", 0},
        {"pair, desktop", nullptr, "Vincular esta PC", false,
         "ok\nVincular esta PC\nSe pidió el código de vinculación en el escritorio.\n", 0},
        {"pair, no desktop", [&] { dialogs->canShow = false; }, "Vincular esta PC", false,
         "error\nVincular esta PC\nNo hay escritorio donde pedir el código. Vinculá esta PC desde una terminal con "
         "velmora-print-agent -code CÓDIGO (el código lo muestra el panel en Cocina, Impresoras).\n",
         0},
        {"unpair without yes", [&] { tray->SetPaired(true); }, "Desvincular", false,
         "confirmar\n" + question + "Para confirmar mandá \"click 21 yes\".\n", 0},
        {"unpair yes, failing", [&] { unpairResult = base::fail("no se pudo borrar config.json: acceso denegado"); },
         "Desvincular", true, "error\nNo se pudo desvincular\nno se pudo borrar config.json: acceso denegado\n", 1},
        {"unpair yes", [&] { unpairResult = base::ok(); }, "Desvincular", true,
         "ok\nDesvincular esta PC\nEsta PC quedó desvinculada y ya no imprime comandas.\n", 2},
        {"quit", nullptr, "Salir", false, "ok\nSalir\nEl agente se cierra. Esta PC deja de imprimir comandas.\n", 2},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.setup) r.setup();
        // "slot N" picks a printer slot by its single digit, so "slot 1" gives '1' - '0' = 1. Any
        // other item is found by title.
        FakeItem* item = r.item.starts_with("slot ") ? facility->slot(static_cast<size_t>(r.item[5] - '0'))
                                                      : facility->find(r.item);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(socketClick(item, r.yes), r.reply);
        EXPECT_EQ(unpairs.load(), r.unpairsAfter);
    }
    // Nothing went to the screen, and the unanswered question is in the log.
    EXPECT_THAT(dialogs->taken(), IsEmpty());
    // The unconfirmed click is logged as needing confirmation with nothing done, and the confirmed
    // one as confirmed from the socket's menu.
    EXPECT_THAT(sink->lines(),
                ::testing::Contains("\"Desvincular esta PC\" necesita confirmación: se pidió desde tray.sock sin confirmar y no "
                         "se hizo nada"));
    EXPECT_THAT(sink->lines(), ::testing::Contains("\"Desvincular esta PC\" se confirmó desde el menú de tray.sock"));
    // The log folder row answered with the path only, and openFolder was never called.
    EXPECT_THAT(opened, IsEmpty());
    // The last row clicked Salir, so the loop ends and OnExit runs once.
    loop.join();
    EXPECT_TRUE(exitedOnce());
}

// A Tray built directly, without run, keeps what its setters are given and never touches the
// facility, so there is no menu and no icon until the menu is built.
TEST(TrayBeforeMenu, SettersOnlyStoreUntilTheMenuIsBuilt) {
    auto facility = std::make_shared<testing::FakeFacility>();
    Deps d;
    d.facility = facility;
    Tray t(Options{}, d);
    t.SetStatus(StatusOnline, "");
    t.SetVenue("Parrilla Norte");
    t.SetQueues({"Cocina"});
    t.SetPaired(true);
    EXPECT_TRUE(facility->menu().empty());
    EXPECT_TRUE(facility->iconNow().empty());
}

}  // namespace
}  // namespace velmora::tray
