// Starting other programs: look a program up on PATH, start it with Windows
// creation flags, collect its standard output, wait (with a time limit) and kill.
// Children get no console input (the null device) and keep none of our handles
// except the ones named here. A child may also be waited for by an event loop
// with its other events: its end and its output each have a handle to wait on,
// and the output is taken without blocking, so no thread has to sit with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/handle.h"

namespace velmora::process {

using base::Error;
using base::Result;

// Win32 process-creation flags, with their Win32 values. In the native build
// kDetachedProcess and kCreateNewProcessGroup start the child in a session of its
// own (setsid) with no terminal and no standard streams of ours; the other flags
// mean nothing there.
inline constexpr uint32_t kDetachedProcess = 0x00000008;
inline constexpr uint32_t kCreateNewProcessGroup = 0x00000200;
inline constexpr uint32_t kCreateNoWindow = 0x08000000;

struct Command {
    // A path, or a bare name that start() looks up with lookPath.
    std::string program;
    std::vector<std::string> args;
    uint32_t creationFlags = 0;
    // Standard output to a pipe that Process::readOutput drains; otherwise the
    // null device. Standard input and error are always the null device.
    bool captureStdout = false;
    std::optional<std::string> workDir;
};

// The program's full path found through PATH (and PATHEXT in the windows build),
// or an error wrapping ErrNotExist. A name with a folder part is only checked.
// Windows' own search order (the system folders first) is not used, so the PATH
// order decides.
Result<std::string> lookPath(std::string_view name);

// What an event loop waits on: a descriptor natively (readable when ready), a
// HANDLE in the windows build (signalled when ready).
using Waitable = base::OsHandle::Native;
inline constexpr Waitable kNoWaitable = base::OsHandleTraits::invalid();

// A started child. Moving keeps the one child; destruction releases the handles
// without waiting for or killing the child (a native child is still reaped).
class Process {
public:
    Process();
    Process(Process&&) noexcept;
    Process& operator=(Process&&) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    int64_t pid() const;

    // Reads standard output until the child (and any holder of the pipe) closes
    // it; empty when output was not captured. Call it once, before wait().
    Result<std::string> readOutput();

    // Blocks until the child ends; its exit code (a native child killed by a
    // signal gives 128 + the signal number).
    Result<int> wait();
    // The exit code, or nullopt when the child still runs after timeout.
    Result<std::optional<int>> waitFor(std::chrono::milliseconds timeout);
    // Ends the child at once. A child that has already ended counts as success.
    // Safe to call from another thread while wait() or readOutput() blocks.
    Result<void> kill();

    // For a loop that waits for several things at once.
    // Ready once the child has ended; kNoWaitable natively when the kernel has
    // no pidfd (then the end of the output, or a short poll, tells).
    Waitable endHandle() const;
    // Ready when more output may be taken; kNoWaitable when output is not
    // captured or has all been taken.
    Waitable outputHandle() const;
    // Takes the output that has come, without blocking; true once all of it
    // has (every writer closed the pipe). Taken output is kept for
    // takeOutput; readOutput returns it too.
    Result<bool> pumpOutput();
    std::string takeOutput();

private:
    struct State;
    friend Result<Process> start(const Command& cmd);
    explicit Process(std::shared_ptr<State> s);
    std::shared_ptr<State> s_;
};

Result<Process> start(const Command& cmd);

struct RunOutput {
    int exitCode = 0;
    std::string output;  // all of standard output
};

// Starts cmd with its standard output captured, collects the output and waits
// for the end. A non-zero exit code is not an error; a failure to start is. When
// stop is requested the child is killed and ErrCanceled returned.
Result<RunOutput> run(const Command& cmd, std::stop_token stop = {});

}  // namespace velmora::process
