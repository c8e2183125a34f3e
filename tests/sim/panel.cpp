/*
 * Simulates the panel's poll server in memory, serving both Panel and the agent::Poller
 * connections it hands out. Each poll that Conn::Start brings in becomes a PollState in
 * State::polls. State::settle applies due events (hold end, injected fault, body end) in time
 * order, and dispatch writes waiting jobs into held polls. takeEnded and close then hand finished
 * outcomes back to the owning connection in the order they ended. All state sits behind State::mu,
 * and each change bumps gen and notifies cv so that Wait re-checks.
 */
#include "sim/panel.h"

#include "base/coop.h"

#include <algorithm>
#include <deque>
#include <stop_token>
#include <tuple>
#include <utility>

#include "base/base64.h"
#include "base/format.h"
#include "base/mutex.h"

namespace velmora::sim {

using namespace std::chrono_literals;
using base::SteadyClock;

namespace {

// A poll carries at most one injected fault: Reset, Front and Restart fire at faultAt while the
// poll is held, and Cut, Lost and Slow shape its 200 answer.
enum class Fault { None, Revoke, Restart, Reset, Front, Cut, Lost, Slow };

// The client gives an answer 45 s to begin and, once begun, 45 s more.
constexpr auto kBodyLimit = 90s;
// start clamps WaitMS to 0..20000 ms, so every hold ends well inside kBodyLimit.
constexpr int64_t kMaxHoldMS = 20'000;

// Shared prefix of the transport-style error texts, in the form an HTTP client reports a failed
// POST.
const char* const kURL = "Post \"https://panel.velmora.test/api/agent/poll\"";

// Wraps why with base::ErrNoAnswer as its cause, so callers can match the sentinel while the text
// reads like a network error.
base::Error noAnswer(std::string_view why) {
    return base::errorf("no se pudo contactar a Velmora: %w",
                        base::Error::withCause(base::textf("%s: %s", kURL, why), base::ErrNoAnswer));
}

// 502 and 503 get their reason phrases and any other status gets the timeout phrase; all of them
// carry api::ErrFrontEnded.
base::Error frontStatus(int status) {
    const char* text = status == 502 ? "Bad Gateway" : status == 503 ? "Service Unavailable" : "Gateway Time-out";
    return base::Error::withCause(base::textf("poll devolvió %d: %s", status, text), api::ErrFrontEnded);
}

// Carries no sentinel cause, so a cut body matches neither a no-answer nor a deadline.
base::Error cutBody() {
    return base::errorf("respuesta del poll ilegible: %w",
                        base::Error(base::textf("%s: la conexión se cortó a mitad de la respuesta", kURL)));
}

// fire uses this when a body would finish after arrived + kBodyLimit.
base::Error timedOut() {
    return base::errorf("no se pudo contactar a Velmora: %w",
                        base::Error::withCause(base::textf("%s: la respuesta no terminó a tiempo", kURL),
                                               base::ErrDeadlineExceeded));
}

// Used for a poll that the agent closed or stopped before it had an outcome.
base::Error cancelled() { return base::errorf("no se pudo contactar a Velmora: %w", base::ErrCanceled); }

// A ticket as the panel renders it: ESC/POS commands, text in the printer's
// code page (bytes above 0x7f) and now and then a raster logo.
std::string ticketBytes(Rng& rng, uint64_t n) {
    // Some names hold a code-page byte above 0x7f, so the ticket is not plain ASCII and has to
    // survive the base64 round trip.
    static const std::vector<std::string> items = {"Milanesa napolitana", "Bife de chorizo", "\xA5oquis",
                                                   "Empanada de carne", "Flan con dulce", "Agua sin gas",
                                                   "Provoleta", "Ensalada mixta", "Caf\x82 cortado"};
    std::string b = "\x1b@\x1b" "a\x01";
    b += base::textf("MESA %d\n", rng.range(1, 40));
    b += "\x1b" "a";
    // The command needs a zero byte, which a string literal would end at, so it is pushed by hand;
    // the same holds below.
    b.push_back('\0');
    b += base::textf("ticket %d\n", n);
    const int64_t lines = rng.range(1, 12);
    for (int64_t i = 0; i < lines; ++i) b += base::textf("%dx %s\n", rng.range(1, 6), rng.pick(items));
    if (rng.chance(0.2)) {
        // GS v 0: a raster image, any bytes at all.
        const int64_t w = rng.range(1, 8), h = rng.range(1, 24);
        b += "\x1dv0";
        b.push_back('\0');
        // w and h are small, so each fits in its low byte, followed by a zero high byte.
        b.push_back(static_cast<char>(w));
        b.push_back('\0');
        b.push_back(static_cast<char>(h));
        b.push_back('\0');
        // w * h random bytes of image data follow; for example w = 3 and h = 10 give 30 bytes.
        for (int64_t i = 0; i < w * h; ++i) b.push_back(static_cast<char>(rng.next() & 0xff));
    }
    b += "\n\n\n\x1dV";
    b.push_back(static_cast<char>(66));
    b.push_back('\0');
    return b;
}

// One poll's life. serverDone means the server holds it no longer. begun plus a missing outcome
// means a body is in flight. outcome is what the agent will collect, and taken means it was
// collected. prune drops the poll only once both serverDone and taken are set.
struct PollState {
    uint64_t seq = 0;      // panel-wide
    uint64_t conn = 0;
    uint64_t localID = 0;  // what the agent's Poller calls it
    api::PollRequest req;
    Instant arrived;
    // The clamped WaitMS; holdEnd is arrived plus this.
    SteadyClock::duration hold{};
    Fault fault = Fault::None;
    // Only meaningful for Reset, Front and Restart, and drawn inside the hold.
    Instant faultAt;
    // A Front cut the server does not see: fire turns the poll into a zombie instead of releasing
    // it.
    bool blind = false;
    // For Restart: whether the restart drops waiting jobs.
    bool forget = false;
    bool serverDone = false;  // the server holds it no more
    bool begun = false;       // its status reached the agent
    bool zombie = false;      // the agent does not read it, the server still holds it
    bool taken = false;       // its outcome went to the agent (or the agent closed it)
    // Ids written into this poll's answer; response turns them into jobs.
    std::vector<std::string> jobs;
    // When the body finishes arriving at the agent; fire ends the poll then, or at kBodyLimit if
    // that comes first.
    Instant bodyEnd;
    std::optional<base::Result<api::PollResponse>> outcome;
    // takeEnded orders outcomes by this, then by seq.
    Instant endedAt;

