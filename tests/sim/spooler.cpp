/*
 * An in-memory print spooler whose printers advance only when a call works them out from the
 * clock. Every public call takes mu_. Calls that read or change the queues first run settle, which
 * moves finished jobs into printouts_. PrintNamed and the listing, status and delete calls draw
 * their faults from the shared Rng in a fixed order, so one seed gives the same run. A hung call
 * waits on cv_ with mu_ let go, until its time runs out or releaseHangs or restart bumps
 * releases_.
 */
#include "sim/spooler.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "base/format.h"
#include "base/text.h"

namespace velmora::sim {

using base::SteadyClock;
using namespace printing;

namespace {

// What a stuck job shows; the last one waits with no error at all, stuck by its age alone.
const std::vector<uint32_t> kStuckStatus = {JobStatusError,      JobStatusOffline,
                                            JobStatusPaperOut,   JobStatusBlockedDevq,
                                            JobStatusUserIntervention, JobStatusError | JobStatusPrinting,
                                            0};
// What a halted printer reports; the halt fault picks one, and these are the bits PrinterStatus
// returns while the halt lasts.
const std::vector<uint32_t> kHaltStatus = {PrinterStatusOffline, PrinterStatusPaperOut, PrinterStatusDoorOpen,
                                           PrinterStatusError | PrinterStatusPaperJam, PrinterStatusPaused};

// Adds without overflow: a duration that would reach past kNoDeadline gives kNoDeadline. So halt
// with duration::max() lasts until resume().
Instant later(Instant t, SteadyClock::duration d) {
    return d >= base::kNoDeadline - t ? base::kNoDeadline : t + d;
}

}  // namespace

Spooler::Spooler(std::shared_ptr<base::Clock> clock, Rng& rng, std::vector<Printer> printers)
    : clock_(std::move(clock)), rng_(&rng) {
    base::MutexLock lk(mu_);
    for (auto& p : printers) devices_.push_back(Device{std::move(p), {}, {}, {}, {}, 0});
}

// Exact, case-sensitive match on the queue name; nullptr when no printer has it.
Spooler::Device* Spooler::find(std::string_view queue) {
    for (auto& d : devices_) {
        if (d.p.queue == queue) return &d;
    }
    return nullptr;
}

void Spooler::settle(Instant now) {
    for (auto& d : devices_) settle(d, now);
}

// The printer works through its queue in order; a stuck job is passed over,
// a halt holds back whatever would print during it (a ticket cut by the halt
// comes out whole after it).
void Spooler::settle(Device& d, Instant now) {
    for (auto it = d.queue.begin(); it != d.queue.end();) {
        if (it->stuck) {
            ++it;
            continue;
        }
        // A job starts once the printer is free and the job has arrived. For example, freeAt 10 s
        // and accepted 12 s gives a start at 12 s.
        Instant t = std::max(d.freeAt, it->accepted);
        // If the print would overlap the halt, it waits for the halt's end. Example: start 10 s,
        // takes 1 s, halt from 10.5 s to 20 s gives a start at 20 s and done at 21 s. A halt
        // already over (t >= haltUntil) has no effect, even though haltBits stays set.
        if (d.haltBits != 0 && t < d.haltUntil && later(t, it->takes) > d.haltFrom) t = d.haltUntil;
        it->startAt = t;
        // A halt with no end: this job and every job behind it stay waiting, and no time is added
        // to kNoDeadline.
        if (t == base::kNoDeadline) break;
        const Instant done = t + it->takes;
        // startAt is already recorded, so QueueJobs can show this job as printing while later jobs
        // wait.
        if (done > now) break;
        printouts_.push_back(Printout{d.p.queue, it->job.Document, std::move(it->bytes), done, it->job.ID});
        d.freeAt = done;
        it = d.queue.erase(it);
    }
}

base::Result<void> Spooler::Print(std::string_view queue, std::string_view data) {
    return PrintNamed(queue, kDefaultDocumentName, data);
}

base::Result<std::vector<std::string>> Spooler::Queues() {
    base::MutexLock lk(mu_);
    std::vector<std::string> out;
    for (const auto& d : devices_) out.push_back(d.p.queue);
    return out;
}

base::Result<void> Spooler::PrintNamed(std::string_view queue, std::string_view document, std::string_view data) {
    base::MutexLock lk(mu_);
    const Instant called = clock_->now();
    // The outcome starts as "failed", so every early return through refuse records a failed call
    // stamped with its return time.
    Submission sub{std::string(queue), std::string(document), data.size(), called, called, "failed", 0};
    auto refuse = [&](base::Error err) REQUIRES(mu_) -> base::Result<void> {
        sub.returned = clock_->now();
        submissions_.push_back(sub);
        return base::fail(std::move(err));
    };
    if (base::trimSpace(queue).empty()) return refuse(base::Error("el trabajo no trae cola de impresión"));
    if (data.empty()) return refuse(base::Error("el trabajo no trae datos para imprimir"));
    Device* d = find(queue);
    if (d == nullptr) {
        return refuse(base::Error(
            base::textf("no se pudo abrir la impresora %q: El nombre de la impresora no es válido.", queue)));
    }
    // A copy, so a setFaults during this call's hang does not change the draws that follow it.
    const PrinterFaults f = d->p.faults;

    Instant until = called;
    // Draw order: hang-forever, then the timed hang only if the first missed, then fail, stuck and
    // halt. Changing this order changes every later draw of a seed.
    if (rng_->chance(f.hangForever)) {
        count("hang-forever");
        until = base::kNoDeadline;
    } else if (rng_->chance(f.hang)) {
        count("hang");
        until = called + rng_->range(f.hangMin, f.hangMax);
    }
    if (until > called) {
        // Snapshots of both counters. Any release wakes the wait, but only a restart turns the
        // call into an abort.
        const uint64_t releases = releases_, restarts = restarts_;
        ++hanging_;
        (void)clock_->waitUntil(lk.native(), cv_, until,
                                [this, releases]() REQUIRES(mu_) { return releases_ != releases; });
        --hanging_;
        if (restarts_ != restarts) {
            sub.outcome = "aborted";
            return refuse(base::Error(base::textf(
                "no se pudo escribir en %q: El servicio de cola de impresión no está disponible.", queue)));
        }
    }

    const Instant now = clock_->now();
    settle(now);
    // Looked up again after the wait, during which mu_ was let go.
    d = find(queue);
    // Drawn only after any hang, so a hung call can still fail once it goes on. A failed call
    // queues nothing.
    if (rng_->chance(f.fail)) {
        count("fail");
        static const std::vector<std::string> texts = {
            "no se pudo abrir la impresora %q: No se encuentra el servidor de impresión.",
            "no se pudo iniciar el trabajo en %q: El servicio de cola de impresión no está disponible.",
            "no se pudo escribir en %q: El dispositivo no está listo."};
        return refuse(base::Error(base::textf(rng_->pick(texts), queue)));
    }
    Queued q;
    q.job.ID = nextID_++;
    q.job.Document = std::string(document);
    q.job.Owner = "cajero";
    // Submitted is wall time cut to whole seconds.
    q.job.Submitted = std::chrono::floor<std::chrono::seconds>(clock_->wallNow());
    q.bytes = std::string(data);
    q.accepted = now;
    q.takes = rng_->range(f.printMin, f.printMax);
    // A stuck job sits in the queue with its status but settle never prints it.
    if (rng_->chance(f.stuck)) {
        count("stuck");
        q.stuck = true;
        q.stuckBits = rng_->pick(kStuckStatus);
    }
    sub.outcome = q.stuck ? "stuck" : "accepted";
    sub.spoolID = q.job.ID;
    d->queue.push_back(std::move(q));
    // The halt is drawn after the job is queued, and haltFrom is now. So even the job just
    // accepted waits for the halt to end.
    if (rng_->chance(f.halt)) {
        count("halt");
        const uint32_t bits = rng_->pick(kHaltStatus);
        const auto dur = rng_->range(f.haltMin, f.haltMax);
        d->haltBits = bits;
        d->haltFrom = now;
        // A halt already in force is extended, never shortened; its bits are replaced. Example:
        // halted until 30 s, a new 5 s halt at 10 s keeps 30 s.
        d->haltUntil = std::max(halted(*d, now) ? d->haltUntil : now, now + dur);
    }
    sub.returned = now;
    submissions_.push_back(sub);
    return {};
}

base::Result<void> Spooler::DeleteJob(std::string_view queue, uint32_t id) {
    base::MutexLock lk(mu_);
    // May block before the lookup, even for a queue that turns out not to exist.
    askHang(lk, queue);
    const Instant now = clock_->now();
    settle(now);
    Device* d = find(queue);
    if (d == nullptr) {
        return base::fail(base::textf("no se pudo abrir %q para borrar el trabajo: El nombre de la impresora no es válido.",
                                      queue));
    }
    auto it = std::find_if(d->queue.begin(), d->queue.end(), [id](const Queued& q) { return q.job.ID == id; });
    if (it == d->queue.end()) {
        return base::fail(base::textf("no se pudo borrar el trabajo %d de %q: El parámetro no es correcto.", id, queue));
    }
    // One cut off while printing leaves the printer busy until now.
    if (!it->stuck && it->startAt <= now) d->freeAt = std::max(d->freeAt, now);
    QueueJob gone = it->job;
    gone.Status = JobStatusDeleted;
    // Kept with status Deleted in dropped_, so a checker counts it as never printed.
    dropped_.push_back(std::move(gone));
    d->queue.erase(it);
    return {};
}

base::Result<std::vector<QueueJob>> Spooler::QueueJobs(std::string_view queue) {
    base::MutexLock lk(mu_);
    askHang(lk, queue);
    const Instant now = clock_->now();
    settle(now);
    Device* d = find(queue);
    if (d == nullptr) {
        return base::fail(base::textf("no se pudo abrir la impresora %q: El nombre de la impresora no es válido.", queue));
    }
    std::vector<QueueJob> out;
    for (const auto& q : d->queue) {
        QueueJob j = q.job;
        if (q.stuck) {
            j.Status = q.stuckBits;
        } else {
            // A job that is not stuck shows printing once its start has come, and shows 0
            // (waiting) before that.
            j.Status = q.startAt <= now ? JobStatusPrinting : 0;
        }
        j.StatusText = composedStatusText("", j.Status);
        out.push_back(std::move(j));
        // The listing stops at 255 jobs; any beyond that are not shown.
        if (out.size() == 255) break;
    }
    return out;
}

base::Result<uint32_t> Spooler::PrinterStatus(std::string_view queue) {
    base::MutexLock lk(mu_);
    askHang(lk, queue);
    const Instant now = clock_->now();
    settle(now);
    Device* d = find(queue);
    if (d == nullptr) {
        return base::fail(base::textf("no se pudo abrir la impresora %q: El nombre de la impresora no es válido.", queue));
    }
    // Only inside [haltFrom, haltUntil); after a resume or once the end passes it reads 0.
    return halted(*d, now) ? d->haltBits : 0u;
}

base::Result<std::vector<QueueJob>> Spooler::FindSubmitted(std::string_view queue, std::string_view document,
                                                           Time since) {
    // Goes through QueueJobs, so it can hang as a listing does and sees only jobs still queued,
    // never printed ones.
    auto jobs = QueueJobs(queue);
    if (!jobs) return base::fail(jobs.error());
    return submittedAmong(*jobs, document, since);
}

void Spooler::releaseHangs() {
    base::MutexLock lk(mu_);
    // Every waiter compares against the value it saw, so one bump wakes all current hangs. A hang
    // that begins later is not affected.
    ++releases_;
    cv_.notify_all();
}

void Spooler::restart(bool forget) {
    base::MutexLock lk(mu_);
    const Instant now = clock_->now();
    // Settled first, so jobs finished before the restart count as printed rather than dropped.
    settle(now);
    count(forget ? "restart-forget" : "restart-keep");
    // Hung PrintNamed calls see this and abort. Hung listing calls check only releases_ and simply
    // go on.
    ++restarts_;
    ++releases_;
    cv_.notify_all();
    if (!forget) return;
    for (auto& d : devices_) {
        // Forgotten jobs keep their status as queued; freeAt is raised so no later job starts in
        // the past.
        for (auto& q : d.queue) dropped_.push_back(q.job);
        d.queue.clear();
        d.freeAt = std::max(d.freeAt, now);
    }
}

void Spooler::halt(std::string_view queue, uint32_t statusBits, SteadyClock::duration dur) {
    base::MutexLock lk(mu_);
    const Instant now = clock_->now();
    settle(now);
    if (Device* d = find(queue)) {
        d->haltBits = statusBits;
        d->haltFrom = now;
        // Replaces any halt outright, unlike the halt fault, which only extends one.
        d->haltUntil = later(now, dur);
    }
}

void Spooler::resume(std::string_view queue) {
    base::MutexLock lk(mu_);
    const Instant now = clock_->now();
    settle(now);
    // Ends the halt at now, keeping its bits. The next settle starts the held jobs from now.
    if (Device* d = find(queue); d != nullptr && halted(*d, now)) d->haltUntil = now;
}

void Spooler::setFaults(std::string_view queue, PrinterFaults faults) {
    base::MutexLock lk(mu_);
    // Only later draws see it: a PrintNamed under way keeps its copy, while askHang reads the
    // faults at its own call.
    if (Device* d = find(queue)) d->p.faults = faults;
}

std::vector<Printout> Spooler::printouts() {
    base::MutexLock lk(mu_);
    settle(clock_->now());
    std::vector<Printout> out = printouts_;
    // A sorted copy, by time out and then spool ID. printoutsFrom returns them in the order settle
    // added them, printer by printer.
    std::sort(out.begin(), out.end(),
              [](const Printout& a, const Printout& b) { return std::tie(a.at, a.spoolID) < std::tie(b.at, b.spoolID); });
    return out;
}

void Spooler::askHang(base::MutexLock& lk, std::string_view queue) {
    Device* d = find(queue);
    if (d == nullptr) return;
    // Starts at no deadline, so the for-ever case waits only for releaseHangs or restart.
    auto until = base::kNoDeadline;
    if (rng_->chance(d->p.faults.hangAskForever)) {
        count("hang-ask-forever");
    } else if (rng_->chance(d->p.faults.hangAsk)) {
        count("hang-ask");
        until = clock_->now() + rng_->range(d->p.faults.hangMin, d->p.faults.hangMax);
    } else {
        return;
    }
    const uint64_t releases = releases_;
    ++askHanging_;
    (void)clock_->waitUntil(lk.native(), cv_, until, [this, releases]() REQUIRES(mu_) { return releases_ != releases; });
    --askHanging_;
}

std::vector<Printout> Spooler::printoutsFrom(size_t from) {
    base::MutexLock lk(mu_);
    settle(clock_->now());
    // An index at or past the end gives an empty list rather than an error.
    if (from >= printouts_.size()) return {};
    return {printouts_.begin() + static_cast<std::ptrdiff_t>(from), printouts_.end()};
}

std::vector<Submission> Spooler::submissionsFrom(size_t from) const {
    base::MutexLock lk(mu_);
    if (from >= submissions_.size()) return {};
    return {submissions_.begin() + static_cast<std::ptrdiff_t>(from), submissions_.end()};
}

std::vector<Submission> Spooler::submissions() const {
    base::MutexLock lk(mu_);
    return submissions_;
}

std::vector<QueueJob> Spooler::queued() {
    base::MutexLock lk(mu_);
    settle(clock_->now());
    std::vector<QueueJob> out;
    for (const auto& d : devices_) {
        for (const auto& q : d.queue) out.push_back(q.job);
    }
    return out;
}

std::vector<QueueJob> Spooler::dropped() const {
    base::MutexLock lk(mu_);
    return dropped_;
}

SpoolerStats Spooler::stats() const {
    base::MutexLock lk(mu_);
    return stats_;
}

size_t Spooler::askHanging() const {
    base::MutexLock lk(mu_);
    return askHanging_;
}

size_t Spooler::hanging() const {
    base::MutexLock lk(mu_);
    return hanging_;
}

}  // namespace velmora::sim
