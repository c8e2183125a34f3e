/*
 * Tests the PowerShell side of the tray's dialogs: psString quoting, the script each dialog
 * template builds, the command line that launches powershell, how promptAnswer reads the program's
 * output, and runPowerShell against a StandIn program placed on PATH. The template tests pin whole
 * script strings, so any edit to a template must be matched here. The StandIn tests set the
 * program's output and exit code through the environment and read back the arguments it received.
 */
#include "tray/powershell.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "standin.h"

using namespace velmora;
using namespace velmora::tray;
using velmora::tray::testing::StandIn;
using velmora::tray::testing::trickyTexts;

// psString wraps its input in single quotes and doubles the ASCII apostrophe and U+2018 to U+201B,
// passing every other byte through. For example, it's becomes 'it''s'.
TEST(PsString, DoublesTheFiveSingleQuotes) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"", "''"},
        {"abc", "'abc'"},
        {"it's", "'it''s'"},
        {"''", "''''''"},
        {"\xE2\x80\x98", "'\xE2\x80\x98\xE2\x80\x98'"},  // U+2018
        {"\xE2\x80\x99", "'\xE2\x80\x99\xE2\x80\x99'"},  // U+2019
        {"\xE2\x80\x9A", "'\xE2\x80\x9A\xE2\x80\x9A'"},  // U+201A
        {"\xE2\x80\x9B", "'\xE2\x80\x9B\xE2\x80\x9B'"},  // U+201B
        {"a'b‘c’d‚e‛f", "'a''b‘‘c’’d‚‚e‛‛f'"},
        // Neighbours of the quote block, double quotes and shell syntax stay as they are.
        {"‗“x”„", "'‗“x”„'"},
        {"\"$(x) ${y} `z`\"", "'\"$(x) ${y} `z`\"'"},
        {"uno\ndos\r\n\r\ntres", "'uno\ndos\r\n\r\ntres'"},
        {"C:\\dir\\", "'C:\\dir\\'"},
        // A cut sequence at the end is copied, not read past.
        {"x\xE2\x80", "'x\xE2\x80'"},
    };
    for (const auto& c : cases) EXPECT_EQ(psString(c.in), c.want) << c.in;
}

TEST(PowerShellScripts, Templates) {
    // Show takes the message first and the title second, so the two swap places from the argument
    // order of infoScript.
    EXPECT_EQ(infoScript("Título", "Mensaje"),
              "Add-Type -AssemblyName System.Windows.Forms; [void][System.Windows.Forms.MessageBox]::Show("
              "'Mensaje', 'Título', 'OK', 'Information')");
    EXPECT_EQ(errorScript("Título", "Mensaje"),
              "Add-Type -AssemblyName System.Windows.Forms; [void][System.Windows.Forms.MessageBox]::Show("
              "'Mensaje', 'Título', 'OK', 'Error')");
    // Any answer other than OK exits with 1, so the caller learns the choice from the exit code
    // alone.
    EXPECT_EQ(confirmScript("Título", "Mensaje"),
              "Add-Type -AssemblyName System.Windows.Forms; $r = [System.Windows.Forms.MessageBox]::Show("
              "'Mensaje', 'Título', 'OKCancel', 'Warning'); if ($r -ne 'OK') { exit 1 }");
    // An empty or all-white-space answer exits with 1. Otherwise the answer is written as UTF-8
    // bytes to the raw standard output stream, which promptAnswer then reads.
    EXPECT_EQ(promptScript("Título", "Mensaje", "ABC123"),
              "Add-Type -AssemblyName Microsoft.VisualBasic; $r = [Microsoft.VisualBasic.Interaction]::InputBox("
              "'Mensaje', 'Título', 'ABC123'); if ([string]::IsNullOrWhiteSpace($r)) { exit 1 }; "
              "$b = [System.Text.Encoding]::UTF8.GetBytes($r); $o = [Console]::OpenStandardOutput(); "
              "$o.Write($b, 0, $b.Length); $o.Flush()");
    // An empty default text opens an empty field; a %s inside a text is not a verb.
    EXPECT_EQ(promptScript("%s", "it's %s", ""),
              "Add-Type -AssemblyName Microsoft.VisualBasic; $r = [Microsoft.VisualBasic.Interaction]::InputBox("
              "'it''s %s', '%s', ''); if ([string]::IsNullOrWhiteSpace($r)) { exit 1 }; "
              "$b = [System.Text.Encoding]::UTF8.GetBytes($r); $o = [Console]::OpenStandardOutput(); "
              "$o.Write($b, 0, $b.Length); $o.Flush()");
}