    // For example, arriving at t with WaitMS 5000 gives t + 5 s.
    Instant holdEnd() const { return arrived + hold; }
};

}  // namespace

// Shared by Panel and every Conn through shared_ptr, so the records live on while any Poller does.
struct Panel::State {
    State(std::shared_ptr<base::Clock> c, Rng& r, PanelFaults faults) : clock(std::move(c)), rng(&r), f(faults) {
        // Mixed into job ids so that different seeds give different spool names.
        salt = static_cast<uint32_t>(rng->next());
    }

    const std::shared_ptr<base::Clock> clock;
    Rng* const rng;
    PanelFaults f GUARDED_BY(mu);
    uint32_t salt = 0;

    base::Mutex mu;
    // Waited on through clock->waitUntil with the native lock of mu.
    std::condition_variable cv;
    // Bumped on every change a waiter might care for.
    uint64_t gen GUARDED_BY(mu) = 0;
    std::map<std::string, JobRecord> jobs GUARDED_BY(mu);
    std::deque<std::string> waiting GUARDED_BY(mu);
    // Jobs handed out and without a result: the quiet polls counted since.
    std::map<std::string, int> quiet GUARDED_BY(mu);
    std::vector<Anomaly> anomalies GUARDED_BY(mu);
    // Every result in arrival order; resultsFrom reads slices of it.
    std::vector<std::pair<std::string, ResultSeen>> resultLog GUARDED_BY(mu);
    PanelStats stats GUARDED_BY(mu);
    uint64_t nextJob GUARDED_BY(mu) = 0;
    uint64_t pollSeq GUARDED_BY(mu) = 0;
    // Shared by connect and by Poll's sub-connections, so no two connections share an id.
    uint64_t connSeq GUARDED_BY(mu) = 0;
    bool revoked GUARDED_BY(mu) = false;
    // Appended on arrival, so in seq order; prune removes finished ones.
    std::vector<std::shared_ptr<PollState>> polls GUARDED_BY(mu);  // by seq
    struct ConnInfo {
        // Numbers this connection's polls from 1; that number is the localID the agent sees.
        uint64_t lastID = 0;
        // Set by Wake and cleared by the next wakeable Wait.
        bool woken = false;
    };
    std::map<uint64_t, ConnInfo> conns GUARDED_BY(mu);

