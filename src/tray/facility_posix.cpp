// The native build has no notification area. The loop waits for Quit or for
// SIGINT / SIGTERM, which quit the same way; the menu is offered on a Unix
// socket in the agent folder ("tray.sock"), for the user alone: "menu" lists the
// lines, "click ID" clicks one, as a person would on a desktop's tray, and
// "click ID yes" clicks one and gives the confirmation the click asks for. The
// click's handler runs on the loop's thread; the click is answered once its
// action (wherever the handler put it) has let go of the answer, with what a
// desktop would have shown. The same poll waits for the dialogs' processes
// (zenity), over their output pipes and pidfds. Connections are served side by side by the loop
// itself: each has a short limit for its whole request, so a slow or silent
// client holds nobody.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <list>
#include <map>

#include "base/mutex.h"
#include "base/format.h"

#include "tray/facility_posix.h"
#include "tray/facility_menu.h"

namespace velmora::tray {

namespace {

// The write end of the running loop's pipe; the handler may only write to it.
std::atomic<int> gSignalFd{-1};

void onSignal(int) {
    const int saved = errno;
    const int fd = gSignalFd.load();
    if (fd >= 0 && ::write(fd, "S", 1) < 0) {
        // Full pipe: a wake-up is already pending.
    }
    errno = saved;
}

void listEntries(const std::vector<MenuEntry>& entries, int depth, std::string& out) {
    for (const MenuEntry& e : entries) {
        if (e.separator) continue;
        out += std::string(static_cast<size_t>(depth) * 2, ' ');
        out += std::to_string(e.id);
        out += '\t';
        out += e.visible ? (e.enabled ? "on" : "off") : "hidden";
        out += '\t';
        for (char c : e.title) out += (static_cast<unsigned char>(c) < 0x20) ? ' ' : c;
        out += '\n';
        listEntries(e.children, depth + 1, out);
    }
}

// The listening socket.
base::Result<int> listenAt(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        return base::fail(base::errorf("la ruta es demasiado larga (%d bytes)", path.size()));
    }
    path.copy(addr.sun_path, path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return base::fail(base::lastSysError("socket"));
    // Only the copy holding the single-instance lock gets here: a socket file
    // left behind is a dead copy's.
    ::unlink(path.c_str());
    const mode_t old = ::umask(0177);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    const int bindCode = bound ? 0 : base::lastSysCode();
    ::umask(old);
    if (!bound || ::listen(fd, 16) != 0) {
        auto err = bound ? base::lastSysError("listen") : base::sysError(bindCode, "bind");
        ::close(fd);
        return base::fail(err);
    }
    return fd;
}

class headlessFacility final : public Facility {
public:
    headlessFacility(std::string controlPath, std::chrono::milliseconds socketRetry)
        : controlPath_(std::move(controlPath)), socketRetry_(socketRetry) {}

    base::Result<void> Run(std::function<void()> onReady, std::function<void()> onExit) override {
        bool early = false;
        {
            base::MutexLock lk(mu_);
            if (ran_) return base::fail("la bandeja ya está corriendo");
            ran_ = true;
            early = quitting_;
            if (!early) onExit_ = std::move(onExit);
        }
        if (early) {
            // Quit came before the loop: nothing to wait for.
            menu_.closeClicks();
            if (onExit) onExit();
            core_.close();
            return base::ok();
        }

        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            auto err = base::lastSysError();
            dropExit();
            core_.close();
            return base::fail(base::errorf("no se pudo preparar la bandeja: %w", err));
        }
        ::fcntl(fds[1], F_SETFL, O_NONBLOCK);  // the handler must never block
        int none = -1;
        if (!gSignalFd.compare_exchange_strong(none, fds[1])) {
            ::close(fds[0]);
            ::close(fds[1]);
            dropExit();
            core_.close();
            return base::fail("otra bandeja ya atiende las señales de este proceso");
        }
        struct sigaction sa {};
        struct sigaction oldInt {};
        struct sigaction oldTerm {};
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &sa, &oldInt);
        ::sigaction(SIGTERM, &sa, &oldTerm);
        {
            base::MutexLock rl(replies_->mu);
            replies_->wakeFd = fds[1];
        }
        {
            base::MutexLock lk(mu_);
            wakeFd_ = fds[1];
            // A Quit since the check above ran onExit but found no loop to wake.
            if (exited_ && ::write(fds[1], "Q", 1) < 0) {
            }
        }
        core_.setWake([this] { wake("P"); });

