// The real notification-area facility under Wine (with a virtual display in CI).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "standin.h"
#include "tray_fakes.h"
#include "tray/dialogs.h"
#include "tray/facility_win.h"
#include "tray/icon.h"
#include "tray/status.h"

namespace velmora::tray {
namespace {

using namespace std::chrono_literals;

size_t linesWith(const std::vector<std::string>& lines, std::string_view part) {
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != l.npos; }));
}

// Wine makes no windows without an X display: the loop then runs without its
// window, and a test of the window has nothing to look at.
bool windowlessWithoutDisplay(winFacility& f, std::future<base::Result<void>>& loop) {
    if (f.hasWindow() || std::getenv("DISPLAY") != nullptr) return false;
    f.Quit();
    loop.wait();
    return true;
}

TEST(FacilityWin, SmokeAddsIconSetsTitleAndQuitsFromAnotherThread) {
    auto f = std::make_shared<winFacility>();
    std::atomic<int> exits{0};
    std::promise<void> ready;
    std::atomic<bool> addedAtReady{false};
    MenuItem* status = nullptr;

    auto loopThread = std::async(std::launch::async, [&] {
        return f->Run(
            [&] {
                addedAtReady = f->iconAdded();
                f->SetIcon(iconBytes(kGreen));
                f->SetTooltip("Velmora: Parrilla Norte: en línea");
                status = f->AddItem("Iniciando", "");
                status->Disable();
                status->SetTitle("Parrilla Norte: en línea");
                ready.set_value();
            },
            [&] { ++exits; });
    });

    auto readyFuture = ready.get_future();
    for (int i = 0; i < 200 && readyFuture.wait_for(100ms) != std::future_status::ready; ++i) {
        if (loopThread.wait_for(0s) == std::future_status::ready) break;
    }
    if (loopThread.wait_for(0s) == std::future_status::ready) {
        auto r = loopThread.get();
        const std::string why = r ? "the loop ended by itself" : r.error().message();
        // Wine makes no windows without an X display.
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: " << why;
        FAIL() << why;
    }
    if (windowlessWithoutDisplay(*f, loopThread)) GTEST_SKIP() << "no display";
    ASSERT_EQ(readyFuture.wait_for(0s), std::future_status::ready);
    // Wine shows a tray of its own when the desktop has none, so the icon is
    // there even on a bare virtual display.
    EXPECT_TRUE(addedAtReady);

    // Explorer restarting: the icon is gone until the broadcast brings it back.
    wchar_t cls[64];
    std::swprintf(cls, 64, L"VelmoraTray%p", static_cast<void*>(f.get()));
    HWND hwnd = FindWindowW(cls, nullptr);
    ASSERT_NE(hwnd, nullptr);
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = hwnd;
    d.uID = 1;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &d));
    EXPECT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &d));
    SendMessageW(hwnd, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    EXPECT_TRUE(f->iconAdded());
    EXPECT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &d));

    std::thread([&] { f->Quit(); }).join();
    std::thread([&] { f->Quit(); }).join();
    ASSERT_EQ(loopThread.wait_for(20s), std::future_status::ready);
    auto r = loopThread.get();
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(exits.load(), 1);
    EXPECT_FALSE(f->iconAdded());
}

