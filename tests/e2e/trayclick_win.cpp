// Clicks the running agent's tray the way the system does: WM_COMMAND with a
// menu line's id to the tray's window, or WM_CLOSE as taskkill sends it; or
// a logoff that another program holds and the person then cancels:
// WM_QUERYENDSESSION, then WM_ENDSESSION with FALSE.
//   trayclick command ID | trayclick close | trayclick cancelled-logoff
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

HWND found = nullptr;

BOOL CALLBACK look(HWND hwnd, LPARAM) {
    wchar_t cls[64] = {};
    wchar_t title[64] = {};
    GetClassNameW(hwnd, cls, 64);
    GetWindowTextW(hwnd, title, 64);
    if (std::wcsncmp(cls, L"VelmoraTray", 11) == 0 && std::wcscmp(title, L"Velmora Print Agent") == 0) {
        found = hwnd;
        return FALSE;
    }
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    for (int i = 0; i < 100 && found == nullptr; ++i) {
        EnumWindows(look, 0);
        if (found == nullptr) Sleep(100);
    }
    if (found == nullptr) return 1;
    if (std::strcmp(argv[1], "close") == 0) return PostMessageW(found, WM_CLOSE, 0, 0) ? 0 : 1;
    if (std::strcmp(argv[1], "cancelled-logoff") == 0) {
        DWORD_PTR answer = 0;
        if (SendMessageTimeoutW(found, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 5000, &answer) == 0) {
            return 1;
        }
        // The agent must answer TRUE at once: it never stands in the way.
        if (answer != TRUE) return 3;
        return SendMessageTimeoutW(found, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF, SMTO_NORMAL, 5000, &answer) != 0
                   ? 0
                   : 1;
    }
    if (std::strcmp(argv[1], "command") == 0 && argc == 3) {
        const int id = std::atoi(argv[2]);
        return PostMessageW(found, WM_COMMAND, MAKEWPARAM(id, 0), 0) ? 0 : 1;
    }
    return 2;
}
