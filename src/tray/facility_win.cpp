// The notification-area icon over Shell_NotifyIconW. A hidden top-level window
// (top-level, so that it hears the "TaskbarCreated" broadcast when Explorer
// restarts) receives the icon's mouse messages on the thread that runs the loop;
// every shell and menu call is made on that thread, other tasks only post to it.
// A menu choice arrives there as WM_COMMAND and calls its line's handler. The
// loop waits with MsgWaitForMultipleObjectsEx, so the dialogs' processes (and
// their output) are waited for beside the window's messages. Printing needs no
// icon: when the desktop refuses the window (no desktop yet, a window station
// that takes none) the loop runs without it, woken through an event, and the
// window is tried again every windowRetryMs_.
#include "base/mutex.h"
#include "tray/facility_win.h"

#include <winsock2.h>
#include <iphlpapi.h>

#include <algorithm>
#include <utility>
#include <cstdio>
#include <vector>

#include "base/format.h"
#include "base/text.h"

namespace velmora::tray {

namespace {

constexpr UINT kIconEvent = WM_APP + 1;  // mouse messages of the icon
constexpr UINT kApply = WM_APP + 2;      // icon or tooltip changed
constexpr UINT kQuitLoop = WM_APP + 3;
constexpr UINT kRunPosted = WM_APP + 4;  // work was posted to the loop
constexpr UINT kReleaseWindow = WM_APP + 5;  // the session's end no longer holds the window
constexpr UINT kIconId = 1;
constexpr UINT_PTR kAddIconTimer = 1;  // tries to add the icon again
// A WM_ENDSESSION that never comes (the session's end was called off without
// one) keeps the shutdown's reason no longer than the quit's budget and a little.
constexpr UINT_PTR kSessionTimer = 2;
constexpr UINT kSessionHoldMs = 7000;
constexpr const wchar_t* kShutdownReason = L"Velmora: imprimiendo comandas";
constexpr size_t kTipUnits = sizeof(NOTIFYICONDATAW::szTip) / sizeof(wchar_t) - 1;

uint32_t le32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

uint16_t le16(const Bytes& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

// "&" marks a keyboard shortcut in a menu title; a printer called "Cocina & Barra"
// must show its ampersand.
std::wstring menuTitle(std::string_view title) {
    std::wstring w = base::widen(base::toValidUTF8(title));
    std::wstring out;
    for (wchar_t c : w) {
        if (c == L'&') out.push_back(L'&');
        out.push_back(c);
    }
    return out;
}

}  // namespace

std::wstring tipText(std::string_view tooltip) {
    std::wstring w = base::widen(base::toValidUTF8(tooltip));
    if (w.size() > kTipUnits) {
        size_t n = kTipUnits;
        // Never keep the first half of a surrogate pair without its second.
        if (w[n - 1] >= 0xD800 && w[n - 1] <= 0xDBFF) --n;
        w.resize(n);
    }
    return w;
}

HMENU buildPopup(const std::vector<MenuEntry>& entries) {
    HMENU m = CreatePopupMenu();
    if (m == nullptr) return nullptr;
    bool afterLine = false;  // no separator at the top nor two in a row
    for (const MenuEntry& e : entries) {
        if (e.separator) {
            if (afterLine) AppendMenuW(m, MF_SEPARATOR, 0, nullptr);
            afterLine = false;
            continue;
        }
        if (!e.visible) continue;
        const std::wstring title = menuTitle(e.title);
        const UINT flags = MF_STRING | (e.enabled ? MF_ENABLED : MF_GRAYED);
        if (!e.children.empty()) {
            HMENU sub = buildPopup(e.children);
            if (sub == nullptr) continue;
            if (!AppendMenuW(m, flags | MF_POPUP, reinterpret_cast<UINT_PTR>(sub), title.c_str())) {
                DestroyMenu(sub);
                continue;
            }
        } else {
            AppendMenuW(m, flags, static_cast<UINT_PTR>(e.id), title.c_str());
        }
        afterLine = true;
    }
    return m;
}

HICON iconFromICO(const Bytes& ico) {
    if (ico.size() < 22 || le16(ico, 0) != 0 || le16(ico, 2) != 1 || le16(ico, 4) < 1) return nullptr;
    const uint32_t size = le32(ico, 14);
    const uint32_t offset = le32(ico, 18);
    if (size == 0 || offset > ico.size() || size > ico.size() - offset) return nullptr;
    return CreateIconFromResourceEx(const_cast<PBYTE>(ico.data() + offset), size, TRUE, 0x00030000, 0, 0,
                                    LR_DEFAULTCOLOR);
}

std::shared_ptr<Facility> newFacility(const std::string&) { return std::make_shared<winFacility>(); }

winFacility::winFacility() = default;

winFacility::~winFacility() {
    if (icon_ != nullptr) DestroyIcon(icon_);
}

MenuItem* winFacility::AddItem(std::string_view title, std::string_view tooltip) {
    return menu_.add(title, tooltip);
}

void winFacility::AddSeparator() { menu_.addSeparator(); }

void winFacility::SetIcon(const Bytes& ico) {
    base::MutexLock lk(mu_);
    pendingIcon_ = ico;
    iconChanged_ = true;
    // Without a window the change waits for the window's first icon.
    if (hwnd_ != nullptr) PostMessageW(hwnd_, kApply, 0, 0);
}

void winFacility::SetTooltip(std::string_view tooltip) {
    base::MutexLock lk(mu_);
    tip_ = tipText(tooltip);
    if (hwnd_ != nullptr) PostMessageW(hwnd_, kApply, 0, 0);
}

bool winFacility::iconAdded() const {
    base::MutexLock lk(mu_);
    return added_;
}

bool winFacility::hasWindow() const {
    base::MutexLock lk(mu_);
    return hwnd_ != nullptr;
}

void winFacility::wakeLocked(UINT msg) {
    if (hwnd_ != nullptr) {
        PostMessageW(hwnd_, msg, 0, 0);
    } else if (wakeEvent_ != nullptr) {
        SetEvent(wakeEvent_);
    }
}

void winFacility::troubleOnce(std::string_view what, const base::Error& err) {
    if (std::exchange(troubleLogged_, true) || !logger_) return;
    logger_->printf("%s: %v; el agente imprime igual y vuelve a intentar el ícono", what, err);
}

void winFacility::Quit() { quitBy(QuitCause::person); }

QuitCause winFacility::quitCause() const {
    base::MutexLock lk(mu_);
    return cause_;
}

void winFacility::quitBy(QuitCause why) {
    menu_.closeClicks();
    std::function<void()> exit;
    {
        base::MutexLock lk(mu_);
        if (quitting_) return;
        quitting_ = true;
        cause_ = why;
        exit = std::move(onExit_);
        onExit_ = nullptr;
    }
    // Before the loop is told to end, so that Run returns after onExit.
    if (exit) exit();
    {
        base::MutexLock lk(mu_);
        exited_ = true;
        wakeLocked(kQuitLoop);
    }
}

NOTIFYICONDATAW winFacility::iconData(HWND hwnd) const {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = hwnd;
    d.uID = kIconId;
    d.uFlags = NIF_MESSAGE | NIF_TIP;
    d.uCallbackMessage = kIconEvent;
    if (icon_ != nullptr) {
        d.uFlags |= NIF_ICON;
        d.hIcon = icon_;
    }
    base::MutexLock lk(mu_);
    const size_t n = std::min(tip_.size(), kTipUnits);
    tip_.copy(d.szTip, n);
    d.szTip[n] = L'\0';
    return d;
}

void winFacility::applyPending() {
    Bytes bytes;
    bool changed = false;
    bool added = false;
    HWND hwnd = nullptr;
    {
        base::MutexLock lk(mu_);
        changed = iconChanged_;
        if (changed) bytes.swap(pendingIcon_);
        iconChanged_ = false;
        added = added_;
        hwnd = hwnd_;
    }
    HICON old = nullptr;
    if (changed) {
        if (HICON h = iconFromICO(bytes); h != nullptr) {
            old = icon_;
            icon_ = h;
        }
    }
    if (added && hwnd != nullptr) {
        NOTIFYICONDATAW d = iconData(hwnd);
        Shell_NotifyIconW(NIM_MODIFY, &d);
    }
    // Only once the shell has the new icon may the old one go.
    if (old != nullptr) DestroyIcon(old);
}

void winFacility::addIcon() {
    HWND hwnd = nullptr;
    {
        base::MutexLock lk(mu_);
        hwnd = hwnd_;
    }
    if (hwnd == nullptr) return;
    NOTIFYICONDATAW d = iconData(hwnd);
    bool ok = notifyAdd_(NIM_ADD, &d) != FALSE;
    auto err = base::lastSysError("Shell_NotifyIcon");
    // A shell that timed out answering may hold the icon all the same.
    if (!ok) ok = notifyAdd_(NIM_MODIFY, &d) != FALSE;
    {
        base::MutexLock lk(mu_);
        added_ = ok;
    }
    // At logon Explorer may not take icons yet, and its "TaskbarCreated" may
    // have gone out before our window existed: try again until it does.
    if (ok) {
        KillTimer(hwnd, kAddIconTimer);
        if (std::exchange(troubleLogged_, false) && logger_) logger_->print("la bandeja ya muestra el ícono");
    } else {
        troubleOnce("el área de notificación no tomó el ícono de la bandeja", err);
        SetTimer(hwnd, kAddIconTimer, addRetryMs_, nullptr);
    }
}

void winFacility::watchAddresses() {
    if (addrEvent_ == nullptr) return;
    addrOv_ = OVERLAPPED{};
    addrOv_.hEvent = addrEvent_;
    addrHandle_ = nullptr;
    const DWORD r = NotifyAddrChange(&addrHandle_, &addrOv_);
    if (r != ERROR_IO_PENDING) {
        // No notification on this system: the held poll's own limit remains.
        CloseHandle(addrEvent_);
        addrEvent_ = nullptr;
        addrHandle_ = nullptr;
    }
}

void winFacility::removeIcon() {
    HWND hwnd = nullptr;
    {
        base::MutexLock lk(mu_);
        if (!added_) return;
        added_ = false;
        hwnd = hwnd_;
    }
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = hwnd;
    d.uID = kIconId;
    Shell_NotifyIconW(NIM_DELETE, &d);
}

void winFacility::showMenu() {
    HWND hwnd = nullptr;
    {
        base::MutexLock lk(mu_);
        if (quitting_) return;
        hwnd = hwnd_;
    }
    HMENU m = buildPopup(menu_.snapshot());
    if (m == nullptr) return;
    POINT pt{};
    GetCursorPos(&pt);
    // Without the foreground the menu would not close when the person clicks
    // elsewhere; the WM_NULL afterwards lets a second click open it again.
    SetForegroundWindow(hwnd);
    // The choice arrives as WM_COMMAND, the way every menu reports a click.
    UINT flags = TPM_RIGHTBUTTON;
    flags |= GetSystemMetrics(SM_MENUDROPALIGNMENT) != 0 ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
    TrackPopupMenuEx(m, flags, pt.x, pt.y, hwnd, nullptr);
    PostMessageW(hwnd, WM_NULL, 0, 0);
    DestroyMenu(m);
}

LRESULT CALLBACK winFacility::wndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
        auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<winFacility*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self == nullptr) return DefWindowProcW(hwnd, msg, wp, lp);
    return self->handle(hwnd, msg, wp, lp);
}

