// The agent start-up: the single-instance lock, the supervisor, and the tray on
// the main thread until the user quits. Then, in this order, on one budget from
// the quit: the supervisor is stopped (the tray's OnExit), the tray closes its
// dialogs, the print loop's thread, the update work, the menu's actions and the
// watchdog end (supervisor::shutdown, the same end a session's end runs), the
// lock is released and the log closed.
#include "app/buildinfo.h"
#include "app/entry.h"
#include "supervisor/supervisor.h"
#include "base/fs.h"
#include "base/worker.h"
#include "tray/dialogs.h"
#include "tray/tray.h"

namespace velmora::app {

std::pair<singleton::Lock, std::optional<base::Error>> acquireSingleInstance(const std::string& dir,
                                                                             base::Logger& logger) {
    if (dir.empty()) {
        logger.print("no se pudo resolver la carpeta del agente: se arranca sin candado de instancia única");
        return {singleton::Lock{}, std::nullopt};
    }
    auto l = singleton::Acquire(base::joinPath(dir, "agent.lock"));
    if (l) return {std::move(*l), std::nullopt};
    if (base::is(l.error(), singleton::ErrAlreadyRunning)) return {singleton::Lock{}, l.error()};
    logger.printf("no se pudo tomar el candado de instancia única, se arranca igual: %v", l.error());
    return {singleton::Lock{}, std::nullopt};
}

int startAgent(StartArgs args) {
    auto [lock, err] = acquireSingleInstance(args.dir, *args.logger);
    // Only the copy that holds the lock moves a full log aside: a second copy
    // must not move the running one's.
    if (args.rotateLog) args.rotateLog(lock.held());
    if (err) {
        args.logger->print("ya hay otra copia del agente corriendo, esta se cierra");
        tray::ShowInfo("El agente ya está abierto",
                       "El Velmora Print Agent ya está corriendo en esta computadora y arranca solo cuando "
                       "iniciás sesión.\n\nBuscá el ícono al lado del reloj, abajo a la derecha. Esta ventana se "
                       "cierra sola.");
        if (args.closeLog) args.closeLog();
        return 0;
    }

    supervisorDeps deps;
    deps.update.afterUpdate = args.afterUpdate;
    auto s = newSupervisor(args.logger, printing::systemBackend(), args.dir, std::move(deps));
    s->setLock(std::move(lock), args.dir.empty() ? std::string() : base::joinPath(args.dir, "agent.lock"));

    tray::Options o;
    o.Version = kVersion;
    o.LogDir = args.dir;
    o.Logger = args.logger;
    o.OnReady = [s](std::shared_ptr<tray::Tray> t) { s->start(trayOf(std::move(t))); };
    // The menu's actions: one sequence per thing they wait on. A throw is
    // logged like any other thread's.
    auto actions = std::make_shared<base::Sequences>(base::systemClock(), base::WorkerOptions{.logger = args.logger});
    o.OnQuit = [s](tray::QuitCause why) { s->stop(why); };
    o.OnSessionEnding = [s, actions] { s->sessionEnded(actions.get()); };
    o.OnNetworkBack = [s] { s->networkBack(); };
    o.OnUnpair = [s] { return s->unpair(); };
    o.OnPair = [s] { s->requestPair(); };
    o.TestPrint = [s](const std::string& queue) { return s->testPrint(queue); };
    o.OnCheckUpdates = [s](std::shared_ptr<tray::Tray> t, std::shared_ptr<tray::ClickAnswer> answer) {
        s->checkUpdatesNow(trayOf(std::move(t), std::move(answer)));
    };
    tray::Deps d;
    d.actions = actions;
    // Returns once the tray's loop has ended and its dialogs are closed; the
    // print loop, the install under way and the menu's action end on the
    // budget that began at the quit.
    const bool trayEnded = tray::run(std::move(o), std::move(d)).has_value();
    if (!s->shutdown(actions.get()) || !trayEnded) {
        // The print loop may still print or write the journal: the lock stays
        // held (and the log open) until the process ends, so that no second
        // copy starts printing beside this one.
        static std::shared_ptr<supervisor> stillRunning;
        stillRunning = s;
        return 0;
    }
    s->releaseLock();
    if (args.closeLog) args.closeLog();
    return 0;
}

}  // namespace velmora::app
