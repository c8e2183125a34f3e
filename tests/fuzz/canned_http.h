// An HTTP client for the fuzz targets: every request gets one canned answer, a
// status and a body handed out in pieces of a chosen size, as a slow or
// chunked server would.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "net/http.h"

namespace velmora::fuzz {

class CannedResponse : public base::HttpResponse {
public:
    CannedResponse(int status, std::string body, size_t piece)
        : status_(status), body_(std::move(body)), piece_(std::max<size_t>(piece, 1)) {}
    int status() const override { return status_; }
    base::Result<size_t> read(char* buf, size_t n) override {
        size_t k = std::min({n, piece_, body_.size() - at_});
        std::memcpy(buf, body_.data() + at_, k);
        at_ += k;
        return k;
    }

private:
    int status_;
    std::string body_;
    size_t piece_;
    size_t at_ = 0;
};

class CannedHttp : public base::HttpClient {
public:
    int status = 200;
    std::string body;
    size_t piece = 1 << 20;
    base::HttpRequest last;  // the request as sent

    base::Result<std::unique_ptr<base::HttpResponse>> send(std::stop_token, base::SteadyClock::time_point,
                                                            const base::HttpRequest& req) override {
        last = req;
        return std::make_unique<CannedResponse>(status, body, piece);
    }
};

// The status of an answer from one byte: mostly 200, sometimes the ones the
// client treats apart, sometimes anything.
inline int pickStatus(unsigned char b) {
    static constexpr int kStatuses[] = {200, 200, 200, 200, 401, 500, 302, 404, 204, 503};
    if (b < 200) return kStatuses[b % std::size(kStatuses)];
    return 100 + (b - 200) * 9;
}

}  // namespace velmora::fuzz
