// The printing test environment as tests see it: the private CUPS server and
// socket printers that scripts/testenv starts (CTest does it through the fixture
// "velmora_cups", see tests/printing/CMakeLists.txt, and passes VELMORA_TESTENV).
// Works in both builds; under Wine the printers' files are read through Z:.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "testutil.h"

namespace velmora::testenv {

class PrinterEnv {
public:
    // The running environment, or nothing when VELMORA_TESTENV is not set.
    static std::optional<PrinterEnv> fromEnvironment() {
        auto dir = testutil::getEnv("VELMORA_TESTENV");
        if (!dir || dir->empty()) return std::nullopt;
        PrinterEnv env;
        std::ifstream f(hostPath(*dir + "/env"));
        for (std::string line; std::getline(f, line);) {
            auto eq = line.find('=');
            if (eq != std::string::npos) env.vars_[line.substr(0, eq)] = line.substr(eq + 1);
        }
        if (env.vars_.empty()) return std::nullopt;
        return env;
    }

    std::string var(const std::string& name) const {
        auto it = vars_.find(name);
        return it == vars_.end() ? std::string() : it->second;
    }

    // Everything the queue's socket printer has received so far.
    std::string output(std::string_view queue) const {
        return testutil::readAll(hostPath(var("VELMORA_PRINTER_" + std::string(queue))));
    }

    size_t outputSize(std::string_view queue) const { return output(queue).size(); }

    // The bytes the printer received after the first `from`, once there are at
    // least n of them or the timeout has passed.
    std::string waitOutput(std::string_view queue, size_t from, size_t n,
                           std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            std::string all = output(queue);
            std::string got = all.size() > from ? all.substr(from) : std::string();
            if (got.size() >= n || std::chrono::steady_clock::now() >= deadline) return got;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

#ifndef _WIN32
    // Stops (cupsdisable) or restarts (cupsenable) a queue; true on success.
    bool setQueueEnabled(std::string_view queue, bool enabled) const {
        return script(std::string(enabled ? "enable " : "disable ") + shellQuote(var("VELMORA_TESTENV")) + " " +
                      shellQuote(std::string(queue)));
    }

    // Stops the print server and starts it again, with the same socket, port
    // and queues; true on success.
    bool restartServer() const { return script("restart " + shellQuote(var("VELMORA_TESTENV"))); }
#endif

private:
    PrinterEnv() = default;

    // The environment writes host paths; the windows build reads them through
    // Wine's drive for the host's root.
    static std::filesystem::path hostPath(const std::string& p) {
#ifdef _WIN32
        if (!p.empty() && p[0] == '/') return std::filesystem::path("Z:" + p);
#endif
        return std::filesystem::path(p);
    }

#ifndef _WIN32
    bool script(const std::string& args) const {
        const std::string cmd = shellQuote(var("VELMORA_TESTENV_SCRIPT")) + " " + args;
        return std::system(cmd.c_str()) == 0;
    }

    static std::string shellQuote(const std::string& s) {
        std::string out = "'";
        for (char c : s) {
            if (c == '\'') out += "'\\''";
            else out += c;
        }
        return out + "'";
    }
#endif

    std::map<std::string, std::string> vars_;
};

}  // namespace velmora::testenv
