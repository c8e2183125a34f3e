// A TLS server whose certificate nobody trusts must be refused, never answered.
// The peer runs natively beside Wine (tls_peer.py), which hands its address over
// in VELMORA_TEST_TLS_URL; without it the case is skipped.
#include <windows.h>
#include <winhttp.h>

#include <gtest/gtest.h>

#include "net/http.h"
#include "base/text.h"
#include "testutil.h"

namespace velmora::base {
namespace {

using namespace std::chrono_literals;

// The same peer with every certificate check waved through: proves that it
// speaks TLS to WinHTTP, so that the refusal below is the trust check's.
bool reachableWithoutChecks(const Url& u) {
    HINTERNET s = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    HINTERNET c = s ? WinHttpConnect(s, widen(u.host).c_str(), u.port, 0) : nullptr;
    HINTERNET r = c ? WinHttpOpenRequest(c, L"GET", L"/", nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                         WINHTTP_FLAG_SECURE)
                    : nullptr;
    DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
                  SECURITY_FLAG_IGNORE_CERT_DATE_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
    bool ok = r && WinHttpSetOption(r, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof(flags)) &&
              WinHttpSendRequest(r, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) &&
              WinHttpReceiveResponse(r, nullptr);
    for (HINTERNET h : {r, c, s}) {
        if (h) WinHttpCloseHandle(h);
    }
    return ok;
}

TEST(HttpTls, UntrustedCertificateIsRefused) {
    auto url = testutil::getEnv("VELMORA_TEST_TLS_URL");
    if (!url) GTEST_SKIP() << "no TLS peer (run through tls_peer.py)";
    auto req = newHttpRequest("POST", *url + "/api/pos/v1/print-agent/poll", "{}");
    ASSERT_TRUE(req);
    auto resp = newHttpClient(10s)->send({}, kNoDeadline, *req);
    ASSERT_FALSE(resp) << "status " << (*resp)->status();
    // Windows says ERROR_WINHTTP_SECURE_FAILURE; Wine's schannel, SECURE_CHANNEL_ERROR.
    const std::string& text = resp.error().message();
    EXPECT_TRUE(text.find("12175") != std::string::npos || text.find("12157") != std::string::npos) << text;
    EXPECT_TRUE(reachableWithoutChecks(req->parsed));
}

}  // namespace
}  // namespace velmora::base
