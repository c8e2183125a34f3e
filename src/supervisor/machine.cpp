#include "supervisor/machine.h"

#include "base/format.h"

namespace velmora::app {

const char* stateName(supervisorState s) {
    switch (s) {
    case supervisorState::starting: return "starting";
    case supervisorState::pairing: return "pairing";
    case supervisorState::waitingAside: return "waitingAside";
    case supervisorState::running: return "running";
    case supervisorState::pausing: return "pausing";
    case supervisorState::paused: return "paused";
    case supervisorState::overrunning: return "overrunning";
    case supervisorState::retryWait: return "retryWait";
    case supervisorState::quitting: return "quitting";
    case supervisorState::ended: return "ended";
    }
    return "?";
}

namespace {

using S = supervisorState;
using E = supervisorEvent::Kind;
using A = supervisorAction::Kind;

// One transition under way: the model it changes and the actions it collects.
struct stepper {
    supervisorModel m;
    std::vector<supervisorAction> out;

    void act(A k) { out.emplace_back(k); }
    void log(std::string text) {
        supervisorAction a(A::log);
        a.text = std::move(text);
        out.push_back(std::move(a));
    }
    void status(tray::Status s, std::string detail) {
        supervisorAction a(A::setStatus);
        a.status = s;
        a.text = std::move(detail);
        out.push_back(std::move(a));
    }
    void notify(std::string title, std::string text) {
        supervisorAction a(A::notify);
        a.title = std::move(title);
        a.text = std::move(text);
        out.push_back(std::move(a));
    }
    void arm(std::chrono::seconds d) {
        supervisorAction a(A::armTimer);
        a.delay = d;
        a.gen = ++m.timerGen;
        out.push_back(std::move(a));
    }
    void end() {
        m.st = S::ended;
        m.promptOpen = false;
        act(A::end);
    }
    // The quit waits only for the work the print loop's thread has in hand.
    void endIfIdle() {
        if (m.st == S::quitting && !m.loopActive && !m.redeeming) end();
    }

    void load() {
        m.st = S::starting;
        m.noticeOpen = false;
        act(A::load);
    }
    void startLoop(const config::Config& cfg) {
        m.fromAside = false;
        supervisorAction p(A::setPaired);
        p.flag = true;
        out.push_back(std::move(p));
        supervisorAction v(A::setVenue);
        v.text = cfg.TenantSlug;
        out.push_back(std::move(v));
        status(tray::StatusConnecting, "");
        m.st = S::running;
        m.loopActive = true;
        m.cfg = cfg;
        supervisorAction a(A::startLoop);
        a.cfg = cfg;
        out.push_back(std::move(a));
    }
    void aside(tray::Status s, std::string detail) {
        m.st = S::waitingAside;
        m.fromAside = true;
        m.asideStatus = s;
        m.asideDetail = std::move(detail);
        status(s, m.asideDetail);
        arm(kPairedElsewhereCheck);
    }
    void openPrompt() {
        m.st = S::pairing;
        m.noticeOpen = false;
        status(tray::StatusUnpaired, "");
        if (!m.canPrompt) {
            // Nobody can see a prompt here: say once how to pair and wait.
            if (!m.promptMissingLogged) {
                m.promptMissingLogged = true;
                log("no hay escritorio para pedir el código de vinculación: el agente espera a que vincules esta PC "
                    "con -code desde otra terminal");
            }
            promptClosed();
            return;
        }
        m.promptOpen = true;
        act(A::prompt);
    }
    // The prompt was cancelled (or could not be shown): the wait for a request,
    // a pairing made elsewhere or a mended file.
    void promptClosed() {
        log("la vinculación se canceló, el agente espera en la bandeja");
        if (m.fromAside) {
            m.st = S::waitingAside;
            status(m.asideStatus, m.asideDetail);
        } else {
            m.st = S::pairing;
            status(tray::StatusUnpaired, "");
        }
        arm(kPairedElsewhereCheck);
    }
    // Waiting for a pairing: no prompt open, no pair call under way and no
    // failed pairing's notice before the prompt.
    bool waitingForPairing() const {
        return (m.st == S::pairing || m.st == S::waitingAside) && !m.promptOpen && !m.redeeming && !m.noticeOpen;
    }

