// libcurl transport. Each exchange has its own multi handle driven on the
// caller's thread; a cancelled context wakes curl_multi_poll at once, so a held
// long poll ends without waiting for curl's own progress ticks.
#include <curl/curl.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "base/http.h"
#include "base/text.h"

namespace velmora::base {

namespace {

// More than this much unread body and curl is paused until the reader catches up.
constexpr size_t kMaxBuffered = 64 * 1024;

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

class CurlExchange final : public HttpResponse {
public:
    // The request is kept whole: curl points at its URL and body until the end.
    CurlExchange(HttpRequest req, std::chrono::milliseconds timeout)
        : req_(std::move(req)), timeout_(timeout), follow_(req_.method != "POST") {}

    ~CurlExchange() override {
        stopReg_.reset();
        if (multi_ != nullptr && easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
        if (easy_ != nullptr) curl_easy_cleanup(easy_);
        if (multi_ != nullptr) curl_multi_cleanup(multi_);
        curl_slist_free_all(headers_);
    }

    Result<void> start(const Context& parent) {
        parent_ = parent;
        deadline_ = SteadyClock::now() + timeout_;

        multi_ = curl_multi_init();
        easy_ = curl_easy_init();
        if (multi_ == nullptr || easy_ == nullptr) {
            return fail(httpFailure(req_, Error("no se pudo iniciar libcurl")));
        }
        errbuf_[0] = '\0';
        bool ok = setopt(CURLOPT_URL, req_.url.c_str()) && setopt(CURLOPT_ERRORBUFFER, errbuf_) &&
                  setopt(CURLOPT_NOSIGNAL, 1L) && setopt(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) &&
                  setopt(CURLOPT_PROTOCOLS_STR, "http,https") &&
                  // Never from https down to http.
                  setopt(CURLOPT_REDIR_PROTOCOLS_STR, req_.parsed.scheme == "https" ? "https" : "http,https") &&
                  setopt(CURLOPT_FOLLOWLOCATION, follow_ ? 1L : 0L) &&
                  setopt(CURLOPT_MAXREDIRS, 10L) && setopt(CURLOPT_SSL_VERIFYPEER, 1L) &&
                  setopt(CURLOPT_SSL_VERIFYHOST, 2L) && setopt(CURLOPT_HEADERFUNCTION, &CurlExchange::onHeader) &&
                  setopt(CURLOPT_HEADERDATA, this) && setopt(CURLOPT_WRITEFUNCTION, &CurlExchange::onWrite) &&
                  setopt(CURLOPT_WRITEDATA, this);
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
        if (CURLMcode mc = curl_multi_add_handle(multi_, easy_); mc != CURLM_OK) {
            return fail(httpFailure(req_, Error(textf("libcurl: %s", curl_multi_strerror(mc)))));
        }

        CURLM* multi = multi_;
        std::atomic<bool>* stop = &stopped_;
        stopReg_ = parent_.onCancel([multi, stop] {
            stop->store(true);
            curl_multi_wakeup(multi);
        });
        return pump([this] { return headersDone_; });
    }

    int status() const override { return static_cast<int>(status_); }

    Result<size_t> read(char* buf, size_t n) override {
        if (n == 0) return size_t{0};
        for (;;) {
            if (pos_ < pending_.size()) {
                size_t k = std::min(n, pending_.size() - pos_);
                std::memcpy(buf, pending_.data() + pos_, k);
                pos_ += k;
                if (pos_ == pending_.size()) {
                    pending_.clear();
                    pos_ = 0;
                }
                return k;
            }
            if (finished_) {
                if (result_ != CURLE_OK) return fail(transferError(result_));
                return size_t{0};
            }
            if (paused_) {
                paused_ = false;
                curl_easy_pause(easy_, CURLPAUSE_CONT);
                continue;
            }
            if (auto r = pump([this] { return !pending_.empty(); }); !r) return fail(r.error());
        }
    }

private:
    template <class T>
    bool setopt(CURLoption opt, T value) {
        CURLcode rc = curl_easy_setopt(easy_, opt, value);
        if (rc != CURLE_OK) setoptErr_ = rc;
        return rc == CURLE_OK;
    }

    void appendHeader(const std::string& line) {
        curl_slist* next = curl_slist_append(headers_, line.c_str());
        if (next != nullptr) headers_ = next;
    }

    // Whether any of the answer has come: a byte taken by curl, or one waiting
    // in the socket for a process that was stopped or asleep.
    bool answerBegun() const {
        if (received_) return true;
        curl_socket_t sock = CURL_SOCKET_BAD;
        if (curl_easy_getinfo(easy_, CURLINFO_ACTIVESOCKET, &sock) != CURLE_OK || sock == CURL_SOCKET_BAD) return false;
        pollfd p{sock, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
    }

    // Past the limit: the exchange goes on only when its answer has begun, and
    // once, for another whole limit. A paused process resumed after the limit
    // thus reads the answer that waits for it; a poll still waiting ends.
    bool mayOverrun() {
        if (extended_ || !answerBegun()) return false;
        extended_ = true;
        deadline_ = SteadyClock::now() + timeout_;
        return true;
    }

    // Runs the transfer until ready() holds, the transfer ends, ctx ends it or
    // the limit passes with nothing of the answer come.
    template <class Ready>
    Result<void> pump(Ready ready) {
        for (;;) {
            if (stopped_.load() || parent_.done() || timedOut_) return fail(httpStopped(req_, parent_, timeout_));
            int running = 0;
            if (CURLMcode mc = curl_multi_perform(multi_, &running); mc != CURLM_OK) {
                return fail(httpFailure(req_, Error(textf("libcurl: %s", curl_multi_strerror(mc)))));
            }
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
                    finished_ = true;
                    result_ = msg->data.result;
                }
            }
            if (finished_) {
                if (result_ != CURLE_OK && !headersDone_) return fail(transferError(result_));
                if (!headersDone_) {
                    headersDone_ = true;
                    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status_);
                }
                return ok();
            }
            if (ready()) return ok();
            // Looked at only after curl has taken what the socket holds.
            auto now = SteadyClock::now();
            if (now >= deadline_) {
                if (!mayOverrun()) {
                    timedOut_ = true;
                    return fail(httpStopped(req_, parent_, timeout_));
                }
                now = SteadyClock::now();
            }
            auto untilLimit = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now).count();
            int waitMS = static_cast<int>(std::clamp<long long>(untilLimit, 0, 1000));
            if (CURLMcode mc = curl_multi_poll(multi_, nullptr, 0, waitMS, nullptr); mc != CURLM_OK) {
                return fail(httpFailure(req_, Error(textf("libcurl: %s", curl_multi_strerror(mc)))));
            }
        }
    }

