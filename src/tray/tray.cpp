#include "tray/tray.h"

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
    void Confirm(std::string_view title, std::string_view message, std::function<void(bool)> done) override {
        inner_->Confirm(base::dropBidiControls(title), base::dropBidiControls(message), std::move(done));
    }
    void Error(std::string_view title, std::string_view message, std::function<void()> done) override {
        inner_->Error(base::dropBidiControls(title), base::dropBidiControls(message), std::move(done));
    }
    void Info(std::string_view title, std::string_view message, std::function<void()> done) override {
        inner_->Info(base::dropBidiControls(title), base::dropBidiControls(message), std::move(done));
    }
    void Prompt(std::string_view title, std::string_view message, std::string_view defaultText,
                std::function<void(std::string, bool)> done) override {
        inner_->Prompt(base::dropBidiControls(title), base::dropBidiControls(message), defaultText, std::move(done));
    }

private:
    std::shared_ptr<Dialogs> inner_;
};

// A click's answer on its way through an action sequence. Dropped unrun (the agent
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

constexpr std::string_view kCodeTitle = "Vincular esta PC con Velmora";
constexpr std::string_view kCodeMessage =
    "Escribí el código de seis caracteres que muestra el panel de Velmora, en Cocina y luego "
    "Impresoras.\n\nEl código vence a los diez minutos.";

}  // namespace

base::Result<void> run(Options opts, Deps deps) {
    if (!deps.facility) deps.facility = newFacility(opts.LogDir);
    if (!deps.openFolder) deps.openFolder = openFolder;
    auto t = std::make_shared<Tray>(std::move(opts), std::move(deps));
    auto facility = t->deps_.facility;
    std::weak_ptr<Tray> weak = t;
    if (t->opts_.OnSessionEnding) facility->SetSessionEnding(t->opts_.OnSessionEnding);
    if (t->opts_.OnNetworkBack) facility->SetNetworkBack(t->opts_.OnNetworkBack);
    facility->SetLogger(t->logger_);
    auto r = facility->Run(
        [weak] {
            if (auto self = weak.lock()) self->onReady();
        },
        [weak] {
            if (auto self = weak.lock()) self->onExit();
        });
    // Only a loop that could not run or broke down comes back with an error: an
    // icon the desktop refused is the facility's to try again.
    if (!r) t->logger_->printf("la bandeja dejó de funcionar y el agente se cierra: %v", r.error());
    // A loop that ended by itself (the system's message loop failed) did not
    // quit: OnExit has to run all the same.
    facility->Quit();
    return base::ok();
}

Tray::Tray(Options opts, Deps deps) : opts_(std::move(opts)), deps_(std::move(deps)) {
    logger_ = opts_.Logger ? opts_.Logger : std::make_shared<base::Logger>(std::vector{base::stderrSink()});
    if (!deps_.clock) deps_.clock = base::systemClock();
    if (!deps_.actions) deps_.actions = std::make_shared<base::Sequences>(deps_.clock);
    std::shared_ptr<Dialogs> dialogs = opts_.Dialogs;
    if (!dialogs) dialogs = std::make_shared<systemDialogs>(deps_.facility);
    dialogs_ = std::make_shared<bidiSafeDialogs>(std::move(dialogs));
}

Tray::~Tray() = default;

void Tray::onExit() {
    {
        base::MutexLock lk(mu_);
        exited_ = true;
    }
    if (opts_.OnQuit) {
        opts_.OnQuit(deps_.facility->quitCause());
    } else if (opts_.OnExit) {
        opts_.OnExit();
    }
    // The clicks queued behind the running actions are not served; their
    // answers say so while the loop can still send them.
    deps_.actions->close();
}

void Tray::onClick(MenuItem* item, Action action) {
    std::weak_ptr<Tray> weak = weak_from_this();
    item->OnClick([weak, action = std::move(action)](std::shared_ptr<ClickAnswer> answer) {
        if (auto self = weak.lock()) action(std::move(answer));
    });
}

