/*
 * Supplies the real implementations of the supervisor's seams. Each class forwards its interface
 * methods straight to the config, autostart, api, agent or journal module, and keeps no fields of
 * its own. Each factory function returns a new shared instance of one of these classes.
 */
#include "supervisor/seams.h"

#include "autostart/autostart.h"

namespace velmora::app {

namespace {

class fileStore final : public configStore {
public:
    config::Loaded load() override { return config::Load(); }
    base::Result<void> save(const config::Config& cfg) override { return config::Save(cfg); }
    base::Result<void> clear() override { return config::Clear(); }
    base::Result<std::string> dir() override { return config::Dir(); }
};

class sessionAutostart final : public autostartSwitch {
public:
    base::Result<void> enable() override { return autostart::Enable(); }
    base::Result<void> disable() override { return autostart::Disable(); }
};

class apiPairing final : public pairingCall {
public:
    base::Result<api::PairResponse> pair(std::stop_token stop, base::SteadyClock::time_point deadline,
                                         const std::string& baseURL, std::string_view code,
                                         std::string_view host, std::string_view os,
                                         std::string_view version) override {
        // A client with an empty token, since the pair call is what obtains one; the stop token is
        // moved into the call.
        return api::New(baseURL, "").Pair(std::move(stop), deadline, code, host, os, version);
    }
};

class apiPollers final : public pollerFactory {
public:
    std::shared_ptr<agent::Poller> newPoller(const config::Config& cfg) override {
        // Each poller gets a new client bound to this configuration's base URL and agent token, so
        // a new pairing needs a new poller.
        return agent::clientPoller(api::New(cfg.BaseURL, cfg.AgentToken));
    }
};

class journalFiles final : public journalOpener {
public:
    base::Result<std::unique_ptr<journal::Journal>> open(const std::string& path) override {
        return journal::Open(path);
    }
};

}  // namespace

// Every call makes a new instance; since the classes hold no state, any two are interchangeable.
std::shared_ptr<configStore> fileConfigStore() { return std::make_shared<fileStore>(); }
std::shared_ptr<autostartSwitch> systemAutostart() { return std::make_shared<sessionAutostart>(); }
std::shared_ptr<pairingCall> serverPairing() { return std::make_shared<apiPairing>(); }
std::shared_ptr<pollerFactory> serverPollers() { return std::make_shared<apiPollers>(); }
std::shared_ptr<journalOpener> fileJournals() { return std::make_shared<journalFiles>(); }

}  // namespace velmora::app
