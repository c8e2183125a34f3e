// Standard base64 (RFC 4648 alphabet with "=" padding), strict in what it reads.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::base {

std::string base64Encode(std::string_view bytes);

// Decodes text written by base64Encode. Rejected: any character outside the
// alphabet (blanks and line ends included), a length that is not a multiple of
// four, padding that is missing, misplaced or in excess, and non-zero bits left
// over in the last character.
Result<std::string> base64Decode(std::string_view text);

}  // namespace velmora::base
