// The periodic tick runs on the updater's worker (the scheduler only decides
// whether to post it), the manual check on the task of the click up to its
// question, the answer and the install it starts on the updater's worker,
// writeUpdateMarker on the print loop's task after a poll. One check or
// install runs at a time (busy), and no tick while a manual check waits for
// its answer.
#include "base/mutex.h"
#include "supervisor/updater.h"

#include <algorithm>
#include <optional>
#include <thread>

#include "app/buildinfo.h"
#include "base/format.h"
#include "base/fs.h"
#include "supervisor/machine.h"
#include "tray/facility.h"

namespace velmora::app {

using base::textf;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

namespace {

// After a rollback that failed: where each version lies now and what to do,
// for the person and for whoever supports them.
std::string whereTheVersionsAre(const update::Paths& paths, bool stillPrinting) {
    std::string out;
    if (base::exists(paths.oldExe) && !base::isDir(paths.oldExe)) {
        out = textf("La versión anterior quedó en %s", paths.oldExe);
    } else {
        out = "No quedó una copia de la versión anterior en el disco";
    }
    if (base::exists(paths.exe)) {
        out += textf(" y en %s está la versión nueva, que no anduvo.", paths.exe);
    } else {
        out += textf(" y en %s no quedó ningún programa.", paths.exe);
    }
    out += stillPrinting ? " Este agente sigue imprimiendo hasta que se cierre, pero así no vuelve a arrancar bien: "
                         : " Este agente se cierra y así no vuelve a arrancar bien: ";
    out += textf("poné la versión anterior en %s o reinstalá el agente.", paths.exe);
    return out;
}

// What the person reads after a failed install.
std::string failureText(const base::Error& err) {
    // Only when the previous version is really back and this copy keeps printing.
    if (base::is(err, update::ErrRollbackFailed) || base::is(err, ErrStandDown)) return err.message();
    return err.message() + "\n\nEl agente sigue funcionando con la versión anterior.";
}

}  // namespace

const base::Error ErrNotConnected("el agente no está conectado; se reintenta más tarde");
const base::Error ErrShuttingDown("el agente se está cerrando; la actualización queda para el próximo arranque");
const base::Error ErrStandDown("otra copia del agente tiene el candado y sigue imprimiendo ella; esta copia se cierra");

namespace {

class httpsSource final : public updateSource {
public:
    std::shared_ptr<base::HttpClient> client(milliseconds timeout) override { return base::newHttpClient(timeout); }
    base::Result<update::Manifest> fetch(std::stop_token stop, base::SteadyClock::time_point deadline,
                                         base::HttpClient& client, std::string_view baseURL) override {
        return update::FetchManifest(std::move(stop), deadline, client, baseURL);
    }
    base::Result<std::string> publicKey() override { return update::PublicKey(); }
    base::Result<void> download(std::stop_token stop, base::SteadyClock::time_point deadline,
                                base::HttpClient& client, std::string_view url, const std::string& dest,
                                const update::Manifest& m) override {
        return update::Download(std::move(stop), deadline, client, url, dest, m);
    }
};

class localPC final : public updateLocal {
public:
    base::Result<std::string> executable() override { return app::executable(); }
    base::Result<std::unique_ptr<update::Child>> startNew(const std::string& program,
                                                          const std::vector<std::string>& args) override {
        auto p = update::StartDetached(program, args);
        if (!p) return base::fail(p.error());
        return std::make_unique<processChild>(std::move(*p));
    }
    base::Result<singleton::Lock> acquire(const std::string& lockPath) override {
        return singleton::Acquire(lockPath);
    }
};

}  // namespace

std::shared_ptr<updateSource> serverSource() { return std::make_shared<httpsSource>(); }
std::shared_ptr<updateLocal> thisPC() { return std::make_shared<localPC>(); }

updateDeps::updateDeps()
    : version(kVersion),
#ifdef _WIN32
      platformUpdates(true)
#else
      platformUpdates(false)
#endif
{
}

updater::updater(updateHost& host_, std::shared_ptr<base::Logger> logger_, updateDeps deps_,
                 std::function<config::Loaded()> load_, std::function<base::Result<std::string>()> dir_,
                 std::shared_ptr<base::Clock> clock_, std::shared_ptr<base::Scheduler> scheduler_)
    : host(host_),
      logger(std::move(logger_)),
      upd(std::move(deps_)),
      load(std::move(load_)),
      dir(std::move(dir_)),
      clock(std::move(clock_)),
      scheduler(std::move(scheduler_)),
      // Work comes a few times a day at most: the thread goes soon after it.
      worker("update", base::systemClock(), base::WorkerOptions{.logger = logger, .idleEnd = kWorkerIdleEnd}) {}

updater::~updater() { stopTicks(); }

bool updater::selfUpdates() const { return upd.platformUpdates && update::Supported(upd.version); }

void updater::start() {
    if (!selfUpdates()) return;
    {
        base::MutexLock b(busy);
        started = clock->now();
    }
    base::MutexLock lk(mu);
    if (ended || host.quitToken().stop_requested()) return;
    // A tick holds the updater while it runs: its end never waits for one.
    // Most minutes have nothing to do: then nothing is posted, and the worker
    // holds no thread.
    ticks = scheduler->every(
        kUpdateTick, worker,
        [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->updateTick();
        },
        "actualización: la revisión periódica",
        [weak = weak_from_this()] {
            auto self = weak.lock();
            return self && self->tickWanted();
        });
}

bool updater::shutdown(base::SteadyClock::time_point deadline) {
    // An answer or a tick not yet started is for a process that is closing.
    worker.close();
    base::MutexLock lk(mu);
    ended = true;
    // An install under way sees the quit and ends its step or rolls back.
    if (!(installing && installer == std::this_thread::get_id()) &&
        !clock->waitUntil(lk.native(), cv, deadline, [this]() REQUIRES(mu) { return !installing; })) {
        return false;
    }
    base::Scheduler::Handle t = std::move(ticks);
    lk.unlock();
    t.cancel();
    return true;
}

void updater::stopTicks() {
    base::Scheduler::Handle t;
    {
        base::MutexLock lk(mu);
        ended = true;
        t = std::move(ticks);
    }
    t.cancel();
}

bool updater::tickWanted() {
    if (!busy.try_lock()) return false;
    base::MutexLock b(busy, std::adopt_lock);
    if (host.quitToken().stop_requested()) return false;
    {
        base::MutexLock lk(mu);
        if (manualRunning) return false;
    }
    const auto now = clock->now();
    if (!cleaned && now - started >= kCleanupAfter) return true;
    if (now - started < kFirstCheckAfter) return false;
    if (!lastCheck || now - *lastCheck >= kCheckInterval) return true;
    return pendingOffer && now - host.lastJobAt() >= kIdleBeforeInstall;
}

void updater::updateTick() {
    // A manual check or an install holds it: this tick is skipped, the next
    // comes in a minute.
    if (!busy.try_lock()) return;
    base::MutexLock b(busy, std::adopt_lock);
    if (host.quitToken().stop_requested()) return;
    {
        // A manual check whose question is open may install what this would.
        base::MutexLock lk(mu);
        if (manualRunning) return;
    }
    const auto now = clock->now();
    if (!cleaned && now - started >= kCleanupAfter) {
        if (auto exe = upd.local->executable()) update::CleanupStaleNew(*exe);
        cleaned = true;
    }
    if (now - started < kFirstCheckAfter) return;

    if (!lastCheck || now - *lastCheck >= kCheckInterval) {
        lastCheck = now;
        auto found = findUpdate();
        if (!found) {
            logger->printf("actualización: %v", found.error());
        } else {
            pendingOffer = *found;
        }
    }

    // Monotonic: setting the PC's clock neither hurries nor delays an install.
    if (pendingOffer && now - host.lastJobAt() >= kIdleBeforeInstall) {
        if (auto r = install(*pendingOffer); !r) {
            logger->printf("actualización a %s: %v", pendingOffer->Version, r.error());
            // The files are not as they should be: the person has to know before the next start.
            if (base::is(r.error(), update::ErrRollbackFailed)) {
                if (auto tr = host.tray()) tr->Info("No se pudo actualizar", failureText(r.error()));
            }
        }
        pendingOffer.reset();
    }
}

base::Result<std::optional<update::Manifest>> updater::findUpdate() {
    config::Loaded loaded = load();
    if (loaded.err) return base::fail(*loaded.err);
    const auto deadline = base::SteadyClock::now() + kCheckTimeout;
    auto client = upd.source->client(duration_cast<milliseconds>(kCheckTimeout));

    auto m = upd.source->fetch(host.quitToken(), deadline, *client, loaded.cfg.BaseURL);
    if (!m) return base::fail(m.error());
    auto key = upd.source->publicKey();
    if (!key) return base::fail(key.error());
    if (auto v = update::Verify(*m, *key); !v) return base::fail(v.error());

    if (!update::Newer(m->Version, upd.version)) return std::optional<update::Manifest>();
    if (auto d = dir(); d && update::IsBad(*d, m->Version)) return std::optional<update::Manifest>();
    return std::optional<update::Manifest>(std::move(*m));
}

void updater::checkUpdatesNow(std::shared_ptr<trayUI> to) {
    {
        base::MutexLock lk(mu);
        // One request waits on the update work at most: a click while one is
        // pending is dropped.
        if (manualPending) return;
        manualPending = true;
    }
    const bool posted = worker.post(
        [weak = weak_from_this(), to] {
            auto self = weak.lock();
            if (!self) return;
            {
                base::MutexLock lk(self->mu);
                self->manualPending = false;
            }
            self->manualRequest(to);
        },
        "actualización: la búsqueda pedida desde la bandeja");
    if (!posted) {
        base::MutexLock lk(mu);
        manualPending = false;
    }
}

void updater::manualRequest(const std::shared_ptr<trayUI>& to) {
    if (!selfUpdates()) {
        // Only a text to show.
        manualCheck(to);
        return;
    }
    {
        base::MutexLock lk(mu);
        if (manualRunning) {
            // A question is open: one more check once it is answered.
            manualAgain = true;
            return;
        }
        manualRunning = true;
    }
    manualChecks(to);
}

void updater::manualChecks(const std::shared_ptr<trayUI>& to) {
    while (!manualCheck(to) && manualAgainWanted()) {
    }
}

bool updater::manualAgainWanted() {
    base::MutexLock lk(mu);
    // After a quit no new question opens.
    if (std::exchange(manualAgain, false) && !host.quitToken().stop_requested()) return true;
    manualRunning = false;
    return false;
}

bool updater::manualCheck(const std::shared_ptr<trayUI>& to) {
    auto tr = host.tray();
    if (tr && to) tr = to;
    if (!tr) {
        // A click before the tray is handed over: nobody to answer yet.
        logger->print("actualización: la bandeja todavía no está lista, el pedido se descarta");
        return false;
    }
    if (!update::Supported(upd.version)) {
        tr->Info("Actualizaciones", kDevBuildText);
        return false;
    }
    if (!upd.platformUpdates) {
        tr->Info("Actualizaciones", kNotThisPlatformText);
        return false;
    }
    // On the update work's sequence, behind any tick or install: never busy
    // for long, and nothing to tell the person about it.
    base::MutexLock b(busy);
    // A version recorded as bad is skipped here too: for it the running one is the latest.
    auto found = findUpdate();
    if (!found) {
        logger->printf("actualización: %v", found.error());
        tr->Info("No se pudo buscar actualizaciones", found.error().message());
        return false;
    }
    if (!*found) {
        tr->Info("Actualizaciones", textf("Ya tenés la última versión (%s).", upd.version));
        return false;
    }
    update::Manifest m = std::move(**found);
    const std::string question =
        textf("Hay una versión nueva (%s). ¿Actualizar ahora? Esta PC deja de imprimir unos segundos; "
              "las comandas que lleguen salen apenas termina.",
              m.Version);
    b.unlock();
    // Nobody waits for the person: the answer comes on the tray's loop, which
    // only hands it to the update worker.
    tr->AskAsync("Hay una versión nueva", question,
                 [weak = weak_from_this(), to, m = std::move(m)](bool yes) {
                     auto self = weak.lock();
                     if (!self) return;
                     self->worker.post([weak, to, m, yes] {
                         if (auto s = weak.lock()) s->answered(to, m, yes);
                     },
                                       "actualización: la respuesta a la búsqueda manual");
                 });
    return true;
}

void updater::answered(const std::shared_ptr<trayUI>& to, const update::Manifest& m, bool yes) {
    // A quit closes the question: whatever it answered, nothing is installed.
    if (yes && !host.quitToken().stop_requested()) {
        base::MutexLock b(busy);
        auto tr = host.tray();
        if (tr && to) tr = to;
        if (auto r = install(m); !r) {
            logger->printf("actualización a %s: %v", m.Version, r.error());
            if (tr) tr->Info("No se pudo actualizar", failureText(r.error()));
        }
    }
    if (manualAgainWanted()) manualChecks(to);
}

class updater::installSteps final : public update::Steps {
public:
    installSteps(updater& u, const update::Paths& paths, std::string folder, const update::Manifest& m,
                 std::stop_token quit, std::shared_ptr<trayUI> tr)
        : u_(u), paths_(paths), folder_(std::move(folder)), m_(m), quit_(std::move(quit)), tr_(std::move(tr)) {}

