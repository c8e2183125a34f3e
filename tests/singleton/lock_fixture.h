// Shared by the lock tests: a lock path in a fresh folder and the helper
// program that plays the other process.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.h"
#include "process/process.h"
#include "singleton/lock.h"
#include "testutil.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace velmora::singleton::testing {

using testutil::selfDir;

inline process::Command helperCmd(std::vector<std::string> args) {
#ifdef _WIN32
    const char* exe = "singleton_helper.exe";
#else
    const char* exe = "singleton_helper";
#endif
    process::Command c;
    c.program = (selfDir() / exe).string();
    c.args = std::move(args);
    return c;
}

// Exit codes of the helper's "try".
inline constexpr int kTaken = 0;
inline constexpr int kAlreadyRunning = 10;

class LockTest : public ::testing::Test {
protected:
    std::string lockPath() const { return base::joinPath(dir.path(), "agent.lock"); }
    std::string readyPath() const { return base::joinPath(dir.path(), "ready"); }

    // What the helper's "try" says about the lock.
    int tryInOtherProcess() {
        auto p = process::start(helperCmd({"try", lockPath()}));
        if (!p) {
            ADD_FAILURE() << p.error().message();
            return -1;
        }
        auto code = p->wait();
        if (!code) {
            ADD_FAILURE() << code.error().message();
            return -1;
        }
        return *code;
    }

    // Starts the helper holding the lock and waits until it holds it; the
    // content of its ready file is left in *ready.
    process::Process startHolder(const std::string& mode, std::string* ready = nullptr) {
        auto p = process::start(helperCmd({mode, lockPath(), readyPath()}));
        if (!p) {
            ADD_FAILURE() << p.error().message();
            return {};
        }
        // Wine starts processes slowly; the wait for the helper's end doubles
        // as the pause between looks.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!base::exists(readyPath())) {
            auto ended = p->waitFor(std::chrono::milliseconds(20));
            if (!ended) {
                ADD_FAILURE() << ended.error().message();
                return {};
            }
            if (*ended) {
                ADD_FAILURE() << "the holder ended with " << **ended << " before taking the lock";
                return {};
            }
            if (std::chrono::steady_clock::now() > deadline) {
                (void)p->kill();
                ADD_FAILURE() << "the holder did not take the lock in time";
                return {};
            }
        }
        if (ready != nullptr) *ready = base::readFile(readyPath()).value_or("");
        return std::move(*p);
    }

    testutil::TempDir dir;
};

}  // namespace velmora::singleton::testing
