// Runs the print loop with its real neighbours, for the whole-system test: the
// server client against --base-url with the token in VELMORA_AGENT_TOKEN, the
// journal at --journal, the platform's spooler and, when built with it, the
// queue watchdog. It stops when its standard input ends, and then prints how
// many jobs the journal still holds.
//
//   loop_driver --base-url URL --journal PATH [--wait-ms N] [--no-watchdog]
//               [--hold-before-reporting]
//
// --hold-before-reporting stops before the first poll that would carry results,
// says "retenido antes de reportar" on standard output and waits there, so that
// a test can kill the process between printing and reporting.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "agent/loop.h"
#include "api/client.h"
#include "base/format.h"
#include "base/log.h"
#include "journal/journal.h"
#include "printing/backend.h"
#include "testutil.h"
#ifdef VELMORA_DRIVER_WATCHDOG
#include "watchdog/watchdog.h"
#endif

namespace {

using namespace velmora;

class HoldBeforeReporting : public agent::Poller {
public:
    explicit HoldBeforeReporting(std::shared_ptr<agent::Poller> inner) : inner_(std::move(inner)) {}
    base::Result<api::PollResponse> Poll(std::stop_token stop, const api::PollRequest& req) override {
        if (req.Results.empty()) return inner_->Poll(stop, req);
        std::fputs("retenido antes de reportar\n", stdout);
        std::fflush(stdout);
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lk(mu);
        cv.wait(lk, stop, [] { return false; });
        return base::fail(base::errorf("retenido: %w", base::ErrCanceled));
    }

private:
    std::shared_ptr<agent::Poller> inner_;
};

// Returns when standard input reaches its end (or fails).
void waitForEndOfInput() {
    char buf[256];
    for (;;) {
#ifdef _WIN32
        int n = _read(0, buf, sizeof buf);
#else
        ssize_t n = ::read(0, buf, sizeof buf);
#endif
        if (n <= 0) return;
    }
}

int usage() {
    std::fputs("uso: loop_driver --base-url URL --journal PATH [--wait-ms N] [--no-watchdog] "
               "[--hold-before-reporting]\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string baseURL, journalPath;
    long waitMS = 20000;
    bool useWatchdog = true, hold = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--base-url") {
            const char* v = value();
            if (!v) return usage();
            baseURL = v;
        } else if (a == "--journal") {
            const char* v = value();
            if (!v) return usage();
            journalPath = v;
        } else if (a == "--wait-ms") {
            const char* v = value();
            if (!v) return usage();
            waitMS = std::strtol(v, nullptr, 10);
        } else if (a == "--no-watchdog") {
            useWatchdog = false;
        } else if (a == "--hold-before-reporting") {
            hold = true;
        } else {
            return usage();
        }
    }
    auto token = testutil::getEnv("VELMORA_AGENT_TOKEN");
    if (baseURL.empty() || journalPath.empty() || !token || token->empty()) return usage();

    auto logger = std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{base::stderrSink()});
    auto opened = journal::Open(journalPath);
    if (!opened) {
        std::fprintf(stderr, "error: %s\n", opened.error().message().c_str());
        return 1;
    }
    std::shared_ptr<journal::Journal> jr(std::move(*opened));

    agent::Deps d;
    d.Client = agent::clientPoller(api::New(baseURL, *token));
    if (hold) d.Client = std::make_shared<HoldBeforeReporting>(d.Client);
    d.Backend = printing::systemBackend();
    d.Journal = jr;
    d.Version = "0.3.0";
    d.LongPollWait = std::chrono::milliseconds(waitMS);
    d.Logger = logger;

    std::stop_source stop;
    base::Scheduler::Handle watchdogTicks;
#ifdef VELMORA_DRIVER_WATCHDOG
    if (useWatchdog) {
        auto wd = watchdog::New(d.Backend, logger);
        d.Watch = agent::watchOf(wd);
        watchdogTicks = wd->Start(base::processScheduler());
    }
#else
    (void)useWatchdog;
#endif
    std::thread(
        [s = stop] {
            waitForEndOfInput();
            s.request_stop();
        })
        .detach();

    auto r = agent::Run(stop.get_token(), d);
    stop.request_stop();
    watchdogTicks.cancel();
    (void)jr->Close();
    const auto left = jr->Unreported();
    std::printf("diario: %d trabajo(s) sin reportar\n", static_cast<int>(left ? left->size() : 0));
    std::fflush(stdout);
    if (!r) {
        std::fprintf(stderr, "error: %s\n", r.error().message().c_str());
        return 1;
    }
    return 0;
}
