// libcurl transport: an HttpMulti holds many exchanges on one multi handle. A
// stop request (or the multi's wake) wakes curl_multi_poll at once,
// so a held long poll ends without waiting for curl's own progress ticks.
#include <curl/curl.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/format.h"
#include "base/handle.h"
#include "net/http.h"
#include "base/text.h"

namespace velmora::base {

namespace {

using CurlEasy = Scoped<CURL*, ReleaseTraits<CURL*, curl_easy_cleanup>>;
using CurlMultiHandle = Scoped<CURLM*, ReleaseTraits<CURLM*, curl_multi_cleanup>>;

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Proxy {
    std::string host;  // as curl names it in its errors
    std::string name;  // host and port, for the log
};

bool noProxyFor(std::string_view host) {
    const char* list = std::getenv("no_proxy");
    if (list == nullptr || *list == '\0') list = std::getenv("NO_PROXY");
    if (list == nullptr) return false;
    std::string_view rest(list);
    while (!rest.empty()) {
        size_t end = rest.find_first_of(", ");
        std::string_view entry = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (entry == "*") return true;
        if (entry.starts_with('.')) entry.remove_prefix(1);
        if (entry.empty() || entry.size() > host.size()) continue;
        const std::string_view tail = host.substr(host.size() - entry.size());
        if (equalFoldASCII(tail, entry) && (tail.size() == host.size() || host[host.size() - entry.size() - 1] == '.')) {
            return true;
        }
    }
    return false;
}

// The proxy curl takes from the environment for url, by curl's own rules
// (the scheme's variable, then all_proxy; no_proxy excludes), or none.
std::optional<Proxy> envProxy(const Url& url) {
    if (noProxyFor(url.host)) return std::nullopt;
    const char* names[] = {url.scheme == "https" ? "https_proxy" : "http_proxy",
                           url.scheme == "https" ? "HTTPS_PROXY" : nullptr, "all_proxy", "ALL_PROXY"};
    for (const char* n : names) {
        const char* v = n != nullptr ? std::getenv(n) : nullptr;
        if (v == nullptr || *v == '\0') continue;
        std::string_view text(v);
        if (size_t s = text.find("://"); s != std::string_view::npos) text.remove_prefix(s + 3);
        text = text.substr(0, text.find('/'));
        if (size_t at = text.rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
        Proxy p;
        p.name = std::string(text);
        std::string_view host = text;
        if (host.starts_with('[')) {
            host = host.substr(1, host.find(']') - 1);
        } else {
            host = host.substr(0, host.find(':'));
        }
        p.host = std::string(host);
        if (p.host.empty()) return std::nullopt;
        return p;
    }
    return std::nullopt;
}

// An easy handle set up for one request, with the answer's status tracked as
// its header lines come; the multi's exchanges are made of it.
class CurlTransfer {
public:
    // The request is kept whole: curl points at its URL and body until the end.
    explicit CurlTransfer(HttpRequest req) : req_(std::move(req)), follow_(req_.method != "POST") {}
    CurlTransfer(const CurlTransfer&) = delete;
    CurlTransfer& operator=(const CurlTransfer&) = delete;
    virtual ~CurlTransfer() {
        easy_.reset();  // before the header list it points at
        curl_slist_free_all(headers_);
    }

    Result<void> setup() {
        easy_.reset(curl_easy_init());
        if (!easy_.valid()) return fail(httpFailure(req_, Error("no se pudo iniciar libcurl")));
        errbuf_[0] = '\0';
        bool ok = setopt(CURLOPT_URL, req_.url.c_str()) && setopt(CURLOPT_ERRORBUFFER, errbuf_) &&
                  setopt(CURLOPT_NOSIGNAL, 1L) && setopt(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) &&
                  setopt(CURLOPT_PROTOCOLS_STR, "http,https") &&
                  // Never from https down to http.
                  setopt(CURLOPT_REDIR_PROTOCOLS_STR, req_.parsed.scheme == "https" ? "https" : "http,https") &&
                  setopt(CURLOPT_FOLLOWLOCATION, follow_ ? 1L : 0L) &&
                  setopt(CURLOPT_MAXREDIRS, 10L) && setopt(CURLOPT_SSL_VERIFYPEER, 1L) &&
                  setopt(CURLOPT_SSL_VERIFYHOST, 2L) && setopt(CURLOPT_HEADERFUNCTION, &CurlTransfer::onHeader) &&
                  setopt(CURLOPT_HEADERDATA, this) && setopt(CURLOPT_WRITEFUNCTION, &CurlTransfer::onWrite) &&
                  setopt(CURLOPT_WRITEDATA, this) && setopt(CURLOPT_PRIVATE, static_cast<void*>(this));
        if (ok && req_.method == "POST") {
            ok = setopt(CURLOPT_POST, 1L) && setopt(CURLOPT_POSTFIELDS, req_.body.data()) &&
                 setopt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.body.size()));
        } else if (ok && req_.method == "GET") {
            ok = setopt(CURLOPT_HTTPGET, 1L);
        } else if (ok) {
            ok = setopt(CURLOPT_CUSTOMREQUEST, req_.method.c_str());
        }
        for (const auto& [name, value] : req_.headers) {
            appendHeader(name + ": " + value);
        }
        // No "Expect: 100-continue" round trip for larger bodies.
        appendHeader("Expect:");
        if (ok) ok = setopt(CURLOPT_HTTPHEADER, headers_);
        if (!ok) return fail(httpFailure(req_, Error(textf("libcurl: %s", curl_easy_strerror(setoptErr_)))));
        return base::ok();
    }

