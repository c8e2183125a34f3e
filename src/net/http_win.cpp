// WinHTTP transport in asynchronous mode: every call on a request is made from
// the one thread that waits on all of an HttpMulti's exchanges, which waits for
// WinHTTP's completion callbacks, its stop or a wake. A cancelled exchange
// closes its request handle, which is how WinHTTP
// aborts a request in flight, and returns at once; the exchange's state stays
// alive until WinHTTP's last callback for the handle (HANDLE_CLOSING), since
// WinHTTP may still be writing into its buffer.
//
// The exchange's limit is kept here, not in a timer that fires on a thread of
// its own: a process suspended past the limit must, on resuming, read
// an answer that arrived meanwhile; only an exchange with nothing of its answer
// come is ended by the limit.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/format.h"
#include "net/http.h"
#include "base/handle.h"
#include "net/proxy_win.h"
#include "base/text.h"

namespace velmora::base {

namespace {

// WinHTTP gives no look at its socket. A wait that ends this much after the
// limit means the process was suspended (or the machine asleep): an exchange
// with no answer yet then waits kResumeGrace more, long enough for WinHTTP's
// resumed threads to report what came meanwhile.
constexpr std::chrono::milliseconds kLateWake{1000};
constexpr std::chrono::seconds kResumeGrace{1};

// Where the callbacks of every exchange of one HttpMulti report, so that one
// thread can wait for all of them.
struct Hub {
    base::Mutex mu;
    std::condition_variable cv;
    uint64_t events = 0;
    bool woken = false;  // a wake not yet taken by a wait
};

struct WinState {
    std::shared_ptr<Hub> hub;  // set once, before the request is sent
    base::Mutex mu;
    bool sent = false;
    bool headers = false;
    bool available = false;
    DWORD availableBytes = 0;
    bool readDone = false;
    DWORD readBytes = 0;
    bool failed = false;
    DWORD error = 0;
    std::shared_ptr<WinState> self;   // dropped by the HANDLE_CLOSING callback
    std::string body;                 // WinHTTP reads it until the request is sent
    std::vector<char> buf = std::vector<char>(16 * 1024);
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
    if (context == 0) return;
    auto* st = reinterpret_cast<WinState*>(context);
    std::shared_ptr<WinState> last;  // keeps st alive until after the notify below
    std::shared_ptr<Hub> hub = st->hub;
    {
        base::MutexLock lk(st->mu);
        switch (status) {
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
            st->sent = true;
            break;
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
            st->headers = true;
            break;
        case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
            st->available = true;
            st->availableBytes = info != nullptr ? *static_cast<DWORD*>(info) : 0;
            break;
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
            st->readDone = true;
            st->readBytes = length;
            break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
            st->failed = true;
            st->error = info != nullptr ? static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
            break;
        case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
            last = std::move(st->self);
            break;
        default:
            return;
        }
    }
    if (hub) {
        base::MutexLock lk(hub->mu);
        ++hub->events;
        hub->cv.notify_all();
    }
}

// A WinHTTP handle. Closing a request's handle is also how WinHTTP aborts it
// in flight; the exchange's state lives on until HANDLE_CLOSING.
struct InternetTraits {
    static constexpr HINTERNET invalid() { return nullptr; }
    static bool valid(HINTERNET h) { return h != nullptr; }
    static Result<void> close(HINTERNET h) {
        if (!WinHttpCloseHandle(h)) return fail(lastSysError("WinHttpCloseHandle"));
        return ok();
    }
};
using Internet = Scoped<HINTERNET, InternetTraits>;

struct Session {
    HINTERNET handle = nullptr;
    DWORD error = 0;
    DWORD access = 0;  // how it finds its proxy
};

// One session for the process, never closed: requests that were abandoned
// may still be winding down inside WinHTTP at any time.
const Session& session() {
    static Session s = [] {
        Session out;
        out.access = sessionAccessType();
        Internet h(WinHttpOpen(nullptr, out.access, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                               WINHTTP_FLAG_ASYNC));
        if (!h.valid() && out.access != WINHTTP_ACCESS_TYPE_DEFAULT_PROXY) {
            // Before Windows 8.1 there is no automatic proxy: the WinHTTP setting then.
            out.access = WINHTTP_ACCESS_TYPE_DEFAULT_PROXY;
            h.reset(WinHttpOpen(nullptr, out.access, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                                WINHTTP_FLAG_ASYNC));
        }
        if (!h.valid()) {
            out.error = GetLastError();
            return out;
        }
        if (WinHttpSetStatusCallback(h.get(), onStatus,
                                     WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                                     0) == WINHTTP_INVALID_STATUS_CALLBACK) {
            out.error = GetLastError();
            return out;
        }
        out.handle = h.release();  // kept for the process's life
        return out;
    }();
    return s;
}

Error winHttpError(DWORD code) {
    if (code < WINHTTP_ERROR_BASE || code > WINHTTP_ERROR_LAST) return sysError(static_cast<int>(code));
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buf), 0,
                             nullptr);
    std::string text;
    if (n > 0 && buf != nullptr) {
        while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L' ' || buf[n - 1] == L'.')) {
            --n;
        }
        text = narrow(std::wstring_view(buf, n));
    }
    if (buf != nullptr) LocalFree(buf);
    if (text.empty()) return Error(textf("error de WinHTTP %d", static_cast<unsigned>(code)));
    return Error(textf("%s (error de WinHTTP %d)", text, static_cast<unsigned>(code)));
}