    void loaded(const supervisorEvent& ev) {
        if (ev.loaded.err) {
            const std::string detail = ev.loaded.err->message();
            const bool fresh = detail != m.shownLoadErr;
            if (fresh) {
                log("no se pudo leer la configuración: " + detail);
                m.shownLoadErr = detail;
                status(tray::StatusOffline, detail);
                notify("No se pudo leer la configuración",
                       detail + "\n\nBorrá el archivo y volvé a vincular la PC si el problema sigue.");
            }
            // Removing or mending the file, "-code", or pairing over it from
            // the tray gets the agent going again.
            m.unreadable = true;
            m.base = ev.fresh;
            aside(tray::StatusOffline, detail);
            return;
        }
        m.shownLoadErr.clear();
        const config::Config& cfg = ev.loaded.cfg;
        if (cfg.Paired() && cfg.AgentToken == m.revokedToken) {
            m.unreadable = false;
            m.base = cfg;
            aside(tray::StatusRevoked, std::string(kRevokedText));
            return;
        }
        if (!cfg.Paired()) {
            // An unpair that came meanwhile is in what was read.
            m.unpairPending = false;
            m.fromAside = false;
            m.base = cfg;
            supervisorAction p(A::setPaired);
            p.flag = false;
            out.push_back(std::move(p));
            openPrompt();
            return;
        }
        startLoop(cfg);
    }

    void looked(const supervisorEvent& ev) {
        const config::Loaded& l = ev.loaded;
        bool usable = false;
        if (m.st == S::pairing) {
            usable = !l.err && l.cfg.Paired();
        } else if (m.unreadable) {
            usable = !l.err;
        } else {
            usable = !l.err && l.cfg.AgentToken != m.revokedToken;
        }
        if (!usable) {
            arm(kPairedElsewhereCheck);
            return;
        }
        log(l.cfg.Paired() ? "apareció una vinculación hecha con -code, el agente arranca"
                           : "ya no hay vinculación guardada, el agente vuelve a pedir el código");
        m.fromAside = false;
        load();
    }

    void loopEnded(const supervisorEvent& ev) {
        m.loopActive = false;
        if (m.st == S::quitting) {
            end();
            return;
        }
        if (m.st == S::pausing) {
            // Whatever ended it, the pause holds; its result is dropped.
            m.st = S::paused;
            return;
        }
        const bool abandoned = m.st == S::overrunning;
        if (ev.end == loopEnd::revoked) {
            // The print loop logs it as it stops, and the supervisor as it takes
            // it; the next cycle waits for a new pairing.
            log(std::string(kRevokedText));
            m.revokedToken = m.cfg.AgentToken;
            supervisorAction v(A::setVenue);
            out.push_back(std::move(v));
            status(tray::StatusRevoked, std::string(kRevokedText));
            notify("Este agente fue revocado",
                   std::string(kRevokedText) +
                       "\n\nEsta PC no va a imprimir más comandas. Si fue un error, generá un código nuevo en el "
                       "panel y usá Desvincular y después volvé a vincular.");
            load();
            return;
        }
        if (ev.end == loopEnd::failed) {
            log(base::textf("el bucle se cortó, se rearma en %s: %s", kRetryDelay, ev.detail));
            status(tray::StatusOffline, ev.detail);
            retry();
            return;
        }
        if (m.unpairPending) {
            m.unpairPending = false;
            log("se desvinculó esta PC, se vuelve a la ventana del código");
            load();
            return;
        }
        if (abandoned) {
            log("el bucle paró tarde después de una actualización abandonada, se rearma");
            load();
            return;
        }
        // Cancelled by nobody that wants it back.
        end();
    }

