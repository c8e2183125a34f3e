// The agent start-up: the single-instance lock, the supervisor, and the tray on
// the main thread until the user quits. Then, in this order: the supervisor is
// stopped (the tray's OnExit), the tray closes its dialogs, the supervisor's
// thread and the menu's worker end (within one limit), the lock is released and
// the log closed.
#include "app/buildinfo.h"
#include "app/entry.h"
#include "supervisor/supervisor.h"
#include "base/fs.h"
#include "tray/dialogs.h"
#include "tray/tray.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/thread_name.h"
#include "base/worker.h"

namespace velmora::app {

namespace {

// How long the quit waits for the supervisor's thread and the menu action
// under way.
constexpr std::chrono::seconds kShutdownLimit{5};

}  // namespace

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

    // The supervisor's life runs on a thread of its own, started when the tray
    // is ready; the tray's loop never waits for it.
    struct agentThread {
        std::thread thread;
        std::mutex mu;
        std::condition_variable cv;
        bool ended = false;
    };
    auto agent = std::make_shared<agentThread>();
    auto menu = std::make_shared<base::Worker>("menu");
    auto logger = args.logger;

    tray::Options o;
    o.Version = kVersion;
    o.LogDir = args.dir;
    o.Logger = args.logger;
    o.OnReady = [s, agent, logger](std::shared_ptr<tray::Tray> t) {
        try {
            agent->thread = std::thread([s, agent, t] {
                base::nameThisThread("print loop");
                s->start(trayOf(t));
                std::lock_guard lk(agent->mu);
                agent->ended = true;
                agent->cv.notify_all();
            });
        } catch (const std::system_error& e) {
            // Without it the agent would show an icon and never print.
            logger->printf("no se pudo arrancar el agente (%s): se cierra", e.what());
            {
                std::lock_guard lk(agent->mu);
                agent->ended = true;
            }
            t->Quit();
        }
    };
    o.OnExit = [s] { s->stop(); };
    o.OnUnpair = [s] { return s->unpair(); };
    o.OnPair = [s] { s->requestPair(); };
    o.TestPrint = [s](const std::string& queue) { return s->testPrint(queue); };
    o.OnCheckUpdates = [s](std::shared_ptr<tray::Tray> t, std::shared_ptr<tray::ClickAnswer> answer) {
        s->checkUpdatesNow(trayOf(std::move(t), std::move(answer)));
    };
    tray::Deps d;
    d.worker = menu;
    // Returns once the loop has ended and the dialogs are closed.
    (void)tray::run(std::move(o), std::move(d));

    // One limit for the supervisor's thread and the menu action under way.
    const auto deadline = base::SteadyClock::now() + kShutdownLimit;
    bool late = false;
    {
        std::unique_lock lk(agent->mu);
        if (agent->thread.joinable() && !agent->cv.wait_until(lk, deadline, [&] { return agent->ended; })) {
            late = true;
        }
    }
    if (late) {
        // It may be printing or writing the journal: it goes on until the
        // process ends rather than be cut here.
        logger->print("el ciclo de impresión no terminó 5 s después de cerrar: el agente se cierra igual");
        agent->thread.detach();
    } else if (agent->thread.joinable()) {
        agent->thread.join();
    }
    if (!menu->stop(deadline)) {
        logger->print("la acción del menú en curso no terminó 5 s después de cerrar: el agente se cierra igual");
        late = true;
    }
    if (late) {
        // The print loop may still print or write the journal: the lock stays
        // held (and the log open) until the process ends, so that no second
        // copy starts printing beside this one.
        static std::shared_ptr<supervisor> stillRunning;
        stillRunning = s;
        return 0;
    }
    s->shutdown();  // an install under way ends its step before the lock goes
    s->releaseLock();
    if (args.closeLog) args.closeLog();
    return 0;
}

}  // namespace velmora::app