// A failure while the answer was awaited: a connection that closed or broke
// before any of it came is tagged ErrNoAnswer.
Error transferError(DWORD code, bool awaitingAnswer) {
    if (awaitingAnswer &&
        (code == ERROR_WINHTTP_CONNECTION_ERROR || code == ERROR_WINHTTP_INVALID_SERVER_RESPONSE)) {
        return Error::withCause(winHttpError(code).message(), ErrNoAnswer);
    }
    return winHttpError(code);
}

// Opens the request of an exchange (not sent yet) with its options and headers.
Result<void> openRequest(const HttpRequest& req, std::chrono::milliseconds timeout, const std::shared_ptr<WinState>& st,
                         Internet& connectHandle, Internet& requestHandle) {
    const Session& s = session();
    if (s.handle == nullptr) return fail(httpFailure(req, winHttpError(s.error)));
    connectHandle.reset(WinHttpConnect(s.handle, widen(req.parsed.host).c_str(), req.parsed.port, 0));
    if (!connectHandle.valid()) return fail(httpFailure(req, winHttpError(GetLastError())));
    requestHandle.reset(WinHttpOpenRequest(connectHandle.get(), widen(req.method).c_str(),
                                           widen(req.parsed.target).c_str(), nullptr, WINHTTP_NO_REFERER,
                                           WINHTTP_DEFAULT_ACCEPT_TYPES,
                                           req.parsed.scheme == "https" ? WINHTTP_FLAG_SECURE : 0));
    if (!requestHandle.valid()) return fail(httpFailure(req, winHttpError(GetLastError())));
    HINTERNET request = requestHandle.get();

    st->self = st;
    auto context = reinterpret_cast<DWORD_PTR>(st.get());
    if (!WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context))) {
        DWORD err = GetLastError();
        st->self.reset();
        return fail(httpFailure(req, winHttpError(err)));
    }
    // WinHTTP's own limits only bound what an abandoned request may still
    // hold; they are set just past ours so that the exchange's limit speaks
    // first. Not past the extension: Wine's WinHTTP keeps a worker busy with
    // an abandoned request until they pass, which delays the next one.
    auto limit = timeout.count() + 1000;
    int ms = limit > INT_MAX ? INT_MAX : static_cast<int>(limit);
    if (!WinHttpSetTimeouts(request, ms, ms, ms, ms)) {
        return fail(httpFailure(req, winHttpError(GetLastError())));
    }
    // A POST is never followed: WinHTTP, like curl, would send it on as a GET
    // without its body after a 301 or 302. Other requests follow, never from
    // https down to http.
    if (req.method == "POST") {
        DWORD off = WINHTTP_DISABLE_REDIRECTS;
        if (!WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof(off))) {
            return fail(httpFailure(req, winHttpError(GetLastError())));
        }
    } else {
        DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
        if (!WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy))) {
            return fail(httpFailure(req, winHttpError(GetLastError())));
        }
    }
    std::wstring headers;
    for (const auto& [name, value] : req.headers) {
        headers += widen(name);
        headers += L": ";
        headers += widen(value);
        headers += L"\r\n";
    }
    if (!headers.empty() &&
        !WinHttpAddRequestHeaders(request, headers.c_str(), static_cast<DWORD>(-1L),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
        return fail(httpFailure(req, winHttpError(GetLastError())));
    }
    return ok();
}

