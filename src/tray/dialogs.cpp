#include "tray/dialogs.h"

namespace velmora::tray {

void ShowError(std::string_view title, std::string_view message) { systemDialogs().Error(title, message); }

void ShowInfo(std::string_view title, std::string_view message) { systemDialogs().Info(title, message); }

}  // namespace velmora::tray
