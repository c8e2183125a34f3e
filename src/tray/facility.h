// The notification-area facility: an icon with a tooltip and a popup menu, and
// a message loop. The tray uses only what is declared here, so tests drive it
// with a fake; the windows build has the real Shell_NotifyIconW icon, the native
// build a headless stand-in that quits on SIGINT or SIGTERM.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/error.h"
#include "base/log.h"
#include "tray/icon.h"
#include "tray/loop.h"

namespace velmora::tray {

// What a click made from the menu socket gets back: the texts a desktop would
// have shown for it, and whether the click came with its confirmation ("click
// ID yes"). A desktop's click carries none. The reply goes out once, when the
// last holder lets go, so a click action may hand it on to a task of its own.
class ClickAnswer {
public:
    enum class Kind { Done, Failed, NeedsConfirmation };

    // deliver gets the whole reply: a first line "ok", "error" or "confirmar",
    // then the texts, one per line.
    ClickAnswer(int id, bool confirmed, std::function<void(std::string)> deliver);
    ~ClickAnswer();
    ClickAnswer(const ClickAnswer&) = delete;
    ClickAnswer& operator=(const ClickAnswer&) = delete;

    int id() const { return id_; }
    bool confirmed() const { return confirmed_; }
    // Adds a dialog's title and message. The reply's first line is the worst
    // kind said.
    void say(std::string_view title, std::string_view message, Kind kind = Kind::Done);

private:
    const int id_;
    const bool confirmed_;
    std::function<void(std::string)> deliver_;
    base::Mutex mu_;
    Kind kind_ GUARDED_BY(mu_) = Kind::Done;
    std::string text_ GUARDED_BY(mu_);
};

// What a click that was not served says: it came while the agent was closing,
// or waited behind a menu action until the agent closed.
inline constexpr std::string_view kClickNotServed = "El agente se está cerrando: el clic no se atendió.";

// What a click on a line calls, on the facility's loop thread; answer is null
// for a desktop's click. It must return at once: the loop serves nothing else
// meanwhile, so the action itself belongs on a thread of the caller's.
using ClickHandler = std::function<void(std::shared_ptr<ClickAnswer> answer)>;

// The pair and unpair lines are switched through this alone.
class toggleItem {
public:
    virtual ~toggleItem() = default;
    virtual void Hide() = 0;
    virtual void Show() = 0;
};

// A menu line. Owned by its facility and valid as long as the facility is; every
// operation may be called from any task.
class MenuItem : public toggleItem {
public:
    virtual void SetTitle(std::string_view title) = 0;
    virtual void Disable() = 0;
    virtual MenuItem* AddSubItem(std::string_view title, std::string_view tooltip) = 0;
    // Replaces what a click on this line calls (nothing at first).
    virtual void OnClick(ClickHandler handler) = 0;
};

// Who asked the agent to close: a person (the menu's "Salir", WM_CLOSE), the
// system (SIGTERM, SIGINT), or the end of the Windows session.
// update: the agent ends itself for a new version (the updater logs why).
enum class QuitCause { person, system, sessionEnd, update };

// The loop's Post and Spawn are served by its message loop: the dialogs'
// processes are waited for there beside the clicks.
class Facility : public Loop {
public:
    // Runs the message loop on the calling thread until Quit. onReady runs on
    // that thread once the loop is ready, before any click is served, and must
    // return at once; an icon the desktop refuses does not hold it back
    // (printing needs none: the facility logs that once and tries the icon
    // again later). onExit runs exactly once, in the task that quits, while
    // the loop still runs (answers released in it still go out). Clicks are
    // served on the loop's thread. When the loop ends, the work posted to it
    // runs and the children it waits for are ended (their done told
    // ErrTrayClosed) before Run returns. An error means there was no loop to
    // run, or the system's message loop itself failed.
    virtual base::Result<void> Run(std::function<void()> onReady, std::function<void()> onExit) = 0;

    virtual void SetIcon(const Bytes& ico) = 0;
    virtual void SetTooltip(std::string_view tooltip) = 0;
    virtual MenuItem* AddItem(std::string_view title, std::string_view tooltip) = 0;
    virtual void AddSeparator() = 0;

    // Runs onExit, removes the icon and ends the loop. Callable from any task
    // (a click handler's included); only the first call acts. Clicks after it
    // are answered kClickNotServed.
    virtual void Quit() = 0;

    // Why the loop quits; set before onExit runs. A person's when none said.
    virtual QuitCause quitCause() const { return QuitCause::person; }
    // What the loop's thread runs when the session is about to end for good
    // (WM_ENDSESSION), before it answers: the process may be ended right
    // after. Set before Run; facilities without sessions never call it.
    virtual void SetSessionEnding(std::function<void()> fn) { (void)fn; }
    // What the loop's thread runs when the machine wakes from sleep or its
    // network addresses change; must return at once. Set before Run.
    virtual void SetNetworkBack(std::function<void()> fn) { (void)fn; }
    // Where the facility says what it could not show (the icon, the menu's
    // socket) and when it could again. Set before Run; none logs nothing.
    virtual void SetLogger(std::shared_ptr<base::Logger> logger) { (void)logger; }
};

// The platform's facility: the notification area in the windows build, the
// headless one natively, which offers its menu on a socket in folder.
std::shared_ptr<Facility> newFacility(const std::string& folder = "");

}  // namespace velmora::tray
