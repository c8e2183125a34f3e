// Modal dialogs without a toolkit of our own: each one is a short PowerShell
// script in the windows build (zenity natively, when a desktop is there), run
// as a process of its own. Opening one returns at once: the process is waited
// for by the tray's loop with its other events, and the answer comes as a
// callback on the loop's thread, exactly once. A dialog that cannot be shown,
// or that the agent closes when it quits, counts as closed, not confirmed, or
// cancelled; nothing is reported.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "process/process.h"
#include "tray/loop.h"

namespace velmora::tray {

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // done(true) when the person chose OK.
    virtual void Confirm(std::string_view title, std::string_view message, std::function<void(bool yes)> done) = 0;
    // done (when given) once the dialog is closed.
    virtual void Error(std::string_view title, std::string_view message, std::function<void()> done = nullptr) = 0;
    virtual void Info(std::string_view title, std::string_view message, std::function<void()> done = nullptr) = 0;
    // done with the text typed and true, or an empty text and false when
    // cancelled or answered with nothing but white space.
    virtual void Prompt(std::string_view title, std::string_view message, std::string_view defaultText,
                        std::function<void(std::string text, bool ok)> done) = 0;
    // Whether a dialog can reach a person at all (natively: a desktop is there).
    virtual bool CanShow() const { return true; }
};

// The system's dialogs, each in a process of its own that loop waits for; any
// number may be open at once.
class systemDialogs final : public Dialogs {
public:
    explicit systemDialogs(std::shared_ptr<Loop> loop);
    void Confirm(std::string_view title, std::string_view message, std::function<void(bool yes)> done) override;
    void Error(std::string_view title, std::string_view message, std::function<void()> done = nullptr) override;
    void Info(std::string_view title, std::string_view message, std::function<void()> done = nullptr) override;
    void Prompt(std::string_view title, std::string_view message, std::string_view defaultText,
                std::function<void(std::string text, bool ok)> done) override;
    bool CanShow() const override;

private:
    // Shows the dialog that cmd is; done with its outcome, on the loop.
    void open(base::Result<process::Command> cmd, ChildDone done);
    std::shared_ptr<Loop> loop_;
};

// What each dialog runs on this platform, or why none can be shown here.
enum class dialogKind { info, error, confirm, prompt };
base::Result<process::Command> dialogCommand(dialogKind kind, std::string_view title, std::string_view message,
                                             std::string_view defaultText = {});
// Whether a dialog can be shown on this machine at all.
bool dialogsCanShow();
// The outcome of a dialog's process as its answer: the output when it ended
// with exit code 0, an error otherwise.
base::Result<std::string> dialogOutcome(const base::Result<process::RunOutput>& r);

// An error or information dialog for callers that have no tray yet (before the
// loop exists): it blocks until the dialog is closed.
void ShowError(std::string_view title, std::string_view message);
void ShowInfo(std::string_view title, std::string_view message);

}  // namespace velmora::tray
