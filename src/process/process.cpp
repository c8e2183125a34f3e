#include "process/process.h"

#include <atomic>

namespace velmora::process {

using namespace base;

Process::Process() = default;
Process::Process(std::shared_ptr<State> s) : s_(std::move(s)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

Result<RunOutput> run(const Command& cmd, const Context* ctx) {
    if (ctx != nullptr && ctx->done()) return fail(*ctx->err());
    Command c = cmd;
    c.captureStdout = true;
    auto p = start(c);
    if (!p) return fail(p.error());

    std::atomic<bool> killed{false};
    CancelRegistration reg;
    if (ctx != nullptr) {
        // Killing the child closes its end of the pipe, which ends the read below.
        reg = ctx->onCancel([&p, &killed] {
            killed = true;
            (void)p->kill();
        });
    }
    auto out = p->readOutput();
    auto code = p->wait();
    reg.reset();
    if (killed) return fail(ctx->err().value_or(ErrCanceled));
    if (!out) return fail(out.error());
    if (!code) return fail(code.error());
    return RunOutput{*code, std::move(*out)};
}

}  // namespace velmora::process
