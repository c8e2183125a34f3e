// The headless facility of the native build: it quits on SIGINT or SIGTERM as on
// Quit, running the exit callback once, and gives the signals back afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "testutil.h"
#include "tray/facility.h"

namespace velmora::tray {
namespace {

using namespace std::chrono_literals;

struct Running {
    explicit Running(const std::string& folder = "") : f(newFacility(folder)) {}
    std::shared_ptr<Facility> f;
    std::atomic<int> exits{0};
    std::promise<void> ready;
    std::future<base::Result<void>> loop;

    void start() {
        auto readyFuture = ready.get_future();
        loop = std::async(std::launch::async, [this] {
            return f->Run([this] { ready.set_value(); }, [this] { ++exits; });
        });
        ASSERT_EQ(readyFuture.wait_for(10s), std::future_status::ready);
    }
    void ended() {
        ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(loop.get().has_value());
    }
};

void (*handlerOf(int sig))(int) {
    struct sigaction sa {};
    sigaction(sig, nullptr, &sa);
    return sa.sa_handler;
}

TEST(FacilityPosix, SignalQuitsOnceAndIsGivenBack) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        auto before = handlerOf(sig);
        auto beforeInt = handlerOf(SIGINT);
        auto beforeTerm = handlerOf(SIGTERM);
        Running r;
        r.start();
        ASSERT_NE(handlerOf(sig), before);
        ASSERT_EQ(::kill(::getpid(), sig), 0);
        r.ended();
        EXPECT_EQ(r.exits.load(), 1);
        r.f->Quit();
        EXPECT_EQ(r.exits.load(), 1);
        EXPECT_EQ(handlerOf(SIGINT), beforeInt);
        EXPECT_EQ(handlerOf(SIGTERM), beforeTerm);
    }
}

TEST(FacilityPosix, QuitFromOtherThreadsRunsExitOnce) {
    Running r;
    r.start();
    auto a = std::async(std::launch::async, [&] { r.f->Quit(); });
    auto b = std::async(std::launch::async, [&] { r.f->Quit(); });
    a.get();
    b.get();
    r.ended();
    EXPECT_EQ(r.exits.load(), 1);
}

TEST(FacilityPosix, QuitBeforeRun) {
    auto f = newFacility();
    int exits = 0;
    f->Quit();
    auto r = f->Run([] { ADD_FAILURE() << "no ready callback after a quit"; }, [&] { ++exits; });
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(exits, 1);
}

TEST(FacilityPosix, ClicksEndWithTheLoop) {
    Running r;
    MenuItem* item = r.f->AddItem("Salir", "");
    r.start();
    auto waiter = std::async(std::launch::async, [&] { return item->Clicked().wait(); });
    r.f->Quit();
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(waiter.get());
    r.ended();
}

// One request on the menu socket; the whole answer.
std::string ask(const std::string& path, const std::string& request) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return "connect failed";
    }
    (void)!::write(fd, request.data(), request.size());
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

TEST(FacilityPosix, MenuSocketListsAndClicksShownLinesOnly) {
    testutil::TempDir dir;
    const std::string sock = dir.path() + "/tray.sock";
    Running r(dir.path());
    MenuItem* status = r.f->AddItem("Parrilla: en línea", "");
    status->Disable();
    r.f->AddSeparator();
    MenuItem* test = r.f->AddItem("Imprimir prueba", "");
    MenuItem* cocina = test->AddSubItem("Cocina", "");
    MenuItem* hidden = test->AddSubItem("", "");
    hidden->Hide();
    r.start();

    struct stat st {};
    ASSERT_EQ(::stat(sock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ask(sock, "menu\n"), "1\toff\tParrilla: en línea\n3\ton\tImprimir prueba\n  4\ton\tCocina\n  5\thidden\t\n");
    struct {
        std::string request, reply;
    } cases[] = {
        {"click 4\n", "ok\n"},  {"click 1\n", "no\n"}, {"click 5\n", "no\n"},          {"click 2\n", "no\n"},
        {"click 99\n", "no\n"}, {"click -4\n", "no\n"}, {"click 99999999999\n", "no\n"}, {"borrar\n", "?\n"},
    };
    for (auto& c : cases) EXPECT_EQ(ask(sock, c.request), c.reply) << c.request;
    EXPECT_TRUE(cocina->Clicked().wait());  // exactly the one good click

    r.f->Quit();
    r.ended();
    EXPECT_NE(::stat(sock.c_str(), &st), 0);  // removed with the loop
}

}  // namespace
}  // namespace velmora::tray
