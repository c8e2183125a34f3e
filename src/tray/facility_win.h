// The windows notification-area facility, visible to its own tests.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "tray/facility.h"
#include "tray/facility_menu.h"

namespace velmora::tray {

// The icon's tooltip as Windows takes it: at most 127 UTF-16 units (szTip holds
// 128 with the NUL), cut before a character that would not fit whole.
std::wstring tipText(std::string_view tooltip);

// The popup for a menu snapshot: hidden lines left out, disabled ones greyed,
// sub-lines as a submenu. The caller destroys it.
HMENU buildPopup(const std::vector<MenuEntry>& entries);

// An icon from the first image of an ICO file (PNG or bitmap); nullptr when the
// bytes are not one.
HICON iconFromICO(const Bytes& ico);

class winFacility final : public Facility {
public:
    winFacility();
    ~winFacility() override;

    base::Result<void> Run(std::function<void()> onReady, std::function<void()> onExit) override;
    void SetIcon(const Bytes& ico) override;
    void SetTooltip(std::string_view tooltip) override;
    MenuItem* AddItem(std::string_view title, std::string_view tooltip) override;
    void AddSeparator() override;
    void Quit() override;
    QuitCause quitCause() const override;
    void SetSessionEnding(std::function<void()> fn) override { sessionEnding_ = std::move(fn); }
    void SetNetworkBack(std::function<void()> fn) override { networkBack_ = std::move(fn); }
    void SetLogger(std::shared_ptr<base::Logger> logger) override { logger_ = std::move(logger); }
    bool post(std::function<void()> task, std::string what = {}) override {
        return core_.post(std::move(task), std::move(what));
    }
    void Spawn(process::Command cmd, ChildDone done) override { core_.spawn(std::move(cmd), std::move(done)); }
    bool EndDialogs(base::SteadyClock::time_point deadline) override { return core_.endChildren(deadline); }

    // Whether the shell holds our icon now.
    bool iconAdded() const;

    // For tests: the shell call that adds the icon, and the pause between two
    // attempts to add it. Set before Run.
    using ShellNotify = BOOL(WINAPI*)(DWORD, PNOTIFYICONDATAW);
    void setAddIconForTest(ShellNotify fn, UINT retryMs) {
        notifyAdd_ = fn;
        addRetryMs_ = retryMs;
    }
    // Whether the hidden window exists now (without it there is no icon and no
    // menu, but the loop runs all the same).
    bool hasWindow() const;

    // For tests: the call that makes the hidden window, and the pause between
    // two tries while it is refused. Set before Run.
    using MakeWindow = HWND(WINAPI*)(DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE,
                                     LPVOID);
    void setMakeWindowForTest(MakeWindow fn, UINT retryMs) {
        makeWindow_ = fn;
        windowRetryMs_ = retryMs;
    }

private:
    static LRESULT CALLBACK wndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    // On the loop's thread only.
    void quitBy(QuitCause why);
    void addIcon();
    // Makes the hidden window and adds the icon; false (logged once, tried
    // again windowRetryMs_ later) when the desktop refuses it.
    bool openWindow();
    // Makes the loop look at its work: through the window when there is one
    // (also while a popup menu runs its own loop), else through wakeEvent_.
    void wakeLocked(UINT msg);
    void troubleOnce(std::string_view what, const base::Error& err);
    void applyPending();
    void removeIcon();
    void showMenu();
    NOTIFYICONDATAW iconData(HWND hwnd) const;

    mutable base::Mutex mu_;
    bool ran_ = false;
    bool quitting_ = false;
    QuitCause cause_ = QuitCause::person;
    bool exited_ = false;  // onExit has run: the loop may end
    std::function<void()> onExit_;
    HWND hwnd_ = nullptr;  // set while the loop runs with its window
    HANDLE wakeEvent_ = nullptr;  // set while the loop runs
    Bytes pendingIcon_;    // set by SetIcon, made into an icon on the loop's thread
    bool iconChanged_ = false;
    std::wstring tip_ = L"";
    bool added_ = false;

    // The loop's thread alone.
    ShellNotify notifyAdd_ = Shell_NotifyIconW;
    UINT addRetryMs_ = 10'000;
    MakeWindow makeWindow_ = CreateWindowExW;
    UINT windowRetryMs_ = 10'000;
    ULONGLONG nextWindowTry_ = 0;  // GetTickCount64 of the next try while windowless
    HINSTANCE inst_ = nullptr;
    std::wstring cls_;
    bool classRegistered_ = false;
    // Trouble with the icon was logged: the next one is not, until the icon is shown.
    bool troubleLogged_ = false;
    bool windowLost_ = false;  // destroyed by someone else while the loop ran
    std::shared_ptr<base::Logger> logger_;
    HICON icon_ = nullptr;
    UINT taskbarCreated_ = 0;
    std::function<void()> sessionEnding_;
    std::function<void()> networkBack_;
    // The pending address-change notification: its event is waited on beside
    // the window's messages. No event when it could not be asked for.
    HANDLE addrEvent_ = nullptr;
    OVERLAPPED addrOv_{};
    HANDLE addrHandle_ = nullptr;
    void watchAddresses();
    // The session is ending: the window stays until WM_ENDSESSION has been
    // answered, or Windows would end the process while the agent still prints.
    bool holdWindow_ = false;
    bool quitHeld_ = false;  // the loop's end waits for WM_ENDSESSION
    bool blockReason_ = false;  // the shutdown's reason is shown (WM_QUERYENDSESSION)

    Menu menu_;
    loopCore core_;
};

}  // namespace velmora::tray