// The answer's status and, when it gave one, its announced length.
Result<void> readStatus(const HttpRequest& req, HINTERNET request, int& status, int64_t& announced) {
    DWORD code = 0;
    DWORD len = sizeof(code);
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &code, &len, WINHTTP_NO_HEADER_INDEX)) {
        return fail(httpFailure(req, winHttpError(GetLastError())));
    }
    status = static_cast<int>(code);
    // WinHTTP (Wine's at least) ends a body cut short by the peer as if it
    // were complete; the announced length tells the two apart.
    wchar_t lenText[32];
    DWORD lenSize = sizeof(lenText);
    if (WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, lenText, &lenSize,
                            WINHTTP_NO_HEADER_INDEX)) {
        wchar_t* end = nullptr;
        unsigned long long v = wcstoull(lenText, &end, 10);
        if (end != lenText && *end == L'\0') announced = static_cast<int64_t>(v);
    }
    return ok();
}

// Sends it; the answer comes through the callbacks.
Result<void> sendRequest(const HttpRequest& req, const std::shared_ptr<WinState>& st, HINTERNET request) {
    st->body = req.body;
    auto size = static_cast<DWORD>(st->body.size());
    void* data = size > 0 ? st->body.data() : WINHTTP_NO_REQUEST_DATA;
    auto context = reinterpret_cast<DWORD_PTR>(st.get());
    if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, data, size, size, context)) {
        return fail(httpFailure(req, winHttpError(GetLastError())));
    }
    return ok();
}

// Many exchanges whose callbacks all report to one hub; the thread in wait
// moves each one on (receive, ask what came, read it) as its callbacks come.
class WinMulti final : public HttpMulti {
    // How long closing waits for the callbacks of what has already come.
    static constexpr std::chrono::milliseconds kCloseQuiet{50};
    static constexpr std::chrono::milliseconds kCloseBound{1000};

public:
    explicit WinMulti(std::chrono::milliseconds timeout) : timeout_(timeout), hub_(std::make_shared<Hub>()) {}
    ~WinMulti() override { (void)closeAll(); }

    Result<uint64_t> start(const HttpRequest& req, std::shared_ptr<HttpReader> reader) override {
        auto x = std::make_unique<Xfer>();
        x->req = req;
        x->reader = std::move(reader);
        x->st = std::make_shared<WinState>();
        x->st->hub = hub_;
        if (auto r = openRequest(x->req, timeout_, x->st, x->connect, x->request); !r) return fail(r.error());
        x->deadline = SteadyClock::now() + timeout_;
        if (auto r = sendRequest(x->req, x->st, x->request.get()); !r) return fail(r.error());
        x->id = ++nextID_;
        const uint64_t id = x->id;
        xfers_.push_back(std::move(x));
        return id;
    }

    bool answering(uint64_t id) const override {
        for (const auto& x : xfers_) {
            if (x->id == id) return x->answering;
        }
        return false;
    }

