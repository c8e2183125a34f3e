#include "agent/loop.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/base64.h"
#include "base/format.h"

namespace velmora::agent {

using base::Context;
using base::SteadyClock;

namespace {

class ClientPoller : public Poller {
public:
    explicit ClientPoller(api::Client c) : client_(std::move(c)) {}
    base::Result<api::PollResponse> Poll(const Context& ctx, const api::PollRequest& req) override {
        return client_.Poll(ctx, req);
    }

private:
    api::Client client_;
};

std::shared_ptr<base::Logger> defaultLogger() {
    static auto logger = std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{base::stderrSink()});
    return logger;
}

constexpr std::chrono::seconds kFirstBackoff{2};
constexpr std::chrono::seconds kMaxBackoff{30};
constexpr std::chrono::seconds kBusyInterval{2};
constexpr std::chrono::seconds kQuietInterval{10};
constexpr std::chrono::seconds kQuietAfter{300};
// The least time between two polls whose answers came back at once and empty,
// even when the server says it holds polls open.
constexpr std::chrono::seconds kEmptyPollFloor{1};
// How long a restart waits before it looks a second time for a job that the
// killed run may have sent to the spooler just before it died.
constexpr std::chrono::seconds kSpoolerCatchUp{3};
// What of a server-supplied id a log line shows when the id is too long to keep.
constexpr size_t kLoggedIDBytes = 64;
static_assert(journal::kMaxJobID == 1024, "kLongIDText names the bound");

}  // namespace

std::shared_ptr<Poller> clientPoller(api::Client client) {
    return std::make_shared<ClientPoller>(std::move(client));
}

bool sleepCtx(const Context& ctx, SteadyClock::duration d) { return base::sleepFor(ctx, d); }

std::chrono::seconds backoff(int failures) {
    auto d = kFirstBackoff;
    for (int i = 1; i < failures && d < kMaxBackoff; ++i) d *= 2;
    return std::min(d, kMaxBackoff);
}

std::chrono::seconds nextInterval(SteadyClock::duration sinceLastJob) {
    return sinceLastJob < kQuietAfter ? kBusyInterval : kQuietInterval;
}

namespace {

enum class Lookup { Found, NotFound, Unknown };

// Whether the spooler holds exactly the job the journal's entry i left
// unmarked. Any other live copy of the same document name (a repeated id, or
// an id sharing its first 8 bytes) that may be on the same queue could be the
// one found: the answer is then Unknown, as for an older line without queue
// and time, a failed lookup or several jobs found.
Lookup lookUp(const std::vector<journal::Entry>& entries, size_t i, printing::JobHistory& history, base::Logger* log,
              bool last) {
    const journal::Entry& e = entries[i];
    if (e.Queue.empty() || !e.Began) return Lookup::Unknown;
    const std::string doc = api::DocumentName(e.JobID);
    for (size_t k = 0; k < entries.size(); ++k) {
        if (k == i || api::DocumentName(entries[k].JobID) != doc) continue;
        if (entries[k].Queue.empty() || entries[k].Queue == e.Queue) {
            if (log) {
                log->printf("recuperación: %s comparte el nombre %q con otro trabajo, no se distingue en la cola",
                            e.JobID, doc);
            }
            return Lookup::Unknown;
        }
    }
    auto found = history.FindSubmitted(e.Queue, doc, std::chrono::floor<std::chrono::seconds>(*e.Began));
    if (!found) {
        if (log) log->printf("recuperación: no se pudo consultar la cola %q por %s: %v", e.Queue, e.JobID, found.error());
        return Lookup::Unknown;
    }
    if (found->size() == 1) {
        if (log) {
            log->printf("recuperación: %s llegó a la cola %q antes del reinicio, se reporta impreso", e.JobID, e.Queue);
        }
        return Lookup::Found;
    }
    if (found->size() > 1) {
        if (log) {
            log->printf("recuperación: %d trabajos %q en la cola %q, no se sabe cuál es %s", found->size(), doc,
                        e.Queue, e.JobID);
        }
        return Lookup::Unknown;
    }
    if (last && log) log->printf("recuperación: %s no está en la cola %q", e.JobID, e.Queue);
    return Lookup::NotFound;
}

}  // namespace

