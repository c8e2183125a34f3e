// The PowerShell side of the dialogs: the scripts and how they are run. Private
// to the tray component (and its tests).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "process/process.h"

namespace velmora::tray {

// text as a single-quoted PowerShell literal. PowerShell reads the ASCII
// apostrophe and U+2018..U+201B all as a single quote, so each is doubled; every
// other character (line breaks, $, backticks, double quotes) stays literal.
std::string psString(std::string_view text);

std::string infoScript(std::string_view title, std::string_view message);
std::string errorScript(std::string_view title, std::string_view message);
std::string confirmScript(std::string_view title, std::string_view message);
std::string promptScript(std::string_view title, std::string_view message, std::string_view defaultText);

// "-NoProfile", "-STA", "-Command", script.
std::vector<std::string> powershellArgs(std::string_view script);
// "powershell" from PATH with powershellArgs, no console window; not started.
process::Command powershellCommand(std::string_view script);
// Runs the script; its standard output, or an error when it could not be
// started or ended with a non-zero exit code.
base::Result<std::string> runPowerShell(std::string_view script);

// A prompt's answer from the dialog program's outcome: the output without its
// trailing carriage returns and line feeds, and true; an empty text and false on
// failure or when nothing but white space is left.
std::pair<std::string, bool> promptAnswer(const base::Result<std::string>& outcome);

}  // namespace velmora::tray