    HttpEvents wait(std::stop_token stop, SteadyClock::time_point deadline, bool wakeable) override {
        HttpEvents out;
        std::shared_ptr<Hub> hub = hub_;
        std::stop_callback onStop(stop, [hub] {
            base::MutexLock lk(hub->mu);
            ++hub->events;
            hub->cv.notify_all();
        });
        for (;;) {
            uint64_t seen = 0;
            {
                base::MutexLock lk(hub->mu);
                seen = hub->events;
            }
            moveOn(out.ended, true);
            if (!out.ended.empty() || stop.stop_requested()) break;
            if (wakeable) {
                base::MutexLock lk(hub->mu);
                out.woken = std::exchange(hub->woken, false);
            }
            if (out.woken) break;
            const auto now = SteadyClock::now();
            if (now >= deadline) break;
            auto next = std::min(deadline, now + std::chrono::hours(1));
            for (const auto& x : xfers_) next = std::min(next, x->deadline);
            base::MutexLock lk(hub->mu);
            hub->cv.wait_until(lk.native(), next, [&] { return hub->events != seen; });
        }
        return out;
    }

    void wake() override {
        base::MutexLock lk(hub_->mu);
        hub_->woken = true;
        ++hub_->events;
        hub_->cv.notify_all();
    }

    std::vector<HttpEnded> closeAll() override {
        std::vector<HttpEnded> out;
        // What has come already. WinHTTP hands even buffered bytes over through
        // its callbacks, one call at a time, so this takes them in while they
        // keep coming: it stops once none came for a moment, within a bound.
        const auto bound = SteadyClock::now() + kCloseBound;
        while (!xfers_.empty()) {
            uint64_t seen = 0;
            {
                base::MutexLock lk(hub_->mu);
                seen = hub_->events;
            }
            const uint64_t before = progress_;
            moveOn(out, false);
            if (xfers_.empty()) break;
            if (progress_ != before) continue;
            const auto now = SteadyClock::now();
            if (now >= bound) break;
            base::MutexLock lk(hub_->mu);
            if (!hub_->cv.wait_until(lk.native(), std::min(bound, now + kCloseQuiet), [&] { return hub_->events != seen; })) break;
        }
        for (auto& x : xfers_) out.push_back(HttpEnded{x->id, fail(httpFailure(x->req, ErrCanceled))});
        xfers_.clear();
        return out;
    }

private:
    enum class Phase { Sending, Receiving, Asking, Reading };

    struct Xfer {
        uint64_t id = 0;
        HttpRequest req;
        std::shared_ptr<HttpReader> reader;
        std::shared_ptr<WinState> st;
        // Closed in reverse: the request before its connection.
        Internet connect;
        Internet request;
        Phase phase = Phase::Sending;
        DWORD want = 0;
        SteadyClock::time_point deadline;
        bool extended = false;
        bool graced = false;
        bool answering = false;
        int status = 0;
        int64_t announced = -1;
        int64_t received = 0;
    };

