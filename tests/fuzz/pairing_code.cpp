// The pairing-code rules over anything a person (or a paste) could type: the
// cleaned code is valid UTF-8, cleaning it again changes nothing, and a code
// that passes is six characters of the alphabet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "tray/pairing.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view typed(reinterpret_cast<const char*>(data), size);
    const std::string code = tray::NormalizePairingCode(typed);
    if (!base::validUTF8(code)) std::abort();
    if (tray::NormalizePairingCode(code) != code) std::abort();

    auto valid = tray::ValidatePairingCode(code);
    if (valid) {
        if (code.size() != 6) std::abort();
        for (char c : code) {
            if (c < '2' || c > 'Z' || (c > '9' && c < 'A')) std::abort();
        }
    } else if (valid.error().message().empty()) {
        std::abort();
    }
    (void)tray::ValidatePairingCode(typed);
    return 0;
}
