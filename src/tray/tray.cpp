#include "tray/tray.h"

#include <system_error>
#include <thread>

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

void detached(std::function<void()> fn) {
    try {
        std::thread(fn).detach();
    } catch (const std::system_error&) {
        // No thread to be had: doing the work here is slower but loses nothing.
        fn();
    }
}

}  // namespace

void Run(Options opts) { run(std::move(opts), Deps{}); }

void run(Options opts, Deps deps) {
    if (!deps.facility) deps.facility = newFacility(opts.LogDir);
    if (!deps.openFolder) deps.openFolder = openFolder;
    if (!deps.now) deps.now = [] { return std::chrono::system_clock::now(); };
    if (!deps.spawn) deps.spawn = detached;
    auto t = std::make_shared<Tray>(std::move(opts), std::move(deps));
    auto facility = t->deps_.facility;
    // The callbacks keep the tray alive: tasks may still use it after Run returns.
    auto r = facility->Run([t] { t->onReady(); }, [t] { t->onExit(); });
    if (!r) t->logger_->printf("no se pudo mostrar el ícono de la bandeja: %v", r.error());
}

Tray::Tray(Options opts, Deps deps) : opts_(std::move(opts)), deps_(std::move(deps)) {
    logger_ = opts_.Logger ? opts_.Logger : std::make_shared<base::Logger>(std::vector{base::stderrSink()});
    dialogs_ = std::make_shared<bidiSafeDialogs>(opts_.Dialogs ? opts_.Dialogs : std::make_shared<systemDialogs>());
}

void Tray::go(std::function<void()> fn) { deps_.spawn(std::move(fn)); }

void Tray::onExit() {
    if (opts_.OnExit) opts_.OnExit();
}

void Tray::watch(MenuItem* item, std::function<void()> action) {
    auto self = shared_from_this();
    detached([self, item, action = std::move(action)] {
        std::shared_ptr<ClickAnswer> answer;
        while (item->Clicked().wait(&answer)) {
            // The click's answer lives as long as its action (and whatever task
            // the action hands it to); then it goes back to the caller.
            self->go([action, answer = std::move(answer)] {
                AnswerScope scope(answer);
                action();
            });
            answer = nullptr;
        }
    });
}

void Tray::onReady() {
    Facility& f = *deps_.facility;
    auto self = shared_from_this();

    f.SetIcon(iconBytes(kGrey));
    f.SetTooltip("Velmora");

    mStatus_ = f.AddItem("Iniciando", "");
    mStatus_->Disable();
    mVersion_ = f.AddItem("Versión " + (opts_.Version.empty() ? std::string("dev") : opts_.Version), "");
    mVersion_->Disable();

    MenuItem* mUpdates = f.AddItem("Buscar actualizaciones", "Se fija si hay una versión nueva del agente y la instala");
    if (opts_.OnCheckUpdates) {
        watch(mUpdates, [self] { self->opts_.OnCheckUpdates(); });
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
        watch(slots_[i], [self, i] { self->testPrint(i); });
    }

    mLog_ = f.AddItem("Ver registro", "Abre la carpeta con el registro del agente");
    watch(mLog_, [self] { self->openLogDir(); });

    f.AddSeparator();

    MenuItem* pair = f.AddItem("Vincular esta PC", "Pide el código del panel y vincula esta PC con Velmora");
    mPair_ = pair;
    watch(pair, [self] { self->requestPair(); });
    MenuItem* unpairItem = f.AddItem("Desvincular", "Borra la vinculación de esta PC con Velmora");
    mUnpair_ = unpairItem;
    watch(unpairItem, [self] { self->unpair(); });

    mQuit_ = f.AddItem("Salir", "Cierra el agente. Esta PC deja de imprimir comandas.");
    MenuItem* quitItem = mQuit_;
    detached([self, quitItem] {
        std::shared_ptr<ClickAnswer> answer;
        if (!quitItem->Clicked().wait(&answer)) return;
        self->logger_->print("se eligió Salir desde la bandeja");
        // Answered before the loop ends, so the reply still goes out.
        if (answer) answer->say("Salir", "El agente se cierra. Esta PC deja de imprimir comandas.");
        answer = nullptr;
        self->deps_.facility->Quit();
    });

    {
        std::lock_guard lk(mu_);
        built_ = true;
    }
    SetPaired(false);
    SetStatus(StatusUnpaired, "");
    // A list given before the menu existed.
    applyQueues();

    if (opts_.OnReady) go([self] { self->opts_.OnReady(self); });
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
        if (s == StatusOnline) lastSync_ = deps_.now();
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
