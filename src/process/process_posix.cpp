#include "process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/scheduler.h"
#include "base/mutex.h"

extern char** environ;

namespace velmora::process {

using namespace base;

namespace {

// Children that nobody waits for any more. One look on the process's
// scheduler every second, only while there are any, reaps those that ended:
// no thread sits in waitpid for a child that may run for hours.
struct Orphans {
    base::Mutex mu;
    std::vector<pid_t> pids GUARDED_BY(mu);
    bool looking GUARDED_BY(mu) = false;
    Scheduler::Handle task GUARDED_BY(mu);
};

Orphans& orphans() {
    static Orphans* o = new Orphans;  // never destroyed: the scheduler may run it at exit
    return *o;
}

void reapRound() {
    Orphans& o = orphans();
    base::MutexLock lk(o.mu);
    std::erase_if(o.pids, [](pid_t p) {
        int st;
        pid_t r;
        while ((r = ::waitpid(p, &st, WNOHANG)) < 0 && errno == EINTR) {
        }
        return r != 0;  // reaped, or not ours to reap any more
    });
    if (o.pids.empty() && o.looking) {
        o.looking = false;
        o.task.cancel();  // from inside the work: only the rounds to come
    }
}

void reapLater(pid_t pid) {
    Orphans& o = orphans();
    base::MutexLock lk(o.mu);
    o.pids.push_back(pid);
    if (!o.looking) {
        o.looking = true;
        o.task = processScheduler().every(std::chrono::seconds(1), reapRound);
    }
}

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

int decodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

struct Process::State {
    pid_t pid = -1;
    OsHandle outFd;
    // A pidfd lets waitFor sleep in poll(); none when the kernel has none.
    OsHandle pidFd;
    base::Mutex mu;  // so that kill() never signals a reused pid
    bool reaped GUARDED_BY(mu) = false;
    int exitCode GUARDED_BY(mu) = 0;
    std::string collected;  // output taken so far

    ~State() {
        base::MutexLock lk(mu);
        // Nobody waits for this child any more; reap it so it leaves no zombie.
        if (!reaped && pid > 0) reapLater(pid);
    }

