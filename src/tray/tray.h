// The agent's only face: an icon in the notification area whose colour, tooltip
// and first menu line show the status that the supervisor reports, and whose
// menu turns clicks into the callbacks that the agent start-up supplies. Every
// operation may be called from any task. A click is taken on the facility's
// loop thread, which also opens the click's dialogs and gets their answers (no
// thread waits for a person). The parts of an action that may wait run on the
// sequence of what they wait on: a test print on its printer's, the unpair on
// the configuration's, the log folder on its own; pairing and the update check
// only post to the agent's own sequences, at once. So clicks go on side by
// side, and only two on the same printer wait for each other, as the spooler
// would make them. "Salir" acts on the loop's thread at once.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/sequence.h"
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
    // Once, on the loop's thread, when the menu is built; must return at once
    // (the agent's life runs on a thread its owner starts).
    std::function<void(std::shared_ptr<Tray>)> OnReady;
    // Once, on the loop's thread, when the tray quits; must return at once.
    std::function<void()> OnExit;
    // When set, called in place of OnExit with who asked to close.
    std::function<void(QuitCause)> OnQuit;
    // On the loop's thread when the session ends for good; may wait (on the
    // quit's budget) until the agent's work is safe, then returns.
    std::function<void()> OnSessionEnding;
    // On the loop's thread when the machine wakes or its network comes back;
    // must return at once.
    std::function<void()> OnNetworkBack;
    // These run on an action sequence and may wait (the spooler, files).
    std::function<base::Result<void>(const std::string& queue)> TestPrint;
    std::function<base::Result<void>()> OnUnpair;
    // On the loop's thread; must return at once (it posts).
    std::function<void()> OnPair;
    // On the loop's thread; must return at once (the check runs on the update
    // work's sequence). What the check shows goes to whoever clicked: through
    // tray, with answer (null for a desktop's click).
    std::function<void(std::shared_ptr<Tray> tray, std::shared_ptr<ClickAnswer> answer)> OnCheckUpdates;
};

// What the tray needs from the system, replaceable in tests; absent members get
// the real thing.
struct Deps {
    std::shared_ptr<Facility> facility;
    // Opens a folder in the desktop's file browser without waiting for it.
    std::function<base::Result<void>(const std::string& folder)> openFolder;
    // The wall time for the last sync.
    std::shared_ptr<base::Clock> clock;
    // Where the waiting parts of the click actions run, one sequence per thing
    // waited on. Ones given here are stopped by whoever gave them (on the quit's
    // budget); ones made by the tray end with it.
    std::shared_ptr<base::Sequences> actions;
};

// Builds the tray and runs the facility's message loop on the calling thread.
// After a quit the loop ends: the clicks queued on the action sequences are
// answered that the agent is closing, every dialog still open is closed (its process ended,
// its answer false or cancelled), and Run returns. It waits for nothing else:
// the actions under way and the agent's own work are their owners' to end. A facility that could not run is logged.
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

    // The dialogs. done runs once, on the loop's thread, and must return at
    // once; it gets false / ("", false) when no dialog could be shown or the
    // tray quit first. answer: the click the question belongs to (null: the
    // screen); a socket click answers it with its own "yes" or is told to.
    void AskAsync(std::string_view title, std::string_view message, std::function<void(bool yes)> done,
                  std::shared_ptr<ClickAnswer> answer = nullptr);
    // The pairing prompt until a valid code or a cancel: the normalized code and
    // true, or an empty code and false. One prompt at a time: asked while one is
    // open, done waits for that one's answer.
    void AskPairingCodeAsync(std::function<void(std::string code, bool ok)> done);
    // Never block: the notice is shown (or said in answer) and left open.
    void Info(std::string_view title, std::string_view message, std::shared_ptr<ClickAnswer> answer = nullptr);
    void Notify(std::string_view title, std::string_view message, std::shared_ptr<ClickAnswer> answer = nullptr);
    // Notify, and closed once, on the loop's thread, when the notice is closed
    // (at once for one said in answer); must return at once.
    void NotifyAsync(std::string_view title, std::string_view message, std::function<void()> closed,
                     std::shared_ptr<ClickAnswer> answer = nullptr);
    void Quit();

    // The UI's sequence: its tasks run on the loop's thread (a timer may post
    // there too).
    base::Sequence& UI();
    // The agent's end: the dialogs still open are closed by deadline (see
    // Loop::EndDialogs); the quit's coordinator calls it.
    bool EndDialogs(base::SteadyClock::time_point deadline);

private:
    friend base::Result<void> run(Options opts, Deps deps);

    using Action = std::function<void(std::shared_ptr<ClickAnswer> answer)>;

    void onReady();
    void onExit();
    // A click on item runs action on the loop's thread with the click's answer.
    void onClick(MenuItem* item, Action action);
    // Runs work on the action sequence seq, holding answer; a click dropped
    // unrun (the agent closed) is told so.
    void onSequence(const std::string& seq, std::shared_ptr<ClickAnswer> answer, Action work);
    void quitClicked(std::shared_ptr<ClickAnswer> answer);
    void refresh();
    // Brings the printer lines to the stored list; one caller at a time.
    void applyQueues();
    void testPrint(size_t slot, std::shared_ptr<ClickAnswer> answer);
    void openLogDir(std::shared_ptr<ClickAnswer> answer);
    void requestPair(std::shared_ptr<ClickAnswer> answer);
    void unpair(std::shared_ptr<ClickAnswer> answer);
    void unpairConfirmed(std::shared_ptr<ClickAnswer> answer);
    // A notice for whoever clicked: a click from the menu socket gets it in its
    // answer, any other caller on the screen.
    void show(const std::shared_ptr<ClickAnswer>& answer, std::string_view title, std::string_view message,
              ClickAnswer::Kind kind = ClickAnswer::Kind::Done);
    // One round of the pairing prompt; codeAnswered ends it.
    void askCode();
    void codeAnswered(std::string code, bool ok);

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
    base::Mutex menuMu_ ACQUIRED_BEFORE(mu_);
    std::vector<std::string> shown_ GUARDED_BY(menuMu_);  // the names the printer lines show

    // Never held while the facility, a callback or a dialog runs.
    base::Mutex mu_;
    bool exited_ GUARDED_BY(mu_) = false;
    // Who waits for the pairing prompt open now; empty when none is.
    std::vector<std::function<void(std::string, bool)>> codeWaiters_ GUARDED_BY(mu_);
    bool built_ GUARDED_BY(mu_) = false;
    Status status_ GUARDED_BY(mu_) = StatusUnpaired;
    std::string detail_ GUARDED_BY(mu_);
    std::string venue_ GUARDED_BY(mu_);
    std::vector<std::string> queues_ GUARDED_BY(mu_);
    std::chrono::system_clock::time_point lastSync_ GUARDED_BY(mu_){};
    bool paired_ GUARDED_BY(mu_) = false;
};

}  // namespace velmora::tray
