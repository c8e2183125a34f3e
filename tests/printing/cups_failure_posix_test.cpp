// What the CUPS backend says when the server ends a connection under a
// request: a server that answers only questions about the queue and drops
// every other request (as one that restarts or dies mid-request does). libcups
// reports that with the text of an empty system code; the agent must not pass
// it on as the reason.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "printing/backend.h"
#include "testutil.h"

namespace velmora::printing {
namespace {

// IPP operation code of Get-Printer-Attributes, the only request the fake server answers.
constexpr int kGetPrinterAttributes = 0x000B;

// Writes the low 16 bits of v, high byte first, the byte order IPP lengths use.
void put16(std::string& out, size_t v) {
    out += static_cast<char>((v >> 8) & 0xFF);
    out += static_cast<char>(v & 0xFF);
}

// One IPP attribute: its tag byte, then the name and then the value, each after its 16-bit length.
void attr(std::string& out, char tag, std::string_view name, std::string_view value) {
    out += tag;
    put16(out, name.size());
    out += name;
    put16(out, value.size());
    out += value;
}

// An idle printer's state, as a Get-Printer-Attributes answer.
std::string idlePrinterAnswer(std::string_view requestId) {
    // The request ID is copied from the request, so libcups can match the answer to what it asked.
    std::string ipp("\x02\x00\x00\x00", 4);
    ipp += requestId;
    ipp += '\x01';
    attr(ipp, '\x47', "attributes-charset", "utf-8");
    attr(ipp, '\x48', "attributes-natural-language", "en");
    ipp += '\x04';
    attr(ipp, '\x23', "printer-state", std::string("\x00\x00\x00\x03", 4));
    ipp += '\x03';
    // Content-Length lets the client read the whole body without the server closing the
    // connection.
    return "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nContent-Length: " + std::to_string(ipp.size()) +
           "\r\n\r\n" + ipp;
}

class DroppingServer {
public:
    // addr is zeroed, so a path cut to fit sun_path is still terminated. ok_ is true only if
    // socket, bind, listen and the stop pipe all succeed, and only then does the thread start.
    explicit DroppingServer(std::string path) : path_(std::move(path)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0 &&
              ::pipe(stop_) == 0;
        if (ok_) thread_ = std::thread([this] { run(); });
    }
    // A byte on the stop pipe wakes the thread's poll so join can return. The socket file is
    // unlinked so the path can be bound again.
    ~DroppingServer() {
        if (thread_.joinable()) {
            (void)!::write(stop_[1], "x", 1);
            thread_.join();
        }
        for (int fd : {fd_, stop_[0], stop_[1]}) {
            if (fd >= 0) ::close(fd);
        }
        ::unlink(path_.c_str());
    }
    bool ok() const { return ok_; }

private:
    // Waits for fd to be readable; false once the server stops.
    bool wait(int fd) {
        // Five seconds of silence or a poll error also give false. So does a byte on the stop
        // pipe, even when fd is ready at the same time.
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        return ::poll(p, 2, 5000) > 0 && (p[1].revents & POLLIN) == 0;
    }