    // Waiters' predicates compare gen with the value they saw, so any bump makes them re-check.
    void changed() REQUIRES(mu) {
        ++gen;
        cv.notify_all();
    }

    void count(const std::string& kind) REQUIRES(mu) { ++stats.faults[kind]; }

    // A body in flight is due at the earlier of bodyEnd and the body limit. A held poll is due at
    // its hold end, or earlier at a Reset, Front or Restart time: arrived 0, hold 20 s and a Reset
    // at 7 s give 7 s. Any other poll has nothing pending.
    std::optional<Instant> nextEventOf(const PollState& p) const {
        if (p.begun && !p.outcome) return std::min(p.bodyEnd, p.arrived + kBodyLimit);
        if (!p.serverDone && !p.begun) {
            Instant t = p.holdEnd();
            if (p.fault == Fault::Reset || p.fault == Fault::Front || p.fault == Fault::Restart) {
                t = std::min(t, p.faultAt);
            }
            return t;
        }
        return std::nullopt;
    }

    // kNoDeadline when no poll is pending, so Wait then sleeps only until its caller's deadline.
    Instant nextEvent() const REQUIRES(mu) {
        Instant t = base::kNoDeadline;
        for (const auto& p : polls) {
            if (auto e = nextEventOf(*p)) t = std::min(t, *e);
        }
        return t;
    }

    // Leaves serverDone alone; each caller decides whether the server still holds the poll.
    void end(PollState& p, base::Result<api::PollResponse> r, Instant at) {
        p.outcome = std::move(r);
        p.endedAt = at;
    }

    // Applies every event due by now, in the order of their times.
    void settle(Instant now) REQUIRES(mu) {
        bool any = false;
        // Rescans after every event, because fire and dispatch create new ones: a plain answer
        // sets bodyEnd to at, which is due on the next pass. On equal times the strict < keeps the
        // poll earlier in polls.
        for (;;) {
            PollState* best = nullptr;
            Instant bt;
            for (const auto& p : polls) {
                auto e = nextEventOf(*p);
                if (e && *e <= now && (best == nullptr || *e < bt)) {
                    best = p.get();
                    bt = *e;
                }
            }
            if (best == nullptr) break;
            fire(*best, bt);
            // A fault may have freed jobs or held polls, so waiting jobs are handed out again at
            // the event's own time.
            dispatch(bt);
            any = true;
        }
        prune();
        if (any) changed();
    }

    // Ends a body in flight, or acts on a held poll's due time.
    void fire(PollState& p, Instant at) REQUIRES(mu) {
        if (p.begun && !p.outcome) {
            const Instant limit = p.arrived + kBodyLimit;
            // For example, arriving at 0 and answered Slow at 15 s with an 80 s body gives bodyEnd
            // 95 s, so the poll fails at 90 s with timedOut.
            if (p.bodyEnd > limit) {
                end(p, base::fail(timedOut()), limit);
            } else if (p.fault == Fault::Cut) {
                end(p, base::fail(cutBody()), at);
            } else {
                end(p, response(p), at);
            }
            return;
        }
        // The fault fires only if its time was the one that came due; when the hold ended first
        // the poll is answered empty. A faultAt equal to holdEnd makes the fault win.
        const bool faultDue = (p.fault == Fault::Reset || p.fault == Fault::Front || p.fault == Fault::Restart) &&
                              p.faultAt <= p.holdEnd() && at == p.faultAt;
        if (!faultDue) {
            answer(p, {}, at);
            return;
        }
        // Cleared so that the fault cannot fire twice.
        const Fault f = std::exchange(p.fault, Fault::None);
        switch (f) {
        case Fault::Reset:
            end(p, base::fail(noAnswer("Connection reset by peer")), at);
            p.serverDone = true;
            break;
        case Fault::Front:
            end(p, base::fail(frontStatus(static_cast<int>(rng->range(502, 504)))), at);
            if (p.blind) {
                p.zombie = true;  // held on until its hold ends
            } else {
                p.serverDone = true;
            }
            break;
        default:
            // Restart; this poll is held, so restart ends it along with the others.
            restart(at, p.forget);
            break;
        }
    }

