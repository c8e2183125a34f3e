// Stands in for powershell.exe in the dialog tests. It records the arguments it
// received (read from its UTF-16 command line, written as UTF-8, each followed by
// a NUL) to the file named by VELMORA_STANDIN_ARGS, writes VELMORA_STANDIN_OUT to
// its standard output and ends with the code in VELMORA_STANDIN_EXIT (or in the
// file named by VELMORA_STANDIN_EXIT_FILE, when that file exists). With
// VELMORA_STANDIN_HOLD it first writes its process id to the file named by
// VELMORA_STANDIN_PID and stays that many seconds, as a dialog nobody answers;
// with VELMORA_STANDIN_HOLD_FILE it does the same while that file exists (at
// most two minutes).
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <string>

namespace {

std::string utf8(const wchar_t* w, int n) {
    int len = WideCharToMultiByte(CP_UTF8, 0, w, n, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(len), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, n, s.data(), len, nullptr, nullptr);
    return s;
}

std::wstring env(const wchar_t* name, bool* present = nullptr) {
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (present != nullptr) *present = n > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
    if (n == 0) return {};
    std::wstring v(n, L'\0');
    n = GetEnvironmentVariableW(name, v.data(), n);
    v.resize(n);
    return v;
}

bool writeAll(HANDLE h, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        DWORD n = 0;
        if (!WriteFile(h, s.data() + done, static_cast<DWORD>(s.size() - done), &n, nullptr)) return false;
        done += n;
    }
    return true;
}

// Adds this process's id to the file, one a line.
bool notePid(const std::wstring& file) {
    if (file.empty()) return true;
    HANDLE f = CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    bool ok = writeAll(f, std::to_string(GetCurrentProcessId()) + "\n");
    CloseHandle(f);
    return ok;
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::string record;
    for (int i = 1; i < argc; ++i) {
        record += utf8(argv[i], static_cast<int>(wcslen(argv[i])));
        record.push_back('\0');
    }
    LocalFree(argv);

    bool present = false;
    std::wstring argsFile = env(L"VELMORA_STANDIN_ARGS", &present);
    if (present && !argsFile.empty()) {
        HANDLE f = CreateFileW(argsFile.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
        if (f == INVALID_HANDLE_VALUE) return 97;
        bool ok = writeAll(f, record);
        CloseHandle(f);
        if (!ok) return 97;
    }
    const int hold = _wtoi(env(L"VELMORA_STANDIN_HOLD").c_str());
    const std::wstring holdFile = env(L"VELMORA_STANDIN_HOLD_FILE");
    const auto exists = [](const std::wstring& f) { return GetFileAttributesW(f.c_str()) != INVALID_FILE_ATTRIBUTES; };
    const bool held = hold > 0 || (!holdFile.empty() && exists(holdFile));
    if (held && !notePid(env(L"VELMORA_STANDIN_PID"))) return 96;
    if (hold > 0) Sleep(static_cast<DWORD>(hold) * 1000);
    if (!holdFile.empty()) {
        for (int i = 0; i < 1200 && exists(holdFile); ++i) Sleep(100);
    }
    std::wstring out = env(L"VELMORA_STANDIN_OUT");
    if (!writeAll(GetStdHandle(STD_OUTPUT_HANDLE), utf8(out.data(), static_cast<int>(out.size())))) return 98;
    // A file, when named and readable, overrides the exit code: a test can change
    // the answer of a process whose environment is already fixed.
    std::wstring exitFile = env(L"VELMORA_STANDIN_EXIT_FILE");
    if (!exitFile.empty()) {
        HANDLE f = CreateFileW(exitFile.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (f != INVALID_HANDLE_VALUE) {
            char buf[16] = {};
            DWORD n = 0;
            BOOL ok = ReadFile(f, buf, sizeof buf - 1, &n, nullptr);
            CloseHandle(f);
            if (ok && n > 0) return std::atoi(buf);
        }
    }
    return _wtoi(env(L"VELMORA_STANDIN_EXIT").c_str());
}
