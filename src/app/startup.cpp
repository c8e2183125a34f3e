// The agent start-up: the single-instance lock, the supervisor, and the tray on
// the main thread until the user quits. Then, in this order, on one budget from
// the quit: the supervisor is stopped (the tray's OnExit) and the dialogs still
// open are closed; the print loop's thread, the update work, the menu's actions
// and the watchdog end; the lock is released and the log closed. The last
// three steps are supervisor::shutdown, the same end a session's end runs, and
// the dialogs, the lock and the log are parts registered with it.
#include "app/buildinfo.h"
#include "app/entry.h"
#include "supervisor/supervisor.h"
#include "base/fs.h"
#include "base/mutex.h"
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

    // The parts that end after the agent's own work: the dialogs (once the
    // tray is ready), then, when all the rest has ended, the lock and the log.
    struct dialogsOf {
        base::Mutex mu;
        std::weak_ptr<tray::Tray> tray GUARDED_BY(mu);
        bool end(base::SteadyClock::time_point deadline) EXCLUDES(mu) {
            std::shared_ptr<tray::Tray> t;
            {
                base::MutexLock lk(mu);
                t = tray.lock();
            }
            return !t || t->EndDialogs(deadline);
        }
    };
    auto dialogs = std::make_shared<dialogsOf>();
    s->atShutdown("el cierre de los diálogos", [dialogs](base::SteadyClock::time_point d) { return dialogs->end(d); });
    s->atShutdown(
        "el candado",
        [s = std::weak_ptr<supervisor>(s)](base::SteadyClock::time_point) {
            if (auto held = s.lock()) held->releaseLock();
            return true;
        },
        true);
    s->atShutdown(
        "el registro",
        [close = args.closeLog](base::SteadyClock::time_point) {
            if (close) close();
            return true;
        },
        true);

    tray::Options o;
    o.Version = kVersion;
    o.LogDir = args.dir;
    o.Logger = args.logger;
    o.OnReady = [s, dialogs](std::shared_ptr<tray::Tray> t) {
        {
            base::MutexLock lk(dialogs->mu);
            dialogs->tray = t;
        }
        s->start(trayOf(std::move(t)));
    };
    // The menu's actions: one sequence per thing they wait on. A throw is
    // logged like any other thread's.
    auto actions = std::make_shared<base::Sequences>(base::systemClock(), base::WorkerOptions{.logger = args.logger});
    // The quit begins the budget, and the dialogs close on it at once, on the
    // loop's thread, while their answers can still go out.
    o.OnQuit = [s, dialogs](tray::QuitCause why) {
        s->stop(why);
        if (auto deadline = s->quitDeadline()) (void)dialogs->end(*deadline);
    };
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
    // Returns once the tray's loop has ended; the print loop, the install under
    // way, the menu's action and what is registered end on the budget that
    // began at the quit. After a session's end all of it has ended already.
    (void)tray::run(std::move(o), std::move(d));
    if (!s->shutdown(actions.get())) {
        // The print loop may still print or write the journal: the lock stays
        // held (and the log open) until the process ends, so that no second
        // copy starts printing beside this one.
        static std::shared_ptr<supervisor> stillRunning;
        stillRunning = s;
    }
    return 0;
}

}  // namespace velmora::app