    // Jobs are never removed from jobs, so every id in p.jobs resolves.
    api::PollResponse response(const PollState& p) const REQUIRES(mu) {
        api::PollResponse out;
        out.LongPoll = true;
        for (const auto& id : p.jobs) {
            const JobRecord& r = jobs.at(id);
            out.Jobs.push_back(api::Job{r.id, r.kind, r.queue, base::base64Encode(r.bytes)});
        }
        return out;
    }

    // The server writes its 200 answer to p.
    void answer(PollState& p, std::vector<std::string> ids, Instant at) REQUIRES(mu) {
        p.serverDone = true;
        countQuiet(p, ids);
        for (const auto& id : ids) {
            jobs.at(id).handOuts.push_back(HandOut{p.seq, at, false});
            // Starts the job's count of quiet polls.
            quiet[id] = 0;
        }
        p.jobs = std::move(ids);
        if (p.zombie) return;  // into a connection nobody reads
        if (p.fault == Fault::Lost) {
            end(p, base::fail(noAnswer("la conexión se cerró sin respuesta")), at);
            return;
        }
        p.begun = true;
        p.bodyEnd = at;
        if (p.fault == Fault::Cut) p.bodyEnd = at + rng->range(0ms, 2000ms);
        if (p.fault == Fault::Slow) p.bodyEnd = at + rng->range(1000ms, 100'000ms);
    }

    // The redelivery rule, for a poll answered 200 now.
    void countQuiet(const PollState& p, const std::vector<std::string>& inAnswer) REQUIRES(mu) {
        // Polls carrying kMaxResultsPerPoll results or more do not count.
        if (p.req.Results.size() >= agent::kMaxResultsPerPoll) return;
        for (auto it = quiet.begin(); it != quiet.end();) {
            const JobRecord& r = jobs.at(it->first);
            const bool carried = std::find(inAnswer.begin(), inAnswer.end(), it->first) != inAnswer.end();
            // A job is skipped if this answer carries it, if it was never handed out, or if the
            // poll arrived within redeliverAfter of its last hand-out.
            if (carried || r.handOuts.empty() || p.arrived <= r.handOuts.back().at + f.redeliverAfter) {
                ++it;
                continue;
            }
            // For example, with a hand-out at 0 and 90 s, polls arriving at 95 s and 120 s without
            // its result bring the count to 2, and the job is queued again.
            if (++it->second < 2) {
                ++it;
                continue;
            }
            waiting.push_back(it->first);
            ++jobs.at(it->first).redelivered;
            count("redelivered");
            it = quiet.erase(it);
        }
    }

    // Hands waiting jobs to polls the server holds (also one a front ended
    // unseen: that is how such jobs get lost).
    void dispatch(Instant at) REQUIRES(mu) {
        // Revocation stops all hand-outs.
        while (!waiting.empty() && !revoked) {
            std::vector<PollState*> held;
            for (const auto& p : polls) {
                // Zombies count as held here, which is how their jobs are lost.
                if (!p->serverDone && !p->begun) held.push_back(p.get());
            }
            if (held.empty()) return;
            // With a single held poll no number is drawn.
            PollState* p = held.size() == 1 ? held.front() : rng->pick(held);
            std::vector<std::string> ids;
            // Each pass fills one poll, and answer marks it serverDone. With 45 waiting, a limit
            // of 20 and three held polls, they get 20, 20 and 5.
            while (!waiting.empty() && ids.size() < f.maxJobsPerAnswer) {
                ids.push_back(std::move(waiting.front()));
                waiting.pop_front();
            }
            answer(*p, std::move(ids), at);
        }
    }

    // Held polls fail with a reset, except zombies, which already have an outcome. Bodies in
    // flight are cut. With forget set, waiting jobs are dropped and quiet counts restart from zero
    // while the jobs stay tracked.
    void restart(Instant at, bool forget) REQUIRES(mu) {
        count(forget ? "restart-forget" : "restart-keep");
        for (const auto& p : polls) {
            if (!p->serverDone && !p->begun) {
                if (!p->zombie) end(*p, base::fail(noAnswer("Connection reset by peer")), at);
                p->serverDone = true;
            } else if (p->begun && !p->outcome) {
                end(*p, base::fail(cutBody()), at);
            }
        }
        if (forget) {
            for (const auto& id : waiting) {
                jobs.at(id).forgotten = true;
                count("forgotten-job");
            }
            waiting.clear();
            for (auto& [id, n] : quiet) n = 0;
        }
    }

    // Ends held polls with ErrTokenRevoked; bodies already in flight still finish. revoked stays
    // set until restore.
    void revokeAll(Instant at) REQUIRES(mu) {
        revoked = true;
        for (const auto& p : polls) {
            if (!p->serverDone && !p->begun) {
                if (!p->zombie) end(*p, base::fail(api::ErrTokenRevoked), at);
                p->serverDone = true;
            }
        }
    }

    void prune() REQUIRES(mu) {
        std::erase_if(polls, [](const std::shared_ptr<PollState>& p) { return p->serverDone && p->taken; });
    }

    // Records each result and notes anomalies. A repeated ok result is appended again without an
    // anomaly. failed-then-ok counts only when the job had fewer than two hand-outs.
    void receive(const PollState& p) REQUIRES(mu) {
        for (const auto& r : p.req.Results) {
            auto it = jobs.find(r.ID);
            if (it == jobs.end()) {
                anomalies.push_back(Anomaly{"unknown-id", r.ID, p.seq, "un resultado para un id que el panel no creó"});
                continue;
            }
            JobRecord& j = it->second;
            if (j.handOuts.empty()) {
                anomalies.push_back(Anomaly{"never-handed-out", r.ID, p.seq, "un resultado para un trabajo nunca entregado"});
            }
            const bool hadOK = std::any_of(j.results.begin(), j.results.end(), [](const ResultSeen& s) { return s.ok; });
            const bool hadFail = std::any_of(j.results.begin(), j.results.end(), [](const ResultSeen& s) { return !s.ok; });
            if (hadOK && !r.OK) {
                anomalies.push_back(Anomaly{"ok-then-failed", r.ID, p.seq, "falló después de un ok: " + r.Error});
            }
            if (hadFail && r.OK && j.handOuts.size() < 2) {
                anomalies.push_back(Anomaly{"failed-then-ok", r.ID, p.seq, "ok después de un fallo sin otra entrega"});
            }
            j.results.push_back(ResultSeen{r.OK, r.Error, p.seq, p.arrived});
            resultLog.emplace_back(r.ID, j.results.back());
            // A job with a result is no longer counted for redelivery.
            quiet.erase(r.ID);  // any result ends the question
        }
    }

    // The agent took p's outcome.
    void deliver(PollState& p) REQUIRES(mu) {
        p.taken = true;
        if (!p.outcome || !*p.outcome) return;
        for (const auto& id : p.jobs) {
            for (auto& h : jobs.at(id).handOuts) {
                if (h.poll == p.seq) h.reached = true;
            }
        }
        for (const auto& r : p.req.Results) {
            if (auto it = jobs.find(r.ID); it != jobs.end()) it->second.acknowledged = true;
        }
    }

    // Settles first, so older events come before this arrival.
    uint64_t start(uint64_t conn, const api::PollRequest& raw) REQUIRES(mu) {
        const Instant now = clock->now();
        settle(now);
        auto p = std::make_shared<PollState>();
        p->seq = ++pollSeq;
        p->conn = conn;
        p->localID = ++conns[conn].lastID;
        p->req = api::normalizePoll(raw);
        p->arrived = now;
        // For example, WaitMS 60000 gives a 20 s hold, and a negative WaitMS gives 0.
        p->hold = std::chrono::milliseconds(std::clamp<int64_t>(p->req.WaitMS, 0, kMaxHoldMS));
        ++stats.polls;
        polls.push_back(p);

        // The revoke chance is drawn only while the token is still valid.
        if (!revoked && rng->chance(f.revoke)) {
            count("revoke");
            revokeAll(now);
        }
        if (revoked) {
            // A refused token: its results are not read.
            if (!p->outcome) end(*p, base::fail(api::ErrTokenRevoked), now);
            p->serverDone = true;
            changed();
            return p->localID;
        }
        // Results are received before any hand-out, so redelivery counting sees them.
        receive(*p);
        drawFault(*p);
        // A newer poll of the same agent: older held ones may be ended empty.
        for (const auto& q : polls) {
            if (q == p || q->conn != conn || q->serverDone || q->begun || q->zombie) continue;
            if (rng->chance(f.endSuperseded)) {
                count("superseded-ended");
                answer(*q, {}, now);
            }
        }
        dispatch(now);
        // Fires anything due right now, such as a body written by dispatch or a zero-length hold.
        settle(now);
        changed();
        return p->localID;
    }

    // Each chance is drawn only if the earlier ones missed, so the real chance of a reset is (1 -
    // restart) * reset. Restart is counted when it fires, not here.
    void drawFault(PollState& p) REQUIRES(mu) {
        const auto holdMS = std::chrono::duration_cast<std::chrono::milliseconds>(p.hold);
        if (rng->chance(f.restart)) {
            p.fault = Fault::Restart;
            p.faultAt = p.arrived + rng->range(0ms, holdMS);
            p.forget = rng->chance(f.restartForgets);
        } else if (rng->chance(f.reset)) {
            count("reset");
            p.fault = Fault::Reset;
            p.faultAt = p.arrived + rng->range(0ms, holdMS);
        } else if (rng->chance(f.front)) {
            count("front");
            p.fault = Fault::Front;
            // After a second (else the agent takes it for an outage) and
            // before the hold asked for.
            p.faultAt = p.arrived + (holdMS > 1100ms ? rng->range(1000ms, holdMS - 100ms) : rng->range(0ms, holdMS));
            p.blind = rng->chance(f.frontBlind);
            if (p.blind) count("front-blind");
        } else if (rng->chance(f.cut)) {
            count("cut");
            p.fault = Fault::Cut;
        } else if (rng->chance(f.lost)) {
            count("lost");
            p.fault = Fault::Lost;
        } else if (rng->chance(f.slow)) {
            count("slow");
            p.fault = Fault::Slow;
        }
    }

    // The agent closes every poll of conn; those whose answer came whole keep it.
    std::vector<api::PollEnded> close(uint64_t conn) REQUIRES(mu) {
        // Returns every untaken poll of conn, including ones that already ended. A poll with no
        // outcome fails with cancelled; a body in flight was already serverDone, so its jobs stay
        // handed out but never reach the agent.
        settle(clock->now());
        std::vector<api::PollEnded> out;
        for (const auto& p : polls) {
            if (p->conn != conn || p->taken) continue;
            if (!p->outcome) {
                // A held poll the server sees closed; a body in flight is lost with its jobs.
                if (!p->begun) p->serverDone = true;
                end(*p, base::fail(cancelled()), clock->now());
            }
            deliver(*p);
            // The outcome is moved out; taken keeps it from being read again.
            out.push_back(api::PollEnded{p->localID, std::move(*p->outcome)});
        }
        prune();
        changed();
        return out;
    }

    // Collects outcomes that are ready and not yet taken, sorted by end time and then by seq, so
    // the agent sees them in the order they ended.
    api::PollEvents takeEnded(uint64_t conn) REQUIRES(mu) {
        std::vector<PollState*> ready;
        for (const auto& p : polls) {
            if (p->conn == conn && !p->taken && p->outcome) ready.push_back(p.get());
        }
        std::sort(ready.begin(), ready.end(), [](const PollState* a, const PollState* b) {
            return std::tie(a->endedAt, a->seq) < std::tie(b->endedAt, b->seq);
        });
        api::PollEvents ev;
        for (PollState* p : ready) {
            deliver(*p);
            ev.ended.push_back(api::PollEnded{p->localID, *p->outcome});
        }
        if (!ready.empty()) prune();
        return ev;
    }
};

namespace {

// One agent instance's way in. Its destructor closes every open poll and forgets the connection.
class Conn final : public agent::Poller {
public:
    Conn(std::shared_ptr<Panel::State> s, uint64_t id) : s_(std::move(s)), id_(id) {}
    ~Conn() override {
        base::MutexLock lk(s_->mu);
        (void)s_->close(id_);
        s_->conns.erase(id_);
    }

