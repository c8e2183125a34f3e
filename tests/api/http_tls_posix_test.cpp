// A TLS server whose certificate nobody trusts must be refused, never answered.
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "net/http.h"

namespace velmora::base {
namespace {

using namespace std::chrono_literals;

// Owns a P-256 key and a self-signed certificate valid from one hour ago to one hour ahead; the
// destructor frees both.
struct SelfSigned {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;

    SelfSigned() {
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        // Version value 2 means X.509 v3, which allows the extension added below.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                                   -1, -1, 0);
        // Issuer equals subject, so the certificate vouches only for itself and no trusted root
        // covers it.
        X509_set_issuer_name(cert, name);
        // Right name, so that only the missing trust can fail the handshake.
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
        X509_add_ext(cert, san, -1);
        X509_EXTENSION_free(san);
        // The signature uses the certificate's own key with SHA-256, completing the
        // self-signature.
        X509_sign(cert, key, EVP_sha256());
    }
    ~SelfSigned() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

TEST(HttpTls, UntrustedCertificateIsRefused) {
    SelfSigned id;
    ASSERT_NE(id.key, nullptr);
    httplib::SSLServer server(id.cert, id.key);
    ASSERT_TRUE(server.is_valid());
    std::atomic<int> answered{0};
    server.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
        ++answered;
        res.set_content("{}", "application/json");
    });
    // Binds an ephemeral loopback port; listening runs on its own thread so send below can
    // connect.
    int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread t([&] { server.listen_after_bind(); });

    auto req = newHttpRequest("POST", "https://127.0.0.1:" + std::to_string(port) + "/api/pos/v1/print-agent/poll", "{}");
    ASSERT_TRUE(req);
    auto resp = newHttpClient(5s)->send({}, kNoDeadline, *req);
    // Stopped and joined before any assertion, so a failing check cannot leave the server thread
    // running.
    server.stop();
    t.join();

    // The status is streamed only when the assertion fails, that is when resp holds a response.
    ASSERT_FALSE(resp) << "status " << (*resp)->status();
    EXPECT_NE(resp.error().message().find("certificate"), std::string::npos) << resp.error().message();
    // A count of 0 shows the POST never reached the server's handler.
    EXPECT_EQ(answered.load(), 0);
}

}  // namespace
}  // namespace velmora::base
