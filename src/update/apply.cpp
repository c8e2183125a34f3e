/*
 * Switches the running agent to a new version through the Steps callbacks in a fixed order: pause
 * printing, release the lock, swap the files, start the new program and wait for its confirmation.
 * A failure at any step undoes the earlier ones in reverse. The files are restored through
 * rollback, the lock is retaken so printing can resume, and the agent stands down when the lock is
 * lost.
 */
#include "base/format.h"
#include "update/update.h"

namespace velmora::update {

using base::errorf;
using base::fail;
using base::Result;

const base::Error ErrNewVersionFailed("la versión nueva no arrancó bien y se volvió a la anterior");
const base::Error ErrRollbackFailed("no se pudo volver a la versión anterior");

// A failed restore is logged here but still returned, so Apply can report both errors.
Result<void> rollback(Steps& steps) {
    auto r = steps.RestoreOld();
    if (!r) steps.Log("no se pudo volver a la versión anterior: " + r.error().message());
    return r;
}

namespace {

// The lock, then printing. Without the lock another copy of the agent holds
// it and prints: this one must not print beside it, so it stays paused and,
// once the rest is done, stands down.
bool retakeAndResume(Steps& steps) {
    if (auto r = steps.ReacquireLock(); !r) return false;
    steps.Resume();
    return true;
}

void standDownUnless(bool printing, Steps& steps) {
    if (!printing) steps.StandDown();
}

}  // namespace

Result<void> Apply(std::chrono::milliseconds limit, Steps& steps) {
    if (auto r = steps.Pause(); !r) return fail(errorf("no se pudo pausar la impresión: %w", r.error()));
    if (auto r = steps.ReleaseLock(); !r) {
        // The lock is still held at this point, so resuming printing alone undoes the pause.
        steps.Resume();
        return fail(errorf("no se pudo soltar el candado: %w", r.error()));
    }
    if (auto r = steps.SwapFiles(); !r) {
        standDownUnless(retakeAndResume(steps), steps);
        return fail(r.error());
    }
    auto child = steps.StartNew();
    if (!child) {
        auto restored = rollback(steps);
        const bool printing = retakeAndResume(steps);
        (void)steps.MarkFailed();
        standDownUnless(printing, steps);
        if (!restored) {
            return fail(base::Error::withCause(
                base::textf("la versión nueva no arrancó (%v) y no se pudo volver a la anterior: %v", child.error(),
                            restored.error()),
                ErrRollbackFailed));
        }
        return fail(errorf("la versión nueva no arrancó: %w", child.error()));
    }
    // Only a confirmation within limit lets the old program exit; on a timeout the new one is
    // stopped and the files are restored.
    if (steps.WaitConfirmed(limit)) {
        steps.ExitOld();
        return base::ok();
    }
    // child may hold no process; one that exists is killed and waited for before its file is moved
    // back.
    if (*child) {
        (void)(*child)->Kill();
        (void)(*child)->Wait();
    }
    auto restored = rollback(steps);
    const bool printing = retakeAndResume(steps);
    (void)steps.MarkFailed();
    standDownUnless(printing, steps);
    if (!restored) {
        return fail(base::Error::withCause(
            base::textf("la versión nueva no arrancó bien y no se pudo volver a la anterior: %v", restored.error()),
            ErrRollbackFailed));
    }
    return fail(ErrNewVersionFailed);
}

}  // namespace velmora::update
