// A second floor for the agent's idle memory under Wine: the waiting exe after
// it has used, once, what the agent uses of Windows (a WinHTTP request to the
// stand-in, the spooler's printer list, DPAPI, a hidden window with a
// notification icon). What the agent holds above this is its own.
//
//   idle_dlls.exe PORT    (the stand-in on 127.0.0.1:PORT)
#include <windows.h>
#include <dpapi.h>
#include <shellapi.h>
#include <winhttp.h>
#include <winspool.h>

#include <cwchar>
#include <vector>

namespace {

void oneRequest(INTERNET_PORT port) {
    HINTERNET s = WinHttpOpen(L"idle-dlls", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0);
    if (s == nullptr) return;
    HINTERNET c = WinHttpConnect(s, L"127.0.0.1", port, 0);
    HINTERNET r = c ? WinHttpOpenRequest(c, L"GET", L"/", nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, 0)
                    : nullptr;
    if (r && WinHttpSendRequest(r, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) &&
        WinHttpReceiveResponse(r, nullptr)) {
        char buf[4096];
        DWORD got = 0;
        while (WinHttpReadData(r, buf, sizeof buf, &got) && got > 0) {
        }
    }
    // The session stays open, as the agent's does.
    if (r) WinHttpCloseHandle(r);
    if (c) WinHttpCloseHandle(c);
}

void printers() {
    DWORD need = 0, n = 0;
    EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 2, nullptr, 0, &need, &n);
    std::vector<BYTE> buf(need + 1);
    EnumPrintersW(PRINTER_ENUM_LOCAL, nullptr, 2, buf.data(), need, &need, &n);
}

void dpapi() {
    BYTE secret[] = "token";
    DATA_BLOB in{sizeof secret, secret}, out{};
    if (CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        LocalFree(out.pbData);
    }
}

void icon(HINSTANCE inst) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = inst;
    wc.lpszClassName = L"IdleDlls";
    RegisterClassExW(&wc);
    HWND w = CreateWindowExW(0, L"IdleDlls", L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, inst, nullptr);
    if (w == nullptr) return;
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = w;
    d.uID = 1;
    d.uFlags = NIF_ICON | NIF_TIP;
    d.hIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
    std::wcscpy(d.szTip, L"idle");
    Shell_NotifyIconW(NIM_ADD, &d);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE inst, HINSTANCE, PWSTR args, int) {
    oneRequest(static_cast<INTERNET_PORT>(std::wcstoul(args, nullptr, 10)));
    printers();
    dpapi();
    icon(inst);
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
    return 0;
}