    base::Result<void> Pause() override { return u_.host.pauseLoop(); }
    base::Result<void> ReleaseLock() override {
        u_.host.releaseLock();
        return base::ok();
    }
    base::Result<void> SwapFiles() override { return update::Swap(paths_.exe, paths_.newExe, paths_.oldExe); }
    base::Result<std::unique_ptr<update::Child>> StartNew() override {
        return u_.upd.local->startNew(paths_.exe, {"-after-update", u_.upd.version});
    }
    bool WaitConfirmed(milliseconds limit) override {
        auto& clock = *u_.clock;
        const auto deadline = clock.now() + limit;
        // A quit ends the wait: the new version is stopped and the old one put
        // back rather than leaving the process gone with an unconfirmed one.
        while (!quit_.stop_requested() && clock.now() < deadline) {
            if (update::MarkerVersion(folder_) == m_.Version) return true;
            const auto left = deadline - clock.now();
            clock.sleepFor(quit_, std::min<base::SteadyClock::duration>(kMarkerPoll, left));
        }
        // One last look: a version that confirmed during the last second works.
        return update::MarkerVersion(folder_) == m_.Version;
    }
    base::Result<void> RestoreOld() override { return update::Rollback(paths_.exe, paths_.newExe, paths_.oldExe); }
    base::Result<void> ReacquireLock() override { return u_.reacquireLock(); }
    void Resume() override { u_.host.resumeLoop(); }
    base::Result<void> MarkFailed() override {
        // Cut short by a quit, the new version was not given its chance: not bad.
        if (quit_.stop_requested()) return base::ok();
        return update::MarkBad(folder_, m_.Version);
    }
    void ExitOld() override {
        u_.logger->printf("actualización: %s confirmó que anda, esta copia se cierra", m_.Version);
        u_.host.quitIsForUpdate();
        tr_->Quit();
    }
    void Log(const std::string& text) override { u_.logger->printf("actualización a %s: %s", m_.Version, text); }
    void StandDown() override {
        stoodDown = true;
        u_.logger->printf("actualización: %s", ErrStandDown.message());
        u_.host.quitIsForUpdate();
        tr_->Quit();
    }

