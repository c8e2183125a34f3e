// The process entry: reads the command line and then either prints the version,
// pairs from the command line, or opens the log and starts the agent.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace velmora::app {

// "Velmora Print Agent 0.3.0 (windows/amd64)".
std::string versionLine();

// Shows text under title in a modal box and returns when it is closed.
void announce(std::string_view title, std::string_view text, bool isError);

struct Logging {
    std::string dir;  // the agent folder; empty when it cannot be determined
    std::shared_ptr<base::Logger> logger;
    std::function<void()> close;
    // Set when the agent folder is not safe to use (another user's, or others
    // may write to it): nothing was opened in it, and the agent must not start.
    std::optional<base::Error> refused;
    // Called once, when the copy knows whether it holds the lock (mayMove): a
    // log found at 2 MiB or more at the start is moved aside and the copy goes
    // on in a fresh one (true when it did). A second copy must not move the
    // running copy's file: it appends its lines to it. Until then the file
    // gets no line, so the start line lands once, in the file this start
    // writes to. Empty without a log file.
    std::function<bool(bool mayMove)> rotate{};
};

// Opens the log in the agent folder, appending, without moving it (rotate
// decides); on any other failure the logger writes to standard error only and
// nothing is reported.
Logging setupLogging();

// Moves a log of 2 MiB or more aside to path + ".1", replacing an older one.
void rotateLog(const std::string& path);

// What the entry point hands to the agent start-up.
struct StartArgs {
    std::string dir;
    std::shared_ptr<base::Logger> logger;
    std::function<void()> closeLog;
    std::string afterUpdate;
    // Logging::rotate: called once the lock has been tried.
    std::function<bool(bool mayMove)> rotateLog;
};

// The world as the entry point sees it, so that tests can stand in for it.
struct EntryEnv {
    std::function<void(std::string_view)> out;  // standard output
    std::function<void(std::string_view)> err;  // standard error
    std::function<void(std::string_view, std::string_view, bool)> announce = app::announce;
    std::function<Logging()> setupLogging = app::setupLogging;
    // Command-line pairing; returns the exit status.
    std::function<int(const std::string& code)> pairFromCommandLine;
    // The agent start-up; returns the exit status.
    std::function<int(StartArgs)> startAgent;
};

// Runs the entry point over the arguments after the program name and returns the
// process's exit status.
int runEntry(const std::vector<std::string>& args, EntryEnv& env);

// The agent start-up until the supervisor takes over: closes the log and ends.
int startAgent(StartArgs args);

}  // namespace velmora::app