    void serve(int conn) {
        for (;;) {
            std::string in;
            size_t end;
            // Reads until the blank line that ends the HTTP head; body bytes read along with it
            // stay in in and begin the body.
            while ((end = in.find("\r\n\r\n")) == std::string::npos) {
                char buf[4096];
                if (!wait(conn)) return;
                const ssize_t n = ::read(conn, buf, sizeof buf);
                if (n <= 0) return;
                in.append(buf, static_cast<size_t>(n));
            }
            const std::string head = in.substr(0, end);
            std::string body = in.substr(end + 4);
            const size_t at = head.find("Content-Length: ");
            if (at == std::string::npos) return;  // a document on its way: dropped
            // 16 is the length of "Content-Length: ", so stoul reads the number just after it.
            const size_t length = std::stoul(head.substr(at + 16));
            while (body.size() < length) {
                char buf[4096];
                if (!wait(conn)) return;
                const ssize_t n = ::read(conn, buf, sizeof buf);
                if (n <= 0) return;
                body.append(buf, static_cast<size_t>(n));
            }
            // Fewer than eight bytes cannot hold the IPP version, operation and request ID, so the
            // connection is dropped.
            if (body.size() < 8) return;
            // Bytes 2 and 3 of an IPP request hold its operation, high byte first.
            const int op = (static_cast<unsigned char>(body[2]) << 8) | static_cast<unsigned char>(body[3]);
            // Any other operation ends the connection with no answer, which is the drop under
            // test.
            if (op != kGetPrinterAttributes) return;
            const std::string answer = idlePrinterAnswer(body.substr(4, 4));
            // A short write also ends the connection; otherwise the loop waits for the next
            // request on the same connection.
            if (::write(conn, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) return;
        }
    }

    void run() {
        // Connections are served one at a time. The loop ends once wait sees the stop byte, or
        // five seconds pass with no new connection.
        while (wait(fd_)) {
            const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) continue;
            serve(conn);
            ::close(conn);
        }
    }

    std::string path_;
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    bool ok_ = false;
    std::thread thread_;
};

TEST(CupsBackendFailure, AConnectionDroppedUnderARequestIsNotASuccess) {
    testutil::TempDir dir;
    DroppingServer server(dir.path() + "/cups.sock");
    ASSERT_TRUE(server.ok());
    testutil::EnvGuard guard{"CUPS_SERVER"};
    testutil::setEnv("CUPS_SERVER", dir.path() + "/cups.sock");
    // libcups reads CUPS_SERVER once per thread.
    std::thread([&] {
        // Created inside the new thread, so the libcups calls made there use the fake server's
        // socket.
        auto backend = systemBackend();
        auto* inspector = dynamic_cast<Inspector*>(backend.get());
        auto* history = dynamic_cast<JobHistory*>(backend.get());
        ASSERT_NE(inspector, nullptr);
        ASSERT_NE(history, nullptr);
        struct Case {
            const char* what;
            base::Result<void> got;
            const char* prefix;
            const char* call;
        };
        auto voided = [](const auto& r) -> base::Result<void> {
            if (r) return base::ok();
            return base::fail(r.error());
        };
        // Each call runs as the array is built. The server answers only Get-Printer-Attributes, so
        // the request each case names is the one cut off.
        const Case cases[] = {
            {"list installed printers", voided(backend->Queues()), "no se pudieron leer las impresoras instaladas: ",
             "CUPS-Get-Printers"},
            {"jobs of a queue", voided(inspector->QueueJobs("Barra")), "no se pudo leer la cola de \"Barra\": ",
             "Get-Jobs"},
            {"the history after a restart", voided(history->FindSubmitted("Barra", "Velmora c1b1-010", {})),
             "no se pudo leer la cola de \"Barra\": ", "Get-Jobs"},
            {"cancel a job", inspector->DeleteJob("Barra", 7), "no se pudo borrar el trabajo 7 de \"Barra\": ",
             "Cancel-Job"},
            // libcups has its own words for a document cut short.
            {"print", backend->Print("Barra", "x\n"), "no se pudo ", nullptr},
        };
        for (const auto& c : cases) {
            ASSERT_FALSE(c.got) << c.what;
            const std::string& text = c.got.error().message();
            EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << c.what << ": " << text;
            // Neither the text of an empty system code nor the IPP success status may stand in for
            // the reason.
            EXPECT_EQ(text.find("Success"), std::string::npos) << c.what << ": " << text;
            EXPECT_EQ(text.find("successful-ok"), std::string::npos) << c.what << ": " << text;
            if (c.call != nullptr) {
                // The failed IPP operation must be named in the message.
                EXPECT_NE(text.find(c.call), std::string::npos) << c.what << ": " << text;
            }
        }
    }).join();
}

}  // namespace
}  // namespace velmora::printing
