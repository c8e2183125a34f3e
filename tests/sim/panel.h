// The panel's server of one venue, in memory, for the simulator and the unit
// tests: it keeps the rules of docs/server-contract.md (held polls, superseded
// polls, results acknowledged by the next poll, redelivery of jobs whose
// result never came) and breaks the exchanges the way a network and a front
// break them, each poll's fate drawn from the seed. It outlives agent
// restarts: each agent instance connects anew and the records go on.
//
// No thread of its own: time-driven events (a hold's end, a front's cut, a
// body's end) are applied by whichever call comes next, in the order of their
// times, and every wait is the given clock's waitUntil.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/loop.h"
#include "base/clock.h"
#include "sim/rng.h"

namespace velmora::sim {

using Instant = base::SteadyClock::time_point;

// Per-poll probabilities, drawn when the poll arrives; at most one of the
// first nine applies to a poll (checked in this order).
struct PanelFaults {
    double revoke = 0;    // the token is revoked: this poll and every open one get 401, and every later one until restore()
    double restart = 0;   // the server restarts while this poll is held: every open poll breaks
    double reset = 0;     // the connection is reset before any answer
    double front = 0;     // a front ends the poll with a 502/503/504 after a hold shorter than asked
    double cut = 0;       // the answer is cut mid-body (its jobs already left the queue)
    double lost = 0;      // the answer is written whole and never reaches the agent
    double slow = 0;      // the body takes 1 to 100 s to come
    // Of restarts, those that forget the jobs not yet handed out (and the
    // redelivery counts); the others keep them.
    double restartForgets = 0.5;
    // Of front cuts, those the server does not see: it goes on holding the
    // dead poll and may write jobs into it.
    double frontBlind = 0.5;
    // When a newer poll of the same agent arrives, each older held one is
    // ended at once with an empty answer with this probability (else it
    // stays held and may get jobs).
    double endSuperseded = 0.5;

    // The redelivery rule: a job with no result goes out again after two
    // polls answered 200 that arrived this long after its hand-out, each
    // with fewer than 50 results and none for it.
    std::chrono::seconds redeliverAfter{90};
    size_t maxJobsPerAnswer = 20;
};

struct HandOut {
    uint64_t poll = 0;   // the poll whose answer carried it (Panel-wide sequence, from 1)
    Instant at;          // when the server wrote it
    bool reached = false;  // the answer reached the agent whole
};

struct ResultSeen {
    bool ok = false;
    std::string text;
    uint64_t poll = 0;  // the poll that carried it
    Instant at;
};

struct JobRecord {
    std::string id;
    std::string kind;
    std::string queue;
    std::string bytes;  // as printed (the answer carries them in base64)
    Instant added;
    std::vector<HandOut> handOuts;
    std::vector<ResultSeen> results;
    // A poll that carried one of its results ended 200 at the agent.
    bool acknowledged = false;
    // Dropped by a server restart before it was ever handed out.
    bool forgotten = false;
    // Times the redelivery rule put it back in the queue.
    int redelivered = 0;
};

struct Anomaly {
    std::string kind;  // "unknown-id", "never-handed-out", "ok-then-failed", "failed-then-ok"
    std::string jobID;
    uint64_t poll = 0;
    std::string detail;
};

struct PanelStats {
    uint64_t polls = 0;                       // polls that arrived
    std::map<std::string, uint64_t> faults;   // by kind, as injected
};

class Panel {
public:
    // rng must outlive the panel and every Poller it hands out.
    Panel(std::shared_ptr<base::Clock> clock, Rng& rng, PanelFaults faults = {});
    ~Panel();
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;

    // A new job for queue with random ESC/POS-like bytes; its id begins with
    // eight lower-case hex digits that no other job of this panel shares.
    std::string addJob(std::string queue, std::string kind = "comanda");

    // The way in of one agent instance (several polls in flight). Dropping it
    // is the process going: its open polls are closed, and the jobs written
    // into them are lost to it.
    std::shared_ptr<agent::Poller> connect();

    // The chances from the next poll on.
    void setFaults(PanelFaults faults);
    PanelFaults faults() const;

    // By hand, as the faults do it.
    void revoke();
    void restore();  // paired again: polls are answered from now on
    void restart(bool forget);

    std::map<std::string, JobRecord> jobs() const;
    std::optional<JobRecord> job(const std::string& id) const;
    std::vector<Anomaly> anomalies() const;
    size_t anomalyCount() const;
    bool revoked() const;
    // Every result received, in order, from the from-th on.
    std::vector<std::pair<std::string, ResultSeen>> resultsFrom(size_t from) const;
    PanelStats stats() const;
    // Polls held or answering, as the server sees them (blind front cuts included).
    size_t openPolls() const;

    struct State;

private:
    std::shared_ptr<State> s_;
};

}  // namespace velmora::sim