base::Result<std::vector<api::Result>> replayJournal(journal::Journal& j, printing::JobHistory* history,
                                                     base::Logger* log, const std::function<bool()>& waitForSpooler) {
    auto entries = j.Unreported();
    if (!entries) return base::fail(entries.error());
    std::vector<Lookup> seen(entries->size(), Lookup::Unknown);
    if (history != nullptr) {
        bool missing = false;
        for (size_t i = 0; i < entries->size(); ++i) {
            if ((*entries)[i].HandedToSpooler) continue;
            seen[i] = lookUp(*entries, i, *history, log, !waitForSpooler);
            missing = missing || seen[i] == Lookup::NotFound;
        }
        // The killed run's last request may still be on its way into the
        // spooler (its bytes in the socket, the scheduler busy): one more look
        // after a pause.
        if (missing && waitForSpooler && waitForSpooler()) {
            for (size_t i = 0; i < entries->size(); ++i) {
                if (seen[i] == Lookup::NotFound) seen[i] = lookUp(*entries, i, *history, log, true);
            }
        }
    }
    std::vector<api::Result> out;
    out.reserve(entries->size());
    for (size_t i = 0; i < entries->size(); ++i) {
        const journal::Entry& e = (*entries)[i];
        if (e.HandedToSpooler) {
            out.push_back(api::Result{e.JobID, true, {}});
        } else if (seen[i] == Lookup::Found) {
            // Noted, so that a later restart does not depend on the spooler
            // still remembering (Windows forgets a job once it printed). A line
            // that cannot be written now is written with the next one.
            if (auto r = j.MarkHandedToSpooler(e.JobID); !r && log) {
                log->printf("el trabajo %s se imprimió pero no se pudo marcar en el diario: %v", e.JobID, r.error());
            }
            out.push_back(api::Result{e.JobID, true, {}});
        } else {
            out.push_back(api::Result{e.JobID, false, std::string(kRestartedText)});
        }
    }
    return out;
}

api::Result runJob(base::Logger& log, const api::Job& job, const Deps& d) {
    if (!job.Problem.empty()) {
        log.printf("el trabajo %s no se imprime: %s", job.ID, job.Problem);
        return api::Result{job.ID, false, job.Problem};
    }
    auto data = base::base64Decode(job.Payload);
    if (!data) {
        log.printf("el trabajo %s trae un payload ilegible: %v", job.ID, data.error());
        return api::Result{job.ID, false, std::string(kUndecodableText)};
    }
    // Before the hand-over, so that a stuck copy can be recognised and printed again.
    if (d.Watch) d.Watch->Track(job.ID, job.Queue, *data);
    if (auto r = printing::PrintAs(*d.Backend, job.Queue, api::DocumentName(job.ID), *data); !r) {
        log.printf("falló la impresión de %s en %q: %v", job.ID, job.Queue, r.error());
        if (d.Watch) d.Watch->Forget(job.ID);
        return api::Result{job.ID, false, r.error().message()};
    }
    if (auto r = d.Journal->MarkHandedToSpooler(job.ID); !r) {
        log.printf("el trabajo %s se imprimió pero no se pudo marcar en el diario: %v", job.ID, r.error());
    }
    log.printf("impreso %s (%s) en %q", job.ID, job.Kind, job.Queue);
    return api::Result{job.ID, true, {}};
}

namespace {

// Polls in flight: the current one and those a health change superseded. Each
// runs on a thread of its own, so that a superseded poll is read to its end
// (a server may hand jobs to it) while the next one already carries the news.
// Every thread is joined before the set goes away, on every way out of Run.
class PollSet {
public:
    struct Slot {
        uint64_t id = 0;
        std::vector<uint64_t> batch;  // the pending results it carries, by sequence
        SteadyClock::time_point started;
        Context ctx;
        std::thread thread;
        std::optional<base::Result<api::PollResponse>> outcome;  // set by its thread, under mu
    };

