// The update files over https never follow a redirect down to http, in either
// build. Run through redirect_peer.py, which serves them from an https server
// that this process trusts; without it the cases skip.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#endif

#include "base/fs.h"
#include "net/http.h"
#include "testutil.h"
#include "update/support.h"

namespace velmora::update {
namespace {

using namespace std::chrono_literals;

#ifdef _WIN32
// The peer's certificate in the user's root store for as long as it lives.
class TrustedForNow {
public:
    explicit TrustedForNow(const std::string& pemPath) {
        std::string pem = testutil::readAll(pemPath);
        DWORD n = 0;
        if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &n, nullptr, nullptr)) return;
        std::string der(n, '\0');
        if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, reinterpret_cast<BYTE*>(der.data()), &n,
                                  nullptr, nullptr)) {
            return;
        }
        store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
        if (store_ == nullptr) return;
        CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), n,
                                         CERT_STORE_ADD_REPLACE_EXISTING, &cert_);
    }
    ~TrustedForNow() {
        if (cert_ != nullptr) CertDeleteCertificateFromStore(cert_);  // frees cert_
        if (store_ != nullptr) CertCloseStore(store_, 0);
    }
    bool ok() const { return cert_ != nullptr; }

private:
    HCERTSTORE store_ = nullptr;
    PCCERT_CONTEXT cert_ = nullptr;
};
#endif

TEST(UpdateRedirect, HttpsToHttpIsRefusedForTheManifestAndTheExecutable) {
    auto base = testutil::getEnv("VELMORA_TEST_REDIRECT_URL");
    auto hits = testutil::getEnv("VELMORA_TEST_PLAIN_HITS");
    if (!base || !hits) GTEST_SKIP() << "no trusted https peer (run through redirect_peer.py as root)";
#ifdef _WIN32
    auto pem = testutil::getEnv("VELMORA_TEST_REDIRECT_CERT");
    ASSERT_TRUE(pem);
    TrustedForNow trusted(*pem);
    ASSERT_TRUE(trusted.ok()) << "the peer's certificate could not be added to the root store";
#endif
    const Manifest m = testing::signedFor("MZ velmora redirect");
    testutil::TempDir dir;
    struct Case {
        const char* name;
        std::string prefix;
        bool reaches;  // the control: an https redirect to https is followed
    };
    const Case cases[] = {
        {"https to https", "/side", true},
        {"https to http", "/down", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = base::newHttpClient(20s);
        auto got = FetchManifest({}, base::kNoDeadline, *client, *base + c.prefix);
#ifdef _WIN32
        // Wine 8's WinHTTP has been seen to refuse the peer even with its certificate in
        // the root store (error 12157); then the refusal below would prove nothing.
        if (c.reaches && !got) GTEST_SKIP() << "WinHTTP does not trust the peer here: " << got.error().message();
#endif
        EXPECT_EQ(got.has_value(), c.reaches) << (got ? got->Version : got.error().message());
        if (got) {
            EXPECT_EQ(got->Version, "0.3.1");
        }

        const std::string dest = base::joinPath(dir.path(), "agente.new.exe");
        auto down = Download({}, base::kNoDeadline, *client, *base + c.prefix + std::string(kExecutablePath),
                             dest, m);
        EXPECT_EQ(down.has_value(), c.reaches) << (down ? "" : down.error().message());
        EXPECT_EQ(base::exists(dest), c.reaches);
        (void)base::removeFile(dest, base::IfMissing::Ignore);
    }
    EXPECT_EQ(testutil::readAll(*hits), "") << "the plain http server was asked";
}

}  // namespace
}  // namespace velmora::update
