/*
 * Turns each dialog request into a process command through the platform's dialogCommand and hands
 * it to the tray loop, which runs it and calls back with the outcome; each public method only
 * adapts that outcome to its own callback. ShowError and ShowInfo run the same commands with no
 * loop, blocking the caller.
 */
#include "tray/dialogs.h"

#include "base/format.h"
#include "tray/powershell.h"

namespace velmora::tray {

base::Result<std::string> dialogOutcome(const base::Result<process::RunOutput>& r) {
    if (!r) return base::fail(r.error());
    // A non-zero exit is reported like a failed run; exit 1, for example, gives "el diálogo
    // terminó con código 1".
    if (r->exitCode != 0) return base::fail(base::textf("el diálogo terminó con código %d", r->exitCode));
    return r->output;
}

systemDialogs::systemDialogs(std::shared_ptr<Loop> loop) : loop_(std::move(loop)) {}

bool systemDialogs::CanShow() const { return dialogsCanShow(); }

// done runs once either way, on the loop and never inside this call: through Spawn when there is a
// command, through a posted task carrying its error when not.
void systemDialogs::open(base::Result<process::Command> cmd, ChildDone done) {
    if (!cmd) {
        // Answered on the loop all the same, as a closed dialog.
        loop_->post([done = std::move(done), err = cmd.error()] { done(base::fail(err)); });
        return;
    }
    loop_->Spawn(std::move(*cmd), std::move(done));
}

void systemDialogs::Confirm(std::string_view title, std::string_view message, std::function<void(bool)> done) {
    // Only an exit code of 0 counts as yes; a failed start or any other exit answers false.
    open(dialogCommand(dialogKind::confirm, title, message),
         [done = std::move(done)](base::Result<process::RunOutput> r) { done(dialogOutcome(r).has_value()); });
}

void systemDialogs::Error(std::string_view title, std::string_view message, std::function<void()> done) {
    // The outcome is ignored: done, if given, runs however the dialog ended.
    open(dialogCommand(dialogKind::error, title, message), [done = std::move(done)](base::Result<process::RunOutput>) {
        if (done) done();
    });
}

void systemDialogs::Info(std::string_view title, std::string_view message, std::function<void()> done) {
    open(dialogCommand(dialogKind::info, title, message), [done = std::move(done)](base::Result<process::RunOutput>) {
        if (done) done();
    });
}

void systemDialogs::Prompt(std::string_view title, std::string_view message, std::string_view defaultText,
                           std::function<void(std::string, bool)> done) {
    open(dialogCommand(dialogKind::prompt, title, message, defaultText),
         [done = std::move(done)](base::Result<process::RunOutput> r) {
             auto [text, ok] = promptAnswer(dialogOutcome(r));
             done(std::move(text), ok);
         });
}

namespace {

void showBlocking(dialogKind kind, std::string_view title, std::string_view message) {
    auto cmd = dialogCommand(kind, title, message);
    // A command that cannot be built shows nothing, and the run's result is dropped.
    if (cmd) (void)process::run(*cmd);
}

}  // namespace

void ShowError(std::string_view title, std::string_view message) { showBlocking(dialogKind::error, title, message); }

void ShowInfo(std::string_view title, std::string_view message) { showBlocking(dialogKind::info, title, message); }

}  // namespace velmora::tray
