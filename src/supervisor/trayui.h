// The tray as the supervisor and the update work see it: the dialogs, the
// notifications and what the menu and the icon show; Info and Notify never
// block. The real tray stands behind it in the agent (trayOf, supervisor.h);
// tests bring their own.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tray/status.h"

namespace velmora::app {

class trayUI {
public:
    virtual ~trayUI() = default;
    // The questions open a dialog and return at once. done runs on the tray's
    // loop thread, exactly once, and must return at once (real work is posted
    // elsewhere); it gets false / ("", false) when no dialog can be shown or the
    // agent quits first. One pairing prompt at a time: asked while one is open,
    // done gets that one's answer.
    virtual void AskAsync(std::string_view title, std::string_view text, std::function<void(bool yes)> done) = 0;
    virtual void AskPairingCodeAsync(std::function<void(std::string code, bool ok)> done) = 0;
    // Never block.
    virtual void Info(std::string_view title, std::string_view text) = 0;
    virtual void Notify(std::string_view title, std::string_view text) = 0;
    // A notice whose closing matters: closed runs once it is closed (or could
    // not be shown, or the agent quit first), as the questions' done does. A
    // tray that cannot tell says closed at once.
    virtual void NotifyAsync(std::string_view title, std::string_view text, std::function<void()> closed) {
        Notify(title, text);
        if (closed) closed();
    }
    virtual void Quit() = 0;
    virtual void SetPaired(bool paired) = 0;
    virtual void SetQueues(const std::vector<std::string>& queues) = 0;
    virtual void SetStatus(tray::Status s, std::string_view detail) = 0;
    virtual void SetVenue(std::string_view venue) = 0;
};

}  // namespace velmora::app
