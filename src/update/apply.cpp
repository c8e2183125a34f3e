#include "base/format.h"
#include "update/update.h"

namespace velmora::update {

using base::errorf;
using base::fail;
using base::Result;

const base::Error ErrNewVersionFailed("la versión nueva no arrancó bien y se volvió a la anterior");

void rollback(const Steps& steps) {
    auto r = steps.RestoreOld();
    if (!r && steps.Log) steps.Log("no se pudo volver a la versión anterior: " + r.error().message());
}

Result<void> Apply(std::chrono::milliseconds limit, const Steps& steps) {
    if (auto r = steps.Pause(); !r) return fail(errorf("no se pudo pausar la impresión: %w", r.error()));
    if (auto r = steps.ReleaseLock(); !r) {
        steps.Resume();
        return fail(errorf("no se pudo soltar el candado: %w", r.error()));
    }
    if (auto r = steps.SwapFiles(); !r) {
        (void)steps.ReacquireLock();
        steps.Resume();
        return fail(r.error());
    }
    auto child = steps.StartNew();
    if (!child) {
        rollback(steps);
        (void)steps.ReacquireLock();
        steps.Resume();
        (void)steps.MarkFailed();
        return fail(errorf("la versión nueva no arrancó: %w", child.error()));
    }
    if (steps.WaitConfirmed(limit)) {
        steps.ExitOld();
        return base::ok();
    }
    if (*child) {
        (void)(*child)->Kill();
        (void)(*child)->Wait();
    }
    rollback(steps);
    (void)steps.ReacquireLock();
    steps.Resume();
    (void)steps.MarkFailed();
    return fail(ErrNewVersionFailed);
}

}  // namespace velmora::update
