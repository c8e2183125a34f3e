/*
 * Parses http(s) URLs, builds requests, reads bounded bodies, and puts the blocking client on top
 * of the multiplexed one. Each send gives a OneExchange its own HttpMulti, starts one exchange
 * with a Buffered reader, and pumps the multi's wait until the status arrives; each read pumps
 * again until buffered bytes are ready or the exchange has ended. SerialMulti goes the other way,
 * running queued requests one at a time through an HttpClient inside wait. The error helpers at
 * the end give each transport failure a method, the URL and a cause.
 */
#include "net/http.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <optional>

#include "base/format.h"
#include "base/text.h"

namespace velmora::base {

namespace {

// A scheme must be non-empty and made only of these characters, up to the first colon.
bool isSchemeChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

// Upper-case digits indexed by a nibble, for percent-encoding.
const char kHex[] = "0123456789ABCDEF";

// Both transports want ASCII on the wire: bytes above 0x7F in the path are
// sent percent-encoded, as a browser would.
std::string escapeNonASCII(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // High nibble then low nibble: byte 0xC3 becomes "%C3". ASCII bytes, an existing '%'
            // among them, pass through unchanged, so an already encoded path is not encoded twice.
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

}  // namespace

Result<Url> parseUrl(std::string_view text) {
    // Any control byte, space or DEL anywhere rejects the text before it is split, so no later
    // step sees whitespace.
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7F) return fail(errorf("carácter inválido en la URL %q", text));
    }
    // The first colon ends the scheme: "/a:b" fails here because '/' is not a scheme character.
    size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 ||
        !std::all_of(text.begin(), text.begin() + colon, isSchemeChar)) {
        return fail(errorf("URL sin esquema: %q", text));
    }
    Url url;
    std::string scheme(text.substr(0, colon));
    // The match ignores case and the stored scheme is lower case. The default port is set now so
    // that a written port overrides it later.
    if (equalFoldASCII(scheme, "http")) {
        url.scheme = "http";
        url.port = 80;
    } else if (equalFoldASCII(scheme, "https")) {
        url.scheme = "https";
        url.port = 443;
    } else {
        return fail(errorf("esquema no admitido %q en la URL %q", scheme, text));
    }
    std::string_view rest = text.substr(colon + 1);
    if (!rest.starts_with("//")) return fail(errorf("URL sin servidor: %q", text));
    rest.remove_prefix(2);
    // The authority runs to the first '/', '?' or '#'. The tail keeps that delimiter, or is empty
    // when there is none.
    size_t authEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authEnd);
    std::string_view tail = authEnd == std::string_view::npos ? std::string_view{} : rest.substr(authEnd);
    if (authority.find('@') != std::string_view::npos) {
        return fail(errorf("la URL no puede llevar usuario: %q", text));
    }
    std::string_view host = authority;
    std::string_view port;
    // Bracketed IPv6 literal: the host is what lies inside, and only ":port" may follow the
    // bracket. "[::1]x" fails here, and "[]" fails on the empty host below.
    if (authority.starts_with("[")) {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return fail(errorf("servidor inválido en la URL %q", text));
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return fail(errorf("servidor inválido en la URL %q", text));
            port = after.substr(1);
        }
    } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
    }
    if (host.empty()) return fail(errorf("URL sin servidor: %q", text));
    for (unsigned char c : host) {
        if (c >= 0x80 || c == '/' || c == '\\' || c == '%') {
            return fail(errorf("servidor inválido en la URL %q", text));
        }
    }
    if (!port.empty()) {
        unsigned value = 0;
        // The digits must fill the whole port and give 1..65535: "80a" fails on end, "0" and
        // "70000" on range.
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535) {
            return fail(errorf("puerto inválido en la URL %q", text));
        }
        url.port = static_cast<uint16_t>(value);
    }
    url.host = std::string(host);
    // The fragment is dropped before encoding; the query stays in the target.
    tail = tail.substr(0, tail.find('#'));
    url.target = escapeNonASCII(tail);
    if (url.target.empty() || url.target[0] != '/') url.target.insert(0, "/");
    return url;
}

Result<HttpRequest> newHttpRequest(std::string method, std::string_view url, std::string body) {
    auto parsed = parseUrl(url);
    if (!parsed) return fail(parsed.error());
    HttpRequest req;
    req.method = std::move(method);
    // The URL text is kept as given, for error messages, beside its parsed form; headers start
    // empty.
    req.url = std::string(url);
    req.parsed = std::move(*parsed);
    req.body = std::move(body);
    return req;
}

Result<std::string> readBody(HttpResponse& response, size_t limit) {
    std::string out;
    // Power-of-two steps from 64 KiB keep the buffer within the usual limits
    // (64 KiB, 1 MiB, 8 MiB) instead of doubling past them.
    out.reserve(std::min<size_t>(limit, 64 * 1024));
    while (out.size() < limit) {
        // Each slice is at most 32 KiB and never more than the room left. With limit 100000 the
        // slices are 32768, 32768, 32768, then 1696, so nothing past the limit is requested.
        size_t chunk = std::min<size_t>(limit - out.size(), 32 * 1024);
        size_t old = out.size();
        out.resize(old + chunk);
        auto n = response.read(out.data() + old, chunk);
        if (!n) return fail(n.error());
        // The string is shrunk back to what was actually read, so unused slice bytes never appear
        // in the result.
        out.resize(old + *n);
        // A zero read is the end of the body.
        if (*n == 0) break;
    }
    return out;
}

