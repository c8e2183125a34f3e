// Small helpers shared by the tests: temporary folders, environment changes
// that are undone when the test ends, and a wait for a stop.
#pragma once

#include <chrono>
#include <thread>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stop_token>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace velmora::testutil {

// Blocks until stop is requested, as a server that never answers.
// Whether pred holds within 5 s of real time, looked at every millisecond.
template <class P>
bool eventually(P pred) {
    for (int i = 0; i < 5000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

inline void waitStop(const std::stop_token& stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    cv.wait(lk, stop, [] { return false; });
}

inline std::optional<std::string> getEnv(const std::string& name) {
#ifdef _WIN32
    std::wstring w(name.begin(), name.end());
    wchar_t buf[32768];
    DWORD n = GetEnvironmentVariableW(w.c_str(), buf, 32768);
    if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    std::wstring v(buf, n);
    int len = WideCharToMultiByte(CP_UTF8, 0, v.data(), static_cast<int>(v.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(len), '\0');
    WideCharToMultiByte(CP_UTF8, 0, v.data(), static_cast<int>(v.size()), out.data(), len, nullptr, nullptr);
    return out;
#else
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
#endif
}

inline void setEnv(const std::string& name, const std::string& value) {
#ifdef _WIN32
    std::wstring w(name.begin(), name.end());
    int len = MultiByteToWideChar(CP_UTF8, 0, value.data(), static_cast<int>(value.size()), nullptr, 0);
    std::wstring wv(static_cast<size_t>(len), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, value.data(), static_cast<int>(value.size()), wv.data(), len);
    SetEnvironmentVariableW(w.c_str(), wv.c_str());
    _wputenv_s(w.c_str(), wv.c_str());
#else
    ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

inline void unsetEnv(const std::string& name) {
#ifdef _WIN32
    std::wstring w(name.begin(), name.end());
    SetEnvironmentVariableW(w.c_str(), nullptr);
    _wputenv_s(w.c_str(), L"");
#else
    ::unsetenv(name.c_str());
#endif
}

// Restores the named variables when destroyed.
class EnvGuard {
public:
    EnvGuard(std::initializer_list<std::string> names) {
        for (const auto& n : names) saved_.emplace_back(n, getEnv(n));
    }
    ~EnvGuard() {
        for (const auto& [n, v] : saved_) {
            if (v) setEnv(n, *v); else unsetEnv(n);
        }
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A fresh folder removed with its contents when destroyed.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        auto base = std::filesystem::temp_directory_path();
        for (;;) {
            path_ = base / ("velmora-test-" + std::to_string(rd()));
            if (std::filesystem::create_directory(path_)) break;
        }
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path() const { return path_.string(); }
    std::filesystem::path fs() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::string readAll(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The pieces of s that each end in a NUL byte (what the stand-in programs record).
inline std::vector<std::string> splitNul(const std::string& s) {
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\0') {
            out.push_back(s.substr(from, i - from));
            from = i + 1;
        }
    }
    return out;
}

// The folder of the running test program, where its helper programs are built.
inline std::filesystem::path selfDir() {
#ifdef _WIN32
    wchar_t buf[MAX_PATH * 4];
    DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH * 4);
    return std::filesystem::path(std::wstring(buf, n)).parent_path();
#else
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
#endif
}

// A gate a test opens: the work that passes it waits there until release().
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int waiting = 0;
    void pass() {
        std::unique_lock lk(m);
        ++waiting;
        cv.notify_all();
        cv.wait(lk, [&] { return open; });
    }
    // Whether n passes have reached the gate within 10 s.
    bool awaitReached(int n = 1) {
        std::unique_lock lk(m);
        return cv.wait_for(lk, std::chrono::seconds(10), [&] { return waiting >= n; });
    }
    void release() {
        std::lock_guard lk(m);
        open = true;
        cv.notify_all();
    }
};

}  // namespace velmora::testutil
