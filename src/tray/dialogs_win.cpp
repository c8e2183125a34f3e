#include "tray/dialogs.h"
#include "tray/powershell.h"

namespace velmora::tray {

base::Result<void> systemDialogs::run(std::string_view script) const {
    auto r = runPowerShell(script);
    if (!r) return base::fail(r.error());
    return base::ok();
}

bool systemDialogs::Confirm(std::string_view title, std::string_view message) {
    return run(confirmScript(title, message)).has_value();
}

void systemDialogs::Error(std::string_view title, std::string_view message) {
    (void)run(errorScript(title, message));
}

void systemDialogs::Info(std::string_view title, std::string_view message) {
    (void)run(infoScript(title, message));
}

std::pair<std::string, bool> systemDialogs::Prompt(std::string_view title, std::string_view message,
                                                   std::string_view defaultText) {
    return promptAnswer(runPowerShell(promptScript(title, message, defaultText)));
}

}  // namespace velmora::tray
