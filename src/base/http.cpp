/*
 * Parses and checks URLs for HTTP requests, builds requests and their error text, reads bounded
 * response bodies, and provides a fallback HttpMulti that runs several exchanges at once on
 * threads. ThreadedMulti keeps its transfers under one mutex. start adds a transfer and spawns a
 * thread that sends with the blocking client and streams the body to the reader. When the thread
 * finishes, it records the result and the transfer's id, and wait or closeAll collect these, join
 * the threads and hand them back as HttpEnded. wait also returns on cancellation, on a Waitable
 * wake or at the deadline.
 */
#include "base/http.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/format.h"
#include "base/text.h"

namespace velmora::base {

namespace {

bool isSchemeChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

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
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

}  // namespace

Result<Url> parseUrl(std::string_view text) {
    for (unsigned char c : text) {
        // Control characters, space and DEL are refused anywhere in the text before any part is
        // split out.
        if (c <= 0x20 || c == 0x7F) return fail(errorf("carácter inválido en la URL %q", text));
    }
    size_t colon = text.find(':');
    // The scheme is everything before the first colon; it must be non-empty and made only of
    // scheme characters.
    if (colon == std::string_view::npos || colon == 0 ||
        !std::all_of(text.begin(), text.begin() + colon, isSchemeChar)) {
        return fail(errorf("URL sin esquema: %q", text));
    }
    Url url;
    std::string scheme(text.substr(0, colon));
    // Only http and https are taken, in any letter case, and each sets its default port.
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
    size_t authEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authEnd);
    std::string_view tail = authEnd == std::string_view::npos ? std::string_view{} : rest.substr(authEnd);
    if (authority.find('@') != std::string_view::npos) {
        return fail(errorf("la URL no puede llevar usuario: %q", text));
    }
    std::string_view host = authority;
    std::string_view port;
    // A bracketed IPv6 literal keeps its colons: "[::1]:8443" gives host "::1" and port "8443".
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
        // Non-ASCII bytes, slashes, backslashes and percent signs are refused in the host.
        if (c >= 0x80 || c == '/' || c == '\\' || c == '%') {
            return fail(errorf("servidor inválido en la URL %q", text));
        }
    }
    if (!port.empty()) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // The whole port must be digits with a value from 1 to 65535: "0", "65536" and "80x" all
        // fail.
        if (ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535) {
            return fail(errorf("puerto inválido en la URL %q", text));
        }
        url.port = static_cast<uint16_t>(value);
    }
    url.host = std::string(host);
    // The fragment is dropped; the query stays in the target.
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
    // The URL text is kept as given, for error messages, beside its parsed form.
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
    // Reads in steps of at most 32 KiB until the body ends or limit bytes arrive; a longer body is
    // cut at limit without error. With a limit of 100 KiB, the reads ask for 32, 32, 32 and 4 KiB.
    while (out.size() < limit) {
        size_t chunk = std::min<size_t>(limit - out.size(), 32 * 1024);
        size_t old = out.size();
        // The string is grown first so the response writes straight into it, then shrunk to what
        // arrived.
        out.resize(old + chunk);
        auto n = response.read(out.data() + old, chunk);
        if (!n) return fail(n.error());
        out.resize(old + *n);
        if (*n == 0) break;
    }
    return out;
}

namespace {

// The fallback multi: each exchange runs the blocking client on a thread of its
// own and reports to the waiting thread. Readers hear their answer on that
// thread, one call at a time.
class ThreadedMulti final : public HttpMulti {
public:
    explicit ThreadedMulti(std::shared_ptr<HttpClient> client) : client_(std::move(client)) {}
    ~ThreadedMulti() override { (void)closeAll(); }

    Result<uint64_t> start(const HttpRequest& req, std::shared_ptr<HttpReader> reader) override {
        // Each transfer gets its own cancellable context, so closeAll can stop it without touching
        // the caller's context.
        auto x = std::make_shared<Xfer>();
        auto [ctx, cancel] = Context::background().withCancel();
        x->ctx = ctx;
        x->cancel = cancel;
        {
            std::lock_guard lk(mu_);
            x->id = ++nextID_;
            xfers_.push_back(x);
        }
        try {
            // The thread holds its own shared_ptr to the transfer and a copy of the request, so
            // both live as long as it runs.
            x->thread = std::thread([this, x, req, reader = std::move(reader)] { run(*x, req, *reader); });
        } catch (const std::system_error&) {
            std::lock_guard lk(mu_);
            // If the thread cannot be created, the entry just added is removed and the failure is
            // returned.
            xfers_.pop_back();
            return fail(httpFailure(req, Error("no se pudo arrancar el pedido")));
        }
        return x->id;
    }

    bool answering(uint64_t id) const override {
        std::lock_guard lk(mu_);
        for (const auto& x : xfers_) {
            // True once the status has reached the reader; false for an id that has ended and been
            // collected, or was never issued.
            if (x->id == id) return x->answering;
        }
        return false;
    }

