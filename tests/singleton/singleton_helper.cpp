// The other process of the lock tests. The first argument picks what it does:
//   try LOCK                 takes the lock and ends: 0 taken, 10 already running, 1 other error
//   hold LOCK READY          takes the lock, writes READY, then waits to be killed
//   hold-child LOCK READY    like hold, but first starts "sleep" as a child and
//                            writes the child's process id into READY
//   sleep MS                 sleeps, then ends with 0
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/fs.h"
#include "process/process.h"
#include "singleton/lock.h"

using namespace velmora;

namespace {

constexpr int kAlreadyRunning = 10;

[[noreturn]] void waitForKill() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

int acquireExit(const base::Error& e) {
    std::fprintf(stderr, "%s\n", e.message().c_str());
    return e.is(singleton::ErrAlreadyRunning) ? kAlreadyRunning : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string mode = argv[1];
    if (mode == "sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
        return 0;
    }
    auto lock = singleton::Acquire(argv[2]);
    if (!lock) return acquireExit(lock.error());
    if (mode == "try") return 0;
    if (argc < 4) return 2;
    std::string ready = "held";
    // Kept alive on purpose: the child must outlive this process.
    static process::Process child;
    if (mode == "hold-child") {
        process::Command c;
        c.program = argv[0];
        c.args = {"sleep", "600000"};
        auto p = process::start(c);
        if (!p) return 3;
        child = std::move(*p);
        ready = std::to_string(child.pid());
    } else if (mode != "hold") {
        return 2;
    }
    // Written whole and renamed, so the test never reads half of it.
    if (!base::writeFileAtomic(argv[3], ready, 0600)) return 4;
    waitForKill();
}