        // Before onReady: whoever hears the agent is ready may use the menu.
        // Requests that come meanwhile wait in the backlog until the loop serves.
        int control = openControl();
        onReady();

        serveLoop(fds[0], control);
        // The dialogs still open go with the loop.
        core_.close();
        if (control >= 0) {
            ::close(control);
            ::unlink(controlPath_.c_str());
        }

        ::sigaction(SIGINT, &oldInt, nullptr);
        ::sigaction(SIGTERM, &oldTerm, nullptr);
        gSignalFd.store(-1);
        {
            base::MutexLock lk(mu_);
            wakeFd_ = -1;
        }
        {
            base::MutexLock lk(replies_->mu);
            replies_->wakeFd = -1;
        }
        ::close(fds[0]);
        ::close(fds[1]);
        return base::ok();
    }

    bool post(std::function<void()> task, std::string what = {}) override {
        return core_.post(std::move(task), std::move(what));
    }
    void Spawn(process::Command cmd, ChildDone done) override { core_.spawn(std::move(cmd), std::move(done)); }
    bool EndDialogs(base::SteadyClock::time_point deadline) override { return core_.endChildren(deadline); }

    void SetLogger(std::shared_ptr<base::Logger> logger) override { logger_ = std::move(logger); }

    void SetIcon(const Bytes&) override {}
    void SetTooltip(std::string_view) override {}
    MenuItem* AddItem(std::string_view title, std::string_view tooltip) override { return menu_.add(title, tooltip); }
    void AddSeparator() override { menu_.addSeparator(); }

    void Quit() override { quitBy(QuitCause::person); }

    QuitCause quitCause() const override {
        base::MutexLock lk(mu_);
        return cause_;
    }

private:
    void quitBy(QuitCause why) {
        menu_.closeClicks();
        std::function<void()> exit;
        {
            base::MutexLock lk(mu_);
            if (quitting_) return;
            quitting_ = true;
            cause_ = why;
            exit = std::move(onExit_);
            onExit_ = nullptr;
        }
        // Before the loop is told to end: answers that onExit lets go (clicks
        // that will not be served) still go out.
        if (exit) exit();
        base::MutexLock lk(mu_);
        exited_ = true;
        if (wakeFd_ >= 0 && ::write(wakeFd_, "Q", 1) < 0) {
            // Full pipe: the loop is awake already.
        }
    }

private:
    void wake(const char* why) {
        base::MutexLock lk(mu_);
        if (wakeFd_ >= 0 && ::write(wakeFd_, why, 1) < 0) {
            // Full pipe: the loop is awake already.
        }
    }

    using steady = std::chrono::steady_clock;

    // The whole request (one line) must come within this; the answer of a click
    // may take as long as its action (a test print, an update check).
    static constexpr auto kRequestLimit = std::chrono::seconds(2);
    static constexpr auto kAnswerLimit = std::chrono::seconds(60);
    static constexpr auto kSendLimit = std::chrono::seconds(2);
    static constexpr size_t kMaxConnections = 16;
    static constexpr size_t kMaxLine = 64;

    // Answers of clicks, handed over by whichever task ends the click's action.
    struct Replies {
        base::Mutex mu;
        int wakeFd GUARDED_BY(mu) = -1;
        std::map<uint64_t, std::string> ready GUARDED_BY(mu);  // connection key -> reply
    };

    struct Conn {
        int fd = -1;
        uint64_t key = 0;
        enum class State { Reading, Waiting, Sending } state = State::Reading;
        steady::time_point deadline;
        std::string in;
        std::string out;
    };

    // The menu's socket, or -1 (no folder, or refused: then tried again every
    // socketRetry_, and the refusal logged once). Printing needs no menu; the
    // agent still quits on a signal meanwhile.
    int openControl() {
        if (controlPath_.empty()) return -1;
        nextSocketTry_ = steady::now() + socketRetry_;
        auto fd = listenAt(controlPath_);
        if (fd) {
            if (std::exchange(socketTroubleLogged_, false) && logger_) {
                logger_->printf("el menú de la bandeja ya atiende en %s", controlPath_);
            }
            return *fd;
        }
        if (!std::exchange(socketTroubleLogged_, true) && logger_) {
            logger_->printf("no se pudo abrir el menú de la bandeja en %s: %v; el agente imprime igual y vuelve a "
                            "intentarlo",
                            controlPath_, fd.error());
        }
        return -1;
    }

