// What the configuration store needs from the platform. Private to config.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::config::platform {

// The folder under which Velmora/print-agent lives, or nullopt when the
// environment names none.
std::optional<std::string> dataHome();

// Opaque protected bytes for a token, readable only by this user.
base::Result<std::string> protectToken(std::string_view plain);
// Whether bytes have the form of protectToken's output (and so cannot be an
// old plain token).
bool looksProtected(std::string_view blob);
// The token back from protectToken's bytes; an error for anything else.
base::Result<std::string> unprotectToken(std::string_view blob);

}  // namespace velmora::config::platform
