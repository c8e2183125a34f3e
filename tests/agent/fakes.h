// Stand-ins for the print loop's neighbours: a scripted server, a recording
// spooler, a watchdog whose health and changes the test sets, a clock that the
// loop's pauses move, and a logger that keeps its lines.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/loop.h"
#include "base/base64.h"
#include "base/clock.h"
#include "base/format.h"
#include "base/log.h"

namespace velmora::agent::testing {

// Keeps each log entry without its date prefix and line end.
class LogLines : public base::LogSink {
public:
    void write(std::string_view entry) override {
        std::string s(entry);
        if (s.size() >= 20) s.erase(0, 20);  // "2026/09/19 18:14:49 "
        if (!s.empty() && s.back() == '\n') s.pop_back();
        std::lock_guard lk(mu_);
        lines_.push_back(std::move(s));
    }
    std::vector<std::string> lines() const {
        std::lock_guard lk(mu_);
        return lines_;
    }
    bool has(const std::string& line) const {
        for (const auto& l : lines()) {
            if (l == line) return true;
        }
        return false;
    }
    size_t countStartingWith(const std::string& prefix) const {
        size_t n = 0;
        for (const auto& l : lines()) n += l.rfind(prefix, 0) == 0;
        return n;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

inline api::Job job(std::string id, std::string queue, std::string_view bytes, std::string kind = "comanda") {
    return api::Job{std::move(id), std::move(kind), std::move(queue), base::base64Encode(bytes)};
}

// What a scripted poll gets of its exchange: the loop closing it ends it,
// unless its answer has begun (commit: the headers are in), as a real client
// reads a begun answer to its end.
class PollCall {
public:
    // False when the poll was closed first.
    bool commit() const {
        std::lock_guard lk(s_->mu);
        if (s_->stop.stop_requested()) return false;
        s_->committed = true;
        return true;
    }
    bool committed() const {
        std::lock_guard lk(s_->mu);
        return s_->committed;
    }
    // What the loop's CloseAll does to it.
    void close() const {
        std::lock_guard lk(s_->mu);
        if (!s_->committed) s_->stop.request_stop();
    }
    bool done() const { return s_->stop.stop_requested(); }
    std::stop_token token() const { return s_->stop.get_token(); }

private:
    struct State {
        std::mutex mu;
        std::stop_source stop;
        bool committed = false;
    };
    std::shared_ptr<State> s_ = std::make_shared<State>();
};

// One pending notice at most, for the steps to wait on each other.
class Notice {
public:
    void tryPost() {
        {
            std::lock_guard lk(mu_);
            full_ = true;
        }
        cv_.notify_all();
    }
    bool pending() const {
        std::lock_guard lk(mu_);
        return full_;
    }
    // Waits (at most d) for the notice and takes it; false when the poll was
    // closed first or d passed.
    bool wait(const PollCall& c, base::SteadyClock::duration d = std::chrono::hours(24)) {
        std::unique_lock lk(mu_);
        if (!cv_.wait_for(lk, c.token(), d, [&] { return full_; }) || c.done()) return false;
        full_ = false;
        return true;
    }

private:
    mutable std::mutex mu_;
    std::condition_variable_any cv_;
    bool full_ = false;
};

using PollStep = std::function<base::Result<api::PollResponse>(const PollCall&, const api::PollRequest&)>;

inline PollStep answer(std::vector<api::Job> jobs = {}, bool longPoll = true) {
    return [jobs, longPoll](const PollCall&, const api::PollRequest&) -> base::Result<api::PollResponse> {
        return api::PollResponse{jobs, longPoll};
    };
}

inline PollStep failure(std::string text) {
    return [text](const PollCall&, const api::PollRequest&) -> base::Result<api::PollResponse> {
        return base::fail(base::Error(text));
    };
}

// Holds the poll until it is closed, as a server with nothing to hand out.
inline base::Result<api::PollResponse> holdUntilCancelled(const PollCall& c) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    cv.wait(lk, c.token(), [] { return false; });
    return base::fail(base::errorf("no se pudo contactar a Velmora: %w", base::ErrCanceled));
}

// Answers with its steps in order and records every request. When the steps
// run out it ends the loop: it cancels the loop's handle and fails like a
// cancelled request. Each poll the loop starts runs its step on a thread of
// the fake's own, so that polls overlap as a server's would; the step's
// call is committed once its answer "has begun", and ends when the loop
// closes its polls.
class FakePoller : public Poller {
public:
    explicit FakePoller(std::stop_source stopLoop, const base::Clock* clock = nullptr)
        : stop_(std::move(stopLoop)), clock_(clock != nullptr ? clock : base::systemClock().get()) {}
    ~FakePoller() override { (void)CloseAll(); }

