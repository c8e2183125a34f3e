// The print loop: for as long as the agent runs, it polls the panel's server,
// records every job it receives in the journal, prints it on its queue and
// reports the outcome in a later poll until the server has acknowledged it.
//
// Nothing is printed before it is journalled; results stay pending until a poll
// that carried them succeeds, and a restart rebuilds them from the journal and
// reports them before taking anything new; every poll carries the queues and
// their health, and a change of health starts a new poll at once. The poll it
// supersedes is not thrown away: it is read to its end, and the jobs of its
// answer are journalled, printed and reported like any other.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "api/client.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "journal/journal.h"
#include "printing/backend.h"

namespace velmora::agent {

// What the loop needs of the server: polls, several of them in flight at
// once (one superseded by a health change is still read to its end while the
// next one runs), all waited on in one wait on the loop's own thread.
class Poller {
public:
    virtual ~Poller() = default;

    // One poll, start to outcome, on the calling thread.
    virtual base::Result<api::PollResponse> Poll(std::stop_token stop, const api::PollRequest& req) = 0;

    // The loop's way in. A poll started here goes on while the loop waits in
    // Wait; its outcome comes from a Wait (or from CloseAll). The defaults
    // run each started poll through Poll inside Wait, one at a time: enough
    // for a poller that answers at once, not for one that holds polls open.
    // Fails when the poll cannot even be sent; it then counts as failed.
    virtual base::Result<uint64_t> Start(const api::PollRequest& req);
    // Whether the answer to poll id has begun: a health change then waits
    // for it rather than starting another poll.
    virtual bool Answering(uint64_t id) const;
    // Until at least one poll ends, a wake comes (when wakeable), stop is
    // requested or the deadline passes. Ended polls come before a wake: when
    // some ended, the wake is left for the next call, as it is while a wait
    // is not wakeable. Ended polls are returned even when stop was requested.
    virtual api::PollEvents Wait(std::stop_token stop, base::SteadyClock::time_point deadline, bool wakeable);
    // Makes the wait under way, or else the next wakeable one, return woken
    // (news for the server: a health change, the network back); several
    // before it count as one. From any thread; never blocks.
    virtual void Wake();
    // Ends every poll in flight; answers that had come whole are returned
    // with the rest (cancelled), so that their jobs are not lost.
    virtual std::vector<api::PollEnded> CloseAll();

private:
    // For the defaults.
    std::vector<std::pair<uint64_t, api::PollRequest>> queued_;
    uint64_t lastID_ = 0;
    base::Mutex wakeMu_;
    std::condition_variable wakeCv_;
    bool woken_ GUARDED_BY(wakeMu_) = false;
};

// The server client as a Poller, its polls multiplexed on one HTTP client.
std::shared_ptr<Poller> clientPoller(api::Client client);

// What the loop needs of the queue watchdog. Safe to call from the loop's task
// while the watchdog's own task runs.
class Watchdog {
public:
    virtual ~Watchdog() = default;
    // Called just before a job's bytes go to the spooler.
    virtual void Track(std::string_view jobID, std::string_view queue, std::string_view data) = 0;
    // Called when that hand-over failed.
    virtual void Forget(std::string_view jobID) = 0;
    virtual std::vector<api::QueueHealth> Health() const = 0;
    // fn runs (on the watchdog's thread; it must not block) each time a
    // queue's state changes, until another fn (or none) replaces it; once
    // this returns, the fn replaced is not running and never runs again.
    virtual void OnChange(std::function<void()> fn) = 0;
};

// Any watchdog with those four operations (the queue watchdog) as the loop's
// Watchdog; it stays alive as long as the adapter does.
template <class W>
std::shared_ptr<Watchdog> watchOf(std::shared_ptr<W> w) {
    class Adapter : public Watchdog {
    public:
        explicit Adapter(std::shared_ptr<W> w) : w_(std::move(w)) {}
        void Track(std::string_view id, std::string_view queue, std::string_view data) override {
            w_->Track(id, queue, data);
        }
        void Forget(std::string_view id) override { w_->Forget(id); }
        std::vector<api::QueueHealth> Health() const override { return w_->Health(); }
        void OnChange(std::function<void()> fn) override { w_->OnChange(std::move(fn)); }

    private:
        std::shared_ptr<W> w_;
    };
    if (!w) return nullptr;
    return std::make_shared<Adapter>(std::move(w));
}

struct Deps {
    std::shared_ptr<Poller> Client;                // required
    std::shared_ptr<printing::Backend> Backend;    // required
    std::shared_ptr<journal::Journal> Journal;     // required, open
    std::string Version;                           // sent as "version"
    // How long the server may hold a poll open (sent as "wait_ms"); a positive
    // value lets the loop poll back to back when the server says it holds polls.
    base::SteadyClock::duration LongPollWait{0};
    std::shared_ptr<Watchdog> Watch;               // optional
    std::shared_ptr<base::Logger> Logger;          // optional: standard error
    // Paces the polls and times the pauses; optional: the system's clock.
    std::shared_ptr<base::Clock> Clock;
    // Asked at start whether a job journalled but not marked handed reached
    // the spooler after all (killed, or the disk full, between the two);
    // optional: without it such jobs are reported failed.
    std::shared_ptr<printing::JobHistory> History;
    // The agent's quit; optional. Once it is done the loop takes no new
    // answer and starts no further job: the submission in hand and its
    // journal line are finished, the jobs of an answer not yet started stay
    // begun in the journal (the next start reports them).
    std::stop_token Quit;
    // When set, a quit still hands the jobs of answers already journalled to
    // the spooler, one by one, until FinishBy stops too (the session's end: a
    // ticket that reached the agent is printed rather than left begun).
    std::optional<std::stop_token> FinishBy;
};

// At most this many results go in one poll.
inline constexpr size_t kMaxResultsPerPoll = 50;

// Result texts of jobs that could not be printed.
inline constexpr std::string_view kRestartedText = "el agente se reinició antes de entregar el trabajo a la impresora";
inline constexpr std::string_view kNotJournalledText = "no se pudo anotar el trabajo en el diario local";
inline constexpr std::string_view kUndecodableText = "el contenido del trabajo no se pudo decodificar";
inline constexpr std::string_view kLongIDText = "el id del trabajo es demasiado largo (más de 1024 bytes)";

// Runs the loop until stop is requested (no error), the server revokes the
// token (its error, api::ErrTokenRevoked) or it cannot start. Every other
// failure is logged and retried. A change of health, and a Wake of the
// client from outside (the machine back from sleep, its network back: a held
// poll may hang on a connection that is gone), start a new poll at once.
base::Result<void> Run(std::stop_token stop, Deps deps);

// Internal steps, visible for the tests.

// Decodes, tracks, prints and marks one job; its result.
api::Result runJob(base::Logger& logger, const api::Job& job, const Deps& deps);
// The results of the jobs an earlier run left in the journal, in journal order.
// A job not marked handed is reported printed when history finds exactly one
// job of its document name on its queue submitted since it was journalled;
// else (none, several, no history, an older line without queue and time, a
// lookup that failed) it is reported failed. log, when given, hears about the
// lookups. When a job is not found, waitForSpooler (if given) pauses once,
// returning false when cancelled, before a second look: the killed run's last
// request may not have been taken in yet. A job found is marked handed.
base::Result<std::vector<api::Result>> replayJournal(journal::Journal& j, printing::JobHistory* history = nullptr,
                                                     base::Logger* log = nullptr,
                                                     const std::function<bool()>& waitForSpooler = {});
// The pause after the given number of consecutive failed polls: 2 s doubling to 30 s.
std::chrono::seconds backoff(int failures);
// Whether a poll that failed with err after held, having asked the server to
// hold it for asked, was ended by a proxy or balancer in between whose own
// limit is shorter (a 502, 503 or 504, or the connection closed without an
// answer, after a second or more and before asked had passed) rather than by
// an outage. A poll that asked for the shortest hold is never such a poll: a
// front that cannot hold even that is an outage.
bool endedByFront(const base::Error& err, base::SteadyClock::duration held, base::SteadyClock::duration asked);
// The hold asked for after such a poll, held for held while asking for asked:
// half, and a second below what the front allowed, never under 2 s.
std::chrono::milliseconds shorterHold(base::SteadyClock::duration held, base::SteadyClock::duration asked);
// The pause between polls the server does not hold: 2 s while work is recent,
// 10 s after five quiet minutes.
std::chrono::seconds nextInterval(base::SteadyClock::duration sinceLastJob);

}  // namespace velmora::agent