    CURL* easy() const { return easy_.get(); }
    const HttpRequest& request() const { return req_; }

    // A transfer that curl ended with rc: its error, as the failure of this
    // request. A proxy that could not be reached is named as such; a
    // connection that ended before any answer is tagged ErrNoAnswer.
    Error curlError(CURLcode rc) const {
        std::string text = toValidUTF8(errbuf_[0] != '\0' ? std::string(errbuf_) : std::string(curl_easy_strerror(rc)));
        if (rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_COULDNT_CONNECT || rc == CURLE_OPERATION_TIMEDOUT) {
            // curl names the host it failed to reach: the proxy's, when one is in the way.
            if (auto proxy = envProxy(req_.parsed);
                proxy && (rc == CURLE_COULDNT_RESOLVE_PROXY || text.find(proxy->host) != std::string::npos)) {
                return proxyFailure(req_, proxy->name, Error(text));
            }
        }
        if ((rc == CURLE_GOT_NOTHING || rc == CURLE_RECV_ERROR) && !headersDone_) {
            return httpFailure(req_, Error::withCause(text, ErrNoAnswer));
        }
        return httpFailure(req_, Error(text));
    }

    // Whether any of the answer has come: a byte taken by curl, or one waiting
    // in the socket for a process that was stopped or asleep.
    bool answerBegun() const {
        if (received_) return true;
        curl_socket_t sock = CURL_SOCKET_BAD;
        if (curl_easy_getinfo(easy_.get(), CURLINFO_ACTIVESOCKET, &sock) != CURLE_OK || sock == CURL_SOCKET_BAD) return false;
        pollfd p{sock, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
    }

    // A transfer that ended without a final status line seen by the header
    // callback (no body at all): its status from curl.
    void settleStatus() {
        if (headersDone_) return;
        headersDone_ = true;
        curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status_);
        onFinalStatus();
    }

protected:
    // The final response's status has come (status_ is set).
    virtual void onFinalStatus() {}
    // A piece of the final response's body; as curl's write callback returns.
    virtual size_t onBody(char* data, size_t n) = 0;

    HttpRequest req_;
    // A POST is never followed: curl would send it on as a GET without its body.
    const bool follow_;
    bool received_ = false;  // any byte of a response
    bool headersDone_ = false;
    long status_ = 0;
    char errbuf_[CURL_ERROR_SIZE];

private:
    template <class T>
    bool setopt(CURLoption opt, T value) {
        CURLcode rc = curl_easy_setopt(easy_.get(), opt, value);
        if (rc != CURLE_OK) setoptErr_ = rc;
        return rc == CURLE_OK;
    }

