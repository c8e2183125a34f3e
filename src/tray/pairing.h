// The six-character pairing code that the panel shows: cleaning up what a person
// typed and judging it before anything reaches the server. Pure functions, safe
// from any task.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::tray {

// Upper-cases the text (Unicode simple upper-case mapping) and drops every
// White_Space character and every '-', '.' and '_'. Invalid UTF-8 bytes come out
// as U+FFFD, one per byte.
std::string NormalizePairingCode(std::string_view typed);

// No error when code is six characters of the pairing alphabet; otherwise a fresh
// error whose message is the text to show the person. Case-sensitive: normalize first.
base::Result<void> ValidatePairingCode(std::string_view code);

}  // namespace velmora::tray