TEST(PowerShellScripts, Command) {
    // The whole script is one argument after -Command, whatever spaces or quotes it holds.
    process::Command c = powershellCommand("Write-Output 1");
    EXPECT_EQ(c.program, "powershell");
    EXPECT_EQ(c.args, (std::vector<std::string>{"-NoProfile", "-STA", "-Command", "Write-Output 1"}));
    EXPECT_EQ(c.creationFlags, 0x08000000u);
    // The StandIn tests compare received arguments against powershellArgs, so it must match the
    // args that powershellCommand builds.
    EXPECT_EQ(powershellArgs("x"), (std::vector<std::string>{"-NoProfile", "-STA", "-Command", "x"}));
}

// promptAnswer strips trailing CR and LF but keeps other trailing blanks and inner line breaks.
// Empty or all-white-space output gives false; so does a failed run, with an empty string.
TEST(PromptAnswer, TrailingLineBreaksAndBlanks) {
    struct Case {
        std::string out;
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {"abc", "abc", true},
        {"abc\r\n\r\n", "abc", true},
        {"abc\n\r\n\r", "abc", true},
        {"  a b  \n", "  a b  ", true},
        {"a\r\nb\r\n", "a\r\nb", true},
        {"", "", false},
        {"\r\n", "", false},
        {"   \t\r\n", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(promptAnswer(c.out), std::make_pair(c.text, c.ok)) << base::quote(c.out);
    }
    EXPECT_EQ(promptAnswer(base::fail("no arrancó")), std::make_pair(std::string(), false));
}

// Checks that no quote, backslash, line break or non-ASCII byte is altered between runPowerShell
// and the program, by comparing what the StandIn received with powershellArgs(script).
TEST(RunPowerShell, ScriptArrivesByteForByte) {
    StandIn ps("powershell");
    const auto& texts = trickyTexts();
    for (size_t i = 0; i < texts.size(); ++i) {
        // Each text once as title, message and default text, across the templates.
        const std::string& t = texts[i];
        // other is the next text, wrapping to the first at the end. With i % 3 cycling, text 0 is
        // a confirm title, text 1 a prompt message, text 2 a prompt default, and text 3 a confirm
        // title again.
        const std::string& other = texts[(i + 1) % texts.size()];
        const std::string script = i % 3 == 0   ? confirmScript(t, other)
                                   : i % 3 == 1 ? promptScript(other, t, other)
                                                : promptScript(other, other, t);
        // Clears the recorded arguments, so a call that never starts yields nullopt instead of
        // matching the previous row's file.
        ps.forget();
        auto r = runPowerShell(script);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(ps.received(), powershellArgs(script)) << base::quote(t);
    }
}

TEST(RunPowerShell, OutputAndExitCode) {
    StandIn ps("powershell");
    // The exit code decides success. With 0 the output comes back unchanged, CRLF included; with 1
    // the result fails and the output is not returned.
    ps.answer("línea\r\n", 0);
    auto r = runPowerShell("x");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "línea\r\n");

    ps.answer("ignored", 1);
    r = runPowerShell("x");
    EXPECT_FALSE(r);
}

TEST(RunPowerShell, MissingPowerShell) {
    // An empty name installs nothing and Path::Only makes the empty folder the only PATH entry, so
    // powershell cannot be found and runPowerShell must fail with ErrNotExist.
    StandIn none("", StandIn::Path::Only);
    auto r = runPowerShell("x");
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::is(r.error(), base::ErrNotExist)) << r.error().message();
}