    void appendHeader(const std::string& line) {
        curl_slist* next = curl_slist_append(headers_, line.c_str());
        if (next != nullptr) headers_ = next;
    }

    static size_t onHeader(char* data, size_t size, size_t count, void* self) {
        auto* x = static_cast<CurlTransfer*>(self);
        std::string_view line(data, size * count);
        x->received_ = true;
        if (line.starts_with("HTTP/")) {
            x->sawLocation_ = false;
        } else if (line == "\r\n" || line == "\n") {
            long code = 0;
            curl_easy_getinfo(x->easy(), CURLINFO_RESPONSE_CODE, &code);
            // 1xx answers and redirects that curl follows are not the final response.
            bool followed = x->follow_ && code >= 300 && code < 400 && x->sawLocation_;
            if (code >= 200 && !followed && !x->headersDone_) {
                x->headersDone_ = true;
                x->status_ = code;
                x->onFinalStatus();
            }
        } else if (line.size() > 9 && equalFoldASCII(line.substr(0, 9), "location:")) {
            x->sawLocation_ = true;
        }
        return size * count;
    }

    static size_t onWrite(char* data, size_t size, size_t count, void* self) {
        auto* x = static_cast<CurlTransfer*>(self);
        size_t n = size * count;
        x->received_ = true;
        if (!x->headersDone_) return n;  // the body of an answer that is not the final one
        return x->onBody(data, n);
    }

    CurlEasy easy_;
    curl_slist* headers_ = nullptr;
    CURLcode setoptErr_ = CURLE_OK;
    bool sawLocation_ = false;
};

// Many exchanges on one multi handle, driven by whoever calls wait. Their
// answers go straight to their readers; nothing is buffered here.
class CurlMulti final : public HttpMulti {
public:
    explicit CurlMulti(std::chrono::milliseconds timeout) : timeout_(timeout), multi_(curl_multi_init()) {}

    ~CurlMulti() override { (void)closeAll(); }

    Result<uint64_t> start(const HttpRequest& req, std::shared_ptr<HttpReader> reader) override {
        if (!multi_.valid()) return fail(httpFailure(req, Error("no se pudo iniciar libcurl")));
        auto x = std::make_unique<Xfer>(req, std::move(reader));
        if (auto r = x->setup(); !r) return fail(r.error());
        x->id = ++nextID_;
        x->owner = this;
        x->deadline = SteadyClock::now() + timeout_;
        if (CURLMcode mc = curl_multi_add_handle(multi_.get(), x->easy()); mc != CURLM_OK) {
            return fail(httpFailure(req, Error(textf("libcurl: %s", curl_multi_strerror(mc)))));
        }
        const uint64_t id = x->id;
        xfers_.push_back(std::move(x));
        return id;
    }

    bool answering(uint64_t id) const override {
        for (const auto& x : xfers_) {
            if (x->id == id) return x->answering();
        }
        return false;
    }

    HttpEvents wait(std::stop_token stop, SteadyClock::time_point deadline, bool wakeable) override {
        HttpEvents out;
        if (!multi_.valid()) return out;
        CURLM* multi = multi_.get();
        // Only wakes the poll below (curl allows it from any thread); what woke
        // it is looked at after.
        std::stop_callback onStop(stop, [multi] { curl_multi_wakeup(multi); });
        for (;;) {
            drive(out.ended, true);
            if (!out.ended.empty() || stop.stop_requested()) return out;
            if (wakeable && woken_.exchange(false)) {
                out.woken = true;
                return out;
            }
            auto now = SteadyClock::now();
            if (now >= deadline) return out;
            auto next = deadline;
            for (const auto& x : xfers_) next = std::min(next, x->deadline);
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
            int waitMS = static_cast<int>(std::clamp<long long>(ms, 0, 1000));
            if (CURLMcode mc = curl_multi_poll(multi_.get(), nullptr, 0, waitMS, nullptr); mc != CURLM_OK) {
                // Nothing sensible to wait on: every exchange fails with it.
                Error cause(textf("libcurl: %s", curl_multi_strerror(mc)));
                for (auto& x : xfers_) out.ended.push_back(HttpEnded{x->id, fail(httpFailure(x->request(), cause))});
                dropAll();
                return out;
            }
        }
    }

