// The headless facility of the native build: it quits on SIGINT or SIGTERM as on
// Quit, running the exit callback once, and gives the signals back afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <poll.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "testutil.h"
#include "tray/facility_posix.h"
#include "tray_fakes.h"

namespace velmora::tray {
namespace {

using namespace std::chrono_literals;

struct Running {
    explicit Running(const std::string& folder = "") : f(newFacility(folder)) {}
    std::shared_ptr<Facility> f;
    std::atomic<int> exits{0};
    std::function<void()> onExit;  // what else the exit callback does
    std::promise<void> ready;
    std::future<base::Result<void>> loop;

    void start() {
        auto readyFuture = ready.get_future();
        loop = std::async(std::launch::async, [this] {
            return f->Run([this] { ready.set_value(); },
                          [this] {
                              ++exits;
                              if (onExit) onExit();
                          });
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
        // The system asked, not a person: the agent logs it so.
        EXPECT_EQ(r.f->quitCause(), QuitCause::system);
        r.f->Quit();
        EXPECT_EQ(r.exits.load(), 1);
        EXPECT_EQ(r.f->quitCause(), QuitCause::system);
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
    EXPECT_EQ(r.f->quitCause(), QuitCause::person);
}

TEST(FacilityPosix, QuitBeforeRun) {
    auto f = newFacility();
    int exits = 0;
    f->Quit();
    auto r = f->Run([] { ADD_FAILURE() << "no ready callback after a quit"; }, [&] { ++exits; });
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(exits, 1);
}

// A client of the menu socket, connected.
int connectTo(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Everything the socket says until it closes (or "timeout" after limit).
std::string readAll(int fd, std::chrono::milliseconds limit = 10s) {
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buf[256];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0) out += "timeout";
        break;
    }
    return out;
}

// One request on the menu socket; the whole answer.
std::string ask(const std::string& path, const std::string& request) {
    const int fd = connectTo(path);
    if (fd < 0) return "connect failed";
    (void)!::write(fd, request.data(), request.size());
    ::shutdown(fd, SHUT_WR);  // as printf | socat does
    std::string out = readAll(fd);
    ::close(fd);
    return out;
}

struct MenuFixture {
    testutil::TempDir dir;
    std::string sock = dir.path() + "/tray.sock";
    Running r{dir.path()};
    MenuItem* status = nullptr;
    MenuItem* cocina = nullptr;

    MenuFixture() {
        status = r.f->AddItem("Parrilla: en línea", "");
        status->Disable();
        r.f->AddSeparator();
        MenuItem* test = r.f->AddItem("Imprimir prueba", "");
        cocina = test->AddSubItem("Cocina", "");
        MenuItem* hidden = test->AddSubItem("", "");
        hidden->Hide();
    }
    ~MenuFixture() {
        r.f->Quit();
        r.ended();
    }
    // Answers the clicks of item with their confirmation and the given texts.
    void answerClicks(MenuItem* item, std::string title, std::string message) {
        item->OnClick([title, message](std::shared_ptr<ClickAnswer> a) {
            a->say(title, message + (a->confirmed() ? " (confirmado)" : ""));
        });
    }
};

TEST(FacilityPosix, MenuSocketListsAndClicksShownLinesOnly) {
    MenuFixture m;
    m.answerClicks(m.cocina, "Prueba enviada", "Se mandó un ticket a \"Cocina\".\nRevisá el rollo.");
    m.r.start();

    struct stat st {};
    ASSERT_EQ(::stat(m.sock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string listing = "1\toff\tParrilla: en línea\n3\ton\tImprimir prueba\n  4\ton\tCocina\n  5\thidden\t\n";
    const std::string notNow = "no\nEsa línea no se puede elegir ahora: pedí el menú para ver cuáles están activas.\n";
    const std::string unknown = "?\nPedidos: menu, click ID, click ID yes\n";
    const std::string sent = "ok\nPrueba enviada\nSe mandó un ticket a \"Cocina\".\nRevisá el rollo.";
    struct {
        std::string request, reply;
    } cases[] = {
        {"menu\n", listing},
        {"menu\r\n", listing},  // a terminal's line end
        {"menu", listing},       // no line end, then the client's end of the stream
        {"click 4\n", sent + "\n"},
        {"click 4\r\n", sent + "\n"},
        {"click 4 yes\n", sent + " (confirmado)\n"},
        {"click 1\n", notNow},
        {"click 5\n", notNow},
        {"click 2\n", notNow},
        {"click 99\n", notNow},
        {"click -4\n", unknown},
        {"click 99999999999\n", unknown},
        {"click 4 no\n", unknown},
        {"borrar\n", unknown},
        {std::string(100, 'x') + "\n", unknown},
    };
    for (auto& c : cases) EXPECT_EQ(ask(m.sock, c.request), c.reply) << c.request;
}

// Clients that say nothing, or trickle, hold nobody else; each is cut off once
// its whole request has taken too long.
TEST(FacilityPosix, SlowClientsHoldNobody) {
    MenuFixture m;
    m.answerClicks(m.cocina, "Prueba enviada", "listo");
    m.r.start();

    std::vector<int> silent;
    for (int i = 0; i < 10; ++i) silent.push_back(connectTo(m.sock));
    const int trickle = connectTo(m.sock);
    ASSERT_EQ(::write(trickle, "me", 2), 2);

    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ask(m.sock, "click 4\n"), "ok\nPrueba enviada\nlisto\n");
    EXPECT_THAT(ask(m.sock, "menu\n"), ::testing::StartsWith("1\toff"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);

    // The trickler sends a byte now and then; the limit is on the whole line.
    const auto t1 = std::chrono::steady_clock::now();
    std::string cut;
    for (int i = 0; i < 10 && cut.empty(); ++i) {
        std::this_thread::sleep_for(400ms);
        if (::send(trickle, "n", 1, MSG_NOSIGNAL) != 1) cut = "closed";
        pollfd p{trickle, POLLIN, 0};
        if (::poll(&p, 1, 0) == 1) cut = readAll(trickle, 100ms).empty() ? "closed" : "answered";
    }
    EXPECT_EQ(cut, "closed");
    EXPECT_LT(std::chrono::steady_clock::now() - t1, 3s);
    for (int fd : silent) EXPECT_EQ(readAll(fd, 3s), "");  // cut off too, without an answer
    for (int fd : silent) ::close(fd);
    ::close(trickle);
}

// A menu socket that cannot be opened (here: its folder is not there yet) does
// not hold the agent: ready comes at once, the refusal is logged once, and a
// later try opens it.
TEST(FacilityPosix, AMenuSocketRefusedIsTriedAgain) {
    testutil::TempDir dir;
    const std::string folder = dir.path() + "/agente";
    auto sink = std::make_shared<testing::MemorySink>();
    Running r;
    r.f = newHeadlessFacility(folder, 20ms);
    r.f->SetLogger(std::make_shared<base::Logger>(std::vector<std::shared_ptr<base::LogSink>>{sink}));
    MenuItem* status = r.f->AddItem("Parrilla: en línea", "");
    status->Disable();
    r.start();
    std::this_thread::sleep_for(100ms);  // several refused tries
    EXPECT_EQ(ask(folder + "/tray.sock", "menu\n"), "connect failed");
    auto lines = sink->lines();
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_THAT(lines[0], ::testing::HasSubstr("no se pudo abrir el menú de la bandeja en " + folder + "/tray.sock: "));
    EXPECT_THAT(lines[0], ::testing::EndsWith("; el agente imprime igual y vuelve a intentarlo"));

    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    std::string listing;
    for (int i = 0; i < 200 && listing != "1\toff\tParrilla: en línea\n"; ++i) {
        std::this_thread::sleep_for(10ms);
        listing = ask(folder + "/tray.sock", "menu\n");
    }
    EXPECT_EQ(listing, "1\toff\tParrilla: en línea\n");
    lines = sink->lines();
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[1], "el menú de la bandeja ya atiende en " + folder + "/tray.sock");
    r.f->Quit();
    r.ended();
    struct stat st {};
    EXPECT_NE(::stat((folder + "/tray.sock").c_str(), &st), 0);  // removed at the end
}

// A caller that hangs up before its click is answered loses the answer only.
TEST(FacilityPosix, CallerGoneBeforeTheAnswer) {
    MenuFixture m;
    std::promise<std::shared_ptr<ClickAnswer>> taken;
    auto takenFuture = taken.get_future();
    // The handler hands the answer on, as the tray does to its worker.
    m.cocina->OnClick([&](std::shared_ptr<ClickAnswer> a) { taken.set_value(std::move(a)); });
    m.r.start();
    const int fd = connectTo(m.sock);
    ASSERT_EQ(::write(fd, "click 4\n", 8), 8);
    ASSERT_EQ(takenFuture.wait_for(10s), std::future_status::ready);
    ::close(fd);
    auto a = takenFuture.get();
    a->say("Prueba enviada", "tarde");
    a = nullptr;  // delivered to nobody
    EXPECT_THAT(ask(m.sock, "menu\n"), ::testing::StartsWith("1\toff"));
}

// A click still waiting for its action when the agent quits is told so: what
// the exit callback lets go still goes out before the loop ends.
TEST(FacilityPosix, UntakenClickIsToldTheAgentQuits) {
    MenuFixture m;
    std::mutex mu;
    std::shared_ptr<ClickAnswer> waiting;
    std::promise<void> clicked;
    m.cocina->OnClick([&](std::shared_ptr<ClickAnswer> a) {
        std::lock_guard lk(mu);
        waiting = std::move(a);
        clicked.set_value();
    });
    m.r.onExit = [&] {
        std::lock_guard lk(mu);
        if (waiting) waiting->say("", kClickNotServed, ClickAnswer::Kind::Failed);
        waiting = nullptr;
    };
    m.r.start();
    auto reply = std::async(std::launch::async, [&] { return ask(m.sock, "click 4\n"); });
    ASSERT_EQ(clicked.get_future().wait_for(10s), std::future_status::ready);
    ASSERT_EQ(reply.wait_for(50ms), std::future_status::timeout);
    m.r.f->Quit();
    EXPECT_EQ(reply.get(), "error\nEl agente se está cerrando: el clic no se atendió.\n");
}

}  // namespace
}  // namespace velmora::tray