LRESULT winFacility::handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (taskbarCreated_ != 0 && msg == taskbarCreated_) {
        // A new Explorer knows nothing of our icon.
        {
            base::MutexLock lk(mu_);
            if (quitting_) return 0;
            added_ = false;
        }
        addIcon();
        return 0;
    }
    switch (msg) {
    case kIconEvent:
        switch (LOWORD(lp)) {
        case WM_LBUTTONUP:
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU:
            showMenu();
            break;
        default:
            break;
        }
        return 0;
    case WM_COMMAND:
        // A menu line (not an accelerator or a control): only one that is shown.
        if (HIWORD(wp) == 0 && lp == 0) menu_.clickShown(LOWORD(wp));
        return 0;
    case kApply:
        applyPending();
        return 0;
    case kRunPosted:
        // Also while a popup menu runs its own loop.
        core_.runPosted();
        return 0;
    case WM_TIMER:
        if (wp == kSessionTimer) {
            PostMessageW(hwnd, kReleaseWindow, 0, 0);
            KillTimer(hwnd, kSessionTimer);
            return 0;
        }
        if (wp == kAddIconTimer) {
            bool again = false;
            {
                base::MutexLock lk(mu_);
                again = !quitting_ && !added_;
            }
            KillTimer(hwnd, kAddIconTimer);
            if (again) addIcon();
            return 0;
        }
        return DefWindowProcW(hwnd, msg, wp, lp);
    case WM_POWERBROADCAST:
        // Back from sleep the held poll hangs on a connection that is gone.
        if (wp == PBT_APMRESUMEAUTOMATIC && networkBack_) networkBack_();
        return TRUE;
    case WM_QUERYENDSESSION:
        // Answered at once, and only prepares: the end may still be called off
        // (another program holds it and the person cancels), so printing goes
        // on. The reason tells the person why the agent takes a few seconds if
        // the end does come.
        if (!blockReason_) {
            blockReason_ = ShutdownBlockReasonCreate(hwnd, kShutdownReason) != FALSE;
            SetTimer(hwnd, kSessionTimer, kSessionHoldMs, nullptr);
        }
        return TRUE;
    case WM_ENDSESSION:
        if (wp != FALSE) {
            // The session ends for good: the ordered quit, and only once it has
            // ended does this return (the process may be ended right after).
            holdWindow_ = true;
            quitBy(QuitCause::sessionEnd);
            if (sessionEnding_) sessionEnding_();
        }
        // Called off (FALSE): the reason goes and the agent goes on as before.
        [[fallthrough]];
    case kReleaseWindow:
        KillTimer(hwnd, kSessionTimer);
        if (std::exchange(blockReason_, false)) ShutdownBlockReasonDestroy(hwnd);
        if (holdWindow_) {
            holdWindow_ = false;
            if (std::exchange(quitHeld_, false)) PostMessageW(hwnd, kQuitLoop, 0, 0);
        }
        return 0;
    case WM_CLOSE:
        // taskkill and installers ask a program to close this way; left to the
        // default, the window would go without removing the icon or running onExit.
        Quit();
        return 0;
    case kQuitLoop:
        KillTimer(hwnd, kAddIconTimer);
        removeIcon();
        if (holdWindow_) {
            quitHeld_ = true;
            return 0;
        }
        {
            base::MutexLock lk(mu_);
            hwnd_ = nullptr;
        }
        DestroyWindow(hwnd);
        return 0;
    case WM_DESTROY: {
        // Ours comes after kQuitLoop let go of the window. Another (the desktop
        // going away under us) leaves the loop running without a window, which
        // is tried again.
        bool ours = false;
        {
            base::MutexLock lk(mu_);
            ours = hwnd_ != hwnd;
            if (!ours) {
                hwnd_ = nullptr;
                added_ = false;
            }
        }
        if (ours) {
            PostQuitMessage(0);
        } else {
            windowLost_ = true;
        }
        return 0;
    }
    default:
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
}