    void wake() override {
        woken_ = true;
        if (multi_.valid()) curl_multi_wakeup(multi_.get());
    }

    std::vector<HttpEnded> closeAll() override {
        std::vector<HttpEnded> out;
        if (!multi_.valid()) return out;
        // What already waits in the sockets: a few rounds while curl still
        // finds bytes, never a wait.
        for (int round = 0; round < 64 && !xfers_.empty(); ++round) {
            const uint64_t before = activity_;
            drive(out, false);
            if (activity_ == before) break;
        }
        for (auto& x : xfers_) out.push_back(HttpEnded{x->id, fail(httpFailure(x->request(), ErrCanceled))});
        dropAll();
        return out;
    }

private:
    struct Xfer final : CurlTransfer {
        Xfer(const HttpRequest& req, std::shared_ptr<HttpReader> r) : CurlTransfer(req), reader(std::move(r)) {}
        bool answering() const { return headersDone_; }

        void onFinalStatus() override {
            if (owner != nullptr) ++owner->activity_;
            reader->onStatus(static_cast<int>(status_));
        }
        size_t onBody(char* data, size_t n) override {
            if (owner != nullptr) ++owner->activity_;
            if (!enough && !reader->onBody(std::string_view(data, n))) enough = true;
            return n;  // what comes after enough is let through and dropped
        }

        uint64_t id = 0;
        std::shared_ptr<HttpReader> reader;
        CurlMulti* owner = nullptr;
        SteadyClock::time_point deadline;
        bool extended = false;
        bool enough = false;  // the reader has what it wants
    };

    // One round of curl's work; exchanges that ended (or whose limit passed
    // with nothing of their answer, when limits apply) leave the set.
    void drive(std::vector<HttpEnded>& ended, bool limits) {
        int running = 0;
        (void)curl_multi_perform(multi_.get(), &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            void* priv = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
            auto* x = static_cast<Xfer*>(static_cast<CurlTransfer*>(priv));
            if (x == nullptr) continue;
            const CURLcode rc = msg->data.result;
            if (rc == CURLE_OK || x->answering()) x->settleStatus();
            Result<void> r = rc == CURLE_OK || x->enough ? Result<void>(ok()) : Result<void>(fail(x->curlError(rc)));
            ended.push_back(HttpEnded{x->id, std::move(r)});
            drop(x);
        }
        for (size_t i = 0; i < xfers_.size();) {
            Xfer* x = xfers_[i].get();
            if (x->enough) {
                ended.push_back(HttpEnded{x->id, ok()});
                drop(x);
                continue;
            }
            if (limits && SteadyClock::now() >= x->deadline && !mayOverrun(*x)) {
                ended.push_back(HttpEnded{x->id, fail(httpTimedOut(x->request(), timeout_))});
                drop(x);
                continue;
            }
            ++i;
        }
    }

    // Past the limit, an exchange goes on only when its answer has begun (also
    // one that came while the process was stopped, still in the socket), and
    // once, for another whole limit; one still waiting for its answer ends.
    bool mayOverrun(Xfer& x) {
        if (x.extended || !x.answerBegun()) return false;
        x.extended = true;
        x.deadline = SteadyClock::now() + timeout_;
        return true;
    }

    void drop(Xfer* x) {
        curl_multi_remove_handle(multi_.get(), x->easy());
        std::erase_if(xfers_, [x](const auto& p) { return p.get() == x; });
    }

    void dropAll() {
        for (auto& x : xfers_) curl_multi_remove_handle(multi_.get(), x->easy());
        xfers_.clear();
    }

    std::chrono::milliseconds timeout_;
    CurlMultiHandle multi_;
    std::vector<std::unique_ptr<Xfer>> xfers_;
    uint64_t nextID_ = 0;
    uint64_t activity_ = 0;  // callbacks seen, to tell whether a round took anything in
    std::atomic<bool> woken_{false};
};

}  // namespace

std::unique_ptr<HttpMulti> newHttpMulti(std::chrono::milliseconds timeout) {
    globalInit();
    return std::make_unique<CurlMulti>(timeout);
}

}  // namespace velmora::base
