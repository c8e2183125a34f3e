#include "tray/powershell.h"

#include "base/format.h"
#include "base/text.h"

namespace velmora::tray {

namespace {

// The quote characters as UTF-8: U+2018 to U+201B.
bool isTypographicQuote(std::string_view s, size_t i) {
    return i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 &&
           static_cast<unsigned char>(s[i + 1]) == 0x80 && static_cast<unsigned char>(s[i + 2]) >= 0x98 &&
           static_cast<unsigned char>(s[i + 2]) <= 0x9B;
}

// Fills each %s of a template in turn; the templates hold no other verb.
std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> values) {
    std::string out;
    auto it = values.begin();
    for (size_t i = 0; i < tmpl.size(); ++i) {
        if (tmpl[i] == '%' && i + 1 < tmpl.size() && tmpl[i + 1] == 's' && it != values.end()) {
            out += psString(*it++);
            ++i;
        } else {
            out.push_back(tmpl[i]);
        }
    }
    return out;
}

constexpr std::string_view kInfo =
    "Add-Type -AssemblyName System.Windows.Forms; [void][System.Windows.Forms.MessageBox]::Show(%s, %s, "
    "'OK', 'Information')";
constexpr std::string_view kError =
    "Add-Type -AssemblyName System.Windows.Forms; [void][System.Windows.Forms.MessageBox]::Show(%s, %s, "
    "'OK', 'Error')";
constexpr std::string_view kConfirm =
    "Add-Type -AssemblyName System.Windows.Forms; $r = [System.Windows.Forms.MessageBox]::Show(%s, %s, "
    "'OKCancel', 'Warning'); if ($r -ne 'OK') { exit 1 }";
// The answer goes out as UTF-8 bytes on the raw output stream: through
// [Console]::Out it would be in the console's OEM code page, where a pasted
// no-break space (or any letter outside it) comes back as U+FFFD.
constexpr std::string_view kPrompt =
    "Add-Type -AssemblyName Microsoft.VisualBasic; $r = [Microsoft.VisualBasic.Interaction]::InputBox(%s, "
    "%s, %s); if ([string]::IsNullOrWhiteSpace($r)) { exit 1 }; $b = [System.Text.Encoding]::UTF8.GetBytes($r); "
    "$o = [Console]::OpenStandardOutput(); $o.Write($b, 0, $b.Length); $o.Flush()";

}  // namespace

std::string psString(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('\'');
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\'') {
            out += "''";
        } else if (isTypographicQuote(text, i)) {
            out.append(text.substr(i, 3));
            out.append(text.substr(i, 3));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    out.push_back('\'');
    return out;
}

// The message comes first: both boxes take it before the caption.
std::string infoScript(std::string_view title, std::string_view message) {
    return fill(kInfo, {message, title});
}
std::string errorScript(std::string_view title, std::string_view message) {
    return fill(kError, {message, title});
}
std::string confirmScript(std::string_view title, std::string_view message) {
    return fill(kConfirm, {message, title});
}
std::string promptScript(std::string_view title, std::string_view message, std::string_view defaultText) {
    return fill(kPrompt, {message, title, defaultText});
}

std::vector<std::string> powershellArgs(std::string_view script) {
    return {"-NoProfile", "-STA", "-Command", std::string(script)};
}

process::Command powershellCommand(std::string_view script) {
    process::Command c;
    c.program = "powershell";
    c.args = powershellArgs(script);
    // The dialog is the only window; PowerShell's console stays hidden.
    c.creationFlags = process::kCreateNoWindow;
    c.captureStdout = true;
    return c;
}

base::Result<std::string> runPowerShell(std::string_view script) {
    auto r = process::run(powershellCommand(script));
    if (!r) return base::fail(r.error());
    if (r->exitCode != 0) return base::fail(base::textf("powershell terminó con código %d", r->exitCode));
    return std::move(r->output);
}

std::pair<std::string, bool> promptAnswer(const base::Result<std::string>& outcome) {
    if (!outcome) return {"", false};
    std::string text(base::trimRight(*outcome, "\r\n"));
    if (base::trimSpace(text).empty()) return {"", false};
    return {std::move(text), true};
}

}  // namespace velmora::tray
