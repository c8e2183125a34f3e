#include "agent/loop.h"

#include "base/coop.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/base64.h"
#include "base/format.h"

namespace velmora::agent {

using base::SteadyClock;

namespace {

class ClientPoller : public Poller {
public:
    explicit ClientPoller(api::Client c) : client_(c), polls_(std::move(c)) {}
    base::Result<api::PollResponse> Poll(std::stop_token stop, const api::PollRequest& req) override {
        return client_.Poll(std::move(stop), req);
    }
    base::Result<uint64_t> Start(const api::PollRequest& req) override { return polls_.Start(req); }
    bool Answering(uint64_t id) const override { return polls_.Answering(id); }
    api::PollEvents Wait(std::stop_token stop, SteadyClock::time_point deadline, bool wakeable) override {
        return polls_.Wait(std::move(stop), deadline, wakeable);
    }
    void Wake() override { polls_.Wake(); }
    std::vector<api::PollEnded> CloseAll() override { return polls_.CloseAll(); }

private:
    api::Client client_;
    api::PollMux polls_;
};

// What a poll that threw ends with.
const base::Error kPollThrew("el poll se cortó por un error inesperado");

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
// A front's early end: the shortest hold asked for, the least time before
// an end counts as one (a front that answers at once is a server that is
// down), and how long a shorter hold is kept before the full one is tried again.
constexpr std::chrono::seconds kMinHold{2};
constexpr std::chrono::seconds kFrontHeldAtLeast{1};
constexpr std::chrono::hours kRetryFullHold{1};
// How long a restart waits before it looks a second time for a job that the
// killed run may have sent to the spooler just before it died.
constexpr std::chrono::seconds kSpoolerCatchUp{3};
// What of a server-supplied id a log line shows when the id is too long to keep.
constexpr size_t kLoggedIDBytes = 64;
static_assert(journal::kMaxJobID == 1024, "kLongIDText names the bound");

}  // namespace

base::Result<uint64_t> Poller::Start(const api::PollRequest& req) {
    queued_.emplace_back(++lastID_, req);
    return lastID_;
}

bool Poller::Answering(uint64_t) const { return false; }

api::PollEvents Poller::Wait(std::stop_token stop, SteadyClock::time_point deadline, bool wakeable) {
    api::PollEvents out;
    if (queued_.empty()) {
        // The agent's one kind of wait, the clock's; the stop only wakes it
        // (registered before the lock: a stop already requested runs it at
        // once). The cooperative runtime asks the condition itself.
        std::optional<std::stop_callback<std::function<void()>>> onStop;
        if (base::coop::here() == nullptr) {
            onStop.emplace(stop, std::function<void()>([this] {
                base::MutexLock g(wakeMu_);
                wakeCv_.notify_all();
            }));
        }
        base::MutexLock lk(wakeMu_);
        auto ready = [&]() REQUIRES(wakeMu_) { return wakeable && woken_; };
        (void)base::systemClock()->waitUntil(lk.native(), wakeCv_, deadline, [&]() REQUIRES(wakeMu_) {
            return ready() || stop.stop_requested();
        });
        // A stop wins over a wake: nothing is taken once it came.
        if (ready() && !stop.stop_requested()) out.woken = std::exchange(woken_, false);
        return out;
    }
    auto [id, req] = std::move(queued_.front());
    queued_.erase(queued_.begin());
    base::Result<api::PollResponse> r = base::fail(kPollThrew);
    try {
        r = Poll(std::move(stop), req);
    } catch (...) {
    }
    out.ended.push_back(api::PollEnded{id, std::move(r)});
    return out;
}

void Poller::Wake() {
    {
        base::MutexLock lk(wakeMu_);
        woken_ = true;
    }
    wakeCv_.notify_all();
}

std::vector<api::PollEnded> Poller::CloseAll() {
    std::vector<api::PollEnded> out;
    for (auto& [id, req] : queued_) out.push_back(api::PollEnded{id, base::fail(base::ErrCanceled)});
    queued_.clear();
    return out;
}

std::shared_ptr<Poller> clientPoller(api::Client client) {
    return std::make_shared<ClientPoller>(std::move(client));
}

std::chrono::seconds backoff(int failures) {
    auto d = kFirstBackoff;
    for (int i = 1; i < failures && d < kMaxBackoff; ++i) d *= 2;
    return std::min(d, kMaxBackoff);
}

bool endedByFront(const base::Error& err, SteadyClock::duration held, SteadyClock::duration asked) {
    return asked > kMinHold && held >= kFrontHeldAtLeast && held < asked && api::frontEnded(err);
}

std::chrono::milliseconds shorterHold(SteadyClock::duration held, SteadyClock::duration asked) {
    const auto d = std::min<SteadyClock::duration>(asked / 2, held - kFrontHeldAtLeast);
    // In tenths of a second: the log and the server see a round figure.
    const auto tenths = std::chrono::floor<std::chrono::duration<int64_t, std::deci>>(d);
    return std::max<std::chrono::milliseconds>(kMinHold, tenths);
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

// At most this many superseded polls are read to their end at once; further
// health news waits as the client's wake until one of them ends.
constexpr size_t kMaxSuperseded = 2;

}  // namespace

base::Result<void> Run(std::stop_token stop, Deps d) {
    if (!d.Client || !d.Backend || !d.Journal) {
        return base::fail("el bucle necesita cliente, backend y diario");
    }
    if (!d.Logger) d.Logger = defaultLogger();
    if (!d.Clock) d.Clock = base::systemClock();
    base::Logger& log = *d.Logger;
    const base::Clock& clock = *d.Clock;
    Poller& client = *d.Client;
    // A change of health wakes the loop's wait, as any other news does; the
    // watchdog stops calling in before the loop's client can go.
    struct onChange {
        Watchdog* w;
        explicit onChange(Watchdog* watch, Poller& client) : w(watch) {
            if (w != nullptr) w->OnChange([&client] { client.Wake(); });
        }
        ~onChange() {
            if (w != nullptr) w->OnChange(nullptr);
        }
        onChange(const onChange&) = delete;
        onChange& operator=(const onChange&) = delete;
    } news(d.Watch.get(), client);

    auto replayed = replayJournal(*d.Journal, d.History.get(), &log,
                                  [&] { return clock.sleepFor(stop, kSpoolerCatchUp); });
    if (stop.stop_requested()) return {};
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
    auto lastJob = clock.now();
    std::vector<std::string> queues;
    int failures = 0;
    // What polls ask the server to hold them for: the full wait, or less
    // while something in between ends polls sooner (learnt from its cuts; the
    // full wait is tried again after an hour without one).
    const auto fullHold = std::chrono::duration_cast<std::chrono::milliseconds>(d.LongPollWait);
    auto hold = fullHold;
    SteadyClock::time_point lastCut;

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
        if (!jobs.empty()) lastJob = clock.now();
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
            if (auto r = d.Journal->Begin(job.ID, job.Queue, clock.wallNow()); !r) {
                log.printf("no se pudo anotar %s en el diario, no se imprime: %v", job.ID, r.error());
                if (r.error().is(journal::ErrClosed)) return closedJournal(r.error());
                addPending(api::Result{job.ID, false, std::string(kNotJournalledText)});
                continue;
            }
            journalled.push_back(&job);
        }
        for (const api::Job* job : journalled) {
            // Quitting: what is begun and not handed over stays so in the journal.
            if (d.Quit.stop_requested() && (!d.FinishBy || d.FinishBy->stop_requested())) break;
            addPending(runJob(log, *job, d));
            // Printed but not marked: the jobs after it stay unprinted, and the
            // next run reports them as not handed over, which is true.
            if (d.Journal->IsClosed()) return closedJournal(journal::ErrClosed);
        }
        return {};
    };

    // Polls in flight: the current one and those a health change superseded,
    // all waited on at once. A superseded poll is read to its end (a server
    // may hand jobs to it) while the next one already carries the news.
    struct Slot {
        uint64_t id = 0;
        std::vector<uint64_t> batch;  // the pending results it carries, by sequence
        SteadyClock::time_point started;
        std::chrono::milliseconds asked{0};  // the hold it asked for
        std::optional<base::Result<api::PollResponse>> outcome;
    };
    std::vector<Slot> slots;
    std::optional<uint64_t> current;
    auto running = [&] {
        return static_cast<size_t>(std::count_if(slots.begin(), slots.end(), [](const Slot& s) { return !s.outcome; }));
    };
    auto settle = [&](std::vector<api::PollEnded> ended) {
        for (auto& e : ended) {
            for (auto& s : slots) {
                if (s.id == e.id && !s.outcome) s.outcome = std::move(e.result);
            }
        }
    };
    // Ends every poll in flight; answers that had come whole are kept.
    auto closeAll = [&] {
        std::vector<api::PollEnded> rest;
        try {
            rest = client.CloseAll();
        } catch (...) {
        }
        settle(std::move(rest));
        for (auto& s : slots) {
            if (!s.outcome) s.outcome = base::Result<api::PollResponse>(base::fail(kPollThrew));
        }
    };
    // One wait on every poll in flight; a poller that throws ends them all.
    auto waitPolls = [&](SteadyClock::time_point deadline, bool wakeable) -> bool {
        api::PollEvents ev;
        try {
            ev = client.Wait(stop, deadline, wakeable);
        } catch (...) {
            closeAll();
            return false;
        }
        settle(std::move(ev.ended));
        return ev.woken;
    };
    // A pause: polls in flight go on meanwhile, and what they bring is
    // handled after it. False when stop ended it.
    auto pause = [&](SteadyClock::duration dur) -> bool {
        const auto until = clock.now() + dur;
        for (;;) {
            if (stop.stop_requested()) return false;
            if (running() == 0) return clock.sleepUntil(stop, until);
            if (clock.now() >= until) return true;
            (void)waitPolls(until, false);
        }
    };
    // An answer that came back is handled even when the loop is being stopped:
    // its jobs were handed to this agent.
    auto finishUp = [&]() -> base::Result<void> {
        closeAll();
        for (auto& s : slots) {
            if (!*s.outcome) continue;
            if (auto r = handleAnswer(s.batch, **s.outcome); !r) return r;
        }
        slots.clear();
        return {};
    };
    auto revoked = [&](const base::Error& err) -> base::Result<void> {
        log.printf("%s", "Este agente fue revocado desde el panel de Velmora.");
        if (auto r = finishUp(); !r) return r;
        return base::fail(err);
    };

    while (!stop.stop_requested()) {
        if (!current) {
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
            if (hold < fullHold && clock.now() - lastCut >= kRetryFullHold) {
                hold = fullHold;
                log.printf("se vuelve a pedir al panel que retenga cada poll hasta %v", hold);
            }
            req.WaitMS = hold.count();
            if (d.Watch) req.Printers = d.Watch->Health();
            base::Result<uint64_t> started = base::fail(base::Error("no se pudo arrancar el pedido"));
            const auto sentAt = clock.now();  // before: the answer may come while Start returns
            try {
                started = client.Start(req);
            } catch (...) {
            }
            if (!started) {
                log.printf("el poll falló, se reintenta: %v", started.error());
                ++failures;
                if (!pause(backoff(failures))) return finishUp();
                continue;
            }
            slots.push_back(Slot{*started, std::move(carried), sentAt, hold, std::nullopt});
            current = *started;
        }

        if (std::none_of(slots.begin(), slots.end(), [](const Slot& s) { return s.outcome.has_value(); })) {
            // A health change supersedes the current poll so that the news goes
            // out at once; the superseded one is still read to its end.
            // The machine back from sleep or its network back does the same.
            const bool woken = waitPolls(SteadyClock::time_point::max(), slots.size() <= kMaxSuperseded);
            if (stop.stop_requested()) return finishUp();
            if (woken) {
                // An answer that has begun is about to end; the news goes with
                // the next poll.
                bool answering = true;
                try {
                    answering = client.Answering(*current);
                } catch (...) {
                }
                if (!answering) current.reset();
                continue;
            }
        }

        // Superseded answers first, so that the current one's pause comes last.
        std::vector<Slot> done;
        for (auto it = slots.begin(); it != slots.end();) {
            if (it->outcome) {
                done.push_back(std::move(*it));
                it = slots.erase(it);
            } else {
                ++it;
            }
        }
        std::stable_partition(done.begin(), done.end(), [&](const Slot& s) { return s.id != current; });
        for (size_t i = 0; i < done.size(); ++i) {
            Slot& s = done[i];
            auto& resp = *s.outcome;
            const bool isCurrent = s.id == current;
            // What is still to be handled stays where a way out finds it.
            auto keepRest = [&] {
                for (size_t k = i + 1; k < done.size(); ++k) slots.push_back(std::move(done[k]));
            };
            if (!resp) {
                const base::Error& err = resp.error();
                if (err.is(api::ErrTokenRevoked)) {
                    keepRest();
                    return revoked(err);
                }
                if (stop.stop_requested()) {
                    // Stopping: the answers taken with it are still handled.
                    if (isCurrent) current.reset();
                    continue;
                }
                if (!isCurrent) {
                    log.printf("un poll reemplazado falló: %v", err);
                    continue;
                }
                current.reset();
                if (const auto held = clock.now() - s.started; endedByFront(err, held, s.asked)) {
                    // Not an outage: the next poll goes at once and asks for less.
                    hold = std::min(hold, shorterHold(held, s.asked));
                    lastCut = clock.now();
                    log.printf("un proxy o balanceador cortó el poll a los %v (%v); se pide retenerlo hasta %v",
                               std::chrono::duration_cast<std::chrono::milliseconds>(held), err, hold);
                    continue;
                }
                log.printf("el poll falló, se reintenta: %v", err);
                ++failures;
                if (!pause(backoff(failures))) {
                    keepRest();
                    return finishUp();
                }
                continue;
            }
            if (auto r = handleAnswer(s.batch, *resp); !r) {
                closeAll();
                return r;
            }
            if (!isCurrent) continue;
            current.reset();
            failures = 0;
            if (resp->LongPoll && d.LongPollWait > SteadyClock::duration::zero()) {
                // A server that answers at once with nothing must not be asked again
                // at once, hundreds of times a second.
                const auto took = clock.now() - s.started;
                if (resp->Jobs.empty() && took < kEmptyPollFloor) {
                    if (!pause(kEmptyPollFloor - took)) {
                        keepRest();
                        return finishUp();
                    }
                }
                continue;
            }
            if (!pause(nextInterval(clock.now() - lastJob))) {
                keepRest();
                return finishUp();
            }
        }
    }
    return finishUp();
}

}  // namespace velmora::agent