const Error ErrNoAnswer("la conexión se cerró sin respuesta");
const Error ErrProxyUnreachable("no se pudo contactar al proxy");

namespace {

// More than this much unread answer ends the exchange as broken: no caller
// reads more than 8 MiB, and the multiplexed client does not pause for one.
constexpr size_t kMaxUnread = 16u << 20;
const Error ErrTooMuchUnread("la respuesta pasa de lo que el agente lee");

// Takes one exchange's answer in as it comes, for the response to hand out;
// each piece wakes the wait that drives it.
class Buffered final : public HttpReader {
public:
    explicit Buffered(HttpMulti& multi) : multi_(multi) {}
    void onStatus(int s) override {
        status = s;
        multi_.wake();
    }
    bool onBody(std::string_view piece) override {
        // Waking comes first so that the pumping wait returns even when the piece is refused.
        multi_.wake();
        // Only unread bytes count toward the cap, so a body taken as it comes may exceed 16 MiB in
        // total. Refusing ends the exchange as complete, and overflow lets read report it as an
        // error.
        if (data.size() - pos + piece.size() > kMaxUnread) {
            overflow = true;
            return false;
        }
        data.append(piece);
        return true;
    }
    // Up to n bytes of what came and was not handed out yet.
    size_t take(char* buf, size_t n) {
        const size_t k = std::min(n, data.size() - pos);
        std::memcpy(buf, data.data() + pos, k);
        pos += k;
        // Once everything has been handed out the buffer is reset, so consumed bytes do not pile
        // up.
        if (pos == data.size()) {
            data.clear();
            pos = 0;
        }
        return k;
    }
    bool ready() const { return pos < data.size(); }

    int status = 0;
    std::string data;
    size_t pos = 0;
    bool overflow = false;

private:
    HttpMulti& multi_;
};

// One exchange on a multiplexed client of its own, driven on the caller's
// thread: the blocking call is the multiplexed one with a single exchange.
class OneExchange final : public HttpResponse {
public:
    OneExchange(std::unique_ptr<HttpMulti> multi, const HttpRequest& req, std::stop_token stop,
                SteadyClock::time_point deadline)
        : multi_(std::move(multi)), req_(req), stop_(std::move(stop)), deadline_(deadline) {}

    // Must run once, before status or read. It pumps until a status is set or the exchange has
    // ended. An exchange that ended without a status yields its own failure, or a generic one when
    // it ended ok.
    Result<void> start() {
        auto id = multi_->start(req_, reader_);
        if (!id) return fail(id.error());
        id_ = *id;
        // The ready test here is a nonzero status.
        if (auto r = pump([this] { return reader_->status != 0; }); !r) return r;
        if (reader_->status == 0) {
            if (end_ && !*end_) return fail(end_->error());
            return fail(httpFailure(req_, Error("la respuesta terminó sin estado")));
        }
        return ok();
    }

    int status() const override { return reader_->status; }

    Result<size_t> read(char* buf, size_t n) override {
        if (n == 0) return size_t{0};
        if (auto r = pump([this] { return reader_->ready(); }); !r) return fail(r.error());
        // Buffered bytes are handed out even after the exchange has ended. Only then do failure,
        // overflow and the zero end-of-body report apply.
        if (reader_->ready()) return reader_->take(buf, n);
        if (end_ && !*end_) return fail(end_->error());
        if (reader_->overflow) return fail(httpFailure(req_, ErrTooMuchUnread));
        return size_t{0};
    }

private:
    // Drives the exchange until ready() holds or it ended; fails when the
    // stop or the deadline ends it.
    template <class Ready>
    Result<void> pump(Ready ready) {
        while (!end_ && !ready()) {
            // Checked before each wait. A stop or a passed deadline closes the multi and stores
            // the stopped error as end_, so every later read fails the same way.
            if (stop_.stop_requested() || SteadyClock::now() >= deadline_) {
                (void)multi_->closeAll();
                end_ = Result<void>(fail(httpStopped(req_, stop_)));
                return fail(end_->error());
            }
            // The wait is wakeable so that Buffered's wake on each status or piece returns it and
            // ready() is tested again.
            auto ev = multi_->wait(stop_, deadline_, true);
            for (auto& e : ev.ended) {
                // Only this exchange's end matters; the multi carries no other.
                if (e.id == id_) end_ = std::move(e.result);
            }
        }
        return ok();
    }

