// Stand-ins for the print loop's neighbours: a scripted server, a recording
// spooler, a watchdog whose health and signal the test sets, a clock that the
// injected sleep moves, and a logger that keeps its lines.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/loop.h"
#include "base/base64.h"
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

using PollStep = std::function<base::Result<api::PollResponse>(const base::Context&, const api::PollRequest&)>;

inline PollStep answer(std::vector<api::Job> jobs = {}, bool longPoll = true) {
    return [jobs, longPoll](const base::Context&, const api::PollRequest&) -> base::Result<api::PollResponse> {
        return api::PollResponse{jobs, longPoll};
    };
}

inline PollStep failure(std::string text) {
    return [text](const base::Context&, const api::PollRequest&) -> base::Result<api::PollResponse> {
        return base::fail(base::Error(text));
    };
}

// Holds the poll until its handle ends, as a server with nothing to hand out.
inline base::Result<api::PollResponse> holdUntilCancelled(const base::Context& ctx) {
    ctx.wait();
    return base::fail(base::errorf("no se pudo contactar a Velmora: %w", *ctx.err()));
}

// Answers with its steps in order and records every request. When the steps
// run out it ends the loop: it cancels the loop's handle and fails like a
// cancelled request.
class FakePoller : public Poller {
public:
    explicit FakePoller(base::CancelFunc stopLoop) : stop_(std::move(stopLoop)) {}

    void then(PollStep s) { steps_.push_back(std::move(s)); }
    void then(size_t times, const PollStep& s) {
        for (size_t i = 0; i < times; ++i) steps_.push_back(s);
    }

    // Polls may overlap (a superseded one is still being read): each takes
    // its step under the lock and runs it outside.
    base::Result<api::PollResponse> Poll(const base::Context& ctx, const api::PollRequest& req) override {
        PollStep s;
        {
            std::lock_guard lk(mu_);
            requests.push_back(req);
            if (!steps_.empty()) {
                s = std::move(steps_.front());
                steps_.pop_front();
            }
        }
        if (!s) {
            stop_();
            return holdUntilCancelled(ctx);
        }
        return s(ctx, req);
    }

    // How many polls have begun so far; safe while polls run.
    size_t count() const {
        std::lock_guard lk(mu_);
        return requests.size();
    }

    // Read by the test after Run returned, or by a step of its own.
    std::vector<api::PollRequest> requests;

private:
    mutable std::mutex mu_;
    base::CancelFunc stop_;
    std::deque<PollStep> steps_;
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
    base::OneSlotSignal& Changed() override { return changed; }

    void setHealth(std::vector<api::QueueHealth> h) {
        std::lock_guard lk(mu_);
        health = std::move(h);
    }

    mutable std::mutex mu_;
    std::vector<std::string> events;
    std::vector<api::QueueHealth> health;
    base::OneSlotSignal changed;
};

// A monotonic clock that only the injected sleep moves.
class FakeTime {
public:
    base::SteadyClock::time_point now() const { return t_; }
    void advance(base::SteadyClock::duration d) { t_ += d; }

    // The loop's sleep: records the pause and moves the clock; onSleep may end
    // the pause early by returning false. Like the real one, it ends at once on
    // a handle that is already cancelled (such as a finished poll's).
    SleepFunc sleeper() {
        return [this](const base::Context& ctx, base::SteadyClock::duration d) {
            pauses.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
            exact.push_back(d);
            if (ctx.done()) return false;
            if (onSleep && !onSleep()) return false;
            advance(d);
            return true;
        };
    }

    std::vector<std::chrono::seconds> pauses;
    std::vector<base::SteadyClock::duration> exact;
    std::function<bool()> onSleep;

private:
    base::SteadyClock::time_point t_{std::chrono::hours(1000)};
};

}  // namespace velmora::agent::testing
