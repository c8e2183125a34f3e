#include "tray/dialogs.h"

#include <gtest/gtest.h>

#include "standin.h"

using namespace velmora;
using namespace velmora::tray;
using velmora::tray::testing::StandIn;
using velmora::tray::testing::waitedDialogs;
using velmora::tray::testing::trickyTexts;
using Args = std::vector<std::string>;

namespace {
// A desktop for the stand-in; nothing connects to it.
void withDisplay() {
    testutil::setEnv("DISPLAY", ":velmora-test");
    testutil::unsetEnv("WAYLAND_DISPLAY");
}
}  // namespace

TEST(SystemDialogsZenity, TextsPassAsArguments) {
    StandIn z("zenity");
    withDisplay();
    waitedDialogs d;
    for (const std::string& t : trickyTexts()) {
        // The message adds tags, a lone "--" and a fake "--text=x", so any markup reading or
        // argument splitting would show up in the recorded list.
        const std::string msg = "<b>" + t + "</b> -- --text=x";
        z.forget();
        d.Info(t, msg);
        EXPECT_EQ(z.received(), (Args{"--info", "--title=" + t, "--text=" + msg, "--no-markup"}));
        z.forget();
        d.Error(t, msg);
        EXPECT_EQ(z.received(), (Args{"--error", "--title=" + t, "--text=" + msg, "--no-markup"}));
        z.forget();
        ShowInfo(t, msg);
        EXPECT_EQ(z.received(), (Args{"--info", "--title=" + t, "--text=" + msg, "--no-markup"}));
        z.forget();
        ShowError(t, msg);
        EXPECT_EQ(z.received(), (Args{"--error", "--title=" + t, "--text=" + msg, "--no-markup"}));
    }
    // The entry's label reads backslash escapes and "_" mnemonics, so both are escaped.
    z.answer("x\n", 0);
    d.Prompt("Vincular", "C:\\a_b\\n", "it's \"x\"");
    // Worked example: the label C:\a_b\n gets each backslash and the underscore doubled, giving
    // C:\\a__b\\n, while the entry's preset text passes unchanged, quotes included.
    EXPECT_EQ(z.received(),
              (Args{"--entry", "--title=Vincular", "--text=C:\\\\a__b\\\\n", "--entry-text=it's \"x\""}));
}

TEST(SystemDialogsZenity, ConfirmAndPromptAnswers) {
    StandIn z("zenity");
    withDisplay();
    waitedDialogs d;
    EXPECT_TRUE(d.Confirm("Desvincular esta PC", "¿Seguimos?"));
    EXPECT_EQ(z.received(), (Args{"--question", "--title=Desvincular esta PC", "--text=¿Seguimos?", "--no-markup",
                                  "--icon-name=dialog-warning"}));
    z.answer("", 1);
    EXPECT_FALSE(d.Confirm("t", "m"));

    // Output "abc" followed by two CRLF line ends and exit 0 gives ("abc", true), because the
    // trailing line ends are dropped.
    z.answer("abc\r\n\r\n", 0);
    EXPECT_EQ(d.Prompt("t", "m", ""), std::make_pair(std::string("abc"), true));
    EXPECT_EQ(z.received(), (Args{"--entry", "--title=t", "--text=m", "--entry-text="}));
    // An answer made only of blanks counts as no answer.
    z.answer(" \n", 0);
    EXPECT_EQ(d.Prompt("t", "m", ""), std::make_pair(std::string(), false));
    // A non-zero exit gives no answer even when the output holds text.
    z.answer("abc\n", 1);
    EXPECT_EQ(d.Prompt("t", "m", ""), std::make_pair(std::string(), false));

    // A Wayland session serves as well.
    testutil::unsetEnv("DISPLAY");
    testutil::setEnv("WAYLAND_DISPLAY", "wayland-0");
    z.answer("", 0);
    EXPECT_TRUE(d.Confirm("t", "m"));
}

TEST(SystemDialogsZenity, WithoutADesktopNothingRuns) {
    StandIn z("zenity");
    testutil::unsetEnv("DISPLAY");
    // An empty WAYLAND_DISPLAY counts as no desktop, just like an unset one.
    testutil::setEnv("WAYLAND_DISPLAY", "");
    waitedDialogs d;
    d.Info("t", "m");
    d.Error("t", "m");
    ShowInfo("t", "m");
    EXPECT_FALSE(d.Confirm("t", "m"));
    EXPECT_EQ(d.Prompt("t", "m", "x"), std::make_pair(std::string(), false));
    EXPECT_FALSE(z.received());
}

TEST(SystemDialogsZenity, WithoutZenity) {
    StandIn none("", StandIn::Path::Only);
    withDisplay();
    waitedDialogs d;
    // With no zenity to find, the notices return quietly, and Confirm and Prompt give their
    // negative answers.
    d.Info("t", "m");
    d.Error("t", "m");
    ShowError("t", "m");
    EXPECT_FALSE(d.Confirm("t", "m"));
    EXPECT_EQ(d.Prompt("t", "m", "x"), std::make_pair(std::string(), false));
}
