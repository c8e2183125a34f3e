/*
 * Checks the path a typed pairing code takes: NormalizePairingCode first, then ValidatePairingCode
 * on its result. Each table row gives the typed text, the normalized form expected and the exact
 * message expected, or none. Rows cover separators and Unicode White_Space being dropped, invalid
 * UTF-8, Unicode upper-casing, and the order in which the length and alphabet rules are judged.
 * Rows marked raw skip normalization, to show what validation alone rejects.
 */
#include "tray/pairing.h"

#include <gtest/gtest.h>

#include <string>

using velmora::tray::NormalizePairingCode;
using velmora::tray::ValidatePairingCode;

namespace {

// Messages are compared byte for byte with the error's message, so any change to the validator's
// wording must be copied into these constants.
const std::string kEmpty = "Escribí el código de seis caracteres que muestra el panel de Velmora.";
const std::string kLength = "El código tiene seis caracteres. Revisá que no te falte ni te sobre ninguno.";
const std::string kAlphabet =
    "El código no lleva las letras I, L ni O, ni los números 0 ni 1. Fijate de nuevo en la pantalla del panel.";
// The loop branches on whether message is empty, so this constant marks a row that must validate.
const std::string kValid;  // no error

}  // namespace

TEST(Pairing, NormalizeThenValidate) {
    struct Case {
        std::string typed;
        bool raw;  // validate the typed text as it stands, without normalizing
        std::string normalized;
        std::string message;
    };
    // Raw rows leave normalized empty because the loop only compares it when normalization ran.
    const Case cases[] = {
        {" ab-cd.e_f ", false, "ABCDEF", kValid},
        {"GHJKMN", false, "GHJKMN", kValid},
        {"pqrstu", false, "PQRSTU", kValid},
        {"VWXYZ2", false, "VWXYZ2", kValid},
        {"345678", false, "345678", kValid},
        {"9abcde", false, "9ABCDE", kValid},
        {"", false, "", kEmpty},
        {" -._ \t-- ", false, "", kEmpty},
        {"\u00a0\u3000", false, "", kEmpty},
        {"abc23", false, "ABC23", kLength},
        {"ABC-DEF-G", false, "ABCDEFG", kLength},
        {"i0", false, "I0", kLength},  // length is judged before the alphabet
        {"ABCD10", false, "ABCD10", kAlphabet},
        {"abcdei", false, "ABCDEI", kAlphabet},
        {"abcdel", false, "ABCDEL", kAlphabet},
        {"abcdeo", false, "ABCDEO", kAlphabet},
        {"ñandu2", false, "ÑANDU2", kAlphabet},  // six characters in seven bytes
        {"ABC+DE", false, "ABC+DE", kAlphabet},
        {"abcdef", true, "", kAlphabet},         // validation is case-sensitive
        // Every White_Space character goes.
        {"AB\u00a0CD\u00a0EF", false, "ABCDEF", kValid},
        {"A\tB\nC\vD\fE\rF ", false, "ABCDEF", kValid},
        {"A\u0085B\u1680C\u2000D\u200aE\u2028F\u2029", false, "ABCDEF", kValid},
        {"\u202fAB\u205fCD\u3000EF\u2005", false, "ABCDEF", kValid},
        // Characters outside White_Space stay, even when they look blank.
        {"ABC\u200bDEF", false, "ABC\u200bDEF", kLength},
        {"ABC\u200bDE", false, "ABC\u200bDE", kAlphabet},
        {"AB\u180eCDE", false, "AB\u180eCDE", kAlphabet},
        {"\ufeffABCDE", false, "\ufeffABCDE", kAlphabet},
        {"\x1c" "ABCDE", false, "\x1c" "ABCDE", kAlphabet},
        // An invalid byte reads as U+FFFD and counts as one character.
        {"ABCDE\xff", false, "ABCDE\ufffd", kAlphabet},
        {"ABCDEF\xff", false, "ABCDEF\ufffd", kLength},
        {"ABC\xed\xa0\x80", false, "ABC\ufffd\ufffd\ufffd", kAlphabet},  // encoded surrogate
        {"abcd\xe2\x82", false, "ABCD\ufffd\ufffd", kAlphabet},           // truncated
        {"ABCDE\xff", true, "", kAlphabet},
        {"ABCDEF\xff", true, "", kLength},
        // Unicode upper-casing, one character for one.
        {"abcdeſ", false, "ABCDES", kValid},  // long s upper-cases to S
        {"ıabcde", false, "IABCDE", kAlphabet},
        {"ßabcde", false, "ßABCDE", kAlphabet},
        {"ǆ-ωж", false, "ǄΩЖ", kLength},
        {"ａbcdef", false, "ＡBCDEF", kAlphabet},
    };
    for (const Case& c : cases) {
        // One test body covers every row, so each failure is tagged with the typed text that
        // caused it.
        SCOPED_TRACE(c.typed);
        std::string code = c.typed;
        if (!c.raw) {
            // Only normalized rows check the intermediate string; raw rows send c.typed to
            // validation unchanged.
            code = NormalizePairingCode(c.typed);
            EXPECT_EQ(code, c.normalized);
        }
        auto res = ValidatePairingCode(code);
        if (c.message.empty()) {
            // The streamed message is evaluated only when the expectation fails, which is the only
            // case where there is an error to read.
            EXPECT_TRUE(res.has_value()) << res.error().message();
        } else {
            // ASSERT rather than EXPECT, so error() below is read only when there is one; an
            // unexpected success ends the whole test here and skips the later rows.
            ASSERT_FALSE(res.has_value());
            EXPECT_EQ(res.error().message(), c.message);
        }
    }
}
