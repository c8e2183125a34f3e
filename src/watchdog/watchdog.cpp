#include "watchdog/watchdog.h"

#include <algorithm>
#include <cstdio>
#include <regex>
#include <set>
#include <utility>

#include "base/format.h"
#include "base/text.h"

namespace velmora::watchdog {

namespace {

using printing::QueueJob;
using std::chrono::seconds;

// Compiled once, at start-up.
const std::regex agentDocument("Velmora [0-9a-f]{8}");

// RFC 3339 in UTC with whole seconds: 2026-09-19T18:14:49Z.
std::string rfc3339(Time t) {
    auto s = std::chrono::floor<seconds>(t);
    auto day = std::chrono::floor<std::chrono::days>(s);
    std::chrono::year_month_day ymd{day};
    std::chrono::hh_mm_ss hms{s - day};
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    return buf;
}

// A submission time the spooler could not give (an invalid date reads as the
// epoch): no age can be told from it.
bool knownSubmission(const QueueJob& job) { return job.Submitted > Time{}; }

}  // namespace

bool IsAgentDocument(std::string_view document) {
    return std::regex_match(document.begin(), document.end(), agentDocument);
}

bool IsStuck(const QueueJob& job, Time now) {
    if ((job.Status & kStuckMask) != 0) return true;
    // Without a date the job would read as decades old and be deleted.
    if (!knownSubmission(job)) return false;
    auto age = now - job.Submitted;
    if ((job.Status & printing::JobStatusPrinting) != 0) return age > kPrintingLimit;
    return age > kWaitLimit;
}

Watchdog::Watchdog(std::shared_ptr<printing::Backend> backend, std::shared_ptr<base::Logger> logger,
                   std::shared_ptr<base::Clock> clock)
    : backend_(std::move(backend)),
      logger_(std::move(logger)),
      clock_(clock ? std::move(clock) : base::systemClock()),
      worker_("watchdog", clock_, base::WorkerOptions{.logger = logger_}) {}

std::shared_ptr<Watchdog> New(std::shared_ptr<printing::Backend> backend, std::shared_ptr<base::Logger> logger,
                              std::shared_ptr<base::Clock> clock) {
    return std::make_shared<Watchdog>(std::move(backend), std::move(logger), std::move(clock));
}

void Watchdog::Track(std::string_view jobID, std::string_view queue, std::string_view data) {
    auto rec = std::make_shared<Tracked>();
    rec->queue = std::string(queue);
    rec->data = std::make_shared<const std::string>(data);
    std::string key = api::DocumentName(jobID);
    const auto now = clock_->now();
    base::MutexLock lk(mu_);
    rec->printedAt = now;
    // A job that comes back after a reprint keeps its flag: it is never reprinted twice.
    if (auto it = recent_.find(key); it != recent_.end()) rec->reprinted = it->second->reprinted;
    recent_[std::move(key)] = std::move(rec);
}

void Watchdog::Forget(std::string_view jobID) {
    std::string key = api::DocumentName(jobID);
    base::MutexLock lk(mu_);
    auto it = recent_.find(key);
    if (it != recent_.end() && !it->second->reprinted) recent_.erase(it);
}

std::vector<api::QueueHealth> Watchdog::Health() const {
    base::MutexLock lk(mu_);
    std::vector<api::QueueHealth> out;
    out.reserve(health_.size());
    // std::map<std::string> orders by unsigned bytes.
    for (const auto& [queue, h] : health_) out.push_back(h);
    return out;
}

base::Scheduler::Handle Watchdog::Start(base::Scheduler& scheduler) {
    cut_ = false;
    // While a pass runs (or waits its turn) the ticks post nothing more.
    return scheduler.every(kTickInterval, worker_, [this] { Tick(); }, "vigilante: revisión de las colas");
}

bool Watchdog::Stop(base::SteadyClock::time_point deadline) {
    cut_ = true;
    return worker_.stop(deadline);
}

void Watchdog::Tick() {
    auto* inspector = dynamic_cast<printing::Inspector*>(backend_.get());
    if (inspector == nullptr) return;
    const Time now = clock_->wallNow();
    const auto mono = clock_->now();

    std::set<std::string> queues;
    {
        base::MutexLock lk(mu_);
        for (auto it = recent_.begin(); it != recent_.end();) {
            if (mono - it->second->printedAt > kRecentFor) {
                it = recent_.erase(it);
            } else {
                queues.insert(it->second->queue);
                ++it;
            }
        }
        for (const auto& [queue, h] : health_) queues.insert(queue);
    }

    for (const auto& queue : queues) {
        if (cut_) return;
        auto jobs = inspector->QueueJobs(queue);
        if (!jobs) {
            logf("vigilante: no se pudo leer la cola %q: %v", queue, jobs.error());
            continue;
        }
        inspect(*inspector, queue, *jobs, now, mono);
    }
}

void Watchdog::inspect(printing::Inspector& inspector, const std::string& queue, const std::vector<QueueJob>& jobs,
                       Time now, base::SteadyClock::time_point mono) {
    std::vector<const QueueJob*> stuck;
    // Our tickets still in the queue after this pass (a reprinted one by the job
    // it replaces): stuck, whatever their own age, while the printer is halted.
    std::vector<const QueueJob*> waiting;
    for (const auto& job : jobs) {
        // Cut short, the queue keeps the health it had.
        if (cut_) return;
        if (!IsAgentDocument(job.Document)) continue;
        waiting.push_back(&job);
        if (!IsStuck(job, now)) continue;

        // Found by name alone: the record's queue is not compared.
        std::shared_ptr<Tracked> rec;
        bool reprinted = false;
        {
            base::MutexLock lk(mu_);
            if (auto it = recent_.find(job.Document); it != recent_.end()) {
                rec = it->second;
                reprinted = rec->reprinted;
            }
        }

        if (rec) {
            if (mono - rec->printedAt < kReprintGrace || reprinted) {
                stuck.push_back(&job);
                continue;
            }
            if (auto del = inspector.DeleteJob(queue, job.ID); !del) {
                logf("vigilante: no se pudo borrar %q de %q: %v", job.Document, queue, del.error());
                stuck.push_back(&job);
                continue;
            }
            {
                base::MutexLock lk(mu_);
                rec->reprinted = true;
                // A Track of the same job while the delete ran replaced the record; the
                // flag must reach the one stored now, or the job could print a third time.
                if (auto it = recent_.find(job.Document); it != recent_.end()) it->second->reprinted = true;
            }
            logf("vigilante: %q estaba trabado en %q, se borró y se reimprime", job.Document, queue);
            if (auto again = printing::PrintAs(*backend_, queue, job.Document, *rec->data); !again) {
                logf("vigilante: la reimpresión de %q falló: %v", job.Document, again.error());
                stuck.push_back(&job);
            }
            continue;
        }

        if (!knownSubmission(job) || now - job.Submitted <= kWaitLimit) {
            stuck.push_back(&job);
            continue;
        }
        if (auto del = inspector.DeleteJob(queue, job.ID); !del) {
            logf("vigilante: no se pudo borrar %q (vieja) de %q: %v", job.Document, queue, del.error());
            stuck.push_back(&job);
        } else {
            waiting.pop_back();  // gone for good
            logf("vigilante: %q (vieja) estaba trabada en %q, se borró sin reimprimir", job.Document, queue);
        }
    }
    // A reprint lands in the same queue: if its printer is stopped the ticket
    // still waits, and the queue must not read "ok" for this one pass.
    if (stuck.empty() && !waiting.empty() && printerHalted(inspector, queue)) stuck = std::move(waiting);
    setHealth(queue, stuck, now);
}

bool Watchdog::printerHalted(printing::Inspector& inspector, const std::string& queue) {
    auto status = inspector.PrinterStatus(queue);
    if (!status) {
        logf("vigilante: no se pudo leer el estado de %q: %v", queue, status.error());
        return false;
    }
    return (*status & kHaltedMask) != 0;
}

void Watchdog::setHealth(const std::string& queue, const std::vector<const QueueJob*>& stuck, Time now) {
    api::QueueHealth h;
    h.Queue = queue;
    h.State = std::string(StateOK);
    if (!stuck.empty()) {
        const QueueJob& first = *stuck.front();
        h.Detail = std::string(base::trimSpace(first.StatusText));
        if (h.Detail.empty() && !knownSubmission(first)) {
            h.Detail = "hay una comanda esperando en la cola de Windows";
        } else if (h.Detail.empty()) {
            // A clock set back puts the submission in the future: it has waited no time.
            auto waited = std::max<int64_t>(0, std::chrono::duration_cast<seconds>(now - first.Submitted).count());
            h.Detail = base::textf("hay una comanda esperando hace %d s en la cola de Windows", waited);
        }
        if (knownSubmission(first)) h.Since = rfc3339(first.Submitted);
        h.State = std::string(StateStuck);
    }

    bool changed = false;
    {
        base::MutexLock lk(mu_);
        auto it = health_.find(queue);
        changed = it == health_.end() ? h.State != StateOK : it->second.State != h.State;
        health_[queue] = std::move(h);
    }
    if (!changed) return;
    base::MutexLock lk(changeMu_);
    if (onChange_) onChange_();
}

void Watchdog::OnChange(std::function<void()> fn) {
    std::function<void()> old;  // goes outside the lock
    base::MutexLock lk(changeMu_);
    old = std::exchange(onChange_, std::move(fn));
}

}  // namespace velmora::watchdog