    // Runs one request on a fresh sub-connection, so it cannot pick up other polls' outcomes. Once
    // a body has begun, the wait ignores stop; when stop ends a held poll, CloseAll returns its
    // cancelled outcome. The sub-connection's destructor closes and erases it.
    base::Result<api::PollResponse> Poll(std::stop_token stop, const api::PollRequest& req) override {
        uint64_t sub = 0;
        {
            base::MutexLock lk(s_->mu);
            sub = ++s_->connSeq;
            s_->conns[sub];
        }
        Conn one(s_, sub);
        auto id = one.Start(req);
        if (!id) return base::fail(id.error());
        for (;;) {
            // Once the answer has begun it is read to its end, stop or not.
            const bool answering = one.Answering(*id);
            auto ev = one.Wait(answering ? std::stop_token() : stop, base::kNoDeadline, false);
            for (auto& e : ev.ended) {
                if (e.id == *id) return std::move(e.result);
            }
            if (answering || !stop.stop_requested()) continue;
            for (auto& e : one.CloseAll()) {
                if (e.id == *id) return std::move(e.result);
            }
            return base::fail(cancelled());
        }
    }

    base::Result<uint64_t> Start(const api::PollRequest& req) override {
        base::MutexLock lk(s_->mu);
        return s_->start(id_, req);
    }

