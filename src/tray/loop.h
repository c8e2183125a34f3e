// The tray's event loop as the rest of the agent sees it: the UI's sequence,
// whose tasks run on the loop's thread, and child processes (the dialogs)
// waited for there together with the loop's other events, so that no thread
// sits with a dialog. Both facilities keep one loopCore for this; the platform
// loop only waits on what it lists.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <functional>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/sequence.h"
#include "process/process.h"

namespace velmora::tray {

// "la bandeja se cerró": a child that the loop ended when it closed, or one
// asked for after that.
extern const base::Error ErrTrayClosed;

using ChildDone = std::function<void(base::Result<process::RunOutput>)>;

class Loop : public base::Sequence {
public:
    // post runs the task on the loop's thread, after what was posted before;
    // before the loop runs it waits for it, and once the loop has ended it runs
    // at once on the calling thread. Never dropped: always true.
    // Starts cmd from the loop's thread and waits for it there. done runs
    // exactly once, on the loop's thread: with the exit code and the output,
    // with the start's error, or with ErrTrayClosed when the loop ends first (the
    // child is ended before the loop's Run returns). Once the loop has ended,
    // done gets ErrTrayClosed at once on the calling thread.
    virtual void Spawn(process::Command cmd, ChildDone done) = 0;
    // The agent ends: no dialog starts any more, and the ones still open are
    // ended (done told ErrTrayClosed) and their processes waited for until
    // deadline. On the loop's thread, or once the loop has ended, that happens
    // here and true says they all ended by then; from another thread while the
    // loop runs, the loop's end does it by deadline (instead of its own limit).
    virtual bool EndDialogs(base::SteadyClock::time_point deadline) {
        (void)deadline;
        return true;
    }
};

// What both facilities share: the posted work and the children.
class loopCore final : public base::Sequence {
public:
    // wake: makes the loop look at its work; called from any thread, never
    // under the core's lock. None until the loop runs.
    void setWake(std::function<void()> wake);

    bool post(std::function<void()> task, std::string what = {}) override;
    void spawn(process::Command cmd, ChildDone done);

    // On the loop's thread.
    // Runs what was posted so far.
    void runPosted();
    // What to wait on for the children: output to take, or ends.
    std::vector<process::Waitable> waitables() const;
    // A child has nothing to wait on (no pidfd): look again after a short while.
    bool needsPolling() const;
    // Takes the children's output and calls done for the ones that ended.
    void serviceChildren();
    // Loop::EndDialogs.
    bool endChildren(base::SteadyClock::time_point deadline);
    // The loop ends: posted work runs, the children are ended and their done
    // called, until nothing is left; from then on work runs at once. Their
    // processes are waited for until endChildren's deadline, or 2 s.
    void close();

private:
    struct child {
        process::Process p;
        ChildDone done;
        bool outputDone = false;
        base::Result<void> outputErr;
    };
    void startChild(process::Command cmd, ChildDone done);
    // Kills the children, waits for them until deadline and tells their done.
    static bool endAll(std::vector<child>& left, base::SteadyClock::time_point deadline);

    mutable base::Mutex mu_;
    std::function<void()> wake_ GUARDED_BY(mu_);
    std::deque<std::function<void()>> posted_ GUARDED_BY(mu_);
    bool closing_ GUARDED_BY(mu_) = false;  // the loop is ending: no child starts
    bool closed_ GUARDED_BY(mu_) = false;   // the loop has ended: work runs on the caller
    std::thread::id loopThread_ GUARDED_BY(mu_);  // the one that set the wake
    std::optional<base::SteadyClock::time_point> endBy_ GUARDED_BY(mu_);
    // The loop's thread alone.
    std::vector<child> children_;
};

}  // namespace velmora::tray