    HttpEvents wait(const Context& ctx, SteadyClock::time_point deadline, Waitable* wake) override {
        HttpEvents out;
        // Bumps kicks_ so a sleeping wait checks again; used both for cancellation and for the
        // Waitable.
        auto kick = [this] {
            std::lock_guard lk(mu_);
            ++kicks_;
            cv_.notify_all();
        };
        CancelRegistration reg = ctx.onCancel(kick);
        uint64_t sub = wake != nullptr ? wake->subscribe(kick) : 0;
        for (;;) {
            uint64_t seen = 0;
            {
                std::lock_guard lk(mu_);
                // The count is read before the checks, so a kick that comes between them still
                // ends the sleep below.
                seen = kicks_;
            }
            out.ended = takeEnded();
            // Ended transfers and cancellation come first; a wake is reported only when nothing
            // has ended.
            if (!out.ended.empty() || ctx.done()) break;
            if (wake != nullptr && wake->tryConsume()) {
                out.woken = true;
                break;
            }
            std::unique_lock lk(mu_);
            if (SteadyClock::now() >= deadline) break;
            // In slices: a far-off time point can overflow the library's conversion.
            cv_.wait_until(lk, std::min(deadline, SteadyClock::now() + std::chrono::hours(1)),
                           [&] { return kicks_ != seen || !done_.empty(); });
        }
        if (wake != nullptr) wake->unsubscribe(sub);
        return out;
    }

    std::vector<HttpEnded> closeAll() override {
        std::vector<std::shared_ptr<Xfer>> all;
        {
            std::lock_guard lk(mu_);
            all = xfers_;
        }
        // Every transfer is cancelled before any join, so their threads wind down together rather
        // than one after another.
        for (auto& x : all) x->cancel();
        for (auto& x : all) {
            // Joined outside the lock, because run takes mu_ at its end to report.
            if (x->thread.joinable()) x->thread.join();
        }
        // Each thread has reported by now, so every transfer that was running comes back here.
        return takeEnded();
    }

private:
    struct Xfer {
        uint64_t id = 0;
        Context ctx;
        CancelFunc cancel;
        std::thread thread;
        // Set after the status reaches the reader and before the body is read.
        bool answering = false;                // under mu_
        // Filled under the lock just before the id is added to done_, so takeEnded finds a value
        // for every id it takes.
        std::optional<Result<void>> result;   // under mu_
    };

    void run(Xfer& x, const HttpRequest& req, HttpReader& reader) {
        Result<void> result;
        if (auto resp = client_->send(x.ctx, req); !resp) {
            result = fail(resp.error());
        } else {
            // The status goes to the reader before any body, and only when a response arrived.
            reader.onStatus((*resp)->status());
            {
                std::lock_guard lk(mu_);
                x.answering = true;
            }
            char buf[16 * 1024];
            for (;;) {
                auto n = (*resp)->read(buf, sizeof(buf));
                if (!n) {
                    result = fail(n.error());
                    break;
                }
                // Stops at the end of the body, or when the reader returns false, which still
                // counts as success.
                if (*n == 0 || !reader.onBody(std::string_view(buf, *n))) break;
            }
        }
        std::lock_guard lk(mu_);
        x.result = std::move(result);
        // The id joins done_ under the same lock as the result, and then every waiter is woken.
        done_.push_back(x.id);
        cv_.notify_all();
    }

    // The exchanges that ended, their threads joined, out of the set.
    std::vector<HttpEnded> takeEnded() {
        std::vector<std::shared_ptr<Xfer>> ended;
        {
            std::lock_guard lk(mu_);
            for (uint64_t id : done_) {
                auto it = std::find_if(xfers_.begin(), xfers_.end(), [&](const auto& x) { return x->id == id; });
                // An id whose transfer is already out of the set is skipped.
                if (it == xfers_.end()) continue;
                ended.push_back(*it);
                xfers_.erase(it);
            }
            done_.clear();
        }
        std::vector<HttpEnded> out;
        for (auto& x : ended) {
            // Joined after the lock is released; the thread has already reported, so the join only
            // waits for it to leave run.
            if (x->thread.joinable()) x->thread.join();
            out.push_back(HttpEnded{x->id, std::move(*x->result)});
        }
        return out;
    }

    std::shared_ptr<HttpClient> client_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::shared_ptr<Xfer>> xfers_;
    // Ids reported by finished threads and not yet collected.
    std::vector<uint64_t> done_;
    uint64_t nextID_ = 0;
    // Counts kick calls; wait sleeps until the count changes.
    uint64_t kicks_ = 0;
};

}  // namespace

std::unique_ptr<HttpMulti> threadedHttpMulti(std::shared_ptr<HttpClient> client) {
    return std::make_unique<ThreadedMulti>(std::move(client));
}

Error httpFailure(const HttpRequest& req, const Error& cause) {
    // "Post", "Get": the method as a word, then the URL, then why.
    std::string method;
    for (size_t i = 0; i < req.method.size(); ++i) {
        char c = req.method[i];
        // Letters after the first are lowered: "POST" gives "Post".
        if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        method.push_back(c);
    }
    return errorf("%s %q: %w", method, req.url, cause);
}

Error httpStopped(const HttpRequest& req, const Context& parent, std::chrono::milliseconds timeout) {
    // The parent's own cancellation or deadline is reported when it has one; otherwise the failure
    // names this request's timeout.
    if (auto err = parent.err()) return httpFailure(req, *err);
    return httpFailure(req, errorf("se superó el límite de %v: %w", timeout, ErrDeadlineExceeded));
}

}  // namespace velmora::base
