// A small HTTP/1.1 server on 127.0.0.1 for the client tests, on both builds.
// Each connection carries one request; the test's handler answers with whole
// responses or raw bytes, may hold the answer, and may never answer at all.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::testing {

#ifdef _WIN32
using SocketHandle = unsigned long long;
#else
using SocketHandle = int;
#endif

struct ServerRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The value of header name (any letter case), or "" when absent.
    std::string header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
};

// The accepted connection of one request.
class ServerConn {
public:
    ServerConn(SocketHandle s, const std::atomic<bool>& stopping) : sock_(s), stopping_(stopping) {}
    // Writes raw bytes; false when the peer is gone.
    bool send(std::string_view bytes);
    // A whole response with Content-Length and "Connection: close".
    bool respond(int status, std::string_view body, std::string_view contentType = "application/json");
    // Waits until the peer closes its end (true), the server stops or max passes (false).
    bool waitClosed(std::chrono::milliseconds max);

private:
    SocketHandle sock_;
    const std::atomic<bool>& stopping_;
};

using Handler = std::function<void(const ServerRequest&, ServerConn&)>;

class LoopbackServer {
public:
    explicit LoopbackServer(Handler handler);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // "http://127.0.0.1:PORT"
    std::string url() const;
    int port() const { return port_; }
    // The requests received so far, in order of arrival.
    std::vector<ServerRequest> requests() const;
    // Stops accepting, breaks every open connection and waits for the handlers.
    void stop();

private:
    void acceptLoop();
    void serve(SocketHandle s);

    Handler handler_;
    SocketHandle listener_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    mutable std::mutex mu_;
    std::vector<std::thread> workers_;
    std::vector<SocketHandle> open_;
    std::vector<ServerRequest> requests_;
};

}  // namespace velmora::testing
