#include "agent/loop.h"

#include <algorithm>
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

struct JoinOnExit {
    std::thread t;
    JoinOnExit() = default;
    JoinOnExit(const JoinOnExit&) = delete;
    JoinOnExit& operator=(const JoinOnExit&) = delete;
    ~JoinOnExit() {
        if (t.joinable()) t.join();
    }
};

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
    std::vector<api::Result> pending = std::move(*replayed);
    if (!pending.empty()) {
        log.printf("recuperación: %d trabajo(s) del arranque anterior se reportan antes de reclamar nada",
                   pending.size());
    }
    auto lastJob = d.now();
    std::vector<std::string> queues;
    int failures = 0;
    const int64_t waitMS = std::chrono::duration_cast<std::chrono::milliseconds>(d.LongPollWait).count();

    while (!ctx.done()) {
        if (auto q = d.Backend->Queues(); q) {
            queues = std::move(*q);
        } else {
            log.printf("no se pudieron enumerar las impresoras: %v", q.error());
        }

        const size_t batch = std::min(pending.size(), kMaxResultsPerPoll);
        api::PollRequest req;
        req.Version = d.Version;
        req.Queues = queues;
        req.Results.assign(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(batch));
        req.WaitMS = waitMS;
        if (d.Watch) req.Printers = d.Watch->Health();

        // The watcher's cut applies only until the answer begins (the client
        // commits the handle then), or the jobs in its body would be lost.
        auto child = ctx.withCancelUntilCommit();
        const Context pollCtx = child.first;
        const base::CancelFunc cancelPoll = child.second;
        // The watcher's own end: once committed, the poll's handle no longer
        // ends by the cancel below.
        auto [watchCtx, endWatch] = ctx.withCancel();
        // Joined at the end of the cycle, not on the way from the answer to the
        // printer.
        JoinOnExit watcher;
        if (d.Watch) {
            // A health change ends the poll so that the news goes out at once.
            watcher.t = std::thread([&changed = d.Watch->Changed(), watchCtx = watchCtx, cancelPoll] {
                if (base::waitFirst(watchCtx, {&changed}).kind == base::WaitOutcome::Kind::Signal) cancelPoll();
            });
        }
        const auto pollStart = d.now();
        auto resp = d.Client->Poll(pollCtx, req);
        const bool cutShort = !resp && !ctx.done() && pollCtx.done();
        endWatch();
        cancelPoll();

        if (cutShort) continue;  // at once, with the same batch and fresh health

        if (!resp) {
            const base::Error& err = resp.error();
            if (err.is(api::ErrTokenRevoked)) {
                log.printf("%s", "Este agente fue revocado desde el panel de Velmora.");
                return base::fail(err);
            }
            if (ctx.done()) return {};
            log.printf("el poll falló, se reintenta: %v", err);
            ++failures;
            if (!d.sleep(ctx, backoff(failures))) return {};
            continue;
        }

        // A journal that closed itself (a failed reopen after compaction, a
        // failed swap) takes nothing more: the loop ends so that the supervisor
        // opens a fresh one. What it holds is reported by the next run.
        auto closedJournal = [&](const base::Error& err) {
            return base::fail(base::errorf("el diario de trabajos quedó cerrado: %w", err));
        };

        // The server has the batch: its jobs are done with.
        for (size_t i = 0; i < batch; ++i) {
            if (auto r = d.Journal->Drop(pending[i].ID, pending[i].OK); !r) {
                log.printf("no se pudo limpiar el diario para %s: %v", pending[i].ID, r.error());
                if (r.error().is(journal::ErrClosed)) return closedJournal(r.error());
            }
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(batch));
        failures = 0;

        const std::vector<api::Job>& jobs = resp->Jobs;
        if (!jobs.empty()) lastJob = d.now();
        // Every job is journalled before the first one is printed.
        std::vector<const api::Job*> journalled;
        journalled.reserve(jobs.size());
        for (const auto& job : jobs) {
            if (job.ID.size() > journal::kMaxJobID) {
                log.printf("el trabajo %s… trae un id de %d bytes, no se imprime", api::clamp(job.ID, kLoggedIDBytes),
                           job.ID.size());
                pending.push_back(api::Result{job.ID, false, std::string(kLongIDText)});
                continue;
            }
            if (job.ID.empty() && !job.Problem.empty()) {
                log.printf("un trabajo sin id legible no se imprime: %s", job.Problem);
                pending.push_back(api::Result{job.ID, false, job.Problem});
                continue;
            }
            if (auto r = d.Journal->Begin(job.ID, job.Queue, std::chrono::system_clock::now()); !r) {
                log.printf("no se pudo anotar %s en el diario, no se imprime: %v", job.ID, r.error());
                if (r.error().is(journal::ErrClosed)) return closedJournal(r.error());
                pending.push_back(api::Result{job.ID, false, std::string(kNotJournalledText)});
                continue;
            }
            journalled.push_back(&job);
        }
        for (const api::Job* job : journalled) {
            pending.push_back(runJob(log, *job, d));
            // Printed but not marked: the jobs after it stay unprinted, and the
            // next run reports them as not handed over, which is true.
            if (d.Journal->IsClosed()) return closedJournal(journal::ErrClosed);
        }

        if (resp->LongPoll && d.LongPollWait > SteadyClock::duration::zero()) {
            // A server that answers at once with nothing must not be asked again
            // at once, hundreds of times a second.
            const auto took = d.now() - pollStart;
            if (jobs.empty() && took < kEmptyPollFloor) {
                if (!d.sleep(ctx, kEmptyPollFloor - took)) return {};
            }
            continue;
        }
        if (!d.sleep(ctx, nextInterval(d.now() - lastJob))) return {};
    }
    return {};
}

}  // namespace velmora::agent