    void then(PollStep s) { steps_.push_back(std::move(s)); }
    void then(size_t times, const PollStep& s) {
        for (size_t i = 0; i < times; ++i) steps_.push_back(s);
    }

    base::Result<api::PollResponse> Poll(std::stop_token stop, const api::PollRequest& req) override {
        PollCall call;
        std::stop_callback closes(stop, [call] { call.close(); });
        PollStep s = next(req);
        if (!s) {
            stop_.request_stop();
            return holdUntilCancelled(call);
        }
        return s(call, req);
    }

    base::Result<uint64_t> Start(const api::PollRequest& req) override {
        auto slot = std::make_shared<Slot>();
        PollStep s = next(req);
        {
            std::lock_guard lk(mu_);
            slot->id = ++lastID_;
            slots_.push_back(slot);
        }
        slot->thread = std::thread([this, slot, s, req] {
            std::optional<base::Result<api::PollResponse>> out;
            std::exception_ptr thrown;
            try {
                if (s) {
                    out = s(slot->call, req);
                } else {
                    stop_.request_stop();
                    out = holdUntilCancelled(slot->call);
                }
            } catch (...) {
                thrown = std::current_exception();
                out = base::fail(base::Error("thrown"));
            }
            std::lock_guard lk(mu_);
            if (thrown) thrown_ = thrown;
            slot->outcome = std::move(out);
            done_.push_back(slot->id);
            cv_.notify_all();
        });
        return slot->id;
    }

    bool Answering(uint64_t id) const override {
        std::lock_guard lk(mu_);
        for (const auto& s : slots_) {
            if (s->id == id) return s->call.committed();
        }
        return false;
    }

    api::PollEvents Wait(std::stop_token stop, base::SteadyClock::time_point deadline, bool wakeable) override {
        api::PollEvents out;
        std::stop_callback kick(stop, [this] {
            std::lock_guard lk(mu_);
            ++kicks_;
            cv_.notify_all();
        });
        for (;;) {
            out.ended = takeDone();
            if (!out.ended.empty() || stop.stop_requested()) break;
            if (wakeable) {
                std::lock_guard lk(mu_);
                out.woken = std::exchange(woken_, false);
            }
            if (out.woken) break;
            std::unique_lock lk(mu_);
            const uint64_t seen = kicks_;
            const bool more = clock_->waitUntil(lk, cv_, deadline, [&] { return kicks_ != seen || !done_.empty(); });
            if (!more && clock_->now() >= deadline) break;
        }
        std::exception_ptr e;
        {
            std::lock_guard lk(mu_);
            std::swap(e, thrown_);
        }
        if (e) std::rethrow_exception(e);
        return out;
    }

    void Wake() override {
        std::lock_guard lk(mu_);
        woken_ = true;
        ++kicks_;
        cv_.notify_all();
    }

    std::vector<api::PollEnded> CloseAll() override {
        std::vector<std::shared_ptr<Slot>> all;
        {
            std::lock_guard lk(mu_);
            all = slots_;
        }
        for (auto& s : all) s->call.close();
        for (auto& s : all) {
            if (s->thread.joinable()) s->thread.join();
        }
        return takeDone();
    }

    // Whether a wake waits for the loop's next wakeable wait.
    bool wakePending() const {
        std::lock_guard lk(mu_);
        return woken_;
    }

    // How many polls have begun so far; safe while polls run.
    size_t count() const {
        std::lock_guard lk(mu_);
        return requests.size();
    }

    // Read by the test after Run returned, or by a step of its own.
    std::vector<api::PollRequest> requests;

private:
    struct Slot {
        uint64_t id = 0;
        PollCall call;
        std::thread thread;
        std::optional<base::Result<api::PollResponse>> outcome;  // under mu_
    };

    PollStep next(const api::PollRequest& req) {
        std::lock_guard lk(mu_);
        requests.push_back(req);
        if (steps_.empty()) return {};
        PollStep s = std::move(steps_.front());
        steps_.pop_front();
        return s;
    }

