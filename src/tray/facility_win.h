// The windows notification-area facility, visible to its own tests.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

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
    void Post(std::function<void()> fn) override { core_.post(std::move(fn)); }
    void Spawn(process::Command cmd, ChildDone done) override { core_.spawn(std::move(cmd), std::move(done)); }

    // Whether the shell holds our icon now.
    bool iconAdded() const;

    // For tests: the shell call that adds the icon, and the pause between two
    // attempts to add it. Set before Run.
    using ShellNotify = BOOL(WINAPI*)(DWORD, PNOTIFYICONDATAW);
    void setAddIconForTest(ShellNotify fn, UINT retryMs) {
        notifyAdd_ = fn;
        addRetryMs_ = retryMs;
    }
    // For tests: the call that makes the hidden window, how often it is tried and
    // the pause between two tries. Set before Run.
    using MakeWindow = HWND(WINAPI*)(DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE,
                                     LPVOID);
    void setMakeWindowForTest(MakeWindow fn, int tries, UINT retryMs) {
        makeWindow_ = fn;
        windowTries_ = tries;
        windowRetryMs_ = retryMs;
    }

private:
    static LRESULT CALLBACK wndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    // On the loop's thread only.
    void quitBy(QuitCause why);
    void addIcon();
    void applyPending();
    void removeIcon();
    void showMenu();
    NOTIFYICONDATAW iconData(HWND hwnd) const;

    mutable std::mutex mu_;
    bool ran_ = false;
    bool quitting_ = false;
    QuitCause cause_ = QuitCause::person;
    std::condition_variable quitCv_;  // cuts the pause between two window tries
    bool exited_ = false;  // onExit has run: the loop may end
    std::function<void()> onExit_;
    HWND hwnd_ = nullptr;  // set while the loop runs
    Bytes pendingIcon_;    // set by SetIcon, made into an icon on the loop's thread
    bool iconChanged_ = false;
    std::wstring tip_ = L"";
    bool added_ = false;

    // The loop's thread alone.
    ShellNotify notifyAdd_ = Shell_NotifyIconW;
    UINT addRetryMs_ = 2000;
    MakeWindow makeWindow_ = CreateWindowExW;
    int windowTries_ = 10;
    UINT windowRetryMs_ = 1000;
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

    Menu menu_;
    loopCore core_;
};

}  // namespace velmora::tray
