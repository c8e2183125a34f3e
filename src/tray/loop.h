// The tray's event loop as the dialogs see it: work handed to the loop's thread,
// and child processes (the dialogs) waited for there together with the loop's
// other events, so that no thread sits with a dialog. Both facilities keep one
// loopCore for this; the platform loop only waits on what it lists.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "base/mutex.h"
#include "base/error.h"
#include "process/process.h"

namespace velmora::tray {

// "la bandeja se cerró": a child that the loop ended when it closed, or one
// asked for after that.
extern const base::Error ErrTrayClosed;

using ChildDone = std::function<void(base::Result<process::RunOutput>)>;

class Loop {
public:
    virtual ~Loop() = default;
    // Runs fn on the loop's thread, after what was posted before; before the
    // loop runs it waits for it, and once the loop has ended fn runs at once on
    // the calling thread. Never dropped.
    virtual void Post(std::function<void()> fn) = 0;
    // Starts cmd from the loop's thread and waits for it there. done runs
    // exactly once, on the loop's thread: with the exit code and the output,
    // with the start's error, or with ErrTrayClosed when the loop ends first (the
    // child is ended before the loop's Run returns). Once the loop has ended,
    // done gets ErrTrayClosed at once on the calling thread.
    virtual void Spawn(process::Command cmd, ChildDone done) = 0;
};

// What both facilities share: the posted work and the children.
class loopCore {
public:
    // wake: makes the loop look at its work; called from any thread, never
    // under the core's lock. None until the loop runs.
    void setWake(std::function<void()> wake);

    void post(std::function<void()> fn);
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
    // The loop ends: posted work runs, the children are ended and their done
    // called, until nothing is left; from then on work runs at once.
    void close();

private:
    struct child {
        process::Process p;
        ChildDone done;
        bool outputDone = false;
        base::Result<void> outputErr;
    };
    void startChild(process::Command cmd, ChildDone done);

    mutable base::Mutex mu_;
    std::function<void()> wake_ GUARDED_BY(mu_);
    std::deque<std::function<void()>> posted_ GUARDED_BY(mu_);
    bool closing_ GUARDED_BY(mu_) = false;  // the loop is ending: no child starts
    bool closed_ GUARDED_BY(mu_) = false;   // the loop has ended: work runs on the caller
    // The loop's thread alone.
    std::vector<child> children_;
};

}  // namespace velmora::tray
