// The native build has no notification area: the menu is kept but never shown,
// and the loop waits for Quit or for SIGINT / SIGTERM, which quit the same way.
#include <fcntl.h>
#include <signal.h>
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

class headlessFacility final : public Facility {
public:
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

        try {
            std::thread(onReady).detach();
        } catch (const std::system_error&) {
            onReady();
        }

        for (;;) {
            char c = 0;
            const ssize_t n = ::read(fds[0], &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || c == 'S') Quit();
            std::lock_guard lk(mu_);
            if (quitting_) break;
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
};

}  // namespace

std::shared_ptr<Facility> newFacility() { return std::make_shared<headlessFacility>(); }

}  // namespace velmora::tray
