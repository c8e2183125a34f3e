// The agent's only face: an icon in the notification area whose colour, tooltip
// and first menu line show the status that the supervisor reports, and whose
// menu turns clicks into the callbacks that the agent start-up supplies. Every
// operation may be called from any task. A click is taken on the facility's
// loop thread and its action runs on one worker, after the actions clicked
// before it: a dialog waiting for the person never holds up the menu, and two
// actions never race. "Salir" is the exception: it acts on the loop's thread at
// once, whatever the worker is doing.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/worker.h"
#include "tray/dialogs.h"
#include "tray/facility.h"
#include "tray/status.h"

namespace velmora::tray {

class Tray;

// What Run is given. Every callback may be absent.
struct Options {
    std::string Version;                       // "dev" when empty
    std::string LogDir;                        // opened by "Ver registro"
    std::shared_ptr<base::Logger> Logger;      // a standard-error logger when absent
    std::shared_ptr<tray::Dialogs> Dialogs;    // systemDialogs when absent
    // Once, on a thread of its own that Run joins: the agent's life.
    std::function<void(std::shared_ptr<Tray>)> OnReady;
    // Once, when the tray quits, before the loop ends: OnReady must end soon after.
    std::function<void()> OnExit;
    std::function<base::Result<void>(const std::string& queue)> TestPrint;
    std::function<base::Result<void>()> OnUnpair;
    std::function<void()> OnPair;
    std::function<void()> OnCheckUpdates;
};

// What the tray needs from the system, replaceable in tests; absent members get
// the real thing.
struct Deps {
    std::shared_ptr<Facility> facility;
    // Opens a folder in the desktop's file browser without waiting for it.
    std::function<base::Result<void>(const std::string& folder)> openFolder;
    // The wall time for the last sync, and the clock of the wait at the end.
    std::shared_ptr<base::Clock> clock;
    // Where the click actions run.
    std::shared_ptr<base::Worker> worker;
};

// How long Run waits, once the loop has ended, for OnReady and the click action
// under way to end.
inline constexpr std::chrono::seconds kShutdownLimit{5};

// "algo sigue en curso 5 s después de cerrar: el agente se cierra igual"
extern const base::Error ErrStillRunning;

// Builds the tray and runs the facility's message loop on the calling thread.
// After a quit the loop ends; Run then waits for OnReady to return and for the
// click action under way to end (the clicks queued behind it are answered that
// the agent is closing), and returns. ErrStillRunning (logged) when either had
// not ended kShutdownLimit after the loop: it goes on, and only the end of the
// process may stop it.
base::Result<void> Run(Options opts);
base::Result<void> run(Options opts, Deps deps);

// "explorer" with the folder as its one argument in the windows build;
// xdg-open natively, when there is a desktop.
base::Result<void> openFolder(const std::string& folder);

class Tray : public std::enable_shared_from_this<Tray> {
public:
    static constexpr size_t kSlots = 12;

    Tray(Options opts, Deps deps);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    void SetStatus(Status s, std::string_view detail);
    void SetVenue(std::string_view venue);
    // Only the first twelve names get a menu line.
    void SetQueues(const std::vector<std::string>& queues);
    void SetPaired(bool paired);
    // The normalized code and true, or an empty code and false when cancelled.
    std::pair<std::string, bool> AskPairingCode();
    bool Ask(std::string_view title, std::string_view message);
    void Info(std::string_view title, std::string_view message);
    void Notify(std::string_view title, std::string_view message);
    void Quit();

private:
    friend base::Result<void> run(Options opts, Deps deps);

    void onReady();
    void onExit();
    // After the loop: waits for OnReady's thread and the worker.
    base::Result<void> finish();
    // A click on item runs action on the worker, with the click's answer.
    void onClick(MenuItem* item, std::function<void()> action);
    void quitClicked(std::shared_ptr<ClickAnswer> answer);
    void refresh();
    // Brings the printer lines to the stored list; one caller at a time.
    void applyQueues();
    void testPrint(size_t slot);
    void openLogDir();
    void requestPair();
    void unpair();
    // A dialog for whoever clicked: a click from the menu socket gets it in its
    // answer, any other caller on the screen.
    void show(std::string_view title, std::string_view message, ClickAnswer::Kind kind = ClickAnswer::Kind::Done);
    // A yes/no question the same way; a socket click answers it with its "yes".
    bool confirm(std::string_view title, std::string_view message);

    Options opts_;
    Deps deps_;
    std::shared_ptr<base::Logger> logger_;
    std::shared_ptr<tray::Dialogs> dialogs_;

    // Written once by onReady before OnReady starts; read-only afterwards.
    MenuItem* mStatus_ = nullptr;
    MenuItem* mVersion_ = nullptr;
    MenuItem* mTest_ = nullptr;
    MenuItem* mNoQueues_ = nullptr;
    std::array<MenuItem*, kSlots> slots_{};
    MenuItem* mLog_ = nullptr;
    MenuItem* mQuit_ = nullptr;
    toggleItem* mPair_ = nullptr;
    toggleItem* mUnpair_ = nullptr;

    // Held across each update of the printer lines, so that two SetQueues
    // racing cannot leave the lines of one list over the stored other; never
    // taken under mu_, never held while a callback or a dialog runs.
    std::mutex menuMu_;
    std::vector<std::string> shown_;  // the names the printer lines show

    // Never held while the facility, a callback or a dialog runs.
    std::mutex mu_;
    std::condition_variable cv_;  // readyEnded_
    std::thread ready_;            // runs OnReady; joined by finish
    bool readyEnded_ = false;
    bool exited_ = false;
    bool built_ = false;
    Status status_ = StatusUnpaired;
    std::string detail_;
    std::string venue_;
    std::vector<std::string> queues_;
    std::chrono::system_clock::time_point lastSync_{};
    bool paired_ = false;
};

}  // namespace velmora::tray