bool winFacility::openWindow() {
    {
        base::MutexLock lk(mu_);
        if (quitting_) return false;
    }
    nextWindowTry_ = GetTickCount64() + windowRetryMs_;
    if (!classRegistered_) {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = wndProc;
        wc.hInstance = inst_;
        wc.lpszClassName = cls_.c_str();
        if (RegisterClassExW(&wc) == 0) {
            troubleOnce("no se pudo registrar la ventana de la bandeja", base::lastSysError("RegisterClassEx"));
            return false;
        }
        classRegistered_ = true;
    }
    HWND hwnd = makeWindow_(0, cls_.c_str(), L"Velmora Print Agent", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                            inst_, this);
    if (hwnd == nullptr) {
        troubleOnce("no se pudo crear la ventana de la bandeja", base::lastSysError("CreateWindowEx"));
        return false;
    }
    taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
    // An elevated agent would not hear a non-elevated Explorer without this.
    if (taskbarCreated_ != 0) ChangeWindowMessageFilterEx(hwnd, taskbarCreated_, MSGFLT_ALLOW, nullptr);
    bool quitting = false;
    {
        base::MutexLock lk(mu_);
        hwnd_ = hwnd;
        quitting = quitting_;
        // A Quit since the check above ran onExit but found no window to post to.
        if (exited_) PostMessageW(hwnd, kQuitLoop, 0, 0);
    }
    applyPending();
    if (!quitting) addIcon();
    return true;
}

