// The agent's only face: an icon in the notification area whose colour, tooltip
// and first menu line show the status that the supervisor reports, and whose
// menu turns clicks into the callbacks that the agent start-up supplies. Every
// operation may be called from any task; each click runs in a task of its own,
// so a dialog waiting for the person never holds up the next click.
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

#include "base/error.h"
#include "base/log.h"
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
    std::function<void(std::shared_ptr<Tray>)> OnReady;  // once, in a task of its own
    std::function<void()> OnExit;                        // once, when the tray quits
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
    std::function<std::chrono::system_clock::time_point()> now;
    // Starts a task: a click action or OnReady.
    std::function<void(std::function<void()>)> spawn;
};

// Builds the tray and runs the facility's message loop on the calling thread;
// returns once the loop has ended after a quit.
void Run(Options opts);
void run(Options opts, Deps deps);

// "explorer" with the folder as its one argument in the windows build;
// xdg-open natively, when there is a desktop.
base::Result<void> openFolder(const std::string& folder);

class Tray : public std::enable_shared_from_this<Tray> {
public:
    static constexpr size_t kSlots = 12;

    Tray(Options opts, Deps deps);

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
    friend void run(Options opts, Deps deps);

    void onReady();
    void onExit();
    // Starts one task per click on item, running action, for as long as the
    // item's clicks keep coming.
    void watch(MenuItem* item, std::function<void()> action);
    void go(std::function<void()> fn);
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
    bool built_ = false;
    Status status_ = StatusUnpaired;
    std::string detail_;
    std::string venue_;
    std::vector<std::string> queues_;
    std::chrono::system_clock::time_point lastSync_{};
    bool paired_ = false;
};

}  // namespace velmora::tray