    // False when the id is unknown, for example after the poll was pruned.
    bool Answering(uint64_t id) const override {
        base::MutexLock lk(s_->mu);
        for (const auto& p : s_->polls) {
            if (p->conn == id_ && p->localID == id) return p->begun;
        }
        return false;
    }

    // Returns when an outcome is ready, stop is requested, a wakeable wait was woken, or the
    // deadline passed. Each loop settles first, and the sleep lasts only until the next due event,
    // so time-driven events apply without a thread.
    api::PollEvents Wait(std::stop_token stop, Instant deadline, bool wakeable) override {
        Panel::State& s = *s_;
        // Before the lock: it runs at once when stop is already requested.
        // Not under the cooperative runtime, which asks every waiter's
        // condition itself: there a callback that had to wait for the lock
        // would hold up the stopping thread's turn.
        auto wake = [&s] {
            base::MutexLock lk(s.mu);
            s.changed();
        };
        std::optional<std::stop_callback<decltype(wake)>> onStop;
        if (base::coop::here() == nullptr) onStop.emplace(stop, wake);
        base::MutexLock lk(s.mu);
        for (;;) {
            const Instant now = s.clock->now();
            s.settle(now);
            api::PollEvents ev = s.takeEnded(id_);
            if (!ev.ended.empty() || stop.stop_requested()) return ev;
            // operator[] recreates the entry if the connection was erased.
            auto& info = s.conns[id_];
            if (wakeable && info.woken) {
                info.woken = false;
                ev.woken = true;
                return ev;
            }
            if (now >= deadline) return ev;
            // Snapshot for the predicate: any changed() after this wakes the wait.
            const uint64_t gen = s.gen;
            const uint64_t me = id_;
            (void)s.clock->waitUntil(lk.native(), s.cv, std::min(deadline, s.nextEvent()),
                                     [&s, &stop, gen, me, wakeable]() REQUIRES(s.mu) {
                                         if (s.gen != gen || stop.stop_requested()) return true;
                                         auto it = s.conns.find(me);
                                         return wakeable && it != s.conns.end() && it->second.woken;
                                     });
        }
    }