TEST(FacilityWin, CloseMessageQuitsLikeQuit) {
    auto f = std::make_shared<winFacility>();
    std::atomic<int> exits{0};
    std::promise<void> ready;
    MenuItem* quitItem = f->AddItem("Salir", "");
    auto loopThread = std::async(std::launch::async, [&] {
        return f->Run([&] { ready.set_value(); }, [&] { ++exits; });
    });
    auto readyFuture = ready.get_future();
    for (int i = 0; i < 200 && readyFuture.wait_for(100ms) != std::future_status::ready; ++i) {
        if (loopThread.wait_for(0s) == std::future_status::ready) break;
    }
    if (loopThread.wait_for(0s) == std::future_status::ready) {
        auto r = loopThread.get();
        const std::string why = r ? "the loop ended by itself" : r.error().message();
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: " << why;
        FAIL() << why;
    }
    if (windowlessWithoutDisplay(*f, loopThread)) GTEST_SKIP() << "no display";
    ASSERT_TRUE(f->iconAdded());
    std::atomic<int> clicks{0};
    std::atomic<DWORD> clickThread{0};
    quitItem->OnClick([&](std::shared_ptr<ClickAnswer> a) {
        ++clicks;
        if (a == nullptr) clickThread = GetCurrentThreadId();  // a desktop's click carries no answer
    });

    wchar_t cls[64];
    std::swprintf(cls, 64, L"VelmoraTray%p", static_cast<void*>(f.get()));
    HWND hwnd = FindWindowW(cls, nullptr);
    ASSERT_NE(hwnd, nullptr);
    // A menu choice: the line's handler runs on the window's thread.
    SendMessageW(hwnd, WM_COMMAND, MAKEWPARAM(1, 0), 0);
    EXPECT_EQ(clicks.load(), 1);
    EXPECT_EQ(clickThread.load(), GetWindowThreadProcessId(hwnd, nullptr));
    EXPECT_NE(clickThread.load(), GetCurrentThreadId());
    // What taskkill without /f sends to every top-level window of the process.
    ASSERT_TRUE(PostMessageW(hwnd, WM_CLOSE, 0, 0));

    ASSERT_EQ(loopThread.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(loopThread.get().has_value());
    EXPECT_EQ(exits.load(), 1);
    EXPECT_FALSE(f->iconAdded());
    f->Quit();
    EXPECT_EQ(exits.load(), 1);
}

// WM_QUERYENDSESSION only prepares: answered TRUE at once, nothing quits. A
// logoff called off (WM_ENDSESSION FALSE) leaves the agent as it was. The real
// end (WM_ENDSESSION TRUE) quits as the session's, runs the agent's last work
// before it returns, and then the loop ends.
TEST(FacilityWin, OnlyTheSessionsRealEndQuitsAndItsCallReturnsAfterTheLastWork) {
    auto f = std::make_shared<winFacility>();
    std::atomic<int> exits{0};
    std::atomic<int> lastCalls{0};
    std::promise<void> ready;
    f->SetSessionEnding([&] { ++lastCalls; });
    auto loopThread = std::async(std::launch::async, [&] {
        return f->Run([&] { ready.set_value(); }, [&] { ++exits; });
    });
    auto readyFuture = ready.get_future();
    for (int i = 0; i < 200 && readyFuture.wait_for(100ms) != std::future_status::ready; ++i) {
        if (loopThread.wait_for(0s) == std::future_status::ready) break;
    }
    if (loopThread.wait_for(0s) == std::future_status::ready) {
        auto r = loopThread.get();
        const std::string why = r ? "the loop ended by itself" : r.error().message();
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: " << why;
        FAIL() << why;
    }
    if (windowlessWithoutDisplay(*f, loopThread)) GTEST_SKIP() << "no display";
    wchar_t cls[64];
    std::swprintf(cls, 64, L"VelmoraTray%p", static_cast<void*>(f.get()));
    HWND hwnd = FindWindowW(cls, nullptr);
    ASSERT_NE(hwnd, nullptr);

    // Called off: nothing quits, and the next end may be asked about again.
    EXPECT_EQ(SendMessageW(hwnd, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
    EXPECT_EQ(exits.load(), 0);
    SendMessageW(hwnd, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF);
    SendMessageW(hwnd, WM_NULL, 0, 0);
    EXPECT_NE(loopThread.wait_for(300ms), std::future_status::ready);
    EXPECT_EQ(exits.load(), 0);
    EXPECT_EQ(lastCalls.load(), 0);
    EXPECT_TRUE(IsWindow(hwnd));

    EXPECT_EQ(SendMessageW(hwnd, WM_QUERYENDSESSION, 0, 0), TRUE);
    EXPECT_EQ(exits.load(), 0);
    SendMessageW(hwnd, WM_ENDSESSION, TRUE, 0);
    EXPECT_EQ(exits.load(), 1);
    EXPECT_EQ(f->quitCause(), QuitCause::sessionEnd);
    EXPECT_EQ(lastCalls.load(), 1);
    ASSERT_EQ(loopThread.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(loopThread.get().has_value());
    EXPECT_EQ(exits.load(), 1);
}

// At logon Explorer may refuse the first NIM_ADD; the icon must still appear
// without waiting for Explorer to restart.
std::atomic<int> addCalls{0};
std::atomic<int> refusals{0};
BOOL WINAPI shellStartingUp(DWORD msg, PNOTIFYICONDATAW d) {
    if (msg == NIM_ADD) ++addCalls;
    if (refusals > 0) {
        if (msg == NIM_MODIFY) --refusals;
        return FALSE;
    }
    return Shell_NotifyIconW(msg, d);
}

TEST(FacilityWin, AFailedAddIsTriedAgainUntilTheShellTakesTheIcon) {
    auto f = std::make_shared<winFacility>();
    auto sink = std::make_shared<testing::MemorySink>();
    f->SetLogger(std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{sink}));
    refusals = 3;
    f->setAddIconForTest(shellStartingUp, 20);
    std::promise<void> ready;
    auto loopThread = std::async(std::launch::async, [&] { return f->Run([&] { ready.set_value(); }, [] {}); });
    auto readyFuture = ready.get_future();
    for (int i = 0; i < 200 && readyFuture.wait_for(100ms) != std::future_status::ready; ++i) {
        if (loopThread.wait_for(0s) == std::future_status::ready) break;
    }
    if (loopThread.wait_for(0s) == std::future_status::ready) {
        auto r = loopThread.get();
        const std::string why = r ? "the loop ended by itself" : r.error().message();
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: " << why;
        FAIL() << why;
    }
    if (windowlessWithoutDisplay(*f, loopThread)) GTEST_SKIP() << "no display";
    for (int i = 0; i < 500 && !f->iconAdded(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(f->iconAdded());
    EXPECT_EQ(addCalls.load(), 4);  // three refused, the fourth taken
    // Printing went on meanwhile: said once, and once more when the icon came.
    const auto lines = sink->lines();
    EXPECT_EQ(linesWith(lines, "el área de notificación no tomó el ícono de la bandeja"), 1u);
    EXPECT_EQ(linesWith(lines, "el agente imprime igual"), 1u);
    EXPECT_EQ(linesWith(lines, "la bandeja ya muestra el ícono"), 1u);
    f->Quit();
    ASSERT_EQ(loopThread.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(loopThread.get().has_value());
    EXPECT_FALSE(f->iconAdded());
}

// While the desktop starts or goes away, making the hidden window can fail;
// printing needs no icon, so the loop runs without the window and tries again.
std::atomic<int> windowCalls{0};
std::atomic<int> windowRefusals{0};
std::atomic<DWORD> windowRefusalCode{0};
HWND WINAPI desktopNotReady(DWORD ex, LPCWSTR cls, LPCWSTR name, DWORD style, int x, int y, int w, int h, HWND parent,
                            HMENU menu, HINSTANCE inst, LPVOID param) {
    ++windowCalls;
    if (windowRefusals > 0) {
        --windowRefusals;
        SetLastError(windowRefusalCode);
        return nullptr;
    }
    return CreateWindowExW(ex, cls, name, style, x, y, w, h, parent, menu, inst, param);
}

TEST(FacilityWin, ARefusedWindowLeavesTheLoopRunningAndIsTriedAgain) {
    struct Case {
        const char* name;
        int refusals;
        DWORD code;          // what the refusal leaves in GetLastError
        bool windowAtReady;  // the first try took it
        bool windowLater;    // a later try takes it (within the test)
    };
    const Case cases[] = {
        {"taken at once", 0, 0, true, true},
        {"taken at the third try", 2, ERROR_ACCESS_DENIED, false, true},
        {"refused without a reason", 2, 0, false, true},
        {"never taken", 1'000'000, ERROR_ACCESS_DENIED, false, false},
    };
    const bool noDisplay = std::getenv("DISPLAY") == nullptr;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Wine makes no windows without an X display.
        if (c.windowLater && noDisplay) continue;
        auto f = std::make_shared<winFacility>();
        auto sink = std::make_shared<testing::MemorySink>();
        f->SetLogger(std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{sink}));
        windowCalls = 0;
        windowRefusals = c.refusals;
        windowRefusalCode = c.code;
        f->setMakeWindowForTest(desktopNotReady, 20);
        std::atomic<int> exits{0};
        std::promise<std::pair<DWORD, bool>> ready;
        auto loopThread = std::async(std::launch::async, [&] {
            return f->Run([&] { ready.set_value({GetCurrentThreadId(), f->hasWindow()}); }, [&] { ++exits; });
        });
        // onReady comes at once, window or not: the supervisor starts printing there.
        auto readyFuture = ready.get_future();
        ASSERT_EQ(readyFuture.wait_for(10s), std::future_status::ready);
        const auto [loopId, windowAtReady] = readyFuture.get();
        EXPECT_EQ(windowAtReady, c.windowAtReady);

        // Work posted from another thread runs on the loop's thread, window or not.
        std::promise<DWORD> ran;
        std::thread([&] { f->post([&] { ran.set_value(GetCurrentThreadId()); }); }).join();
        auto ranFuture = ran.get_future();
        ASSERT_EQ(ranFuture.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(ranFuture.get(), loopId);

        if (c.windowLater) {
            // The window made at a later try gets its icon.
            for (int i = 0; i < 500 && !f->iconAdded(); ++i) std::this_thread::sleep_for(10ms);
            EXPECT_TRUE(f->hasWindow());
            EXPECT_TRUE(f->iconAdded());
            EXPECT_EQ(windowCalls.load(), c.refusals + 1);
        } else {
            while (windowCalls.load() < 5) std::this_thread::sleep_for(10ms);
            EXPECT_FALSE(f->hasWindow());
            EXPECT_FALSE(f->iconAdded());
        }

        // Quit ends Run promptly in either state.
        const auto quitAt = std::chrono::steady_clock::now();
        std::thread([&] { f->Quit(); }).join();
        ASSERT_EQ(loopThread.wait_for(10s), std::future_status::ready);
        // Wine's shell takes about 2 s to let an icon go; no retry pause is waited for.
        EXPECT_LT(std::chrono::steady_clock::now() - quitAt, c.windowLater ? 5s : 1s);
        EXPECT_TRUE(loopThread.get().has_value());
        EXPECT_EQ(exits.load(), 1);
        EXPECT_FALSE(f->hasWindow());

        // One line for the whole refusal, however many tries; one when the icon came.
        const auto lines = sink->lines();
        const size_t refused = linesWith(lines, "no se pudo crear la ventana de la bandeja");
        EXPECT_EQ(refused, c.refusals > 0 ? 1u : 0u);
        EXPECT_EQ(linesWith(lines, "el agente imprime igual y vuelve a intentar el ícono"), refused);
        EXPECT_EQ(linesWith(lines, "la bandeja ya muestra el ícono"), c.refusals > 0 && c.windowLater ? 1u : 0u);
        EXPECT_EQ(linesWith(lines, "Success"), 0u);
        EXPECT_EQ(linesWith(lines, "correctamente"), 0u);
        EXPECT_EQ(lines.size(), refused + linesWith(lines, "la bandeja ya muestra el ícono")) << ::testing::PrintToString(lines);
    }
}

// A window the desktop takes away under the loop (not our quit) leaves the
// loop running; a new window and its icon come at the next try.
TEST(FacilityWin, AWindowTakenAwayIsMadeAgain) {
    auto f = std::make_shared<winFacility>();
    auto sink = std::make_shared<testing::MemorySink>();
    f->SetLogger(std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{sink}));
    windowCalls = 0;
    windowRefusals = 0;
    f->setMakeWindowForTest(desktopNotReady, 20);
    std::atomic<int> exits{0};
    std::promise<void> ready;
    auto loopThread = std::async(std::launch::async, [&] { return f->Run([&] { ready.set_value(); }, [&] { ++exits; }); });
    ASSERT_EQ(ready.get_future().wait_for(10s), std::future_status::ready);
    if (windowlessWithoutDisplay(*f, loopThread)) GTEST_SKIP() << "no display";
    ASSERT_TRUE(f->iconAdded());

    std::promise<void> gone;
    f->post([&] {
        wchar_t cls[64];
        std::swprintf(cls, 64, L"VelmoraTray%p", static_cast<void*>(f.get()));
        DestroyWindow(FindWindowW(cls, nullptr));
        gone.set_value();
    });
    ASSERT_EQ(gone.get_future().wait_for(10s), std::future_status::ready);
    for (int i = 0; i < 500 && windowCalls.load() < 2; ++i) std::this_thread::sleep_for(10ms);
    for (int i = 0; i < 500 && !f->iconAdded(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(windowCalls.load(), 2);
    EXPECT_TRUE(f->hasWindow());
    EXPECT_TRUE(f->iconAdded());
    EXPECT_NE(loopThread.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(exits.load(), 0);

    f->Quit();
    ASSERT_EQ(loopThread.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(loopThread.get().has_value());
    EXPECT_EQ(exits.load(), 1);
    const auto lines = sink->lines();
    EXPECT_EQ(linesWith(lines, "se cerró la ventana de la bandeja"), 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(linesWith(lines, "la bandeja ya muestra el ícono"), 1u);
}

TEST(FacilityWin, QuitCutsThePauseBetweenWindowTries) {
    auto f = std::make_shared<winFacility>();
    windowCalls = 0;
    windowRefusals = 1000;
    windowRefusalCode = 0;
    f->setMakeWindowForTest(desktopNotReady, 60'000);
    std::atomic<int> exits{0};
    // A slow exit: Run must not return before it ends, or the process would
    // go on closing while the agent still stops.
    auto loopThread = std::async(std::launch::async, [&] {
        return f->Run([] {}, [&] {
            std::this_thread::sleep_for(300ms);
            ++exits;
        });
    });
    while (windowCalls.load() == 0) std::this_thread::sleep_for(5ms);
    auto quitter = std::async(std::launch::async, [&] { f->Quit(); });
    ASSERT_EQ(loopThread.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(exits.load(), 1);
    EXPECT_TRUE(loopThread.get().has_value());
    quitter.wait();
    EXPECT_EQ(windowCalls.load(), 1);
}

TEST(FacilityWin, QuitBeforeRunRunsExitOnceAndReturns) {
    winFacility f;
    int exits = 0;
    f.Quit();
    auto r = f.Run([] { FAIL() << "no ready callback after a quit"; }, [&] { ++exits; });
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(exits, 1);
    f.Quit();
    EXPECT_EQ(exits, 1);
}

TEST(FacilityWin, TooltipFitsWithoutSplittingACharacter) {
    struct Case {
        const char* name;
        std::string in;
        size_t units;
    };
    const std::string emoji = "\xF0\x9F\x8D\x95";  // U+1F355, two UTF-16 units
    const Case cases[] = {
        {"short text kept", "Velmora: En línea", 17},
        {"long ASCII cut to 127", std::string(300, 'a'), 127},
        {"pair that would end at 128 left out", std::string(126, 'a') + emoji + "b", 126},
        {"pair that ends at 127 kept", std::string(125, 'a') + emoji + "b", 127},
        {"two-byte UTF-8 counts once", std::string(200, 'a').replace(0, 2, "\xC3\xA9"), 127},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring w = tipText(c.in);
        EXPECT_EQ(w.size(), c.units);
        if (!w.empty()) {
            EXPECT_FALSE(w.back() >= 0xD800 && w.back() <= 0xDBFF);
        }
    }
    EXPECT_EQ(tipText(std::string(125, 'a') + emoji).substr(125), L"\U0001F355");
}

TEST(FacilityWin, PopupLeavesHiddenLinesOutAndGreysDisabledOnes) {
    Menu menu;
    MenuItem* status = menu.add("Sin vincular", "");
    status->Disable();
    MenuItem* updates = menu.add("Buscar actualizaciones", "");
    updates->Hide();
    menu.addSeparator();
    MenuItem* test = menu.add("Imprimir prueba", "");
    MenuItem* none = test->AddSubItem("No se encontró ninguna impresora", "");
    none->Hide();
    MenuItem* slot = test->AddSubItem("Cocina & Barra", "");
    MenuItem* hiddenSlot = test->AddSubItem("", "");
    hiddenSlot->Hide();
    MenuItem* quit = menu.add("Salir", "");
    (void)slot;
    (void)quit;

    HMENU m = buildPopup(menu.snapshot());
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(GetMenuItemCount(m), 4);  // status, separator, test, quit
    EXPECT_TRUE(GetMenuState(m, 0, MF_BYPOSITION) & MF_GRAYED);
    EXPECT_TRUE(GetMenuState(m, 1, MF_BYPOSITION) & MF_SEPARATOR);
    EXPECT_FALSE(GetMenuState(m, 3, MF_BYPOSITION) & MF_GRAYED);

    HMENU sub = GetSubMenu(m, 2);
    ASSERT_NE(sub, nullptr);
    ASSERT_EQ(GetMenuItemCount(sub), 1);
    wchar_t buf[64];
    GetMenuStringW(sub, 0, buf, 64, MF_BYPOSITION);
    EXPECT_STREQ(buf, L"Cocina && Barra");
    wchar_t quitTitle[64];
    GetMenuStringW(m, 3, quitTitle, 64, MF_BYPOSITION);
    EXPECT_STREQ(quitTitle, L"Salir");
    DestroyMenu(m);
}

TEST(FacilityWin, IconFromTheTrayImage) {
    HICON h = iconFromICO(iconBytes(kGrey));
    ASSERT_NE(h, nullptr);
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(h, &info));
    BITMAP bm{};
    GetObjectW(info.hbmColor != nullptr ? info.hbmColor : info.hbmMask, sizeof bm, &bm);
    EXPECT_EQ(bm.bmWidth, 32);
    if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
    if (info.hbmMask != nullptr) DeleteObject(info.hbmMask);
    DestroyIcon(h);

    EXPECT_EQ(iconFromICO({}), nullptr);
    Bytes cut = iconBytes(kGrey);
    cut.resize(cut.size() - 10);
    EXPECT_EQ(iconFromICO(cut), nullptr);
}

// The dialogs' processes are waited for by the window's message loop: an
// answer comes on the loop's thread, and a dialog still open at the quit is
// ended before Run returns, its caller told "no".
TEST(FacilityWin, DialogProcessesAreWaitedByTheLoop) {
    testing::StandIn ps("powershell");
    auto f = std::make_shared<winFacility>();
    std::promise<DWORD> ready;
    auto loopThread = std::async(std::launch::async, [&] {
        return f->Run([&] { ready.set_value(GetCurrentThreadId()); }, [] {});
    });
    auto readyFuture = ready.get_future();
    for (int i = 0; i < 200 && readyFuture.wait_for(100ms) != std::future_status::ready; ++i) {
        if (loopThread.wait_for(0s) == std::future_status::ready) break;
    }
    if (loopThread.wait_for(0s) == std::future_status::ready) {
        auto r = loopThread.get();
        const std::string why = r ? "the loop ended by itself" : r.error().message();
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: " << why;
        FAIL() << why;
    }
    const DWORD loopId = readyFuture.get();
    systemDialogs d(f);

    ps.answer("abc\r\n", 0);
    std::promise<std::pair<DWORD, std::pair<std::string, bool>>> typed;
    d.Prompt("Vincular esta PC", "Escribí el código", "", [&](std::string text, bool ok) {
        typed.set_value({GetCurrentThreadId(), {std::move(text), ok}});
    });
    auto typedFuture = typed.get_future();
    ASSERT_EQ(typedFuture.wait_for(60s), std::future_status::ready);
    auto [where, answer] = typedFuture.get();
    EXPECT_EQ(where, loopId);
    EXPECT_EQ(answer, std::make_pair(std::string("abc"), true));

    ps.hold(120);
    std::atomic<int> answers{0};
    std::atomic<bool> yes{true};
    d.Confirm("Desvincular esta PC", "¿Seguimos?", [&](bool y) {
        yes = y;
        ++answers;
    });
    for (int i = 0; i < 3000 && ps.pids().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(ps.pids().size(), 1u);
    const DWORD pid = static_cast<DWORD>(ps.pids().front());
    EXPECT_EQ(answers.load(), 0);

    f->Quit();
    ASSERT_EQ(loopThread.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(loopThread.get().has_value());
    EXPECT_EQ(answers.load(), 1);
    EXPECT_FALSE(yes.load());
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (h != nullptr) {
        EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0) << "the dialog's process outlived the loop";
        CloseHandle(h);
    }
}

}  // namespace
}  // namespace velmora::tray
