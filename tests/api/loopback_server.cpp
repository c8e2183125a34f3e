#include "api/loopback_server.h"

#include "base/text.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace velmora::testing {

namespace {

#ifdef _WIN32
constexpr SocketHandle kInvalid = INVALID_SOCKET;
constexpr int kSendFlags = 0;
// Waits up to ms for events on one socket; returns >0 when ready, 0 on timeout, <0 on error.
int pollOne(SocketHandle s, short events, int ms) {
    WSAPOLLFD p{};
    p.fd = s;
    p.events = events;
    return WSAPoll(&p, 1, ms);
}
void closeSocket(SocketHandle s) { closesocket(s); }
void shutdownSocket(SocketHandle s) { shutdown(s, SD_BOTH); }
// Winsock must start before any socket call; a function-local static in the constructor runs it
// once.
struct WinsockInit {
    WinsockInit() {
        WSADATA d;
        WSAStartup(MAKEWORD(2, 2), &d);
    }
};
#else
constexpr SocketHandle kInvalid = -1;
// MSG_NOSIGNAL makes writing to a closed peer fail with an error instead of raising SIGPIPE.
constexpr int kSendFlags = MSG_NOSIGNAL;
int pollOne(SocketHandle s, short events, int ms) {
    pollfd p{};
    p.fd = s;
    p.events = events;
    return ::poll(&p, 1, ms);
}
void closeSocket(SocketHandle s) { ::close(s); }
void shutdownSocket(SocketHandle s) { ::shutdown(s, SHUT_RDWR); }
#endif


// Strips spaces and tabs from both ends, plus trailing CRs, from header names and values.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Reason phrase for the status line; codes not listed get "Status".
const char* reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 422: return "Unprocessable Entity";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

}  // namespace

// With duplicate headers the first match wins; names are compared in ASCII without regard to case.
std::string ServerRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (velmora::base::equalFoldASCII(k, name)) return v;
    }
    return {};
}

bool ServerRequest::hasHeader(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return velmora::base::equalFoldASCII(h.first, name); });
}

bool ServerConn::send(std::string_view bytes) {
    // Polls 20ms at a time so stop() is noticed between chunks. A poll error, a failed send or a
    // send of 0 returns false; short writes advance the view by what was written.
    while (!bytes.empty()) {
        if (stopping_.load()) return false;
        int ready = pollOne(sock_, POLLOUT, 20);
        if (ready < 0) return false;
        if (ready == 0) continue;
        // Chunks of at most 64 KiB keep the length within the int that send takes.
        int chunk = static_cast<int>(std::min<size_t>(bytes.size(), 64 * 1024));
        auto n = ::send(sock_, bytes.data(), chunk, kSendFlags);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool ServerConn::respond(int status, std::string_view body, std::string_view contentType) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    if (!contentType.empty()) head += "Content-Type: " + std::string(contentType) + "\r\n";
    // "Connection: close" because each connection carries one request; Content-Length marks where
    // the body ends.
    head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    // The body is written only if the head went out.
    return send(head) && send(body);
}

// Reads and discards whatever the client sends, checking every 5ms; an orderly close (recv 0) or
// any error counts as closed.
bool ServerConn::waitClosed(std::chrono::milliseconds max) {
    auto until = std::chrono::steady_clock::now() + max;
    char buf[4096];
    while (!stopping_.load() && std::chrono::steady_clock::now() < until) {
        int ready = pollOne(sock_, POLLIN, 5);
        if (ready < 0) return true;
        if (ready == 0) continue;
        auto n = ::recv(sock_, buf, sizeof(buf), 0);
        if (n <= 0) return true;
    }
    return false;
}

LoopbackServer::LoopbackServer(Handler handler) : handler_(std::move(handler)) {
#ifdef _WIN32
    static WinsockInit init;
#endif
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener_ == kInvalid) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname reads it back.
    addr.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listener_, 16) != 0) {
        closeSocket(listener_);
        throw std::runtime_error("bind/listen");
    }
    socklen_t len = sizeof(addr);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread starts last, once listener_ and port_ are set, since acceptLoop uses them.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackServer::~LoopbackServer() { stop(); }

std::string LoopbackServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<ServerRequest> LoopbackServer::requests() const {
    std::lock_guard lk(mu_);
    return requests_;
}

