// The queue watchdog: every five seconds it looks into the queues the agent has
// printed to, recognises the agent's own jobs by their spool document name, and
// acts on those that stay stuck: a job printed in the last ten minutes is deleted
// and printed once more, an older or unknown one is only deleted. It also keeps
// each queue's health for the poll and calls its OnChange function when a
// queue's state changes, so that a waiting long poll is cut short.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "api/client.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/scheduler.h"
#include "base/worker.h"
#include "printing/backend.h"

namespace velmora::watchdog {

using Time = printing::Time;

// The status bits that make a job stuck at once: error, offline, out of paper,
// blocked queue, user intervention.
inline constexpr uint32_t kStuckMask = printing::JobStatusError | printing::JobStatusOffline |
                                       printing::JobStatusPaperOut | printing::JobStatusBlockedDevq |
                                       printing::JobStatusUserIntervention;

inline constexpr std::chrono::seconds kTickInterval{5};
// How long a job may wait, or print, before it counts as stuck.
inline constexpr std::chrono::seconds kWaitLimit{30};
inline constexpr std::chrono::seconds kPrintingLimit{90};
// A record younger than this is left alone: the spooler may still take the job.
inline constexpr std::chrono::seconds kReprintGrace{5};
// Records of printed jobs are kept this long.
inline constexpr std::chrono::seconds kRecentFor{600};

// The printer status bits that say a queue's printer takes no jobs now: paused
// (a disabled CUPS queue), in error, jammed, out of paper, off line, not there,
// waiting for a person, door open. A ticket of ours in such a queue is stuck
// however young it is.
inline constexpr uint32_t kHaltedMask = printing::PrinterStatusPaused | printing::PrinterStatusError |
                                        printing::PrinterStatusPaperJam | printing::PrinterStatusPaperOut |
                                        printing::PrinterStatusOffline | printing::PrinterStatusNotAvailable |
                                        printing::PrinterStatusUserIntervention |
                                        printing::PrinterStatusDoorOpen;

inline constexpr std::string_view StateOK = "ok";
inline constexpr std::string_view StateStuck = "stuck";

// Whether a job counts as stuck at now: any bit of kStuckMask, or waiting more
// than 30 s (printing: more than 90 s) since it was submitted.
bool IsStuck(const printing::QueueJob& job, Time now);

// Whether a document name is one of the agent's: "Velmora " and exactly eight
// lower-case hexadecimal digits.
bool IsAgentDocument(std::string_view document);

// The clock's wall time only reads the spooler's dates (a job's submission, its
// age); every age the watchdog measures itself (records, grace, the schedule) is
// monotonic, so setting the PC's clock neither ages nor rejuvenates a record.
class Watchdog {
public:
    Watchdog(std::shared_ptr<printing::Backend> backend, std::shared_ptr<base::Logger> logger,
             std::shared_ptr<base::Clock> clock = base::systemClock());
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Remembers a job about to be handed to the spooler, with a copy of its bytes.
    void Track(std::string_view jobID, std::string_view queue, std::string_view data);
    // Drops the record of a job whose hand-over failed, unless it was reprinted.
    void Forget(std::string_view jobID);
    // Every inspected queue's health, sorted by queue name in byte order.
    std::vector<api::QueueHealth> Health() const;
    // fn runs, on the pass's thread, each time a queue's state changes (it
    // must not block), until another fn (or none) replaces it; once this
    // returns, the fn replaced is not running and never runs again.
    void OnChange(std::function<void()> fn);

    // Ticks every 5 s, the first time 5 s from now, until the handle is
    // cancelled. The scheduler only starts each pass: it runs on the
    // watchdog's own sequence, because the spooler may take tens of seconds to
    // answer. A pass that outlasts its period delays only the next pass (to
    // the first tick after it ends). Cancelling returns at once; a pass under
    // way goes on unless cut. The watchdog must outlive the handle.
    [[nodiscard]] base::Scheduler::Handle Start(base::Scheduler& scheduler);
    // A flag the pass under way checks before its next queue or stuck job (a
    // delete and its reprint are never split); it waits for nothing. The next
    // Start runs passes again.
    void CutPass() { cut_ = true; }
    // The agent's end: cuts the pass under way and waits until deadline for it
    // (one spooler call at most). False when it had not ended by then.
    bool Stop(base::SteadyClock::time_point deadline);
    // One inspection pass.
    void Tick();

private:
    struct Tracked {
        std::string queue;
        std::shared_ptr<const std::string> data;  // never changed after Track
        base::SteadyClock::time_point printedAt;  // monotonic
        bool reprinted = false;  // guarded by mu_
    };

    void inspect(printing::Inspector& inspector, const std::string& queue,
                 const std::vector<printing::QueueJob>& jobs, Time now, base::SteadyClock::time_point mono);
    bool printerHalted(printing::Inspector& inspector, const std::string& queue);
    void setHealth(const std::string& queue, const std::vector<const printing::QueueJob*>& stuck, Time now);

    template <class... A>
    void logf(std::string_view fmt, const A&... args) {
        if (logger_) logger_->printf(fmt, args...);
    }

    std::shared_ptr<printing::Backend> backend_;
    std::shared_ptr<base::Logger> logger_;
    std::shared_ptr<base::Clock> clock_;

    // Held only while the maps or a record's flag are read or written: never
    // across a spooler call or a log line.
    mutable base::Mutex mu_;
    std::map<std::string, std::shared_ptr<Tracked>> recent_ GUARDED_BY(mu_);  // by spool document name
    std::map<std::string, api::QueueHealth> health_ GUARDED_BY(mu_);          // by queue name
    // Held while onChange_ runs, so that replacing it waits for a call under way.
    base::Mutex changeMu_;
    std::function<void()> onChange_ GUARDED_BY(changeMu_);
    std::atomic<bool> cut_{false};
    // The passes' sequence. Last: it ends (waiting for a pass under way)
    // before what a pass uses goes.
    base::Worker worker_;
};

// A watchdog over backend.
std::shared_ptr<Watchdog> New(std::shared_ptr<printing::Backend> backend, std::shared_ptr<base::Logger> logger,
                              std::shared_ptr<base::Clock> clock = base::systemClock());

}  // namespace velmora::watchdog