    // Reaps the child once it has ended (it must have: waitid said so).
    int reap() {
        base::MutexLock lk(mu);
        if (!reaped) {
            int st = 0;
            pid_t r;
            while ((r = ::waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
            }
            exitCode = r == pid ? decodeStatus(st) : -1;
            reaped = true;
        }
        return exitCode;
    }
};

Result<std::string> lookPath(std::string_view name) {
    const std::string n(name);
    auto notFound = [&] {
        return fail(Error::withCause(textf("no se encontró el programa %q en el PATH", n), ErrNotExist));
    };
    if (n.empty()) return notFound();
    if (n.find('/') != std::string::npos) {
        if (isExecutableFile(n)) return n;
        return notFound();
    }
    const char* path = std::getenv("PATH");
    if (path == nullptr) return notFound();
    std::string_view rest(path);
    while (true) {
        size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        // An empty entry would mean the current folder; it is not searched.
        if (!dir.empty()) {
            std::string candidate(dir);
            if (candidate.back() != '/') candidate += '/';
            candidate += n;
            if (isExecutableFile(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return notFound();
}

Result<Process> start(const Command& cmd) {
    auto found = lookPath(cmd.program);
    if (!found) return fail(found.error());
    std::error_code ec;
    std::string path = std::filesystem::absolute(*found, ec).string();
    if (ec) path = *found;

    OsHandle outRead, outWrite;
    if (cmd.captureStdout) {
        int out[2] = {-1, -1};
        if (::pipe2(out, O_CLOEXEC) != 0) return fail(errorf("no se pudo iniciar %s: %w", cmd.program, lastSysError()));
        outRead.reset(out[0]);
        outWrite.reset(out[1]);
    }

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);

    if (cmd.workDir) posix_spawn_file_actions_addchdir_np(&fa, cmd.workDir->c_str());
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (cmd.captureStdout) {
        posix_spawn_file_actions_adddup2(&fa, outWrite.get(), 1);
    } else {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);

    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (cmd.creationFlags & (kDetachedProcess | kCreateNewProcessGroup)) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, flags);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // Signals this process ignores or handles start out with their defaults.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2}) {
        sigaddset(&defaults, sig);
    }
    posix_spawnattr_setsigdefault(&attr, &defaults);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(cmd.program.c_str()));
    for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    outWrite.reset();
    if (rc != 0) return fail(errorf("no se pudo iniciar %s: %w", cmd.program, sysError(rc)));

    auto s = std::make_shared<Process::State>();
    s->pid = pid;
    s->outFd = std::move(outRead);
    // Never blocks: a loop takes what has come and goes back to its wait.
    if (s->outFd.valid()) ::fcntl(s->outFd.get(), F_SETFL, ::fcntl(s->outFd.get(), F_GETFL) | O_NONBLOCK);
    // The child is ours and not yet reaped, so its pid cannot have been reused.
    long pfd = ::syscall(SYS_pidfd_open, pid, 0);
    if (pfd >= 0) {
        s->pidFd.reset(static_cast<int>(pfd));
        ::fcntl(s->pidFd.get(), F_SETFD, FD_CLOEXEC);
    }
    return Process(std::move(s));
}

int64_t Process::pid() const { return s_ ? s_->pid : -1; }

Result<bool> Process::pumpOutput() {
    if (!s_ || !s_->outFd.valid()) return true;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(s_->outFd.get(), buf, sizeof buf);
        if (n > 0) {
            s_->collected.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            s_->outFd.reset();
            return true;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return false;
        } else if (errno != EINTR) {
            Error e = errorf("no se pudo leer la salida del programa: %w", lastSysError());
            s_->outFd.reset();
            return fail(e);
        }
    }
}

std::string Process::takeOutput() { return s_ ? std::exchange(s_->collected, std::string()) : std::string(); }

Waitable Process::endHandle() const { return s_ ? s_->pidFd.get() : kNoWaitable; }

Waitable Process::outputHandle() const { return s_ ? s_->outFd.get() : kNoWaitable; }

Result<std::string> Process::readOutput() {
    while (true) {
        auto done = pumpOutput();
        if (!done) return fail(done.error());
        if (*done) return takeOutput();
        pollfd p{s_->outFd.get(), POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) {
            Error e = errorf("no se pudo leer la salida del programa: %w", lastSysError());
            s_->outFd.reset();
            return fail(e);
        }
    }
}

Result<int> Process::wait() {
    if (!s_) return fail("no hay proceso");
    {
        base::MutexLock lk(s_->mu);
        if (s_->reaped) return s_->exitCode;
    }
    // Wait without reaping, so kill() can still tell a live pid from a reused one.
    siginfo_t si{};
    while (::waitid(P_PID, static_cast<id_t>(s_->pid), &si, WEXITED | WNOWAIT) != 0) {
        if (errno == EINTR) continue;
        if (errno == ECHILD) break;  // another waiter reaped it
        return fail(errorf("no se pudo esperar al proceso: %w", lastSysError()));
    }
    return s_->reap();
}

Result<std::optional<int>> Process::waitFor(std::chrono::milliseconds timeout) {
    if (!s_) return fail("no hay proceso");
    {
        base::MutexLock lk(s_->mu);
        if (s_->reaped) return std::optional<int>(s_->exitCode);
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto ended = [&]() -> Result<bool> {
        siginfo_t si{};
        si.si_pid = 0;
        if (::waitid(P_PID, static_cast<id_t>(s_->pid), &si, WEXITED | WNOWAIT | WNOHANG) != 0) {
            if (errno == EINTR) return false;
            if (errno == ECHILD) return true;
            return fail(errorf("no se pudo esperar al proceso: %w", lastSysError()));
        }
        return si.si_pid != 0;
    };
    auto sleepStep = std::chrono::milliseconds(1);
    while (true) {
        auto done = ended();
        if (!done) return fail(done.error());
        if (*done) return std::optional<int>(s_->reap());
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::optional<int>();
        if (s_->pidFd.valid()) {
            pollfd p{s_->pidFd.get(), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1'000'000)));
        } else {
            std::this_thread::sleep_for(std::min(left, sleepStep));
            sleepStep = std::min(sleepStep * 2, std::chrono::milliseconds(50));
        }
    }
}

Result<void> Process::kill() {
    if (!s_) return fail("no hay proceso");
    base::MutexLock lk(s_->mu);
    if (s_->reaped) return ok();
    if (::kill(s_->pid, SIGKILL) != 0 && errno != ESRCH) {
        return fail(errorf("no se pudo terminar el proceso: %w", lastSysError()));
    }
    return ok();
}

}  // namespace velmora::process