    explicit PollSet(const Context& loop) {
        auto [c, cancel] = loop.withCancel();
        ctx_ = c;
        cancel_ = cancel;
    }
    PollSet(const PollSet&) = delete;
    PollSet& operator=(const PollSet&) = delete;
    ~PollSet() { stopAll(); }

    // Starts a poll; nullptr when no thread could be had (the poll then counts as failed).
    Slot* start(Poller& client, api::PollRequest req, std::vector<uint64_t> batch, SteadyClock::time_point now) {
        auto slot = std::make_unique<Slot>();
        slot->id = ++nextID_;
        slot->batch = std::move(batch);
        slot->started = now;
        // Cut only with the loop or on the way out, never by a health change: a
        // server may answer on this connection whatever the agent started since.
        auto [pc, cancel] = ctx_.withCancelUntilCommit();
        (void)cancel;
        slot->ctx = pc;
        Slot* raw = slot.get();
        {
            // In the set before its thread can report.
            std::lock_guard lk(mu_);
            slots_.push_back(std::move(slot));
        }
        try {
            raw->thread = std::thread([this, raw, &client, req = std::move(req)] {
                std::optional<base::Result<api::PollResponse>> out;
                try {
                    out = client.Poll(raw->ctx, req);
                } catch (...) {
                    out = base::fail(base::Error("el poll se cortó por un error inesperado"));
                }
                {
                    std::lock_guard lk(mu_);
                    raw->outcome = std::move(out);
                    done_.push_back(raw->id);
                }
                finished_.tryPost();
            });
        } catch (const std::system_error&) {
            std::lock_guard lk(mu_);
            slots_.pop_back();
            return nullptr;
        }
        return raw;
    }

    // Raised when a poll has its outcome.
    base::OneSlotSignal& finished() { return finished_; }

    // The polls that have their outcome, in the order they got it; each one's
    // thread is joined and the slot leaves the set.
    std::vector<std::unique_ptr<Slot>> takeFinished() {
        std::vector<std::unique_ptr<Slot>> out;
        {
            std::lock_guard lk(mu_);
            for (uint64_t id : done_) {
                auto it = std::find_if(slots_.begin(), slots_.end(), [&](const auto& s) { return s->id == id; });
                if (it == slots_.end()) continue;
                out.push_back(std::move(*it));
                slots_.erase(it);
            }
            done_.clear();
        }
        for (auto& s : out) {
            if (s->thread.joinable()) s->thread.join();
        }
        return out;
    }

    size_t inFlight() const {
        std::lock_guard lk(mu_);
        return slots_.size();
    }

    // Cancels every poll and waits for their threads.
    void stopAll() {
        cancel_();
        std::vector<std::thread*> threads;
        {
            std::lock_guard lk(mu_);
            for (auto& s : slots_) threads.push_back(&s->thread);
        }
        for (auto* t : threads) {
            if (t->joinable()) t->join();
        }
    }

private:
    Context ctx_;
    base::CancelFunc cancel_;
    base::OneSlotSignal finished_;
    mutable std::mutex mu_;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::vector<uint64_t> done_;
    uint64_t nextID_ = 0;
};

// At most this many superseded polls are read to their end at once; further
// health news waits in the watchdog's signal until one of them ends.
constexpr size_t kMaxSuperseded = 2;

}  // namespace