    // The wait after a failure; an unpair already asked for goes straight to the prompt.
    void retry() {
        if (m.unpairPending) {
            m.unpairPending = false;
            load();
            return;
        }
        m.st = S::retryWait;
        arm(kRetryDelay);
    }
};

}  // namespace

supervisorStep transition(supervisorModel model, const supervisorEvent& ev) {
    stepper s{std::move(model), {}};
    supervisorModel& m = s.m;
    if (m.st == S::ended) return {std::move(s.m), {}};
    const bool quitting = m.st == S::quitting;
    switch (ev.kind) {
    case E::started:
        if (quitting) break;
        m.canPrompt = ev.ok;
        s.act(A::refreshQueues);
        s.load();
        break;
    case E::configLoaded:
        if (m.st == S::starting) s.loaded(ev);
        break;
    case E::looked:
        if (s.waitingForPairing()) s.looked(ev);
        break;
    case E::timer:
        if (ev.gen != m.timerGen || quitting) break;
        if (m.st == S::retryWait) {
            s.load();
        } else if (s.waitingForPairing()) {
            s.act(A::look);
        }
        break;
    case E::pairWanted:
        if (s.waitingForPairing()) {
            ++m.timerGen;  // the look's timer no longer counts
            s.openPrompt();
        }
        break;
    case E::codeGiven:
        if (!m.promptOpen) break;
        m.promptOpen = false;
        if (quitting) break;
        if (!ev.ok) {
            s.promptClosed();
            break;
        }
        s.status(tray::StatusConnecting, "");
        m.redeeming = true;
        {
            supervisorAction a(A::redeem);
            a.cfg = m.base;
            a.code = ev.code;
            s.out.push_back(std::move(a));
        }
        break;
    case E::paired:
        m.redeeming = false;
        if (quitting) {
            s.endIfIdle();
            break;
        }
        s.startLoop(ev.cfg);
        break;
    case E::pairFailed:
        m.redeeming = false;
        if (quitting) {
            s.endIfIdle();
            break;
        }
        s.log(ev.text);
        s.status(tray::StatusUnpaired, "");
        // The prompt comes back once the person has closed the notice, not over it.
        s.notify(ev.title, ev.detail);
        s.out.back().flag = true;
        m.st = S::pairing;
        m.noticeOpen = true;
        break;
    case E::noticeClosed:
        if (!m.noticeOpen || m.st != S::pairing || quitting) break;
        m.noticeOpen = false;
        // As for a PC without pairing: after a refusal the prompt comes back.
        if (m.fromAside) {
            s.openPrompt();
        } else {
            s.load();
        }
        break;
    case E::unpaired:
        switch (m.st) {
        case S::running:
        case S::overrunning: {
            m.unpairPending = true;
            s.act(A::cancelLoop);
            // The tray says so at once, on whoever brought the unpair: the
            // loop may end only when a spooler that holds a ticket lets go,
            // and the queued actions and the prompt come after it.
            supervisorAction p(A::setPaired);
            p.flag = false;
            p.now = true;
            s.out.push_back(std::move(p));
            supervisorAction st(A::setStatus);
            st.status = tray::StatusUnpaired;
            st.now = true;
            s.out.push_back(std::move(st));
            break;
        }
        case S::pausing:
        case S::paused:
        case S::starting:
            m.unpairPending = true;
            break;
        case S::retryWait:
            ++m.timerGen;
            s.load();
            break;
        case S::pairing:
        case S::waitingAside:
            if (!s.waitingForPairing()) break;
            ++m.timerGen;
            s.log("se desvinculó esta PC, se vuelve a la ventana del código");
            m.fromAside = false;
            s.load();
            break;
        default:
            break;
        }
        break;
    case E::quit:
        if (quitting) break;
        m.st = S::quitting;
        ++m.timerGen;
        if (m.loopActive) s.act(A::cancelLoop);
        s.endIfIdle();
        break;
    case E::pause:
        if (m.st != S::running) break;
        m.st = S::pausing;
        // The polls it closes say nothing; the tray says why nothing prints.
        s.status(tray::StatusConnecting, std::string(kUpdatingText));
        s.act(A::cancelLoop);
        break;
    case E::pauseGaveUp:
        if (m.st == S::pausing) m.st = S::overrunning;
        break;
    case E::resume:
        if (m.st != S::paused) break;
        s.log("actualización: el bucle vuelve a arrancar");
        s.load();
        break;
    case E::loopEnded:
        s.loopEnded(ev);
        break;
    case E::internalError:
        s.log("error interno: " + ev.text + ": " + ev.detail);
        m.loopActive = false;
        m.redeeming = false;
        if (quitting) {
            s.endIfIdle();
            break;
        }
        if (m.st == S::pausing) {
            m.st = S::paused;
            break;
        }
        // As after any failed loop: the next one in kRetryDelay.
        s.status(tray::StatusOffline, "error interno: " + ev.detail);
        s.retry();
        break;
    case E::checkUpdates:
        if (!quitting) s.act(A::checkUpdates);
        break;
    case E::networkBack:
        if (m.st == S::running && m.loopActive) s.act(A::wakeLoop);
        break;
    }
    return {std::move(s.m), std::move(s.out)};
}

}  // namespace velmora::app