    void moveOn(std::vector<HttpEnded>& ended, bool limits) {
        for (size_t i = 0; i < xfers_.size();) {
            Xfer& x = *xfers_[i];
            auto r = step(x);
            if (!r && limits && SteadyClock::now() >= x.deadline && !mayOverrun(x)) {
                r = Result<void>(fail(httpTimedOut(x.req, timeout_)));
            }
            if (r) {
                ended.push_back(HttpEnded{x.id, std::move(*r)});
                xfers_.erase(xfers_.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            ++i;
        }
    }

    // Past the limit, an exchange goes on only when its answer has begun, and
    // once, for another whole limit; one with nothing come gets kResumeGrace
    // when the wait itself woke late (the process was suspended).
    bool mayOverrun(Xfer& x) {
        const auto now = SteadyClock::now();
        bool headers = false;
        {
            base::MutexLock lk(x.st->mu);
            headers = x.st->headers;
        }
        if (headers || x.received > 0) {
            if (x.extended) return false;
            x.extended = true;
            x.deadline = now + timeout_;
            return true;
        }
        if (x.graced || now - x.deadline < kLateWake) return false;
        x.graced = true;
        x.deadline = now + kResumeGrace;
        return true;
    }

    Result<void> askWhatCame(Xfer& x) {
        {
            base::MutexLock lk(x.st->mu);
            x.st->available = false;
            x.st->availableBytes = 0;
        }
        x.phase = Phase::Asking;
        if (!WinHttpQueryDataAvailable(x.request.get(), nullptr)) return fail(httpFailure(x.req, winHttpError(GetLastError())));
        return ok();
    }

    Result<void> endOfBody(const Xfer& x) {
        if (x.announced >= 0 && x.received < x.announced) {
            return fail(httpFailure(x.req, Error("la conexión se cerró antes del final de la respuesta")));
        }
        return ok();
    }

    // Moves x on as far as its callbacks allow; its end, when it ended.
    std::optional<Result<void>> step(Xfer& x) {
        for (;;) {
            base::MutexLock lk(x.st->mu);
            if (x.st->failed) {
                const DWORD code = x.st->error;
                lk.unlock();
                // Nothing went out: the peer not reached may be the proxy.
                if (x.phase == Phase::Sending) {
                    if (auto refused = proxyRefusal(x.req, session().access, code, winHttpError(code))) {
                        return Result<void>(fail(*refused));
                    }
                }
                return Result<void>(fail(httpFailure(x.req, transferError(code, x.phase == Phase::Receiving))));
            }
            switch (x.phase) {
            case Phase::Sending:
                if (!x.st->sent) return std::nullopt;
                lk.unlock();
                ++progress_;
                x.phase = Phase::Receiving;
                if (!WinHttpReceiveResponse(x.request.get(), nullptr)) {
                    return Result<void>(fail(httpFailure(x.req, winHttpError(GetLastError()))));
                }
                continue;
            case Phase::Receiving:
                if (!x.st->headers) return std::nullopt;
                lk.unlock();
                ++progress_;
                if (auto r = readStatus(x.req, x.request.get(), x.status, x.announced); !r) return r;
                x.answering = true;
                x.reader->onStatus(x.status);
                if (auto r = askWhatCame(x); !r) return r;
                continue;
            case Phase::Asking: {
                if (!x.st->available) return std::nullopt;
                const DWORD ready = x.st->availableBytes;
                x.st->readDone = false;
                x.st->readBytes = 0;
                lk.unlock();
                ++progress_;
                if (ready == 0) return endOfBody(x);
                x.want = std::min<DWORD>(static_cast<DWORD>(x.st->buf.size()), ready);
                x.phase = Phase::Reading;
                if (!WinHttpReadData(x.request.get(), x.st->buf.data(), x.want, nullptr)) {
                    return Result<void>(fail(httpFailure(x.req, winHttpError(GetLastError()))));
                }
                continue;
            }
            case Phase::Reading: {
                if (!x.st->readDone) return std::nullopt;
                const size_t got = std::min<size_t>(x.st->readBytes, x.want);
                std::string piece(x.st->buf.data(), got);
                lk.unlock();
                ++progress_;
                if (got == 0) return endOfBody(x);
                x.received += static_cast<int64_t>(got);
                if (!x.reader->onBody(piece)) return Result<void>(ok());
                if (auto r = askWhatCame(x); !r) return r;
                continue;
            }
            }
        }
    }

    std::chrono::milliseconds timeout_;
    std::shared_ptr<Hub> hub_;
    std::vector<std::unique_ptr<Xfer>> xfers_;
    uint64_t nextID_ = 0;
    uint64_t progress_ = 0;  // steps taken, to tell whether a round moved anything
};

}  // namespace

std::unique_ptr<HttpMulti> newHttpMulti(std::chrono::milliseconds timeout) {
    return std::make_unique<WinMulti>(timeout);
}

}  // namespace velmora::base