void Tray::onSequence(const std::string& seq, std::shared_ptr<ClickAnswer> answer, Action work) {
    auto click = std::make_shared<pendingClick>(std::move(answer));
    // The click's answer lives as long as the work; then it goes back to the caller.
    deps_.actions->post(seq, [self = shared_from_this(), work = std::move(work), click] { work(click->take()); });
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
        // Only posted: the check runs on the update work's sequence, and the
        // person's answer comes back as an event.
        onClick(mUpdates, [self](std::shared_ptr<ClickAnswer> answer) {
            self->opts_.OnCheckUpdates(self->shared_from_this(), std::move(answer));
        });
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
        onClick(slots_[i], [self, i](std::shared_ptr<ClickAnswer> a) { self->testPrint(i, std::move(a)); });
    }

    mLog_ = f.AddItem("Ver registro", "Abre la carpeta con el registro del agente");
    onClick(mLog_, [self](std::shared_ptr<ClickAnswer> a) { self->openLogDir(std::move(a)); });

    f.AddSeparator();

    MenuItem* pair = f.AddItem("Vincular esta PC", "Pide el código del panel y vincula esta PC con Velmora");
    mPair_ = pair;
    onClick(pair, [self](std::shared_ptr<ClickAnswer> a) { self->requestPair(std::move(a)); });
    MenuItem* unpairItem = f.AddItem("Desvincular", "Borra la vinculación de esta PC con Velmora");
    mUnpair_ = unpairItem;
    onClick(unpairItem, [self](std::shared_ptr<ClickAnswer> a) { self->unpair(std::move(a)); });

    mQuit_ = f.AddItem("Salir", "Cierra el agente. Esta PC deja de imprimir comandas.");
    // On the loop's thread, not behind whatever the worker is doing.
    mQuit_->OnClick([weak = weak_from_this()](std::shared_ptr<ClickAnswer> answer) {
        if (auto t = weak.lock()) t->quitClicked(std::move(answer));
    });

    {
        base::MutexLock lk(mu_);
        built_ = true;
    }
    SetPaired(false);
    SetStatus(StatusUnpaired, "");
    // A list given before the menu existed.
    applyQueues();

    if (!opts_.OnReady) return;
    {
        base::MutexLock lk(mu_);
        if (exited_) return;  // quit before the loop began: nothing to start
    }
    opts_.OnReady(shared_from_this());
}

void Tray::refresh() {
    std::string title;
    Color color;
    {
        base::MutexLock lk(mu_);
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
        base::MutexLock lk(mu_);
        status_ = s;
        detail_ = detail;
        if (s == StatusOnline) lastSync_ = deps_.clock->wallNow();
    }
    refresh();
}

void Tray::SetVenue(std::string_view venue) {
    {
        base::MutexLock lk(mu_);
        venue_ = venue;
    }
    refresh();
}

void Tray::SetQueues(const std::vector<std::string>& queues) {
    {
        base::MutexLock lk(mu_);
        const bool same = sameStrings(queues_, queues);
        queues_ = queues;
        if (same || !built_) return;
    }
    applyQueues();
}

