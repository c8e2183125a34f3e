// What the supervisor asks of the world, one small interface per kind of
// thing: the configuration store, the autostart switch, the server's pair
// call, the poller for a configuration, the jobs journal. Each has the real
// one here; tests bring fakes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/loop.h"
#include "api/client.h"
#include "base/error.h"
#include "config/config.h"
#include "journal/journal.h"

namespace velmora::app {

// The configuration file and the agent folder it lives in.
class configStore {
public:
    virtual ~configStore() = default;
    virtual config::Loaded load() = 0;
    virtual base::Result<void> save(const config::Config& cfg) = 0;
    virtual base::Result<void> clear() = 0;
    virtual base::Result<std::string> dir() = 0;
};

// Whether the agent starts with the person's session.
class autostartSwitch {
public:
    virtual ~autostartSwitch() = default;
    virtual base::Result<void> enable() = 0;
    virtual base::Result<void> disable() = 0;
};

// The server's pair call for baseURL.
class pairingCall {
public:
    virtual ~pairingCall() = default;
    // Ended by stop or at deadline.
    virtual base::Result<api::PairResponse> pair(std::stop_token stop, base::SteadyClock::time_point deadline,
                                                 const std::string& baseURL,
                                                 std::string_view code, std::string_view host, std::string_view os,
                                                 std::string_view version) = 0;
};

// A poller for a configuration's base URL and token.
class pollerFactory {
public:
    virtual ~pollerFactory() = default;
    virtual std::shared_ptr<agent::Poller> newPoller(const config::Config& cfg) = 0;
};

// The jobs journal at a path.
class journalOpener {
public:
    virtual ~journalOpener() = default;
    virtual base::Result<std::unique_ptr<journal::Journal>> open(const std::string& path) = 0;
};

// The real ones: the configuration file, the system's autostart, the server,
// the journal file.
std::shared_ptr<configStore> fileConfigStore();
std::shared_ptr<autostartSwitch> systemAutostart();
std::shared_ptr<pairingCall> serverPairing();
std::shared_ptr<pollerFactory> serverPollers();
std::shared_ptr<journalOpener> fileJournals();

}  // namespace velmora::app
