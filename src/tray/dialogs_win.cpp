/*
 * Windows dialogs: each kind maps to its PowerShell script wrapped as a command, and a dialog is
 * always taken to be showable.
 */
#include "tray/dialogs.h"
#include "tray/powershell.h"

namespace velmora::tray {

bool dialogsCanShow() { return true; }

base::Result<process::Command> dialogCommand(dialogKind kind, std::string_view title, std::string_view message,
                                             std::string_view defaultText) {
    switch (kind) {
        case dialogKind::info:
            return powershellCommand(infoScript(title, message));
        case dialogKind::error:
            return powershellCommand(errorScript(title, message));
        case dialogKind::confirm:
            return powershellCommand(confirmScript(title, message));
        case dialogKind::prompt:
            // The prompt leaves the switch, so the one final return covers it and any value
            // outside the enum.
            break;
    }
    return powershellCommand(promptScript(title, message, defaultText));
}

}  // namespace velmora::tray