void LoopbackServer::stop() {
    // exchange makes stop run only once, so the destructor after an explicit stop returns at once.
    if (stopping_.exchange(true)) return;
    // The acceptor is joined first so it cannot add workers after workers_ is taken, nor poll a
    // closed listener.
    acceptor_.join();
    closeSocket(listener_);
    std::vector<std::thread> workers;
    {
        std::lock_guard lk(mu_);
        // Shutdown wakes workers blocked in poll or recv; each worker closes its own socket.
        for (SocketHandle s : open_) shutdownSocket(s);
        // Moved out under the lock but joined outside it, because each worker takes mu_ as it
        // ends.
        workers = std::move(workers_);
    }
    for (auto& t : workers) t.join();
}

void LoopbackServer::acceptLoop() {
    while (!stopping_.load()) {
        if (pollOne(listener_, POLLIN, 10) <= 0) continue;
        SocketHandle s = ::accept(listener_, nullptr, nullptr);
        if (s == kInvalid) continue;
        // open_ and workers_ are guarded by mu_, which serve() and stop() also take.
        std::lock_guard lk(mu_);
        open_.push_back(s);
        workers_.emplace_back([this, s] { serve(s); });
    }
}

void LoopbackServer::serve(SocketHandle s) {
    std::string data;
    char buf[16 * 1024];
    size_t headEnd = std::string::npos;
    bool broken = false;
    // Reads until the blank line ending the head; a poll error, a close or a failed recv marks the
    // connection broken.
    while (headEnd == std::string::npos && !stopping_.load()) {
        int ready = pollOne(s, POLLIN, 10);
        if (ready == 0) continue;
        auto n = ready < 0 ? -1 : ::recv(s, buf, sizeof(buf), 0);
        if (n <= 0) {
            broken = true;
            break;
        }
        data.append(buf, static_cast<size_t>(n));
        headEnd = data.find("\r\n\r\n");
    }
    if (!broken && headEnd != std::string::npos) {
        ServerRequest req;
        std::string_view head(data.data(), headEnd);
        size_t lineEnd = head.find("\r\n");
        std::string_view first = head.substr(0, lineEnd);
        size_t sp1 = first.find(' ');
        // For "GET /a HTTP/1.1": sp1=3, sp2=6, so the target is substr(4, 2) = "/a".
        size_t sp2 = first.find(' ', sp1 + 1);
        req.method = std::string(first.substr(0, sp1));
        req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
        // Header lines start just after the request line's CRLF.
        size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
        while (pos < head.size()) {
            size_t next = head.find("\r\n", pos);
            if (next == std::string_view::npos) next = head.size();
            std::string_view line = head.substr(pos, next - pos);
            size_t colon = line.find(':');
            if (colon != std::string_view::npos) {
                req.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                         std::string(trim(line.substr(colon + 1))));
            }
            pos = next + 2;
        }
        // A missing or non-numeric Content-Length parses as 0, so no further body is awaited,
        // though bytes already read past the head are kept.
        size_t want = static_cast<size_t>(std::strtoull(req.header("Content-Length").c_str(), nullptr, 10));
        req.body = data.substr(headEnd + 4);
        // Keeps reading until the announced length, a close or stop; bytes beyond it stay in the
        // body.
        while (req.body.size() < want && !stopping_.load()) {
            int ready = pollOne(s, POLLIN, 10);
            if (ready == 0) continue;
            auto n = ready < 0 ? -1 : ::recv(s, buf, sizeof(buf), 0);
            if (n <= 0) break;
            req.body.append(buf, static_cast<size_t>(n));
        }
        {
            std::lock_guard lk(mu_);
            // Recorded before the handler runs, so requests() shows it even when the handler never
            // answers.
            requests_.push_back(req);
        }
        ServerConn conn(s, stopping_);
        handler_(req, conn);
    }
    // Also reached for broken connections: the socket leaves open_ under the lock before it is
    // closed, so stop() never shuts down a closed handle.
    std::lock_guard lk(mu_);
    open_.erase(std::remove(open_.begin(), open_.end(), s), open_.end());
    shutdownSocket(s);
    closeSocket(s);
}

}  // namespace velmora::testing