    // Makes a wakeable Wait of this connection return with woken set.
    void Wake() override {
        base::MutexLock lk(s_->mu);
        s_->conns[id_].woken = true;
        s_->changed();
    }

    std::vector<api::PollEnded> CloseAll() override {
        base::MutexLock lk(s_->mu);
        return s_->close(id_);
    }

private:
    std::shared_ptr<Panel::State> s_;
    const uint64_t id_;
};

}  // namespace

Panel::Panel(std::shared_ptr<base::Clock> clock, Rng& rng, PanelFaults faults)
    : s_(std::make_shared<State>(std::move(clock), rng, faults)) {}

Panel::~Panel() = default;

void Panel::setFaults(PanelFaults faults) {
    base::MutexLock lk(s_->mu);
    s_->f = faults;
}

PanelFaults Panel::faults() const {
    base::MutexLock lk(s_->mu);
    return s_->f;
}

// Settles, makes the job and queues it, then writes it at once into any held poll.
std::string Panel::addJob(std::string queue, std::string kind) {
    State& s = *s_;
    base::MutexLock lk(s.mu);
    const Instant now = s.clock->now();
    s.settle(now);
    const uint64_t n = ++s.nextJob;
    // Odd multiplier and xor: a bijection of the counter, so the first eight
    // characters (the spool name) never repeat.
    const auto head = static_cast<uint32_t>(static_cast<uint32_t>(n) * 0x9E3779B1u) ^ s.salt;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", head);
    // For example, the seventh job gets its eight hex digits followed by "-7".
    std::string id = base::textf("%s-%d", buf, n);
    JobRecord r;
    r.id = id;
    r.kind = std::move(kind);
    r.queue = std::move(queue);
    r.bytes = ticketBytes(*s.rng, n);
    r.added = now;
    s.jobs.emplace(id, std::move(r));
    s.waiting.push_back(id);
    s.dispatch(now);
    s.settle(now);
    s.changed();
    return id;
}

// Ids come from the same counter as Poll's sub-connections.
std::shared_ptr<agent::Poller> Panel::connect() {
    uint64_t id = 0;
    {
        base::MutexLock lk(s_->mu);
        id = ++s_->connSeq;
        s_->conns[id];
    }
    return std::make_shared<Conn>(s_, id);
}

void Panel::revoke() {
    base::MutexLock lk(s_->mu);
    s_->settle(s_->clock->now());
    // Counted under the same kind as drawn revokes.
    s_->count("revoke");
    s_->revokeAll(s_->clock->now());
    s_->changed();
}

// Only clears the flag: polls already ended stay ended.
void Panel::restore() {
    base::MutexLock lk(s_->mu);
    s_->revoked = false;
    s_->changed();
}

void Panel::restart(bool forget) {
    base::MutexLock lk(s_->mu);
    s_->settle(s_->clock->now());
    s_->restart(s_->clock->now(), forget);
    s_->changed();
}

std::map<std::string, JobRecord> Panel::jobs() const {
    base::MutexLock lk(s_->mu);
    return s_->jobs;
}

std::optional<JobRecord> Panel::job(const std::string& id) const {
    base::MutexLock lk(s_->mu);
    auto it = s_->jobs.find(id);
    if (it == s_->jobs.end()) return std::nullopt;
    return it->second;
}

// Returns empty when from is at or past the end, so a caller can keep its own offset.
std::vector<std::pair<std::string, ResultSeen>> Panel::resultsFrom(size_t from) const {
    base::MutexLock lk(s_->mu);
    if (from >= s_->resultLog.size()) return {};
    return {s_->resultLog.begin() + static_cast<std::ptrdiff_t>(from), s_->resultLog.end()};
}

bool Panel::revoked() const {
    base::MutexLock lk(s_->mu);
    return s_->revoked;
}

size_t Panel::anomalyCount() const {
    base::MutexLock lk(s_->mu);
    return s_->anomalies.size();
}

std::vector<Anomaly> Panel::anomalies() const {
    base::MutexLock lk(s_->mu);
    return s_->anomalies;
}

PanelStats Panel::stats() const {
    base::MutexLock lk(s_->mu);
    return s_->stats;
}

// Counts held polls, zombies included, and polls whose body is still in flight.
size_t Panel::openPolls() const {
    base::MutexLock lk(s_->mu);
    return static_cast<size_t>(std::count_if(s_->polls.begin(), s_->polls.end(), [](const auto& p) {
        return !p->serverDone || (p->begun && !p->outcome);
    }));
}

}  // namespace velmora::sim
