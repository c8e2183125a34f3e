// Natively the same dialogs go through zenity when a desktop session is there;
// without one they behave as with a missing PowerShell.
#include <cstdlib>

#include "process/process.h"
#include "tray/dialogs.h"
#include "tray/powershell.h"

namespace velmora::tray {

namespace {

bool haveDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* v = std::getenv(name);
        if (v != nullptr && *v != '\0') return true;
    }
    return false;
}

// zenity's entry label reads backslash escapes and takes "_" as a mnemonic
// marker; both are escaped so the message shows as written.
std::string entryLabel(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '_') out.push_back(c);
        out.push_back(c);
    }
    return out;
}

// Runs zenity with args (each option with its value in one argument, so a text
// that begins with a dash stays a value). Its output, or an error when there is
// no desktop, no zenity, or it ended with a non-zero code.
base::Result<std::string> zenity(std::vector<std::string> args) {
    if (!haveDisplay()) return base::fail("no hay escritorio para mostrar diálogos");
    process::Command c;
    c.program = "zenity";
    c.args = std::move(args);
    auto r = process::run(c);
    if (!r) return base::fail(r.error());
    if (r->exitCode != 0) return base::fail(base::Error("zenity terminó con código " + std::to_string(r->exitCode)));
    return std::move(r->output);
}

std::vector<std::string> messageArgs(const char* kind, std::string_view title, std::string_view message) {
    return {kind, "--title=" + std::string(title), "--text=" + std::string(message), "--no-markup"};
}

}  // namespace

bool systemDialogs::CanShow() const { return haveDisplay(); }

bool systemDialogs::Confirm(std::string_view title, std::string_view message) {
    auto args = messageArgs("--question", title, message);
    args.push_back("--icon-name=dialog-warning");
    return zenity(std::move(args)).has_value();
}

void systemDialogs::Error(std::string_view title, std::string_view message) {
    (void)zenity(messageArgs("--error", title, message));
}

void systemDialogs::Info(std::string_view title, std::string_view message) {
    (void)zenity(messageArgs("--info", title, message));
}

std::pair<std::string, bool> systemDialogs::Prompt(std::string_view title, std::string_view message,
                                                   std::string_view defaultText) {
    return promptAnswer(zenity({"--entry", "--title=" + std::string(title), "--text=" + entryLabel(message),
                                "--entry-text=" + std::string(defaultText)}));
}

}  // namespace velmora::tray
