/*
 * Holds the work posted to the tray loop and the dialog processes it runs, both handled on the
 * loop's thread. post queues tasks under the lock and calls the wake hook afterwards. The platform
 * loop then calls runPosted and serviceChildren, waiting in between on what waitables lists.
 * endChildren and close shut things down: closing_ stops new children from starting, and closed_,
 * set once close finds nothing left, makes post run each task at once on its caller.
 */
#include "tray/loop.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace velmora::tray {

const base::Error ErrTrayClosed("la bandeja se cerró");

namespace {
// How long the loop's end waits for the dialogs it ended when the agent's end
// gave it no deadline.
constexpr auto kOwnEndLimit = std::chrono::seconds(2);
}  // namespace

void loopCore::setWake(std::function<void()> wake) {
    base::MutexLock lk(mu_);
    wake_ = std::move(wake);
    loopThread_ = std::this_thread::get_id();
}

bool loopCore::post(std::function<void()> task, std::string what) {
    (void)what;
    // The wake hook is copied under the lock and called after the lock is released, so it never
    // runs under the core's lock.
    std::function<void()> wake;
    bool ended = false;
    {
        base::MutexLock lk(mu_);
        ended = closed_;
        if (!ended) {
            posted_.push_back(std::move(task));
            wake = wake_;
        }
    }
    if (ended) {
        task();  // the loop has ended: nobody else will run it
        return true;
    }
    if (wake) wake();
    return true;
}

void loopCore::spawn(process::Command cmd, ChildDone done) {
    post([this, cmd = std::move(cmd), done = std::move(done)]() mutable { startChild(std::move(cmd), std::move(done)); },
         "abrir un diálogo");
}

bool loopCore::endChildren(base::SteadyClock::time_point deadline) {
    {
        base::MutexLock lk(mu_);
        closing_ = true;
        if (closed_) return true;  // the loop's end ended them
        // On another thread the children belong to the loop, so only the deadline is recorded.
        // close then uses it instead of its two-second limit.
        if (loopThread_ != std::this_thread::get_id()) {
            endBy_ = deadline;
            return true;
        }
    }
    std::vector<child> left;
    left.swap(children_);
    return endAll(left, deadline);
}

bool loopCore::endAll(std::vector<child>& left, base::SteadyClock::time_point deadline) {
    // Nobody is left to answer them: all killed first, so that their ends are
    // waited for together.
    for (child& c : left) (void)c.p.kill();
    bool all = true;
    for (child& c : left) {
        // Each wait gets only what is left of the shared deadline, clamped at zero once that has
        // passed. The total wait therefore stays near the deadline however many children there
        // are.
        const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::SteadyClock::now());
        auto code = c.p.waitFor(std::max(rest, std::chrono::milliseconds(0)));
        // A failed wait, or one that ran out with the child still running, makes the result false.
        if (!code || !code->has_value()) all = false;
    }
    // After the list is settled: a done may ask for another dialog, which is refused.
    for (child& c : left) c.done(base::fail(ErrTrayClosed));
    return all;
}

void loopCore::startChild(process::Command cmd, ChildDone done) {
    bool closing = false;
    {
        base::MutexLock lk(mu_);
        // A spawn posted before the loop began to end can still run during close. It is refused
        // here instead of being started.
        closing = closing_ || closed_;
    }
    if (closing) {
        done(base::fail(ErrTrayClosed));
        return;
    }
    cmd.captureStdout = true;
    auto p = process::start(cmd);
    if (!p) {
        done(base::fail(p.error()));
        return;
    }
    child c;
    c.p = std::move(*p);
    c.done = std::move(done);
    children_.push_back(std::move(c));
    // Output that came already is taken on the next look.
    serviceChildren();
}

void loopCore::runPosted() {
    std::deque<std::function<void()>> work;
    {
        base::MutexLock lk(mu_);
        work.swap(posted_);
    }
    for (auto& fn : work) fn();
}

std::vector<process::Waitable> loopCore::waitables() const {
    std::vector<process::Waitable> out;
    for (const child& c : children_) {
        const process::Waitable w = c.outputDone ? c.p.endHandle() : c.p.outputHandle();
        if (w != process::kNoWaitable) out.push_back(w);
    }
    return out;
}

bool loopCore::needsPolling() const {
    for (const child& c : children_) {
        if (c.outputDone && c.p.endHandle() == process::kNoWaitable) return true;
    }
    return false;
}

void loopCore::serviceChildren() {
    std::vector<std::pair<ChildDone, base::Result<process::RunOutput>>> ended;
    for (auto it = children_.begin(); it != children_.end();) {
        if (!it->outputDone) {
            auto r = it->p.pumpOutput();
            if (!r) {
                it->outputErr = base::fail(r.error());
                it->outputDone = true;
            } else {
                it->outputDone = *r;
            }
        }
        if (!it->outputDone) {
            ++it;
            continue;
        }
        // A zero wait only polls: an empty code means the child is still running, so it stays in
        // the list for a later look.
        auto code = it->p.waitFor(std::chrono::milliseconds(0));
        if (code && !code->has_value()) {
            ++it;
            continue;
        }
        base::Result<process::RunOutput> outcome = process::RunOutput{};
        // A wait error takes precedence over an output error. Only when both succeeded are the
        // exit code and the captured output passed on.
        if (!code) {
            outcome = base::fail(code.error());
        } else if (!it->outputErr) {
            outcome = base::fail(it->outputErr.error());
        } else {
            outcome = process::RunOutput{**code, it->p.takeOutput()};
        }
        ended.emplace_back(std::move(it->done), std::move(outcome));
        it = children_.erase(it);
    }
    // After the list is settled: a done may start another dialog.
    for (auto& [done, outcome] : ended) done(std::move(outcome));
}

void loopCore::close() {
    base::SteadyClock::time_point until;
    {
        base::MutexLock lk(mu_);
        closing_ = true;
        // Uses the deadline that endChildren gave from another thread, else two seconds from now.
        until = endBy_.value_or(base::SteadyClock::now() + kOwnEndLimit);
    }
    // Repeats because a task run here, or a done told ErrTrayClosed, may post more work. closed_
    // is set under the same lock that finds the queue empty, so a post cannot slip in between and
    // be left unrun.
    for (;;) {
        runPosted();
        // The dialogs go with the agent.
        std::vector<child> left;
        left.swap(children_);
        (void)endAll(left, until);
        base::MutexLock lk(mu_);
        if (posted_.empty() && children_.empty()) {
            closed_ = true;
            wake_ = nullptr;
            return;
        }
    }
}

}  // namespace velmora::tray
