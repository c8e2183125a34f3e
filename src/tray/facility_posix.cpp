// The native build has no notification area. The loop waits for Quit or for
// SIGINT / SIGTERM, which quit the same way; the menu is offered on a Unix
// socket in the agent folder ("tray.sock"), for the user alone: "menu" lists the
// lines, "click ID" clicks one, as a person would on a desktop's tray.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#include "base/format.h"

#include "tray/facility.h"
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

// The listening socket; -1 when there is none.
int listenAt(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) return -1;
    path.copy(addr.sun_path, path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    // Only the copy holding the single-instance lock gets here: a socket file
    // left behind is a dead copy's.
    ::unlink(path.c_str());
    const mode_t old = ::umask(0177);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::umask(old);
    if (!bound || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class headlessFacility final : public Facility {
public:
    explicit headlessFacility(std::string controlPath) : controlPath_(std::move(controlPath)) {}

    base::Result<void> Run(std::function<void()> onReady, std::function<void()> onExit) override {
        bool early = false;
        {
            std::lock_guard lk(mu_);
            if (ran_) return base::fail("la bandeja ya está corriendo");
            ran_ = true;
            early = quitting_;
            if (!early) onExit_ = std::move(onExit);
        }
        if (early) {
            // Quit came before the loop: nothing to wait for.
            menu_.closeClicks();
            if (onExit) onExit();
            return base::ok();
        }

        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            auto err = base::lastSysError();
            dropExit();
            return base::fail(base::errorf("no se pudo preparar la bandeja: %w", err));
        }
        ::fcntl(fds[1], F_SETFL, O_NONBLOCK);  // the handler must never block
        int none = -1;
        if (!gSignalFd.compare_exchange_strong(none, fds[1])) {
            ::close(fds[0]);
            ::close(fds[1]);
            dropExit();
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
            std::lock_guard lk(mu_);
            wakeFd_ = fds[1];
            // A Quit since the check above ran onExit but found no loop to wake.
            if (quitting_ && ::write(fds[1], "Q", 1) < 0) {
            }
        }

        // Before onReady: whoever hears the agent is ready may use the menu.
        const int control = listenAt(controlPath_);
        try {
            std::thread(onReady).detach();
        } catch (const std::system_error&) {
            onReady();
        }

        for (;;) {
            pollfd p[2] = {{fds[0], POLLIN, 0}, {control, POLLIN, 0}};
            const int n = ::poll(p, control >= 0 ? 2 : 1, -1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                Quit();
                break;
            }
            if (control >= 0 && (p[1].revents & POLLIN) != 0) serve(control);
            if (p[0].revents != 0) {
                char c = 0;
                const ssize_t r = ::read(fds[0], &c, 1);
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0 || c == 'S') Quit();
            }
            std::lock_guard lk(mu_);
            if (quitting_) break;
        }
        if (control >= 0) {
            ::close(control);
            ::unlink(controlPath_.c_str());
        }

        ::sigaction(SIGINT, &oldInt, nullptr);
        ::sigaction(SIGTERM, &oldTerm, nullptr);
        gSignalFd.store(-1);
        {
            std::lock_guard lk(mu_);
            wakeFd_ = -1;
        }
        ::close(fds[0]);
        ::close(fds[1]);
        return base::ok();
    }

    void SetIcon(const Bytes&) override {}
    void SetTooltip(std::string_view) override {}
    MenuItem* AddItem(std::string_view title, std::string_view tooltip) override { return menu_.add(title, tooltip); }
    void AddSeparator() override { menu_.addSeparator(); }

    void Quit() override {
        std::function<void()> exit;
        {
            std::lock_guard lk(mu_);
            if (quitting_) return;
            quitting_ = true;
            exit = std::move(onExit_);
            onExit_ = nullptr;
            if (wakeFd_ >= 0 && ::write(wakeFd_, "Q", 1) < 0) {
                // Full pipe: the loop is awake already.
            }
        }
        menu_.closeClicks();
        if (exit) exit();
    }

private:
    // One request of one client; a client that says nothing for two seconds is
    // dropped, so it cannot hold the loop.
    void serve(int listener) {
        const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
            ::close(c);
            return;
        }
        std::string line;
        while (line.size() < 64 && line.find('\n') == std::string::npos) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 2000) <= 0) break;
            char buf[64];
            const ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<size_t>(n));
        }
        line = line.substr(0, line.find('\n'));
        std::string reply;
        if (line == "menu") {
            listEntries(menu_.snapshot(), 0, reply);
        } else if (line.rfind("click ", 0) == 0) {
            int id = 0;
            for (char ch : line.substr(6)) {
                if (ch < '0' || ch > '9' || id > 100000) {
                    id = 0;
                    break;
                }
                id = id * 10 + (ch - '0');
            }
            reply = menu_.clickShown(id) ? "ok\n" : "no\n";
        } else {
            reply = "?\n";
        }
        (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(c);
    }

    void dropExit() {
        std::lock_guard lk(mu_);
        onExit_ = nullptr;
    }

    std::mutex mu_;
    bool ran_ = false;
    bool quitting_ = false;
    std::function<void()> onExit_;
    int wakeFd_ = -1;
    Menu menu_;
    const std::string controlPath_;
};

}  // namespace

std::shared_ptr<Facility> newFacility(const std::string& folder) {
    return std::make_shared<headlessFacility>(folder.empty() ? std::string() : folder + "/tray.sock");
}

}  // namespace velmora::tray