    std::unique_ptr<HttpMulti> multi_;
    // Declared after multi_, so the multi already exists when this initializer dereferences it.
    // Moving the declaration above multi_ would dereference an empty pointer.
    std::shared_ptr<Buffered> reader_ = std::make_shared<Buffered>(*multi_);
    HttpRequest req_;
    std::stop_token stop_;
    SteadyClock::time_point deadline_;
    uint64_t id_ = 0;
    std::optional<Result<void>> end_;
};

class OneExchangeClient final : public HttpClient {
public:
    explicit OneExchangeClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}
    Result<std::unique_ptr<HttpResponse>> send(std::stop_token stop, SteadyClock::time_point deadline,
                                               const HttpRequest& req) override {
        // A fresh multi for each send, with this client's timeout bounding the exchange.
        auto x = std::make_unique<OneExchange>(newHttpMulti(timeout_), req, std::move(stop), deadline);
        if (auto r = x->start(); !r) return fail(r.error());
        return std::unique_ptr<HttpResponse>(std::move(x));
    }

private:
    std::chrono::milliseconds timeout_;
};


// Each exchange through client, whole, inside wait on the waiting thread.
class SerialMulti final : public HttpMulti {
public:
    explicit SerialMulti(std::shared_ptr<HttpClient> client) : client_(std::move(client)) {}

    // Only queues. The request runs later, inside wait; ids count up from 1.
    Result<uint64_t> start(const HttpRequest& req, std::shared_ptr<HttpReader> reader) override {
        queued_.push_back(Queued{++lastID_, req, std::move(reader)});
        return lastID_;
    }
    bool answering(uint64_t) const override { return false; }
    HttpEvents wait(std::stop_token stop, SteadyClock::time_point deadline, bool wakeable) override {
        HttpEvents out;
        // With stop requested it returns at once, and what is queued stays for closeAll.
        if (stop.stop_requested()) return out;
        if (queued_.empty()) {
            // The short-circuit means a wait that is not wakeable leaves a pending wake in place.
            out.woken = wakeable && woken_.exchange(false);
            return out;
        }
        // Each call runs just the front request to its end and reports that single exchange.
        Queued x = std::move(queued_.front());
        queued_.erase(queued_.begin());
        out.ended.push_back(HttpEnded{x.id, run(stop, deadline, x)});
        return out;
    }
    void wake() override { woken_ = true; }
    std::vector<HttpEnded> closeAll() override {
        std::vector<HttpEnded> out;
        // Only queued requests are here. One that is running is inside wait on the same thread, so
        // it is never cancelled by this.
        for (const auto& x : queued_) out.push_back(HttpEnded{x.id, fail(httpFailure(x.req, ErrCanceled))});
        queued_.clear();
        return out;
    }

private:
    struct Queued {
        uint64_t id;
        HttpRequest req;
        std::shared_ptr<HttpReader> reader;
    };

    Result<void> run(std::stop_token stop, SteadyClock::time_point deadline, const Queued& x) {
        auto resp = client_->send(std::move(stop), deadline, x.req);
        if (!resp) return fail(resp.error());
        x.reader->onStatus((*resp)->status());
        char buf[16 * 1024];
        for (;;) {
            auto n = (*resp)->read(buf, sizeof(buf));
            if (!n) return fail(n.error());
            // The exchange ends ok when the body ends or the reader refuses a piece; send and read
            // failures become its result.
            if (*n == 0 || !x.reader->onBody(std::string_view(buf, *n))) return ok();
        }
    }

    std::shared_ptr<HttpClient> client_;
    std::vector<Queued> queued_;
    uint64_t lastID_ = 0;
    std::atomic<bool> woken_{false};
};

}  // namespace

std::shared_ptr<HttpClient> newHttpClient(std::chrono::milliseconds timeout) {
    return std::make_shared<OneExchangeClient>(timeout);
}

std::unique_ptr<HttpMulti> multiOver(std::shared_ptr<HttpClient> client) {
    return std::make_unique<SerialMulti>(std::move(client));
}

Error httpFailure(const HttpRequest& req, const Error& cause) {
    // "Post", "Get": the method as a word, then the URL, then why.
    std::string method;
    for (size_t i = 0; i < req.method.size(); ++i) {
        char c = req.method[i];
        // Every letter after the first is lower-cased and the first is kept as given: "POST" gives
        // "Post".
        if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        method.push_back(c);
    }
    return errorf("%s %q: %w", method, req.url, cause);
}

Error httpStopped(const HttpRequest& req, const std::stop_token& stop) {
    // A requested stop takes precedence over a deadline that has also passed.
    return httpFailure(req, stop.stop_requested() ? ErrCanceled : ErrDeadlineExceeded);
}

Error httpTimedOut(const HttpRequest& req, std::chrono::milliseconds timeout) {
    return httpFailure(req, errorf("se superó el límite de %v: %w", timeout, ErrDeadlineExceeded));
}

Error proxyFailure(const HttpRequest& req, std::string_view proxy, const Error& cause) {
    // The inner failure is folded into the text, and ErrProxyUnreachable is attached as the cause
    // callers test for.
    return Error::withCause(textf("no se pudo contactar al proxy %s: %s", proxy, httpFailure(req, cause).message()),
                            ErrProxyUnreachable);
}

}  // namespace velmora::base