base::Result<void> winFacility::Run(std::function<void()> onReady, std::function<void()> onExit) {
    bool early = false;
    {
        base::MutexLock lk(mu_);
        if (ran_) return base::fail("la bandeja ya está corriendo");
        ran_ = true;
        early = quitting_;
        if (!early) onExit_ = std::move(onExit);
    }
    if (early) {
        // Quit came before the loop: nothing to show, nothing to wait for.
        menu_.closeClicks();
        if (onExit) onExit();
        core_.close();
        return base::ok();
    }

    HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (wake == nullptr) {
        auto err = base::lastSysError("CreateEvent");
        {
            base::MutexLock lk(mu_);
            onExit_ = nullptr;
        }
        core_.close();
        return base::fail(base::errorf("no se pudo preparar la bandeja: %w", err));
    }
    {
        base::MutexLock lk(mu_);
        wakeEvent_ = wake;
        // A Quit since the check above ran onExit but found no loop to wake.
        if (exited_) SetEvent(wake);
    }
    core_.setWake([this] {
        base::MutexLock lk(mu_);
        wakeLocked(kRunPosted);
    });

    inst_ = GetModuleHandleW(nullptr);
    wchar_t cls[64];
    std::swprintf(cls, 64, L"VelmoraTray%p", static_cast<void*>(this));
    cls_ = cls;
    // At logon, or while the desktop is being made or torn down, the window can
    // be refused; an agent that waited for it would print nothing meanwhile.
    bool window = openWindow();

    onReady();

    addrEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    watchAddresses();

    // The window's messages, the posted work, the dialogs' processes and the
    // network's addresses, in one wait.
    base::Result<void> result = base::ok();
    for (bool running = true; running;) {
        std::vector<HANDLE> handles{wake};
        const DWORD addrAt = addrEvent_ != nullptr ? static_cast<DWORD>(handles.size()) : MAXDWORD;
        if (addrEvent_ != nullptr) handles.push_back(addrEvent_);
        for (HANDLE h : core_.waitables()) handles.push_back(h);
        // More dialogs than one wait takes: the rest are looked at on each wake.
        const bool tooMany = handles.size() >= MAXIMUM_WAIT_OBJECTS;
        if (tooMany) handles.resize(MAXIMUM_WAIT_OBJECTS - 1);
        DWORD timeout = tooMany || core_.needsPolling() ? 50 : INFINITE;
        if (!window) {
            const ULONGLONG now = GetTickCount64();
            const ULONGLONG left = nextWindowTry_ > now ? nextWindowTry_ - now : 0;
            timeout = static_cast<DWORD>(std::min<ULONGLONG>(timeout, left));
        }
        const DWORD w = MsgWaitForMultipleObjectsEx(static_cast<DWORD>(handles.size()), handles.data(), timeout,
                                                    QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        if (w == WAIT_FAILED) {
            // Nothing would reach the agent any more: not even a quit.
            result = base::fail(base::errorf("falló el bucle de mensajes de la bandeja: %w",
                                             base::lastSysError("MsgWaitForMultipleObjectsEx")));
            break;
        }
        if (w == WAIT_OBJECT_0 + addrAt) {
            // One notice per change: asked for again before it is told.
            watchAddresses();
            if (networkBack_) networkBack_();
        }
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                running = false;
                break;
            }
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        core_.runPosted();
        core_.serviceChildren();
        if (std::exchange(windowLost_, false)) {
            window = false;
            troubleOnce("se cerró la ventana de la bandeja", base::Error("el escritorio la cerró"));
            nextWindowTry_ = GetTickCount64() + windowRetryMs_;
        }
        if (!window && running) {
            // Without a window no WM_QUIT comes: the quit's own flag ends the loop.
            bool exited = false;
            {
                base::MutexLock lk(mu_);
                exited = exited_;
            }
            if (exited) {
                running = false;
            } else if (GetTickCount64() >= nextWindowTry_) {
                window = openWindow();
            }
        }
    }

    if (addrEvent_ != nullptr) {
        if (addrHandle_ != nullptr) CancelIPChangeNotify(&addrOv_);
        CloseHandle(addrEvent_);
        addrEvent_ = nullptr;
    }
    HWND hwnd = nullptr;
    {
        base::MutexLock lk(mu_);
        hwnd = hwnd_;
    }
    if (hwnd != nullptr) {
        // The loop ended without our quit message (the wait failed).
        removeIcon();
        {
            base::MutexLock lk(mu_);
            hwnd_ = nullptr;
        }
        DestroyWindow(hwnd);
    }
    if (icon_ != nullptr) {
        DestroyIcon(icon_);
        icon_ = nullptr;
    }
    if (classRegistered_) UnregisterClassW(cls_.c_str(), inst_);
    classRegistered_ = false;
    menu_.closeClicks();
    // The dialogs still open go with the loop.
    core_.close();
    {
        base::MutexLock lk(mu_);
        wakeEvent_ = nullptr;
    }
    CloseHandle(wake);
    return result;
}

}  // namespace velmora::tray