    std::vector<api::PollEnded> takeDone() {
        std::vector<std::shared_ptr<Slot>> ended;
        {
            std::lock_guard lk(mu_);
            for (uint64_t id : done_) {
                for (auto it = slots_.begin(); it != slots_.end(); ++it) {
                    if ((*it)->id != id) continue;
                    ended.push_back(*it);
                    slots_.erase(it);
                    break;
                }
            }
            done_.clear();
        }
        std::vector<api::PollEnded> out;
        for (auto& s : ended) {
            if (s->thread.joinable()) s->thread.join();
            out.push_back(api::PollEnded{s->id, std::move(*s->outcome)});
        }
        return out;
    }

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::stop_source stop_;
    const base::Clock* clock_;
    std::deque<PollStep> steps_;
    std::vector<std::shared_ptr<Slot>> slots_;
    std::vector<uint64_t> done_;
    uint64_t lastID_ = 0;
    uint64_t kicks_ = 0;
    bool woken_ = false;
    std::exception_ptr thrown_;  // a step that threw, rethrown from Wait as a real poller's would be
};

struct Printed {
    std::string queue;
    std::string document;
    std::string data;
    bool operator==(const Printed&) const = default;
};

class FakeBackend : public printing::Backend, public printing::NamedPrinter {
public:
    base::Result<void> Print(std::string_view queue, std::string_view data) override {
        return PrintNamed(queue, printing::kDefaultDocumentName, data);
    }
    base::Result<void> PrintNamed(std::string_view queue, std::string_view document, std::string_view data) override {
        if (onPrint) onPrint(std::string(queue));
        if (failing.contains(std::string(queue))) {
            return base::fail(base::textf("no se pudo abrir la impresora %q: %s", queue, failing[std::string(queue)]));
        }
        printed.push_back(Printed{std::string(queue), std::string(document), std::string(data)});
        return {};
    }
    base::Result<std::vector<std::string>> Queues() override {
        ++queueCalls;
        if (!queueAnswers.empty()) {
            auto a = queueAnswers.front();
            queueAnswers.pop_front();
            return a;
        }
        return std::vector<std::string>{"Barra", "Cocina"};
    }

    std::vector<Printed> printed;
    std::map<std::string, std::string> failing;  // queue -> cause
    std::function<void(const std::string& queue)> onPrint;
    std::deque<base::Result<std::vector<std::string>>> queueAnswers;  // then the default
    int queueCalls = 0;
};

class FakeWatch : public Watchdog {
public:
    void Track(std::string_view id, std::string_view queue, std::string_view data) override {
        std::lock_guard lk(mu_);
        events.push_back("track " + std::string(id) + " " + std::string(queue) + " " + std::string(data));
    }
    void Forget(std::string_view id) override {
        std::lock_guard lk(mu_);
        events.push_back("forget " + std::string(id));
    }
    std::vector<api::QueueHealth> Health() const override {
        std::lock_guard lk(mu_);
        return health;
    }
    void OnChange(std::function<void()> fn) override {
        std::lock_guard lk(mu_);
        onChange_ = std::move(fn);
        // A change raised before the loop listened reaches it now.
        if (onChange_ && std::exchange(early_, false)) onChange_();
    }
    // Whether a loop listens for changes now.
    bool listening() const {
        std::lock_guard lk(mu_);
        return static_cast<bool>(onChange_);
    }
    // A queue's state changed.
    void change() {
        std::lock_guard lk(mu_);
        if (onChange_) {
            onChange_();
        } else {
            early_ = true;
        }
    }

    void setHealth(std::vector<api::QueueHealth> h) {
        std::lock_guard lk(mu_);
        health = std::move(h);
    }

    mutable std::mutex mu_;
    std::vector<std::string> events;
    std::vector<api::QueueHealth> health;

private:
    std::function<void()> onChange_;
    bool early_ = false;
};

// A clock that only the loop's pauses (and the tests) move: a wait with a
// deadline is recorded and jumps there at once; a wait without one (for a
// poll's step on its thread) waits for real.
class FakeTime : public base::Clock {
public:
    base::SteadyClock::time_point now() const override { return base::SteadyClock::time_point(base::SteadyClock::duration(t_.load())); }
    std::chrono::system_clock::time_point wallNow() const override {
        return std::chrono::system_clock::now();
    }
    bool waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, base::SteadyClock::time_point deadline,
                   const std::function<bool()>& pred) const override {
        if (pred()) return true;
        if (deadline == base::SteadyClock::time_point::max()) {
            cv.wait(lk, pred);
            return true;
        }
        const auto d = deadline - now();
        pauses.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
        exact.push_back(d);
        if (onSleep) {
            // Unlocked: onSleep may cancel a context whose callbacks take lk's mutex.
            lk.unlock();
            const bool go = onSleep();
            lk.lock();
            if (!go) return pred();
        }
        if (d > base::SteadyClock::duration::zero()) t_ += d.count();
        return pred();
    }

    void advance(base::SteadyClock::duration d) { t_ += d.count(); }
    // This clock as Deps wants it; it must outlive the run.
    std::shared_ptr<base::Clock> clock() { return std::shared_ptr<base::Clock>(std::shared_ptr<base::Clock>{}, this); }

    // Every pause the loop asked for, in whole seconds and exactly; onSleep
    // may end a pause early by returning false.
    mutable std::vector<std::chrono::seconds> pauses;
    mutable std::vector<base::SteadyClock::duration> exact;
    std::function<bool()> onSleep;

private:
    mutable std::atomic<base::SteadyClock::rep> t_{std::chrono::duration_cast<base::SteadyClock::duration>(std::chrono::hours(1000)).count()};
};

}  // namespace velmora::agent::testing