base::Result<void> Run(const Context& ctx, Deps d) {
    if (!d.Client || !d.Backend || !d.Journal) {
        return base::fail("el bucle necesita cliente, backend y diario");
    }
    if (!d.sleep) d.sleep = sleepCtx;
    if (!d.Logger) d.Logger = defaultLogger();
    if (!d.now) d.now = [] { return SteadyClock::now(); };
    base::Logger& log = *d.Logger;

    auto replayed = replayJournal(*d.Journal, d.History.get(), &log,
                                  [&] { return d.sleep(ctx, kSpoolerCatchUp); });
    if (ctx.done()) return {};
    if (!replayed) return base::fail(base::errorf("no se pudo leer el diario de trabajos: %w", replayed.error()));
    // Each pending result has a sequence number: a poll acknowledges exactly
    // the ones it carried, whichever poll answers first.
    struct Pending {
        uint64_t seq;
        api::Result result;
    };
    std::vector<Pending> pending;
    uint64_t nextSeq = 0;
    auto addPending = [&](api::Result r) { pending.push_back(Pending{++nextSeq, std::move(r)}); };
    for (auto& r : *replayed) addPending(std::move(r));
    if (!pending.empty()) {
        log.printf("recuperación: %d trabajo(s) del arranque anterior se reportan antes de reclamar nada",
                   pending.size());
    }
    auto lastJob = d.now();
    std::vector<std::string> queues;
    int failures = 0;
    const int64_t waitMS = std::chrono::duration_cast<std::chrono::milliseconds>(d.LongPollWait).count();

    // A journal that closed itself (a failed reopen after compaction, a
    // failed swap) takes nothing more: the loop ends so that the supervisor
    // opens a fresh one. What it holds is reported by the next run.
    auto closedJournal = [&](const base::Error& err) {
        return base::fail(base::errorf("el diario de trabajos quedó cerrado: %w", err));
    };

    // A successful answer: the server has the results the poll carried, and its
    // jobs are this agent's to print and report. Fails only when the journal
    // closed itself.
    auto handleAnswer = [&](const std::vector<uint64_t>& carried, const api::PollResponse& resp) -> base::Result<void> {
        std::vector<Pending> acked;
        auto wasCarried = [&](const Pending& p) {
            return std::find(carried.begin(), carried.end(), p.seq) != carried.end();
        };
        for (const auto& p : pending) {
            if (wasCarried(p)) acked.push_back(p);
        }
        std::erase_if(pending, wasCarried);
        for (const auto& p : acked) {
            if (auto r = d.Journal->Drop(p.result.ID, p.result.OK); !r) {
                log.printf("no se pudo limpiar el diario para %s: %v", p.result.ID, r.error());
                if (r.error().is(journal::ErrClosed)) return closedJournal(r.error());
            }
        }

        const std::vector<api::Job>& jobs = resp.Jobs;
        if (!jobs.empty()) lastJob = d.now();
        // Every job is journalled before the first one is printed.
        std::vector<const api::Job*> journalled;
        journalled.reserve(jobs.size());
        for (const auto& job : jobs) {
            if (job.ID.size() > journal::kMaxJobID) {
                log.printf("el trabajo %s… trae un id de %d bytes, no se imprime", api::clamp(job.ID, kLoggedIDBytes),
                           job.ID.size());
                addPending(api::Result{job.ID, false, std::string(kLongIDText)});
                continue;
            }
            if (job.ID.empty() && !job.Problem.empty()) {
                log.printf("un trabajo sin id legible no se imprime: %s", job.Problem);
                addPending(api::Result{job.ID, false, job.Problem});
                continue;
            }
            if (auto r = d.Journal->Begin(job.ID, job.Queue, std::chrono::system_clock::now()); !r) {
                log.printf("no se pudo anotar %s en el diario, no se imprime: %v", job.ID, r.error());
                if (r.error().is(journal::ErrClosed)) return closedJournal(r.error());
                addPending(api::Result{job.ID, false, std::string(kNotJournalledText)});
                continue;
            }
            journalled.push_back(&job);
        }
        for (const api::Job* job : journalled) {
            addPending(runJob(log, *job, d));
            // Printed but not marked: the jobs after it stay unprinted, and the
            // next run reports them as not handed over, which is true.
            if (d.Journal->IsClosed()) return closedJournal(journal::ErrClosed);
        }
        return {};
    };

    PollSet polls(ctx);
    PollSet::Slot* current = nullptr;
    // An answer that came back is handled even when the loop is being stopped:
    // its jobs were handed to this agent.
    auto finishUp = [&]() -> base::Result<void> {
        polls.stopAll();
        for (auto& s : polls.takeFinished()) {
            if (!s->outcome || !*s->outcome) continue;
            if (auto r = handleAnswer(s->batch, **s->outcome); !r) return r;
        }
        return {};
    };
    auto revoked = [&](const base::Error& err) -> base::Result<void> {
        log.printf("%s", "Este agente fue revocado desde el panel de Velmora.");
        polls.stopAll();
        return base::fail(err);
    };

    while (!ctx.done()) {
        if (current == nullptr) {
            if (auto q = d.Backend->Queues(); q) {
                queues = std::move(*q);
            } else {
                log.printf("no se pudieron enumerar las impresoras: %v", q.error());
            }
            const size_t batch = std::min(pending.size(), kMaxResultsPerPoll);
            api::PollRequest req;
            req.Version = d.Version;
            req.Queues = queues;
            std::vector<uint64_t> carried;
            for (size_t i = 0; i < batch; ++i) {
                req.Results.push_back(pending[i].result);
                carried.push_back(pending[i].seq);
            }
            req.WaitMS = waitMS;
            if (d.Watch) req.Printers = d.Watch->Health();
            current = polls.start(*d.Client, std::move(req), std::move(carried), d.now());
            if (current == nullptr) {
                log.printf("el poll falló, se reintenta: %v", base::Error("no se pudo arrancar el pedido"));
                ++failures;
                if (!d.sleep(ctx, backoff(failures))) return finishUp();
                continue;
            }
        }

        // A health change supersedes the current poll so that the news goes out
        // at once; the superseded one is still read to its end.
        const bool listen = d.Watch && polls.inFlight() <= kMaxSuperseded;
        const auto w = listen ? base::waitFirst(ctx, {&polls.finished(), &d.Watch->Changed()})
                              : base::waitFirst(ctx, {&polls.finished()});
        if (w.kind != base::WaitOutcome::Kind::Signal) return finishUp();
        if (w.index == 1) {
            // An answer that has begun is about to end; the news goes with the
            // next poll.
            if (!current->ctx.committed()) current = nullptr;
            continue;
        }

        // Superseded answers first, so that the current one's pause comes last.
        auto done = polls.takeFinished();
        std::stable_partition(done.begin(), done.end(), [&](const auto& s) { return s.get() != current; });
        for (auto& s : done) {
            auto& resp = *s->outcome;
            const bool isCurrent = s.get() == current;
            if (!resp) {
                const base::Error& err = resp.error();
                if (err.is(api::ErrTokenRevoked)) return revoked(err);
                if (ctx.done()) {
                    // Stopping: the answers taken with it are still handled.
                    if (isCurrent) current = nullptr;
                    continue;
                }
                if (!isCurrent) {
                    log.printf("un poll reemplazado falló: %v", err);
                    continue;
                }
                current = nullptr;
                log.printf("el poll falló, se reintenta: %v", err);
                ++failures;
                if (!d.sleep(ctx, backoff(failures))) return finishUp();
                continue;
            }
            if (auto r = handleAnswer(s->batch, *resp); !r) {
                polls.stopAll();
                return r;
            }
            if (!isCurrent) continue;
            current = nullptr;
            failures = 0;
            if (resp->LongPoll && d.LongPollWait > SteadyClock::duration::zero()) {
                // A server that answers at once with nothing must not be asked again
                // at once, hundreds of times a second.
                const auto took = d.now() - s->started;
                if (resp->Jobs.empty() && took < kEmptyPollFloor) {
                    if (!d.sleep(ctx, kEmptyPollFloor - took)) return finishUp();
                }
                continue;
            }
            if (!d.sleep(ctx, nextInterval(d.now() - lastJob))) return finishUp();
        }
    }
    return finishUp();
}

}  // namespace velmora::agent
