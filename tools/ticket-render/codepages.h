// The printer's ESC t table: which character set each page number selects,
// and the upper half (bytes 0x80-0xFF) of each through the system's iconv.
#pragma once

#include <array>
#include <optional>
#include <string>

namespace velmora::ticket {

struct CodePageInfo {
    int number;         // n of ESC t n
    const char* label;  // as the printer's manual names it
    const char* iconv;  // the name iconv knows it by; nullptr when it has none
    int nearest;        // the page drawn instead when iconv lacks this one
};

// The entry of ESC t n, or nullptr for a number the printer does not have.
const CodePageInfo* findCodePage(int n);

using CodePage = std::array<char32_t, 128>;  // bytes 0x80-0xFF; U+FFFD where undefined

// The upper half of page n as drawn: through iconv, or through the nearest
// page when iconv lacks it (then *substitute names the page actually used).
// nullopt for a number outside the table or when even the nearest is missing.
std::optional<CodePage> loadCodePage(int n, const CodePageInfo** substitute);

}  // namespace velmora::ticket
