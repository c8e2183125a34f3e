#include "tray/tray.h"

#include <system_error>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "tray/pairing.h"

namespace velmora::tray {

namespace {

bool sameStrings(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    return a == b;
}

// Names that reach the dialogs come from the server and the spooler: a
// bidirectional control in one would turn the text around it.
class bidiSafeDialogs final : public Dialogs {
public:
    explicit bidiSafeDialogs(std::shared_ptr<Dialogs> inner) : inner_(std::move(inner)) {}
    bool CanShow() const override { return inner_->CanShow(); }
    bool Confirm(std::string_view title, std::string_view message) override {
        return inner_->Confirm(base::dropBidiControls(title), base::dropBidiControls(message));
    }
    void Error(std::string_view title, std::string_view message) override {
        inner_->Error(base::dropBidiControls(title), base::dropBidiControls(message));
    }
    void Info(std::string_view title, std::string_view message) override {
        inner_->Info(base::dropBidiControls(title), base::dropBidiControls(message));
    }
    std::pair<std::string, bool> Prompt(std::string_view title, std::string_view message,
                                        std::string_view defaultText) override {
        return inner_->Prompt(base::dropBidiControls(title), base::dropBidiControls(message), defaultText);
    }

private:
    std::shared_ptr<Dialogs> inner_;
};

// A click's answer on its way through the worker. Dropped unrun (the agent
// closed first), it says so to whoever clicked.
class pendingClick {
public:
    explicit pendingClick(std::shared_ptr<ClickAnswer> answer) : answer_(std::move(answer)) {}
    ~pendingClick() {
        if (answer_) answer_->say("", kClickNotServed, ClickAnswer::Kind::Failed);
    }
    pendingClick(const pendingClick&) = delete;
    pendingClick& operator=(const pendingClick&) = delete;
    std::shared_ptr<ClickAnswer> take() { return std::move(answer_); }

private:
    std::shared_ptr<ClickAnswer> answer_;
};

}  // namespace

const base::Error ErrStillRunning("algo sigue en curso 5 s después de cerrar: el agente se cierra igual");

base::Result<void> Run(Options opts) { return run(std::move(opts), Deps{}); }

base::Result<void> run(Options opts, Deps deps) {
    if (!deps.facility) deps.facility = newFacility(opts.LogDir);
    if (!deps.openFolder) deps.openFolder = openFolder;
    auto t = std::make_shared<Tray>(std::move(opts), std::move(deps));
    auto facility = t->deps_.facility;
    std::weak_ptr<Tray> weak = t;
    auto r = facility->Run(
        [weak] {
            if (auto self = weak.lock()) self->onReady();
        },
        [weak] {
            if (auto self = weak.lock()) self->onExit();
        });
    if (!r) t->logger_->printf("no se pudo mostrar el ícono de la bandeja: %v", r.error());
    return t->finish();
}

Tray::Tray(Options opts, Deps deps) : opts_(std::move(opts)), deps_(std::move(deps)) {
    logger_ = opts_.Logger ? opts_.Logger : std::make_shared<base::Logger>(std::vector{base::stderrSink()});
    dialogs_ = std::make_shared<bidiSafeDialogs>(opts_.Dialogs ? opts_.Dialogs : std::make_shared<systemDialogs>());
    if (!deps_.clock) deps_.clock = base::systemClock();
    if (!deps_.worker) deps_.worker = std::make_shared<base::Worker>("menu", deps_.clock);
}

Tray::~Tray() {
    if (!ready_.joinable()) return;
    // Left running past the limit, OnReady's thread may hold the last owner.
    if (ready_.get_id() == std::this_thread::get_id()) {
        ready_.detach();
    } else {
        ready_.join();
    }
}

void Tray::onExit() {
    {
        std::lock_guard lk(mu_);
        exited_ = true;
    }
    if (opts_.OnExit) opts_.OnExit();
    // The clicks queued behind the running action are not served; their
    // answers say so while the loop can still send them.
    deps_.worker->close();
}

base::Result<void> Tray::finish() {
    // A loop that ended by itself (the system's message loop failed) did not
    // quit: OnExit has to run before anything can end.
    deps_.facility->Quit();
    const auto deadline = deps_.clock->now() + kShutdownLimit;
    bool late = false;
    std::thread ready;
    {
        std::unique_lock lk(mu_);
        if (ready_.joinable()) {
            if (deps_.clock->waitUntil(lk, cv_, deadline, [&] { return readyEnded_; })) {
                ready = std::move(ready_);
            } else {
                late = true;
            }
        }
    }
    if (ready.joinable()) ready.join();
    if (late) {
        // It may be printing or writing the journal: it goes on until the
        // process ends rather than be cut here.
        logger_->print("el ciclo de impresión no terminó 5 s después de cerrar: el agente se cierra igual");
    }
    if (!deps_.worker->stop(deadline)) {
        logger_->print("la acción del menú en curso no terminó 5 s después de cerrar: el agente se cierra igual");
        late = true;
    }
    if (late) return base::fail(ErrStillRunning);
    return base::ok();
}

void Tray::onClick(MenuItem* item, std::function<void()> action) {
    std::weak_ptr<Tray> weak = weak_from_this();
    item->OnClick([weak, action = std::move(action)](std::shared_ptr<ClickAnswer> answer) {
        auto self = weak.lock();
        if (!self) return;
        auto click = std::make_shared<pendingClick>(std::move(answer));
        // The click's answer lives as long as its action (and whatever task the
        // action hands it to); then it goes back to the caller.
        self->deps_.worker->post([self, action, click] {
            AnswerScope scope(click->take());
            action();
        });
    });
}

void Tray::quitClicked(std::shared_ptr<ClickAnswer> answer) {
    logger_->print("se eligió Salir desde la bandeja");
    // Answered before the loop ends, so the reply still goes out.
    if (answer) answer->say("Salir", "El agente se cierra. Esta PC deja de imprimir comandas.");
    answer = nullptr;
    deps_.facility->Quit();
}

void Tray::onReady() {
    Facility& f = *deps_.facility;
    Tray* self = this;  // each action's task holds the tray while it runs

    f.SetIcon(iconBytes(kGrey));
    f.SetTooltip("Velmora");

    mStatus_ = f.AddItem("Iniciando", "");
    mStatus_->Disable();
    mVersion_ = f.AddItem("Versión " + (opts_.Version.empty() ? std::string("dev") : opts_.Version), "");
    mVersion_->Disable();

    MenuItem* mUpdates = f.AddItem("Buscar actualizaciones", "Se fija si hay una versión nueva del agente y la instala");
    if (opts_.OnCheckUpdates) {
        onClick(mUpdates, [self] { self->opts_.OnCheckUpdates(); });
    } else {
        mUpdates->Hide();
    }

    f.AddSeparator();

    mTest_ = f.AddItem("Imprimir prueba", "Manda un ticket de prueba a una impresora de esta PC");
    mNoQueues_ = mTest_->AddSubItem("No se encontró ninguna impresora", "");
    mNoQueues_->Disable();
    for (size_t i = 0; i < kSlots; ++i) {
        slots_[i] = mTest_->AddSubItem("", "");
        slots_[i]->Hide();
        onClick(slots_[i], [self, i] { self->testPrint(i); });
    }

    mLog_ = f.AddItem("Ver registro", "Abre la carpeta con el registro del agente");
    onClick(mLog_, [self] { self->openLogDir(); });

    f.AddSeparator();

    MenuItem* pair = f.AddItem("Vincular esta PC", "Pide el código del panel y vincula esta PC con Velmora");
    mPair_ = pair;
    onClick(pair, [self] { self->requestPair(); });
    MenuItem* unpairItem = f.AddItem("Desvincular", "Borra la vinculación de esta PC con Velmora");
    mUnpair_ = unpairItem;
    onClick(unpairItem, [self] { self->unpair(); });

    mQuit_ = f.AddItem("Salir", "Cierra el agente. Esta PC deja de imprimir comandas.");
    // On the loop's thread, not behind whatever the worker is doing.
    mQuit_->OnClick([weak = weak_from_this()](std::shared_ptr<ClickAnswer> answer) {
        if (auto t = weak.lock()) t->quitClicked(std::move(answer));
    });

    {
        std::lock_guard lk(mu_);
        built_ = true;
    }
    SetPaired(false);
    SetStatus(StatusUnpaired, "");
    // A list given before the menu existed.
    applyQueues();

    if (!opts_.OnReady) return;
    std::string failed;
    {
        std::lock_guard lk(mu_);
        if (exited_) return;  // quit before the loop began: nothing to start
        try {
            ready_ = std::thread([t = shared_from_this()] {
                base::nameThisThread("print loop");
                t->opts_.OnReady(t);
                std::lock_guard lk2(t->mu_);
                t->readyEnded_ = true;
                t->cv_.notify_all();
            });
        } catch (const std::system_error& e) {
            failed = e.what();
        }
    }
    if (!failed.empty()) {
        // Without it the agent would show an icon and never print.
        logger_->printf("no se pudo arrancar el agente (%s): se cierra", failed);
        deps_.facility->Quit();
    }
}

void Tray::refresh() {
    std::string title;
    Color color;
    {
        std::lock_guard lk(mu_);
        if (!built_) return;
        title = statusTitle(status_, venue_, detail_, lastSync_);
        color = statusColor(status_);
    }
    mStatus_->SetTitle(title);
    deps_.facility->SetTooltip("Velmora: " + title);
    deps_.facility->SetIcon(iconBytes(color));
}

void Tray::SetStatus(Status s, std::string_view detail) {
    {
        std::lock_guard lk(mu_);
        status_ = s;
        detail_ = detail;
        if (s == StatusOnline) lastSync_ = deps_.clock->wallNow();
    }
    refresh();
}

void Tray::SetVenue(std::string_view venue) {
    {
        std::lock_guard lk(mu_);
        venue_ = venue;
    }
    refresh();
}

void Tray::SetQueues(const std::vector<std::string>& queues) {
    {
        std::lock_guard lk(mu_);
        const bool same = sameStrings(queues_, queues);
        queues_ = queues;
        if (same || !built_) return;
    }
    applyQueues();
}

void Tray::applyQueues() {
    std::lock_guard menu(menuMu_);
    // The list stored last, read under the menu lock: whichever call updates
    // the lines last shows the latest list.
    std::vector<std::string> queues;
    {
        std::lock_guard lk(mu_);
        queues = queues_;
    }
    if (sameStrings(shown_, queues)) return;
    for (size_t i = 0; i < kSlots; ++i) {
        if (i < queues.size()) {
            // The line shows the name without reordering marks; the click prints on the real one.
            slots_[i]->SetTitle(base::dropBidiControls(queues[i]));
            slots_[i]->Show();
        } else {
            slots_[i]->Hide();
        }
    }
    if (queues.empty()) {
        mNoQueues_->Show();
    } else {
        mNoQueues_->Hide();
    }
    shown_ = std::move(queues);
}

void Tray::SetPaired(bool paired) {
    {
        std::lock_guard lk(mu_);
        paired_ = paired;
        if (!built_) return;
    }
    if (paired) {
        mPair_->Hide();
        mUnpair_->Show();
    } else {
        mUnpair_->Hide();
        mPair_->Show();
    }
}

std::pair<std::string, bool> Tray::AskPairingCode() {
    for (;;) {
        auto [typed, ok] = dialogs_->Prompt(
            "Vincular esta PC con Velmora",
            "Escribí el código de seis caracteres que muestra el panel de Velmora, en Cocina y luego "
            "Impresoras.\n\nEl código vence a los diez minutos.",
            "");
        if (!ok) return {"", false};
        std::string code = NormalizePairingCode(typed);
        auto valid = ValidatePairingCode(code);
        if (valid) return {std::move(code), true};
        dialogs_->Info("Revisá el código", valid.error().message());
    }
}

bool Tray::Ask(std::string_view title, std::string_view message) { return confirm(title, message); }

// The callbacks' failures come with titles of the form "No se pudo ...".
void Tray::Info(std::string_view title, std::string_view message) {
    show(title, message, title.starts_with("No se pudo") ? ClickAnswer::Kind::Failed : ClickAnswer::Kind::Done);
}

void Tray::Notify(std::string_view title, std::string_view message) { Info(title, message); }

void Tray::show(std::string_view title, std::string_view message, ClickAnswer::Kind kind) {
    if (auto a = currentAnswer()) {
        a->say(title, message, kind);
        return;
    }
    dialogs_->Info(title, message);
}

bool Tray::confirm(std::string_view title, std::string_view message) {
    auto a = currentAnswer();
    if (!a) return dialogs_->Confirm(title, message);
    if (a->confirmed()) {
        logger_->printf("%q se confirmó desde el menú de tray.sock", title);
        return true;
    }
    // Nobody is in front of a dialog: the caller has to confirm on the socket.
    logger_->printf("%q necesita confirmación: se pidió desde tray.sock sin confirmar y no se hizo nada", title);
    a->say(title, message, ClickAnswer::Kind::NeedsConfirmation);
    a->say("", base::textf("Para confirmar mandá \"click %d yes\".", a->id()), ClickAnswer::Kind::NeedsConfirmation);
    return false;
}

void Tray::Quit() { deps_.facility->Quit(); }

void Tray::testPrint(size_t slot) {
    // The queue whose name the clicked line shows.
    std::string queue;
    bool listed = false;
    {
        std::lock_guard menu(menuMu_);
        listed = slot < shown_.size();
        if (listed) queue = shown_[slot];
    }
    if (!listed || !opts_.TestPrint) {
        if (auto a = currentAnswer()) {
            a->say("Imprimir prueba", "Esa impresora ya no está en la lista; pedí el menú de nuevo.",
                   ClickAnswer::Kind::Failed);
        }
        return;
    }
    logger_->printf("ticket de prueba pedido para la cola %q", queue);
    auto r = opts_.TestPrint(queue);
    if (!r) {
        logger_->printf("el ticket de prueba en %q falló: %v", queue, r.error());
        show("No se pudo imprimir la prueba", base::textf("La impresora %q devolvió: %s", queue, r.error().message()),
             ClickAnswer::Kind::Failed);
        return;
    }
    show("Prueba enviada",
                   base::textf("Se mandó un ticket de prueba a %q. Si no sale papel, revisá que la impresora "
                               "esté encendida y con rollo.",
                               queue));
}

void Tray::openLogDir() {
    const std::string& dir = opts_.LogDir;
    if (dir.empty()) {
        if (auto a = currentAnswer()) {
            a->say("Ver registro", "El agente no tiene carpeta: el registro sale solo por la salida de errores.",
                   ClickAnswer::Kind::Failed);
        }
        return;
    }
    // Asked for on the socket, the folder's name is the answer: there is no
    // file browser to open on the caller's side.
    if (auto a = currentAnswer()) {
        a->say("Ver registro", "El registro está en:\n" + dir);
        return;
    }
    auto r = deps_.openFolder(dir);
    if (!r) {
        logger_->printf("no se pudo abrir la carpeta del registro: %v", r.error());
        dialogs_->Info("No se pudo abrir la carpeta", "El registro está en:\n" + dir);
    }
}

void Tray::requestPair() {
    if (!opts_.OnPair) return;
    logger_->print("se pidió vincular esta PC desde la bandeja");
    opts_.OnPair();
    if (auto a = currentAnswer()) {
        // The code is asked for in a dialog of its own, later, by the supervisor.
        if (dialogs_->CanShow()) {
            a->say("Vincular esta PC", "Se pidió el código de vinculación en el escritorio.");
        } else {
            a->say("Vincular esta PC",
                   "No hay escritorio donde pedir el código. Vinculá esta PC desde una terminal con "
                   "velmora-print-agent -code CÓDIGO (el código lo muestra el panel en Cocina, Impresoras).",
                   ClickAnswer::Kind::Failed);
        }
    }
}

void Tray::unpair() {
    if (!confirm("Desvincular esta PC",
                 "Si desvinculás esta PC, deja de imprimir comandas hasta que la vuelvas a vincular "
                 "con un código nuevo del panel.\n\n¿Seguimos?")) {
        return;
    }
    if (!opts_.OnUnpair) return;
    auto r = opts_.OnUnpair();
    if (!r) {
        logger_->printf("no se pudo desvincular: %v", r.error());
        show("No se pudo desvincular", r.error().message(), ClickAnswer::Kind::Failed);
        return;
    }
    logger_->print("agente desvinculado desde la bandeja");
    if (auto a = currentAnswer()) {
        a->say("Desvincular esta PC", "Esta PC quedó desvinculada y ya no imprime comandas.");
    }
    SetVenue("");
    SetPaired(false);
    SetStatus(StatusUnpaired, "");
}

}  // namespace velmora::tray
