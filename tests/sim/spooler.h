// A Windows-like print spooler with several printers, in memory: what the
// print loop, the queue watchdog and the journal's replay use of it. A ticket
// accepted waits its turn in its printer's queue and comes out some time
// later (a Printout); each submission's fate is drawn from the seed.
//
// No thread of its own: the printers' progress is worked out from the clock
// at every call, and a hung submission waits in the given clock's waitUntil.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "printing/backend.h"
#include "sim/rng.h"

namespace velmora::sim {

using Instant = base::SteadyClock::time_point;

// Per-submission probabilities of one printer, drawn in this order: a hang
// first (for a while, or for ever), then one of fail / stuck / accept, then a halt.
struct PrinterFaults {
    double hang = 0;         // the call blocks for hangMin..hangMax, then goes on
    double hangForever = 0;  // the call blocks until releaseHangs() or restart(), then goes on
    double fail = 0;         // the call fails with a spooler error; nothing is queued
    double stuck = 0;        // accepted, but the job stays in the queue with a stuck status, never printed
    double halt = 0;         // the printer halts (PrinterStatus) for haltMin..haltMax; its queue waits
    // Per listing, status or delete call: the call blocks for hangMin..hangMax.
    double hangAsk = 0;
    double hangAskForever = 0;  // the same until releaseHangs() or restart()
    std::chrono::milliseconds hangMin{1'000}, hangMax{60'000};
    std::chrono::milliseconds haltMin{5'000}, haltMax{120'000};
    // How long a ticket takes to come out once its turn came.
    std::chrono::milliseconds printMin{200}, printMax{1'500};
};

struct Printer {
    std::string queue;
    PrinterFaults faults{};
};

// A ticket that came out of a printer.
struct Printout {
    std::string queue;
    std::string document;
    std::string bytes;
    Instant at;
    uint32_t spoolID = 0;
};

// Every call of PrintNamed (and Print), with how it went.
struct Submission {
    std::string queue;
    std::string document;
    size_t size = 0;
    Instant called;
    Instant returned;
    std::string outcome;  // "accepted", "stuck", "failed", "aborted" (restart during a hang)
    uint32_t spoolID = 0; // when queued
};

struct SpoolerStats {
    std::map<std::string, uint64_t> faults;  // by kind, as injected
};

class Spooler final : public printing::Backend,
                      public printing::NamedPrinter,
                      public printing::Inspector,
                      public printing::JobHistory {
public:
    // rng must outlive the spooler. printers in the order Queues lists them.
    Spooler(std::shared_ptr<base::Clock> clock, Rng& rng, std::vector<Printer> printers);

    base::Result<void> Print(std::string_view queue, std::string_view data) override;
    base::Result<std::vector<std::string>> Queues() override;
    base::Result<void> PrintNamed(std::string_view queue, std::string_view document, std::string_view data) override;
    base::Result<void> DeleteJob(std::string_view queue, uint32_t id) override;
    base::Result<std::vector<printing::QueueJob>> QueueJobs(std::string_view queue) override;
    base::Result<uint32_t> PrinterStatus(std::string_view queue) override;
    // As Windows: only jobs still in the queue (waiting, printing, stuck);
    // a printed one is no longer found.
    base::Result<std::vector<printing::QueueJob>> FindSubmitted(std::string_view queue, std::string_view document,
                                                                printing::Time since) override;

    // Ends every hang under way (for a while or for ever): those calls go on.
    void releaseHangs();
    // The spooler service restarts: hung calls fail; jobs not yet printed are
    // forgotten (forget) or listed again as they were.
    void restart(bool forget);
    // By hand, as the halt fault does it: the printer shows statusBits for d
    // (SteadyClock::duration::max(): until resume()).
    void halt(std::string_view queue, uint32_t statusBits, base::SteadyClock::duration d);
    void resume(std::string_view queue);
    // The printer's chances from its next submission on.
    void setFaults(std::string_view queue, PrinterFaults faults);

    std::vector<Printout> printouts();
    std::vector<Submission> submissions() const;
    // The same from the from-th on, in the order they happened (a checker's
    // next look).
    std::vector<Printout> printoutsFrom(size_t from);
    std::vector<Submission> submissionsFrom(size_t from) const;
    // Jobs dropped by a restart that forgot them, or deleted: never printed.
    std::vector<printing::QueueJob> dropped() const;
    // What the queues hold now, not yet printed.
    std::vector<printing::QueueJob> queued();
    SpoolerStats stats() const;
    // Calls blocked in a hang right now.
    size_t hanging() const;
    // Listing, status and delete calls blocked right now.
    size_t askHanging() const;

private:
    struct Queued {
        printing::QueueJob job;
        std::string bytes;
        Instant accepted;
        base::SteadyClock::duration takes{};
        uint32_t stuckBits = 0;  // with stuck: the status it shows
        bool stuck = false;
        Instant startAt = base::kNoDeadline;  // when it began to print, once known
    };
    struct Device {
        Printer p;
        std::vector<Queued> queue;
        Instant freeAt{};
        Instant haltFrom{}, haltUntil{};
        uint32_t haltBits = 0;
    };

    Device* find(std::string_view queue) REQUIRES(mu_);
    // A listing, status or delete call that blocks, as the faults say.
    void askHang(base::MutexLock& lk, std::string_view queue) REQUIRES(mu_);
    void settle(Instant now) REQUIRES(mu_);
    void settle(Device& d, Instant now) REQUIRES(mu_);
    bool halted(const Device& d, Instant now) const { return d.haltBits != 0 && now >= d.haltFrom && now < d.haltUntil; }
    void count(const std::string& kind) REQUIRES(mu_) { ++stats_.faults[kind]; }

    const std::shared_ptr<base::Clock> clock_;
    Rng* const rng_;
    mutable base::Mutex mu_;
    std::condition_variable cv_;
    std::vector<Device> devices_ GUARDED_BY(mu_);
    uint32_t nextID_ GUARDED_BY(mu_) = 1;
    uint64_t releases_ GUARDED_BY(mu_) = 0;  // bumped by releaseHangs and restart
    uint64_t restarts_ GUARDED_BY(mu_) = 0;
    size_t hanging_ GUARDED_BY(mu_) = 0;
    size_t askHanging_ GUARDED_BY(mu_) = 0;
    std::vector<Printout> printouts_ GUARDED_BY(mu_);
    std::vector<Submission> submissions_ GUARDED_BY(mu_);
    std::vector<printing::QueueJob> dropped_ GUARDED_BY(mu_);
    SpoolerStats stats_ GUARDED_BY(mu_);
};

}  // namespace velmora::sim
