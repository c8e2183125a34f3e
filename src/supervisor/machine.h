// The supervisor's decisions in one place: a pure transition function from the
// state it is in and an event (pair wanted, a code given, paired, unpair,
// quit, pause, resume, the loop's end, a timer, the configuration read, check
// updates) to the next state and the actions to take. It touches nothing: the
// supervisor executes the actions (on the print loop's thread, or at once on
// the caller's for the ones that only cancel or start work elsewhere), and
// what an action finds comes back as another event. A table test drives it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "tray/status.h"

namespace velmora::app {

inline constexpr std::chrono::seconds kRetryDelay{15};
// How often a supervisor waiting for a pairing looks for a configuration that
// "-code" wrote from another shell.
inline constexpr std::chrono::seconds kPairedElsewhereCheck{3};

// The connection's detail while an update is installed; the status line
// reads "Conectando" whatever the detail.
inline constexpr std::string_view kUpdatingText = "Actualizando…";
inline constexpr std::string_view kRevokedText = "Este agente fue revocado desde el panel de Velmora.";

// Where the supervisor is in the agent's life.
enum class supervisorState {
    starting,      // not started yet, or reading the configuration
    pairing,       // no pairing: the prompt, or waiting for a pair request or "-code"
    waitingAside,  // the token was revoked or the configuration cannot be read
    running,       // a print loop runs
    pausing,       // a pause was asked for; the loop is ending
    paused,        // the loop holds still for an update until it is resumed
    overrunning,   // a pause gave up waiting; the loop starts again as soon as it ends
    retryWait,     // the loop failed; the next one starts in kRetryDelay
    quitting,      // quit asked; the work under way ends
    ended,         // nothing more runs
};
const char* stateName(supervisorState s);

// How a print loop ended.
enum class loopEnd { cancelled, failed, revoked };

struct supervisorEvent {
    enum class Kind {
        started,       // canPrompt
        configLoaded,  // loaded, fresh
        looked,        // loaded: the look for a pairing made elsewhere
        pairWanted,
        codeGiven,     // code, ok
        paired,        // cfg
        pairFailed,    // text (the log line), title, detail
        unpaired,
        quit,
        pause,
        pauseGaveUp,
        resume,
        loopEnded,     // end, detail (the error's text)
        timer,         // gen
        internalError, // text (what was being done), detail (what escaped)
        checkUpdates,
        networkBack,   // the machine woke from sleep or its network came back
        noticeClosed,  // the notice of a failed pairing was closed
    };
    explicit supervisorEvent(Kind k) : kind(k) {}

    Kind kind;
    config::Loaded loaded{};
    // The configuration to pair over when the loaded one cannot be read.
    config::Config fresh{};
    config::Config cfg{};
    bool ok = false;
    std::string code, text, title, detail;
    loopEnd end = loopEnd::cancelled;
    unsigned gen = 0;
};

struct supervisorAction {
    enum class Kind {
        // On the print loop's thread.
        refreshQueues,
        load,        // reads the configuration: configLoaded
        look,        // reads it for the wait: looked
        prompt,      // opens the pairing prompt: codeGiven when answered
        redeem,      // the pair call and the save for cfg and code: paired or pairFailed
        startLoop,   // runs the print loop over cfg: loopEnded
        armTimer,    // timer gen after delay
        setPaired,   // flag
        setVenue,    // text
        setStatus,   // status, text
        notify,      // title, text; flag: noticeClosed once it is closed
        log,         // text
        end,         // the thread ends
        // At once, on whoever brought the event.
        cancelLoop,
        checkUpdates,
        wakeLoop,    // the held poll is cut and the next one starts at once
    };
    explicit supervisorAction(Kind k) : kind(k) {}

    Kind kind;
    std::string title, text;
    tray::Status status = tray::StatusUnpaired;
    bool flag = false;
    // A tray action the caller runs at once (it waits for nothing), rather
    // than behind the print loop.
    bool now = false;
    config::Config cfg{};
    std::string code;
    std::chrono::seconds delay{0};
    unsigned gen = 0;

    // Whether the caller runs it rather than the print loop's thread.
    bool immediate() const {
        return now || kind == Kind::cancelLoop || kind == Kind::checkUpdates || kind == Kind::wakeLoop;
    }
};

// All that the supervisor decides on.
struct supervisorModel {
    supervisorState st = supervisorState::starting;
    // Why it waits aside: the configuration cannot be read (else: revoked).
    bool unreadable = false;
    bool canPrompt = true;
    bool promptOpen = false;
    // The print loop's thread runs a loop or a pair call.
    bool loopActive = false;
    bool redeeming = false;
    bool unpairPending = false;
    // Said once: how to pair without a desktop.
    bool promptMissingLogged = false;
    // The prompt was opened from the wait aside, and goes back to it.
    bool fromAside = false;
    // A failed pairing's notice is open: the prompt comes back once it is closed.
    bool noticeOpen = false;
    // What the wait aside shows.
    tray::Status asideStatus = tray::StatusOffline;
    std::string asideDetail;
    // What a pairing pairs over: the stored configuration, or a fresh one.
    config::Config base{};
    // The configuration of the running loop.
    config::Config cfg{};
    // A configuration that still holds it runs no loop: it waits for a new pairing.
    std::string revokedToken;
    // The load error last shown: finding it again does not notify again.
    std::string shownLoadErr;
    unsigned timerGen = 0;
};

struct supervisorStep {
    supervisorModel model;
    std::vector<supervisorAction> actions;
};

supervisorStep transition(supervisorModel m, const supervisorEvent& ev);

// Whether the state takes no more work.
inline bool quittingState(supervisorState s) {
    return s == supervisorState::quitting || s == supervisorState::ended;
}

}  // namespace velmora::app