    bool stoodDown = false;

private:
    updater& u_;
    const update::Paths& paths_;
    const std::string folder_;
    const update::Manifest& m_;
    const std::stop_token quit_;
    const std::shared_ptr<trayUI> tr_;
};

base::Result<void> updater::install(const update::Manifest& m) {
    if (!host.loopRunning()) return base::fail(ErrNotConnected);
    auto tr = host.tray();
    if (!tr) return base::fail(ErrNotConnected);
    const std::stop_token quit = host.quitToken();
    {
        base::MutexLock lk(mu);
        if (quit.stop_requested()) return base::fail(ErrShuttingDown);
        installing = true;
        installer = std::this_thread::get_id();
    }
    // The end of the process waits for this: every way out says so.
    struct doneInstalling {
        updater* u;
        ~doneInstalling() {
            {
                base::MutexLock lk(u->mu);
                u->installing = false;
            }
            u->cv.notify_all();
        }
    } installed{this};
    auto exe = upd.local->executable();
    if (!exe) return base::fail(exe.error());
    const update::Paths paths = update::PathsFor(*exe);
    auto d = dir();
    if (!d) return base::fail(d.error());
    config::Loaded loaded = load();
    if (loaded.err) return base::fail(*loaded.err);

    // The next poll sets the status again, so a failed download shows this only until then.
    tr->SetStatus(tray::StatusConnecting, std::string(kUpdatingText));

    const auto deadline = base::SteadyClock::now() + kDownloadTimeout;
    auto client = upd.source->client(duration_cast<milliseconds>(kDownloadTimeout));
    std::string base = loaded.cfg.BaseURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (auto r = upd.source->download(quit, deadline, *client, base + std::string(update::kExecutablePath), paths.newExe, m); !r) {
        return r;
    }

    // A marker left by an earlier update must not count for this one.
    update::ClearMarker(*d);
    logger->printf("actualización: se instala %s (desde %s)", m.Version, upd.version);

    installSteps st(*this, paths, *d, m, quit, tr);
    auto r = update::Apply(duration_cast<milliseconds>(kConfirmLimit), st);
    if (r) return r;
    base::Error err = r.error();
    if (base::is(err, update::ErrRollbackFailed)) {
        err = base::Error::withCause(err.message() + ". " + whereTheVersionsAre(paths, !st.stoodDown), err);
    }
    if (st.stoodDown) err = base::Error::withCause(err.message() + "; " + ErrStandDown.message(), ErrStandDown);
    return base::fail(err);
}

base::Result<void> updater::reacquireLock() {
    const std::string path = host.lockPath();
    if (path.empty()) return base::ok();
    const std::stop_token quit = host.quitToken();
    std::optional<base::Error> last;
    for (int i = 0; i < kReacquireAttempts; ++i) {
        auto l = upd.local->acquire(path);
        if (l) {
            host.holdLock(std::move(*l));
            return base::ok();
        }
        last = l.error();
        if (i + 1 < kReacquireAttempts) clock->sleepFor(quit, kReacquirePause);
    }
    logger->printf("actualización: no se pudo volver a tomar el candado: %v", *last);
    return base::fail(*last);
}

void updater::writeUpdateMarker() {
    // Only a process that an update started confirms anything.
    if (upd.afterUpdate.empty()) return;
    base::MutexLock lk(markerMu);
    if (markerDone) return;
    auto d = dir();
    if (!d) {
        logger->printf(
            "actualización: no se pudo ubicar la carpeta de configuración para dejar la marca, se reintenta en el "
            "próximo poll: %v",
            d.error());
        return;
    }
    if (auto r = update::WriteMarker(*d, upd.version); !r) {
        logger->printf("actualización: no se pudo escribir la marca, se reintenta en el próximo poll: %v", r.error());
        return;
    }
    markerDone = true;
    logger->printf("actualización desde %s confirmada: primer poll bueno", upd.afterUpdate);
}

}  // namespace velmora::app
