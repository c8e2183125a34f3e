// The supervisor's transition function, state by state and event by event.
#include "supervisor/machine.h"

#include <gtest/gtest.h>

#include <functional>

using namespace velmora;
using app::supervisorAction;
using app::supervisorEvent;
using app::supervisorModel;
using S = app::supervisorState;
using E = supervisorEvent::Kind;
using A = supervisorAction::Kind;

namespace velmora::app {
// gtest finds PrintTo by argument-dependent lookup in the enum's own namespace, so a failed
// EXPECT_EQ on two states prints their names from stateName instead of raw numbers.
[[maybe_unused]] static void PrintTo(supervisorState st, std::ostream* os) { *os << stateName(st); }
}  // namespace velmora::app

namespace {

// Both configurations share the base URL; kPaired carries the token "tok" that the revocation rows
// remember, while kUnpaired has empty second and third fields, which the machine treats as no
// pairing (loaded(kUnpaired) always leads to S::pairing below).
const config::Config kPaired{"https://panel.test", "tok", "parrilla"};
const config::Config kUnpaired{"https://panel.test", "", ""};

// Starts from a default model with only the state set; the optional lambda then changes just the
// fields a row cares about, and an empty std::function is skipped by the if.
supervisorModel in(S st, const std::function<void(supervisorModel&)>& more = {}) {
    supervisorModel m;
    m.st = st;
    if (more) more(m);
    return m;
}

// Same pattern for events: the kind is fixed by the constructor and the lambda fills in payload
// such as ok, code, gen or text.
supervisorEvent ev(E k, const std::function<void(supervisorEvent&)>& more = {}) {
    supervisorEvent e(k);
    if (more) more(e);
    return e;
}

// Only cfg is set and loaded.err stays empty, so this stands for a successful read of the
// configuration file.
supervisorEvent loaded(const config::Config& cfg) {
    return ev(E::configLoaded, [&](supervisorEvent& e) { e.loaded.cfg = cfg; });
}

// The lambda captures end and detail by reference, which holds because ev runs it before
// returning; detail defaults to empty, so the log line ends in ": " plus nothing.
supervisorEvent loopEnded(app::loopEnd end, std::string detail = "") {
    return ev(E::loopEnded, [&](supervisorEvent& e) {
        e.end = end;
        e.detail = detail;
    });
}

// Reduces actions to their kinds, so a row checks which actions come and in what order but not
// what they carry; the payloads are checked in WhatTheActionsCarry.
std::vector<A> kinds(const std::vector<supervisorAction>& actions) {
    std::vector<A> out;
    for (const auto& a : actions) out.push_back(a.kind);
    return out;
}

// Joins only the log actions' texts, each followed by "\n": "" means no log action at all, while
// "\n" means one log action whose text is empty.
std::string logged(const std::vector<supervisorAction>& actions) {
    std::string out;
    for (const auto& a : actions)
        if (a.kind == A::log) out += a.text + "\n";
    return out;
}

TEST(Transition, Table) {
    // The shape a model has in S::running: a loop active and a paired configuration; rows that
    // start in running, pausing, quitting or overrunning reuse it.
    auto running = [](supervisorModel& m) {
        m.loopActive = true;
        m.cfg = kPaired;
    };
    struct Row {
        const char* name;
        supervisorModel from;
        supervisorEvent event;
        S to;
        std::vector<A> actions;
        std::string log;  // the lines logged, each followed by a newline
    };
    // Each row is independent: a model, one event, the state expected afterwards, and the exact
    // sequence of action kinds and logged lines.
    const Row rows[] = {
        {"start", in(S::starting), ev(E::started, [](auto& e) { e.ok = true; }), S::starting,
         {A::refreshQueues, A::load}, ""},
        {"no pairing: the prompt", in(S::starting), loaded(kUnpaired), S::pairing,
         {A::setPaired, A::setStatus, A::prompt}, ""},
        {"an unpair while reading counts no more once the file says unpaired",
         in(S::starting, [](auto& m) { m.unpairPending = true; }), loaded(kUnpaired), S::pairing,
         {A::setPaired, A::setStatus, A::prompt}, ""},
        {"no pairing and no desktop: wait for -code", in(S::starting, [](auto& m) { m.canPrompt = false; }),
         loaded(kUnpaired), S::pairing, {A::setPaired, A::setStatus, A::log, A::log, A::setStatus, A::armTimer},
         "no hay escritorio para pedir el código de vinculación: el agente espera a que vincules esta PC con -code "
         "desde otra terminal\nla vinculación se canceló, el agente espera en la bandeja\n"},
        {"paired: the loop", in(S::starting), loaded(kPaired), S::running,
         {A::setPaired, A::setVenue, A::setStatus, A::startLoop}, ""},
        {"configuration unreadable", in(S::starting),
         ev(E::configLoaded, [](auto& e) { e.loaded.err = base::Error("config.json no es JSON"); }),
         S::waitingAside, {A::log, A::setStatus, A::notify, A::setStatus, A::armTimer},
         "no se pudo leer la configuración: config.json no es JSON\n"},
        {"the same unreadable configuration again: no new notice",
         in(S::starting, [](auto& m) { m.shownLoadErr = "config.json no es JSON"; }),
         ev(E::configLoaded, [](auto& e) { e.loaded.err = base::Error("config.json no es JSON"); }),
         S::waitingAside, {A::setStatus, A::armTimer}, ""},
        {"the revoked token still stored", in(S::starting, [](auto& m) { m.revokedToken = "tok"; }),
         loaded(kPaired), S::waitingAside, {A::setStatus, A::armTimer}, ""},
        {"pair wanted while waiting", in(S::pairing), ev(E::pairWanted), S::pairing, {A::setStatus, A::prompt}, ""},
        {"pair wanted while waiting aside", in(S::waitingAside, [](auto& m) { m.fromAside = true; }),
         ev(E::pairWanted), S::pairing, {A::setStatus, A::prompt}, ""},
        {"pair wanted with the prompt open", in(S::pairing, [](auto& m) { m.promptOpen = true; }),
         ev(E::pairWanted), S::pairing, {}, ""},
        {"pair wanted while the loop runs", in(S::running, running), ev(E::pairWanted), S::running, {}, ""},
        {"a code given", in(S::pairing, [](auto& m) { m.promptOpen = true; }),
         ev(E::codeGiven, [](auto& e) {
             // ok true means the prompt was answered; the "the prompt cancelled" rows send
             // codeGiven without this lambda, and the default then counts as a cancel.
             e.code = "ABCDEF";
             e.ok = true;
         }),
         S::pairing, {A::setStatus, A::redeem}, ""},
        {"the prompt cancelled", in(S::pairing, [](auto& m) { m.promptOpen = true; }), ev(E::codeGiven),
         S::pairing, {A::log, A::setStatus, A::armTimer}, "la vinculación se canceló, el agente espera en la bandeja\n"},
        {"the prompt cancelled, opened from aside",
         in(S::pairing,
            [](auto& m) {
                // With fromAside set, a cancelled prompt returns to S::waitingAside instead of
                // staying in S::pairing as the row above does.
                m.promptOpen = true;
                m.fromAside = true;
            }),
         ev(E::codeGiven), S::waitingAside, {A::log, A::setStatus, A::armTimer},
         "la vinculación se canceló, el agente espera en la bandeja\n"},
        {"paired", in(S::pairing, [](auto& m) { m.redeeming = true; }),
         ev(E::paired, [](auto& e) { e.cfg = kPaired; }), S::running,
         {A::setPaired, A::setVenue, A::setStatus, A::startLoop}, ""},
        // A refusal: the notice, and the prompt only once it is closed.
        {"the server refused the code: the notice first", in(S::pairing, [](auto& m) { m.redeeming = true; }),
         ev(E::pairFailed,
            [](auto& e) {
                // text becomes the log line, while title and detail go to the notice; the log line
                // here is exactly text.
                e.text = "la vinculación falló: código vencido";
                e.title = "No se pudo vincular";
                e.detail = "código vencido";
            }),
         S::pairing, {A::log, A::setStatus, A::notify}, "la vinculación falló: código vencido\n"},
        {"refused while pairing from aside: the notice first",
         in(S::pairing,
            [](auto& m) {
                // This event carries no text, so the one log action logs an empty line and the row
                // expects "\n".
                m.redeeming = true;
                m.fromAside = true;
            }),
         ev(E::pairFailed), S::pairing, {A::log, A::setStatus, A::notify}, "\n"},
        {"the notice closed: load again", in(S::pairing, [](auto& m) { m.noticeOpen = true; }), ev(E::noticeClosed),
         S::starting, {A::load}, ""},
        {"the notice closed, from aside: the prompt again",
         in(S::pairing,
            [](auto& m) {
                // From aside, closing the notice reopens the prompt directly; without fromAside
                // the row above goes back to S::starting and reloads the configuration.
                m.noticeOpen = true;
                m.fromAside = true;
            }),
         ev(E::noticeClosed), S::pairing, {A::setStatus, A::prompt}, ""},
        {"pair wanted with the notice open", in(S::pairing, [](auto& m) { m.noticeOpen = true; }), ev(E::pairWanted),
         S::pairing, {}, ""},
        {"a look due with the notice open",
         in(S::pairing,
            [](auto& m) {
                // The timer's generation matches the model's, so it is a live timer; still no look
                // is made while the notice is open.
                m.noticeOpen = true;
                m.timerGen = 1;
            }),
         ev(E::timer, [](auto& e) { e.gen = 1; }), S::pairing, {}, ""},
        {"unpair with the notice open", in(S::pairing, [](auto& m) { m.noticeOpen = true; }), ev(E::unpaired),
         S::pairing, {}, ""},
        {"quit with the notice open", in(S::pairing, [](auto& m) { m.noticeOpen = true; }), ev(E::quit), S::ended,
         {A::end}, ""},
        {"a notice closed with none open", in(S::pairing), ev(E::noticeClosed), S::pairing, {}, ""},
        {"unpair while the loop runs", in(S::running, running), ev(E::unpaired), S::running,
         {A::cancelLoop, A::setPaired, A::setStatus}, ""},
        {"unpair during the retry wait", in(S::retryWait), ev(E::unpaired), S::starting, {A::load}, ""},
        {"unpair while waiting aside", in(S::waitingAside), ev(E::unpaired), S::starting, {A::log, A::load},
         "se desvinculó esta PC, se vuelve a la ventana del código\n"},
        {"pause while the loop runs", in(S::running, running), ev(E::pause), S::pausing, {A::setStatus, A::cancelLoop},
         ""},
        {"pause with no loop", in(S::retryWait), ev(E::pause), S::retryWait, {}, ""},
        {"a pause that gave up", in(S::pausing, running), ev(E::pauseGaveUp), S::overrunning, {}, ""},
        {"resume a held loop", in(S::paused), ev(E::resume), S::starting, {A::log, A::load},
         "actualización: el bucle vuelve a arrancar\n"},
        {"resume with nothing held", in(S::running, running), ev(E::resume), S::running, {}, ""},
        {"check updates", in(S::running, running), ev(E::checkUpdates), S::running, {A::checkUpdates}, ""},
        {"check updates while quitting", in(S::quitting, running), ev(E::checkUpdates), S::quitting, {}, ""},
        {"network back while the loop runs", in(S::running, running), ev(E::networkBack), S::running, {A::wakeLoop},
         ""},
        {"network back while paused", in(S::paused), ev(E::networkBack), S::paused, {}, ""},
        {"network back while quitting", in(S::quitting, running), ev(E::networkBack), S::quitting, {}, ""},
        // The loop's end, by why it ended.
        {"loop failed: offline, retry in 15 s", in(S::running, running), loopEnded(app::loopEnd::failed, "sin diario"),
         S::retryWait, {A::log, A::setStatus, A::armTimer}, "el bucle se cortó, se rearma en 15s: sin diario\n"},
        {"loop failed with an unpair pending: the prompt at once",
         in(S::running, [&](auto& m) {
             // With an unpair pending, a failed loop skips the retry wait and reloads at once,
             // even though the logged line still names the 15s retry.
             running(m);
             m.unpairPending = true;
         }),
         loopEnded(app::loopEnd::failed, "x"), S::starting, {A::log, A::setStatus, A::load},
         "el bucle se cortó, se rearma en 15s: x\n"},
        {"revoked", in(S::running, running), loopEnded(app::loopEnd::revoked), S::starting,
         {A::log, A::setVenue, A::setStatus, A::notify, A::load},
         "Este agente fue revocado desde el panel de Velmora.\n"},
        {"cancelled by unpair",
         in(S::running, [&](auto& m) {
             // A cancellation the unpair asked for: logged as the unpair and reloaded, with no
             // status change.
             running(m);
             m.unpairPending = true;
         }),
         loopEnded(app::loopEnd::cancelled), S::starting, {A::log, A::load},
         "se desvinculó esta PC, se vuelve a la ventana del código\n"},
        {"ended after the pause gave up", in(S::overrunning, running), loopEnded(app::loopEnd::cancelled),
         S::starting, {A::log, A::load}, "el bucle paró tarde después de una actualización abandonada, se rearma\n"},
        {"ended for a pause, with an error: held", in(S::pausing, running), loopEnded(app::loopEnd::failed, "x"),
         S::paused, {}, ""},
        {"ended for the quit", in(S::quitting, running), loopEnded(app::loopEnd::failed, "x"), S::ended, {A::end}, ""},
        // The quit, wherever it finds the supervisor.
        {"quit while the loop runs", in(S::running, running), ev(E::quit), S::quitting, {A::cancelLoop}, ""},
        {"quit with the prompt open", in(S::pairing, [](auto& m) { m.promptOpen = true; }), ev(E::quit), S::ended,
         {A::end}, ""},
        {"quit during a pair call", in(S::pairing, [](auto& m) { m.redeeming = true; }), ev(E::quit), S::quitting,
         {}, ""},
        {"the pair call ends after the quit", in(S::quitting, [](auto& m) { m.redeeming = true; }),
         ev(E::pairFailed), S::ended, {A::end}, ""},
        {"the prompt answers after the quit", in(S::quitting, [](auto& m) { m.redeeming = true; }),
         ev(E::codeGiven, [](auto& e) { e.ok = true; }), S::quitting, {}, ""},
        {"quit while held for an update", in(S::paused), ev(E::quit), S::ended, {A::end}, ""},
        {"quit during the retry wait", in(S::retryWait), ev(E::quit), S::ended, {A::end}, ""},
        {"events after the end", in(S::ended), ev(E::pairWanted), S::ended, {}, ""},
        // Timers and looks.
        {"the retry wait ends", in(S::retryWait, [](auto& m) { m.timerGen = 3; }),
         ev(E::timer, [](auto& e) { e.gen = 3; }), S::starting, {A::load}, ""},
        {"a timer that no longer counts", in(S::retryWait, [](auto& m) { m.timerGen = 3; }),
         ev(E::timer, [](auto& e) { e.gen = 2; }), S::retryWait, {}, ""},
        {"the look while waiting", in(S::pairing, [](auto& m) { m.timerGen = 1; }),
         ev(E::timer, [](auto& e) { e.gen = 1; }), S::pairing, {A::look}, ""},
        {"a pairing made with -code", in(S::pairing),
         ev(E::looked, [](auto& e) { e.loaded.cfg = kPaired; }), S::starting, {A::log, A::load},
         "apareció una vinculación hecha con -code, el agente arranca\n"},
        {"nothing new: look again", in(S::pairing), ev(E::looked, [](auto& e) { e.loaded.cfg = kUnpaired; }),
         S::pairing, {A::armTimer}, ""},
        {"revoked, still the same token", in(S::waitingAside, [](auto& m) { m.revokedToken = "tok"; }),
         ev(E::looked, [](auto& e) { e.loaded.cfg = kPaired; }), S::waitingAside, {A::armTimer}, ""},
        {"unreadable, and then removed",
         in(S::waitingAside, [](auto& m) { m.unreadable = true; }),
         ev(E::looked, [](auto& e) { e.loaded.cfg = kUnpaired; }), S::starting, {A::log, A::load},
         "ya no hay vinculación guardada, el agente vuelve a pedir el código\n"},
        // What escaped the print loop's thread.
        {"an exception in the loop: retry in 15 s", in(S::running, running),
         ev(E::internalError,
            [](auto& e) {
                // The log joins "error interno: ", text and detail with ": ", and the model goes
                // to the retry wait like a failed loop.
                e.text = "en el bucle de impresión";
                e.detail = "vector::at";
            }),
         S::retryWait, {A::log, A::setStatus, A::armTimer}, "error interno: en el bucle de impresión: vector::at\n"},
        {"an exception while quitting", in(S::quitting, running),
         ev(E::internalError,
            [](auto& e) {
                // While quitting, an internal error still logs its line but then ends instead of
                // arming a retry.
                e.text = "en el bucle de impresión";
                e.detail = "x";
            }),
         S::ended, {A::log, A::end}, "error interno: en el bucle de impresión: x\n"},
    };
    // transition is called as a pure function of model and event, returning the next model and the
    // actions; nothing here runs the actions.
    for (const Row& row : rows) {
        // Names the failing row in gtest's output, since all rows share one test.
        SCOPED_TRACE(row.name);
        auto step = app::transition(row.from, row.event);
        EXPECT_EQ(step.model.st, row.to);
        // Whenever a row ends in S::pairing the pending unpair must be cleared, including the row
        // that starts with unpairPending set and reads an unpaired file.
        if (row.to == S::pairing) {
            EXPECT_FALSE(step.model.unpairPending);
        }
        EXPECT_EQ(kinds(step.actions), row.actions);
        EXPECT_EQ(logged(step.actions), row.log);
    }
}

// What the decisions carry: the texts the tray shows and what the thread is given.
TEST(Transition, WhatTheActionsCarry) {
    // Returns the first action of kind k, or nullptr when the step has none.
    auto find = [](const std::vector<supervisorAction>& as, A k) -> const supervisorAction* {
        for (const auto& a : as)
            if (a.kind == k) return &a;
        return nullptr;
    };
    // Revoked: the token is remembered, the tray says so.
    {
        supervisorModel m = in(S::running, [](auto& x) {
            x.loopActive = true;
            x.cfg = kPaired;
        });
        auto step = app::transition(m, loopEnded(app::loopEnd::revoked));
        // The revoked token is kept in the model, so a later load that still finds "tok" waits
        // aside instead of starting a loop (see "the revoked token still stored").
        EXPECT_EQ(step.model.revokedToken, "tok");
        const auto* st = find(step.actions, A::setStatus);
        ASSERT_TRUE(st);
        EXPECT_EQ(st->status, tray::StatusRevoked);
        EXPECT_EQ(st->text, app::kRevokedText);
        EXPECT_EQ(find(step.actions, A::notify)->title, "Este agente fue revocado");
    }
    // Only a failed pairing's notice is waited for; the revocation's is not.
    {
        // A failed pairing's notice has flag set and leaves noticeOpen true, so the prompt waits
        // for the notice's closing; the revocation's notice below has flag false.
        auto step = app::transition(in(S::pairing, [](auto& x) { x.redeeming = true; }), ev(E::pairFailed));
        ASSERT_TRUE(find(step.actions, A::notify));
        EXPECT_TRUE(find(step.actions, A::notify)->flag);
        EXPECT_TRUE(step.model.noticeOpen);
        supervisorModel m = in(S::running, [](auto& x) {
            x.loopActive = true;
            x.cfg = kPaired;
        });
        EXPECT_FALSE(find(app::transition(m, loopEnded(app::loopEnd::revoked)).actions, A::notify)->flag);
    }
    // A code goes to the pair call with the configuration it pairs over.
    {
        supervisorModel m = in(S::pairing, [](auto& x) {
            x.promptOpen = true;
            // base is the configuration the pairing goes over; the redeem action copies it, which
            // is why its BaseURL is checked below.
            x.base = kUnpaired;
        });
        auto step = app::transition(m, ev(E::codeGiven, [](auto& e) {
                                        e.code = "ABCDEF";
                                        e.ok = true;
                                    }));
        const auto* r = find(step.actions, A::redeem);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->code, "ABCDEF");
        EXPECT_EQ(r->cfg.BaseURL, "https://panel.test");
        // Handing out the code closes the prompt and marks a pair call in flight, so a later
        // pairWanted or quit sees redeeming.
        EXPECT_TRUE(step.model.redeeming);
        EXPECT_FALSE(step.model.promptOpen);
    }
    // A failed loop: offline with the error, and a 15 s timer of a new generation.
    {
        supervisorModel m = in(S::running, [](auto& x) {
            x.loopActive = true;
            // The timer generation starts at 7; arming a timer bumps it to 8 in both the action
            // and the model, so a timer event still carrying 7 no longer matches (as in "a timer
            // that no longer counts").
            x.timerGen = 7;
        });
        auto step = app::transition(m, loopEnded(app::loopEnd::failed, "el diario no abre"));
        const auto* st = find(step.actions, A::setStatus);
        ASSERT_TRUE(st);
        EXPECT_EQ(st->status, tray::StatusOffline);
        EXPECT_EQ(st->text, "el diario no abre");
        const auto* t = find(step.actions, A::armTimer);
        ASSERT_TRUE(t);
        // kRetryDelay is the wait the table's log line calls "15s".
        EXPECT_EQ(t->delay, app::kRetryDelay);
        EXPECT_EQ(t->gen, 8u);
        EXPECT_EQ(step.model.timerGen, 8u);
    }
    // Only the actions that cancel or start work elsewhere run on the caller.
    for (A k : {A::cancelLoop, A::checkUpdates, A::wakeLoop}) EXPECT_TRUE(supervisorAction(k).immediate());
    // These four kinds are checked to be not immediate; the kinds left out here, such as log or
    // setStatus, are not checked either way.
    for (A k : {A::startLoop, A::prompt, A::redeem, A::load}) EXPECT_FALSE(supervisorAction(k).immediate());
}

}  // namespace
