/*
 * Defines the Process special members here, where State is complete, and run, which starts a child
 * with captured output, drains it, waits, and kills the child when stop fires.
 */
#include "process/process.h"

#include <atomic>
#include <functional>
#include <optional>

namespace velmora::process {

using namespace base;

Process::Process() = default;
Process::Process(std::shared_ptr<State> s) : s_(std::move(s)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

Result<RunOutput> run(const Command& cmd, std::stop_token stop) {
    if (stop.stop_requested()) return fail(ErrCanceled);
    // The command is copied so captureStdout can be forced on without changing the caller's.
    Command c = cmd;
    c.captureStdout = true;
    auto p = start(c);
    if (!p) return fail(p.error());

    std::atomic<bool> killed{false};
    std::optional<std::stop_callback<std::function<void()>>> onStop;
    // Killing the child closes its end of the pipe, which ends the read below.
    if (stop.stop_possible()) {
        onStop.emplace(stop, [&p, &killed] {
            killed = true;
            (void)p->kill();
        });
    }
    auto out = p->readOutput();
    auto code = p->wait();
    // Removing the callback before killed is read means it can no longer run and touch p or killed
    // after run returns.
    onStop.reset();
    // A kill takes precedence over any read or wait error that it caused.
    if (killed) return fail(ErrCanceled);
    if (!out) return fail(out.error());
    if (!code) return fail(code.error());
    return RunOutput{*code, std::move(*out)};
}

}  // namespace velmora::process
