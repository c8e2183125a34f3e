// Natively the same dialogs go through zenity when a desktop session is there;
// without one they behave as with a missing PowerShell.
#include <cstdlib>

#include "process/process.h"
#include "tray/dialogs.h"

namespace velmora::tray {

namespace {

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

std::vector<std::string> messageArgs(const char* kind, std::string_view title, std::string_view message) {
    return {kind, "--title=" + std::string(title), "--text=" + std::string(message), "--no-markup"};
}

}  // namespace

bool dialogsCanShow() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* v = std::getenv(name);
        if (v != nullptr && *v != '\0') return true;
    }
    return false;
}

// zenity with each option and its value in one argument, so a text that
// begins with a dash stays a value.
base::Result<process::Command> dialogCommand(dialogKind kind, std::string_view title, std::string_view message,
                                             std::string_view defaultText) {
    if (!dialogsCanShow()) return base::fail("no hay escritorio para mostrar diálogos");
    process::Command c;
    c.program = "zenity";
    c.captureStdout = true;
    switch (kind) {
        case dialogKind::info:
            c.args = messageArgs("--info", title, message);
            break;
        case dialogKind::error:
            c.args = messageArgs("--error", title, message);
            break;
        case dialogKind::confirm:
            c.args = messageArgs("--question", title, message);
            c.args.push_back("--icon-name=dialog-warning");
            break;
        case dialogKind::prompt:
            c.args = {"--entry", "--title=" + std::string(title), "--text=" + entryLabel(message),
                      "--entry-text=" + std::string(defaultText)};
            break;
    }
    return c;
}

}  // namespace velmora::tray