    Error transferError(CURLcode rc) const {
        if (stopped_.load() || parent_.done() || timedOut_) return httpStopped(req_, parent_, timeout_);
        std::string text = errbuf_[0] != '\0' ? std::string(errbuf_) : std::string(curl_easy_strerror(rc));
        return httpFailure(req_, Error(toValidUTF8(text)));
    }

    static size_t onHeader(char* data, size_t size, size_t count, void* self) {
        auto* x = static_cast<CurlExchange*>(self);
        std::string_view line(data, size * count);
        x->received_ = true;
        if (line.starts_with("HTTP/")) {
            x->sawLocation_ = false;
        } else if (line == "\r\n" || line == "\n") {
            long code = 0;
            curl_easy_getinfo(x->easy_, CURLINFO_RESPONSE_CODE, &code);
            // 1xx answers and redirects that curl follows are not the final response.
            bool followed = x->follow_ && code >= 300 && code < 400 && x->sawLocation_;
            if (code >= 200 && !followed && !x->headersDone_) {
                x->headersDone_ = true;
                x->status_ = code;
            }
        } else if (line.size() > 9 && equalFoldASCII(line.substr(0, 9), "location:")) {
            x->sawLocation_ = true;
        }
        return size * count;
    }

    static size_t onWrite(char* data, size_t size, size_t count, void* self) {
        auto* x = static_cast<CurlExchange*>(self);
        size_t n = size * count;
        x->received_ = true;
        if (!x->headersDone_) return n;  // the body of an answer that is not the final one
        if (x->pending_.size() - x->pos_ >= kMaxBuffered) {
            x->paused_ = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        x->pending_.append(data, n);
        return n;
    }

    HttpRequest req_;
    std::chrono::milliseconds timeout_;
    // A POST is never followed: curl would send it on as a GET without its body.
    const bool follow_;
    Context parent_ = Context::background();
    CancelRegistration stopReg_;
    std::atomic<bool> stopped_{false};
    // The exchange's own limit, kept here rather than in a context: a deadline
    // that fires on its own thread would end an exchange whose answer is
    // already in the socket when a stopped process resumes.
    SteadyClock::time_point deadline_;
    bool extended_ = false;
    bool timedOut_ = false;
    bool received_ = false;  // any byte of a response

    CURLM* multi_ = nullptr;
    CURL* easy_ = nullptr;
    curl_slist* headers_ = nullptr;
    char errbuf_[CURL_ERROR_SIZE];
    CURLcode setoptErr_ = CURLE_OK;

    bool sawLocation_ = false;
    bool headersDone_ = false;
    long status_ = 0;
    std::string pending_;
    size_t pos_ = 0;
    bool paused_ = false;
    bool finished_ = false;
    CURLcode result_ = CURLE_OK;
};

class CurlClient final : public HttpClient {
public:
    explicit CurlClient(std::chrono::milliseconds timeout) : timeout_(timeout) { globalInit(); }

    Result<std::unique_ptr<HttpResponse>> send(const Context& ctx, const HttpRequest& req) override {
        auto exchange = std::make_unique<CurlExchange>(req, timeout_);
        if (auto r = exchange->start(ctx); !r) return fail(r.error());
        return std::unique_ptr<HttpResponse>(std::move(exchange));
    }

private:
    std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<HttpClient> newHttpClient(std::chrono::milliseconds timeout) {
    return std::make_shared<CurlClient>(timeout);
}

}  // namespace velmora::base
