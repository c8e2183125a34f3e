#include "tray/dialogs.h"
#include "tray/pairing.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "standin.h"
#include "tray/powershell.h"

using namespace velmora;
using namespace velmora::tray;
using velmora::tray::testing::StandIn;
using velmora::tray::testing::waitedDialogs;
using velmora::tray::testing::trickyTexts;

namespace {
// The full argument list expected for one dialog; the whole script travels as the last argument.
std::vector<std::string> psArgs(const std::string& script) { return {"-NoProfile", "-STA", "-Command", script}; }
}  // namespace

// The stand-in comes before Wine's own powershell.exe in system32 on PATH, so it
// also shows that the program is looked up in PATH order.
TEST(SystemDialogs, NoticesReachPowerShellUnchanged) {
    StandIn ps("powershell");
    waitedDialogs d;
    const auto& texts = trickyTexts();
    // The title and message each join several tricky texts, so a single call carries all of them.
    const std::string title = texts[0] + texts[1];
    const std::string message = texts[2] + texts[3] + texts[5] + texts[6] + texts[7];
    d.Info(title, message);
    EXPECT_EQ(ps.received(), psArgs(infoScript(title, message)));
    // The texts are swapped here, so each one is also checked in the other slot.
    d.Error(message, title);
    EXPECT_EQ(ps.received(), psArgs(errorScript(message, title)));
}

TEST(SystemDialogs, ShowErrorAndShowInfo) {
    StandIn ps("powershell");
    ShowError("No se pudo vincular", "el código 'ABC' venció");
    // Quoting shown by example: the single quotes around ABC are doubled inside the PowerShell
    // string, giving ''ABC''; accented letters pass as they are.
    EXPECT_EQ(ps.received(), psArgs("Add-Type -AssemblyName System.Windows.Forms; "
                                    "[void][System.Windows.Forms.MessageBox]::Show('el código ''ABC'' venció', "
                                    "'No se pudo vincular', 'OK', 'Error')"));
    ShowInfo("El agente ya está abierto", "Buscá el ícono\n\nal lado del reloj");
    // Newlines in the message pass into the script literally, with no escaping.
    EXPECT_EQ(ps.received(), psArgs("Add-Type -AssemblyName System.Windows.Forms; "
                                    "[void][System.Windows.Forms.MessageBox]::Show('Buscá el ícono\n\nal lado del "
                                    "reloj', 'El agente ya está abierto', 'OK', 'Information')"));
    // A failing PowerShell is not reported.
    ps.answer("", 1);
    // These calls only have to return; a failure exit raises nothing to check.
    ShowError("t", "m");
    ShowInfo("t", "m");
}

TEST(SystemDialogs, ConfirmFollowsTheExitCode) {
    StandIn ps("powershell");
    waitedDialogs d;
    EXPECT_TRUE(d.Confirm("Desvincular esta PC", "¿Seguimos?"));
    EXPECT_EQ(ps.received(), psArgs(confirmScript("Desvincular esta PC", "¿Seguimos?")));
    ps.answer("", 1);
    EXPECT_FALSE(d.Confirm("t", "m"));
    // Only exit 0 counts as yes, so the output "OK" with exit 2 still gives false.
    ps.answer("OK", 2);
    EXPECT_FALSE(d.Confirm("t", "m"));
}

TEST(SystemDialogs, PromptAnswers) {
    StandIn ps("powershell");
    waitedDialogs d;
    // Runs once with an empty default and once with a tricky default, to check that the default
    // reaches promptScript unchanged.
    for (const std::string& def : {std::string(), trickyTexts()[3] + trickyTexts()[10]}) {
        ps.forget();
        // The trailing CRLF line ends are dropped, leaving "abc".
        ps.answer("abc\r\n\r\n", 0);
        EXPECT_EQ(d.Prompt("Vincular esta PC", "Escribí el código", def), std::make_pair(std::string("abc"), true));
        EXPECT_EQ(ps.received(), psArgs(promptScript("Vincular esta PC", "Escribí el código", def)));
    }
    // A code pasted with no-break spaces and written as UTF-8 arrives whole,
    // and the pairing rules take the spaces away.
    ps.answer("\xC2\xA0" "abc-123\xC2\xA0\r\n", 0);
    auto [pasted, ok] = d.Prompt("t", "m", "");
    EXPECT_TRUE(ok);
    EXPECT_EQ(pasted, "\xC2\xA0" "abc-123\xC2\xA0");
    // The no-break spaces and the dash go away and the letters are upper-cased, so the input
    // becomes "ABC123".
    EXPECT_EQ(NormalizePairingCode(pasted), "ABC123");
    // Spaces alone count as no answer.
    ps.answer("   ", 0);
    EXPECT_EQ(d.Prompt("t", "m", ""), std::make_pair(std::string(), false));
    ps.answer("", 1);
    EXPECT_EQ(d.Prompt("t", "m", "x"), std::make_pair(std::string(), false));
    // A non-zero exit discards the output, even when it holds text.
    ps.answer("abc", 1);
    EXPECT_EQ(d.Prompt("t", "m", "x"), std::make_pair(std::string(), false));
}

TEST(SystemDialogs, WithoutPowerShell) {
    StandIn none("", StandIn::Path::Only);
    waitedDialogs d;
    d.Info("t", "m");
    d.Error("t", "m");
    ShowError("t", "m");
    ShowInfo("t", "m");
    EXPECT_FALSE(d.Confirm("t", "m"));
    EXPECT_EQ(d.Prompt("t", "m", "x"), std::make_pair(std::string(), false));
}