    void serveLoop(int wake, int& control) {
        std::list<Conn> conns;
        for (;;) {
            std::vector<pollfd> p;
            p.push_back({wake, POLLIN, 0});
            const bool listening = control >= 0 && conns.size() < kMaxConnections;
            if (listening) p.push_back({control, POLLIN, 0});
            for (process::Waitable w : core_.waitables()) p.push_back({w, POLLIN, 0});
            const size_t first = p.size();
            auto now = steady::now();
            // A child without a pidfd is looked at every little while.
            int timeout = core_.needsPolling() ? 50 : -1;
            const bool retrying = control < 0 && !controlPath_.empty();
            if (retrying) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(nextSocketTry_ - now).count();
                const int ms = left < 0 ? 0 : static_cast<int>(left);
                if (timeout < 0 || ms < timeout) timeout = ms;
            }
            for (const Conn& c : conns) {
                short ev = 0;
                if (c.state == Conn::State::Reading) ev = POLLIN;
                if (c.state == Conn::State::Sending) ev = POLLOUT;
                p.push_back({c.fd, ev, 0});
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(c.deadline - now).count();
                const int ms = left < 0 ? 0 : static_cast<int>(left);
                if (timeout < 0 || ms < timeout) timeout = ms;
            }
            const int n = ::poll(p.data(), p.size(), timeout);
            if (n < 0 && errno != EINTR) {
                Quit();
                break;
            }
            if (n > 0 && p[0].revents != 0) {
                char buf[64];
                const ssize_t r = ::read(wake, buf, sizeof buf);
                if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) Quit();
                for (ssize_t i = 0; i < r; ++i) {
                    if (buf[i] == 'S') quitBy(QuitCause::system);
                }
            }
            core_.runPosted();
            core_.serviceChildren();
            takeReplies(conns);
            now = steady::now();
            size_t i = first;
            for (auto it = conns.begin(); it != conns.end(); ++i) {
                const short rev = n > 0 ? p[i].revents : 0;
                if (step(*it, rev, now)) {
                    ++it;
                } else {
                    ::close(it->fd);
                    it = conns.erase(it);
                }
            }
            if (listening && n > 0 && (p[1].revents & POLLIN) != 0) accept(control, conns);
            {
                base::MutexLock lk(mu_);
                if (exited_) break;
            }
            if (retrying && now >= nextSocketTry_) control = openControl();
        }
        // The loop ends: answers ready (Salir's own among them) go out if the
        // socket takes them at once; the rest are cut off.
        takeReplies(conns);
        for (Conn& c : conns) {
            if (c.state == Conn::State::Sending) (void)!::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
            ::close(c.fd);
        }
        base::MutexLock lk(replies_->mu);
        replies_->ready.clear();
    }

    void accept(int listener, std::list<Conn>& conns) {
        const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) return;
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
            ::close(c);
            return;
        }
        Conn conn;
        conn.fd = c;
        conn.key = ++lastKey_;
        conn.deadline = steady::now() + kRequestLimit;
        conns.push_back(std::move(conn));
    }

    void takeReplies(std::list<Conn>& conns) {
        std::map<uint64_t, std::string> ready;
        {
            base::MutexLock lk(replies_->mu);
            ready.swap(replies_->ready);
        }
        for (auto& [key, text] : ready) {
            for (Conn& c : conns) {
                if (c.key != key || c.state != Conn::State::Waiting) continue;
                reply(c, std::move(text));
                break;
            }
        }
    }

    void reply(Conn& c, std::string text) {
        c.out = std::move(text);
        c.state = Conn::State::Sending;
        c.deadline = steady::now() + kSendLimit;
    }

    // Moves one connection on; false when it is done with.
    bool step(Conn& c, short rev, steady::time_point now) {
        switch (c.state) {
            case Conn::State::Reading: {
                bool eof = false;
                if ((rev & (POLLIN | POLLHUP | POLLERR)) != 0) {
                    char buf[kMaxLine];
                    const ssize_t r = ::read(c.fd, buf, sizeof buf);
                    if (r > 0) c.in.append(buf, static_cast<size_t>(r));
                    if (r == 0) eof = true;
                    if (r < 0 && errno != EINTR && errno != EAGAIN) return false;
                }
                const size_t nl = c.in.find('\n');
                if (nl == std::string::npos && !eof && c.in.size() <= kMaxLine) {
                    // Still typing: only until the request limit.
                    return now < c.deadline;
                }
                std::string line = nl == std::string::npos ? c.in : c.in.substr(0, nl);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (c.in.size() > kMaxLine && nl == std::string::npos) line.clear();
                request(c, line);
                break;
            }
            case Conn::State::Waiting:
                // The caller hung up: the click goes on, its answer is dropped.
                if ((rev & (POLLHUP | POLLERR)) != 0) return false;
                if (now >= c.deadline) {
                    reply(c, "ok\nSigue en curso; lo que pase queda en el registro del agente.\n");
                    break;
                }
                return true;
            case Conn::State::Sending:
                if ((rev & (POLLHUP | POLLERR)) != 0) return false;
                break;
        }
        if (c.state == Conn::State::Sending) {
            const ssize_t w = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
            if (w > 0) c.out.erase(0, static_cast<size_t>(w));
            if (w < 0 && errno != EAGAIN && errno != EINTR) return false;
            if (c.out.empty()) return false;
            return now < c.deadline;
        }
        return true;
    }

    void request(Conn& c, const std::string& line) {
        if (line == "menu") {
            std::string listing;
            listEntries(menu_.snapshot(), 0, listing);
            reply(c, std::move(listing));
            return;
        }
        int id = 0;
        bool confirmed = false;
        if (!parseClick(line, id, confirmed)) {
            reply(c, "?\nPedidos: menu, click ID, click ID yes\n");
            return;
        }
        auto answer = std::make_shared<ClickAnswer>(id, confirmed, [r = replies_, key = c.key](std::string text) {
            base::MutexLock lk(r->mu);
            r->ready[key] = std::move(text);
            if (r->wakeFd >= 0 && ::write(r->wakeFd, "R", 1) < 0) {
                // Full pipe: the loop is awake already.
            }
        });
        c.state = Conn::State::Waiting;
        c.deadline = steady::now() + kAnswerLimit;
        if (!menu_.clickShown(id, answer)) {
            reply(c, "no\nEsa línea no se puede elegir ahora: pedí el menú para ver cuáles están activas.\n");
        }
    }

    // "click ID" or "click ID yes"; ID in decimal, 1 to 100000.
    static bool parseClick(std::string_view line, int& id, bool& confirmed) {
        if (!line.starts_with("click ")) return false;
        line.remove_prefix(6);
        confirmed = false;
        if (line.ends_with(" yes")) {
            confirmed = true;
            line.remove_suffix(4);
        }
        if (line.empty() || line.size() > 6) return false;
        id = 0;
        for (char ch : line) {
            if (ch < '0' || ch > '9') return false;
            id = id * 10 + (ch - '0');
        }
        return id >= 1 && id <= 100000;
    }

    void dropExit() {
        base::MutexLock lk(mu_);
        onExit_ = nullptr;
    }

    mutable base::Mutex mu_;
    bool ran_ GUARDED_BY(mu_) = false;
    bool quitting_ GUARDED_BY(mu_) = false;
    QuitCause cause_ GUARDED_BY(mu_) = QuitCause::person;
    bool exited_ GUARDED_BY(mu_) = false;  // onExit has run: the loop may end
    std::function<void()> onExit_ GUARDED_BY(mu_);
    int wakeFd_ GUARDED_BY(mu_) = -1;
    Menu menu_;
    uint64_t lastKey_ = 0;  // the loop's alone
    const std::shared_ptr<Replies> replies_ = std::make_shared<Replies>();
    const std::string controlPath_;
    const std::chrono::milliseconds socketRetry_;
    // The loop's alone.
    steady::time_point nextSocketTry_;
    bool socketTroubleLogged_ = false;
    std::shared_ptr<base::Logger> logger_;
    loopCore core_;
};

}  // namespace

std::shared_ptr<Facility> newHeadlessFacility(const std::string& folder, std::chrono::milliseconds socketRetry) {
    return std::make_shared<headlessFacility>(folder.empty() ? std::string() : folder + "/tray.sock", socketRetry);
}

std::shared_ptr<Facility> newFacility(const std::string& folder) {
    return newHeadlessFacility(folder, std::chrono::seconds(10));
}

}  // namespace velmora::tray
