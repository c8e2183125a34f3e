// Pairing from the command line: -code redeems a pairing code, saves the
// configuration, registers autostart and ends, without a tray.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "api/client.h"
#include "config/config.h"

namespace velmora::app {

// What the pairing needs from the world; tests replace any of it.
struct PairDeps {
    std::function<config::Loaded()> load = config::Load;
    std::function<base::Result<void>(const config::Config&)> save = config::Save;
    std::function<base::Result<std::string>()> configPath = config::Path;
    std::function<base::Result<std::string>()> hostName;
    // The server's pair call for baseURL.
    std::function<base::Result<api::PairResponse>(std::stop_token, base::SteadyClock::time_point deadline,
                                                  const std::string& baseURL,
                                                  std::string_view code, std::string_view host,
                                                  std::string_view os, std::string_view version)>
        pair;
    std::function<base::Result<void>()> enableAutostart;
    std::function<void(std::string_view, std::string_view, bool)> announce;

    PairDeps();
};

struct PairOutcome {
    int status;
    std::string title;
    std::string text;
};

PairOutcome pairFromCommandLineResult(std::string_view typed, const PairDeps& deps = {});

// Prints the outcome (standard output on success, standard error otherwise),
// shows it in a message box and returns the exit status.
int pairFromCommandLine(std::string_view typed, const std::function<void(std::string_view)>& out,
                        const std::function<void(std::string_view)>& err, const PairDeps& deps = {});

}  // namespace velmora::app