void Tray::applyQueues() {
    base::MutexLock menu(menuMu_);
    // The list stored last, read under the menu lock: whichever call updates
    // the lines last shows the latest list.
    std::vector<std::string> queues;
    {
        base::MutexLock lk(mu_);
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
        base::MutexLock lk(mu_);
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

void Tray::AskPairingCodeAsync(std::function<void(std::string, bool)> done) {
    {
        base::MutexLock lk(mu_);
        codeWaiters_.push_back(std::move(done));
        // The one open answers every asker.
        if (codeWaiters_.size() > 1) return;
    }
    askCode();
}

void Tray::askCode() {
    dialogs_->Prompt(kCodeTitle, kCodeMessage, "", [self = shared_from_this()](std::string typed, bool ok) {
        if (!ok) {
            self->codeAnswered("", false);
            return;
        }
        std::string code = NormalizePairingCode(typed);
        auto valid = ValidatePairingCode(code);
        if (valid) {
            self->codeAnswered(std::move(code), true);
            return;
        }
        // Asked again, with an empty field, once the person has read why.
        self->dialogs_->Info("Revisá el código", valid.error().message(), [self] { self->askCode(); });
    });
}

void Tray::codeAnswered(std::string code, bool ok) {
    std::vector<std::function<void(std::string, bool)>> waiters;
    {
        base::MutexLock lk(mu_);
        waiters.swap(codeWaiters_);
    }
    for (auto& w : waiters) w(code, ok);
}

void Tray::AskAsync(std::string_view title, std::string_view message, std::function<void(bool)> done,
                    std::shared_ptr<ClickAnswer> answer) {
    if (!answer) {
        dialogs_->Confirm(title, message, std::move(done));
        return;
    }
    bool yes = answer->confirmed();
    if (yes) {
        logger_->printf("%q se confirmó desde el menú de tray.sock", title);
    } else {
        // Nobody is in front of a dialog: the caller has to confirm on the socket.
        logger_->printf("%q necesita confirmación: se pidió desde tray.sock sin confirmar y no se hizo nada", title);
        answer->say(title, message, ClickAnswer::Kind::NeedsConfirmation);
        answer->say("", base::textf("Para confirmar mandá \"click %d yes\".", answer->id()),
                    ClickAnswer::Kind::NeedsConfirmation);
    }
    // On the loop's thread like any other answer.
    UI().post([done = std::move(done), yes] { done(yes); }, "responder una pregunta");
}

// The callbacks' failures come with titles of the form "No se pudo ...".
void Tray::Info(std::string_view title, std::string_view message, std::shared_ptr<ClickAnswer> answer) {
    show(answer, title, message,
         title.starts_with("No se pudo") ? ClickAnswer::Kind::Failed : ClickAnswer::Kind::Done);
}

void Tray::Notify(std::string_view title, std::string_view message, std::shared_ptr<ClickAnswer> answer) {
    Info(title, message, std::move(answer));
}

void Tray::NotifyAsync(std::string_view title, std::string_view message, std::function<void()> closed,
                       std::shared_ptr<ClickAnswer> answer) {
    if (!answer) {
        dialogs_->Info(title, message, std::move(closed));
        return;
    }
    Info(title, message, answer);
    UI().post(std::move(closed), "cerrar un aviso");
}

void Tray::show(const std::shared_ptr<ClickAnswer>& answer, std::string_view title, std::string_view message,
                ClickAnswer::Kind kind) {
    if (answer) {
        answer->say(title, message, kind);
        return;
    }
    dialogs_->Info(title, message);
}

// Through the loop, so that OnExit runs on its thread whoever asks.
void Tray::Quit() {
    UI().post([f = deps_.facility] { f->Quit(); }, "salir");
}

base::Sequence& Tray::UI() { return *deps_.facility; }

bool Tray::EndDialogs(base::SteadyClock::time_point deadline) { return deps_.facility->EndDialogs(deadline); }

void Tray::testPrint(size_t slot, std::shared_ptr<ClickAnswer> answer) {
    // The queue whose name the clicked line shows.
    std::string queue;
    bool listed = false;
    {
        base::MutexLock menu(menuMu_);
        listed = slot < shown_.size();
        if (listed) queue = shown_[slot];
    }
    if (!listed || !opts_.TestPrint) {
        if (answer) {
            answer->say("Imprimir prueba", "Esa impresora ya no está en la lista; pedí el menú de nuevo.",
                        ClickAnswer::Kind::Failed);
        }
        return;
    }
    logger_->printf("ticket de prueba pedido para la cola %q", queue);
    // On the printer's own sequence: a spooler that hangs holds only the next
    // test print to the same printer. The notice after it holds nothing.
    onSequence("impresora " + queue, std::move(answer), [this, queue](std::shared_ptr<ClickAnswer> a) {
        auto r = opts_.TestPrint(queue);
        if (!r) {
            logger_->printf("el ticket de prueba en %q falló: %v", queue, r.error());
            show(a, "No se pudo imprimir la prueba",
                 base::textf("La impresora %q devolvió: %s", queue, r.error().message()), ClickAnswer::Kind::Failed);
            return;
        }
        show(a, "Prueba enviada",
             base::textf("Se mandó un ticket de prueba a %q. Si no sale papel, revisá que la impresora "
                         "esté encendida y con rollo.",
                         queue));
    });
}

void Tray::openLogDir(std::shared_ptr<ClickAnswer> answer) {
    const std::string& dir = opts_.LogDir;
    if (dir.empty()) {
        if (answer) {
            answer->say("Ver registro", "El agente no tiene carpeta: el registro sale solo por la salida de errores.",
                        ClickAnswer::Kind::Failed);
        }
        return;
    }
    // Asked for on the socket, the folder's name is the answer: there is no
    // file browser to open on the caller's side.
    if (answer) {
        answer->say("Ver registro", "El registro está en:\n" + dir);
        return;
    }
    onSequence("carpeta", nullptr, [this, dir](std::shared_ptr<ClickAnswer>) {
        auto r = deps_.openFolder(dir);
        if (!r) {
            logger_->printf("no se pudo abrir la carpeta del registro: %v", r.error());
            dialogs_->Info("No se pudo abrir la carpeta", "El registro está en:\n" + dir);
        }
    });
}

void Tray::requestPair(std::shared_ptr<ClickAnswer> answer) {
    if (!opts_.OnPair) return;
    logger_->print("se pidió vincular esta PC desde la bandeja");
    // Only an event for the supervisor: at once, behind nothing.
    opts_.OnPair();
    if (!answer) return;
    // The code is asked for in a dialog of its own, later, by the supervisor.
    if (dialogs_->CanShow()) {
        answer->say("Vincular esta PC", "Se pidió el código de vinculación en el escritorio.");
    } else {
        answer->say("Vincular esta PC",
                    "No hay escritorio donde pedir el código. Vinculá esta PC desde una terminal con "
                    "velmora-print-agent -code CÓDIGO (el código lo muestra el panel en Cocina, Impresoras).",
                    ClickAnswer::Kind::Failed);
    }
}

void Tray::unpair(std::shared_ptr<ClickAnswer> answer) {
    AskAsync(
        "Desvincular esta PC",
        "Si desvinculás esta PC, deja de imprimir comandas hasta que la vuelvas a vincular "
        "con un código nuevo del panel.\n\n¿Seguimos?",
        [self = shared_from_this(), answer](bool yes) {
            if (yes) self->unpairConfirmed(answer);
        },
        answer);
}

void Tray::unpairConfirmed(std::shared_ptr<ClickAnswer> answer) {
    if (!opts_.OnUnpair) return;
    // Forgetting the pairing touches files: on the configuration's sequence,
    // behind no printer.
    onSequence("configuración", std::move(answer), [this](std::shared_ptr<ClickAnswer> a) {
        auto r = opts_.OnUnpair();
        if (!r) {
            logger_->printf("no se pudo desvincular: %v", r.error());
            show(a, "No se pudo desvincular", r.error().message(), ClickAnswer::Kind::Failed);
            return;
        }
        logger_->print("agente desvinculado desde la bandeja");
        if (a) a->say("Desvincular esta PC", "Esta PC quedó desvinculada y ya no imprime comandas.");
        SetVenue("");
        SetPaired(false);
        SetStatus(StatusUnpaired, "");
    });
}

}  // namespace velmora::tray
