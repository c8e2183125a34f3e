// A child program for the process tests. The first argument picks what it does:
//   args A B ...  writes each following argument, NUL-terminated, as UTF-8
//   exit N        ends with exit code N
//   out N         writes N bytes of output
//   sleep MS      sleeps, then ends with 0
//   cwd           writes its working folder
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <unistd.h>
#endif

namespace {

void writeOut(const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
#ifdef _WIN32
        DWORD n = 0;
        if (!WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), s.data() + done, static_cast<DWORD>(s.size() - done), &n,
                       nullptr)) {
            std::exit(3);
        }
#else
        ssize_t n = ::write(1, s.data() + done, s.size() - done);
        if (n <= 0) std::exit(3);
#endif
        done += static_cast<size_t>(n);
    }
}

std::vector<std::string> arguments([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
    std::vector<std::string> out;
#ifdef _WIN32
    // Read the UTF-16 command line ourselves, the way the callers' children do.
    int n = 0;
    wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
    for (int i = 0; i < n; ++i) {
        int len = WideCharToMultiByte(CP_UTF8, 0, w[i], -1, nullptr, 0, nullptr, nullptr);
        std::string s(static_cast<size_t>(len > 0 ? len - 1 : 0), '\0');
        WideCharToMultiByte(CP_UTF8, 0, w[i], -1, s.data(), len, nullptr, nullptr);
        out.push_back(s);
    }
    LocalFree(w);
#else
    for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
#endif
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args = arguments(argc, argv);
    if (args.size() < 2) return 2;
    const std::string& mode = args[1];
    if (mode == "args") {
        std::string out;
        for (size_t i = 2; i < args.size(); ++i) {
            out += args[i];
            out.push_back('\0');
        }
        writeOut(out);
        return 0;
    }
    if (mode == "exit" && args.size() > 2) return std::atoi(args[2].c_str());
    if (mode == "out" && args.size() > 2) {
        // Byte p of the output is 'a' + p % 26.
        size_t n = std::strtoull(args[2].c_str(), nullptr, 10);
        std::string chunk;
        for (size_t i = 0; i < 26 * 2048; ++i) chunk.push_back(static_cast<char>('a' + i % 26));
        while (n > 0) {
            size_t k = std::min(n, chunk.size());
            writeOut(chunk.substr(0, k));
            n -= k;
        }
        return 0;
    }
    if (mode == "sleep" && args.size() > 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(args[2].c_str())));
        return 0;
    }
    if (mode == "cwd") {
#ifdef _WIN32
        wchar_t buf[MAX_PATH * 4];
        DWORD n = GetCurrentDirectoryW(MAX_PATH * 4, buf);
        int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
        std::string s(static_cast<size_t>(len), '\0');
        WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), s.data(), len, nullptr, nullptr);
        writeOut(s);
#else
        writeOut(std::filesystem::current_path().string());
#endif
        return 0;
    }
    return 2;
}
