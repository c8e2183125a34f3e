// Stand-ins for the watchdog's neighbours: a settable clock, an in-memory
// spooler and a log that keeps its lines.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "printing/backend.h"

namespace velmora::watchdog::testing {

using namespace std::chrono_literals;
using printing::QueueJob;
using printing::Time;

// 2026-09-19 18:14:00 UTC.
inline Time baseTime() {
    using namespace std::chrono;
    return sys_days{year{2026} / 9 / 19} + hours{18} + minutes{14};
}

// A wall clock and a monotonic clock that move together, except when the wall
// clock is set (`jump`), as a PC's clock is: the simulated clock, starting at
// baseTime().
class FakeClock {
public:
    FakeClock() { sim_->jumpWall(baseTime() - sim_->wallNow()); }
    Time now() const { return sim_->wallNow(); }
    base::SteadyClock::time_point steady() const { return sim_->now(); }
    void advance(std::chrono::nanoseconds d) { sim_->advance(std::chrono::duration_cast<base::SteadyClock::duration>(d)); }
    // Time passes until the wall clock reads t (a t already gone sets the wall clock back).
    void set(Time t) {
        const auto d = t - sim_->wallNow();
        if (d >= Time::duration::zero()) {
            sim_->advance(std::chrono::duration_cast<base::SteadyClock::duration>(d));
        } else {
            sim_->jumpWall(d);
        }
    }
    // The wall clock alone moves by d (either way).
    void jump(std::chrono::nanoseconds d) { sim_->jumpWall(std::chrono::duration_cast<Time::duration>(d)); }
    // The clock to hand to the watchdog.
    const std::shared_ptr<base::SimClock>& shared() const { return sim_; }

private:
    std::shared_ptr<base::SimClock> sim_ = std::make_shared<base::SimClock>();
};

// The real clocks, moved on by a test instead of waiting.
class AheadClock final : public base::Clock {
public:
    std::atomic<int64_t> ahead{0};  // seconds
    base::SteadyClock::time_point now() const override { return base::SteadyClock::now() + std::chrono::seconds(ahead.load()); }
    Time wallNow() const override { return std::chrono::system_clock::now() + std::chrono::seconds(ahead.load()); }
    bool waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, base::SteadyClock::time_point deadline,
                   const std::function<bool()>& pred) const override {
        return cv.wait_until(lk, deadline - std::chrono::seconds(ahead.load()), pred);
    }
};

// Keeps every log line without its date prefix; `onWrite` runs for each line.
class MemSink : public base::LogSink {
public:
    void write(std::string_view entry) override {
        std::string line(entry.substr(std::min<size_t>(20, entry.size())));  // "2026/09/19 18:14:49 "
        if (!line.empty() && line.back() == '\n') line.pop_back();
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard lk(mu_);
            lines_.push_back(line);
            hook = onWrite;
        }
        if (hook) hook(line);
    }
    std::vector<std::string> lines() const {
        std::lock_guard lk(mu_);
        return lines_;
    }
    void clear() {
        std::lock_guard lk(mu_);
        lines_.clear();
    }
    std::function<void(const std::string&)> onWrite;

private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

inline std::shared_ptr<base::Logger> memLogger(std::shared_ptr<MemSink> sink) {
    return std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{std::move(sink)}, [] {
        std::tm t{};
        t.tm_year = 2026 - 1900;
        t.tm_mon = 8;
        t.tm_mday = 19;
        t.tm_hour = 18;
        t.tm_min = 14;
        return t;
    });
}

// The watchdog's change notices as one flag the test takes, as the print
// loop's wait takes its wake: any number of changes between two looks count once.
class ChangeFlag {
public:
    // Listens to w from now on, with nothing seen yet.
    template <class W>
    void watch(W& w) {
        seen_->store(false);
        w.OnChange([seen = seen_] { seen->store(true); });
    }
    bool take() { return seen_->exchange(false); }
    bool pending() const { return seen_->load(); }

private:
    std::shared_ptr<std::atomic<bool>> seen_ = std::make_shared<std::atomic<bool>>(false);
};

// A spooler of queues held in memory. A print adds a job to its queue (with
// `printStatus`), a delete removes one; every printer has the status bits
// `printerStatus`. `onCall` runs at the start of every call with its name
// ("QueueJobs", "DeleteJob", "PrintNamed", "PrinterStatus").
class FakeSpooler : public printing::Backend, public printing::NamedPrinter, public printing::Inspector {
public:
    struct Printed {
        std::string queue, document, data;
        bool operator==(const Printed&) const = default;
    };

    explicit FakeSpooler(const FakeClock* clock) : clock_(clock) {}

    base::Result<void> Print(std::string_view queue, std::string_view data) override {
        return PrintNamed(queue, printing::kDefaultDocumentName, data);
    }
    base::Result<std::vector<std::string>> Queues() override { return std::vector<std::string>{"Barra", "Cocina"}; }

    base::Result<void> PrintNamed(std::string_view queue, std::string_view document, std::string_view data) override {
        hook("PrintNamed");
        std::lock_guard lk(mu);
        if (printErr) return base::fail(*printErr);
        printed.push_back({std::string(queue), std::string(document), std::string(data)});
        queues[std::string(queue)].push_back({nextID++, std::string(document), "cajero", printStatus, "", clock_->now()});
        return {};
    }

    base::Result<void> DeleteJob(std::string_view queue, uint32_t id) override {
        hook("DeleteJob");
        std::lock_guard lk(mu);
        if (deleteErr) return base::fail(*deleteErr);
        auto& jobs = queues[std::string(queue)];
        auto it = std::find_if(jobs.begin(), jobs.end(), [&](const QueueJob& j) { return j.ID == id; });
        if (it == jobs.end()) return base::fail("no existe el trabajo");
        jobs.erase(it);
        deleted.push_back(id);
        return {};
    }

    base::Result<std::vector<QueueJob>> QueueJobs(std::string_view queue) override {
        hook("QueueJobs");
        std::lock_guard lk(mu);
        listed.emplace_back(queue);
        if (auto it = listErr.find(std::string(queue)); it != listErr.end()) return base::fail(it->second);
        return queues[std::string(queue)];
    }

    base::Result<uint32_t> PrinterStatus(std::string_view) override {
        hook("PrinterStatus");
        std::lock_guard lk(mu);
        if (printerStatusErr) return base::fail(*printerStatusErr);
        return printerStatus;
    }

    void put(const std::string& queue, QueueJob job) {
        std::lock_guard lk(mu);
        queues[queue].push_back(std::move(job));
    }

    std::mutex mu;
    std::map<std::string, std::vector<QueueJob>> queues;
    std::map<std::string, base::Error> listErr;
    std::optional<base::Error> deleteErr, printErr, printerStatusErr;
    std::vector<Printed> printed;
    std::vector<uint32_t> deleted;
    std::vector<std::string> listed;
    uint32_t printStatus = 0;
    uint32_t printerStatus = 0;
    uint32_t nextID = 100;
    std::function<void(const char*)> onCall;

private:
    void hook(const char* what) {
        std::function<void(const char*)> f;
        {
            std::lock_guard lk(mu);
            f = onCall;
        }
        if (f) f(what);
    }
    const FakeClock* clock_;
};

// A backend that can only print.
class PrintOnly : public printing::Backend {
public:
    base::Result<void> Print(std::string_view, std::string_view) override {
        ++prints;
        return {};
    }
    base::Result<std::vector<std::string>> Queues() override { return std::vector<std::string>{}; }
    int prints = 0;
};

}  // namespace velmora::watchdog::testing
