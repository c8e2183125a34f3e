// The update files over https never follow a redirect down to http, in either
// build. Run through redirect_peer.py, which serves them from an https server
// that this process trusts; without it the cases skip.
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/http.h"
#include "testutil.h"
#include "update/support.h"

namespace velmora::update {
namespace {

using namespace std::chrono_literals;

TEST(UpdateRedirect, HttpsToHttpIsRefusedForTheManifestAndTheExecutable) {
    auto base = testutil::getEnv("VELMORA_TEST_REDIRECT_URL");
    auto hits = testutil::getEnv("VELMORA_TEST_PLAIN_HITS");
    if (!base || !hits) GTEST_SKIP() << "no trusted https peer (run through redirect_peer.py as root)";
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
        auto got = FetchManifest(base::Context::background(), *client, *base + c.prefix);
        EXPECT_EQ(got.has_value(), c.reaches) << (got ? got->Version : got.error().message());
        if (got) {
            EXPECT_EQ(got->Version, "0.3.1");
        }

        const std::string dest = base::joinPath(dir.path(), "agente.new.exe");
        auto down = Download(base::Context::background(), *client, *base + c.prefix + std::string(kExecutablePath),
                             dest, m);
        EXPECT_EQ(down.has_value(), c.reaches) << (down ? "" : down.error().message());
        EXPECT_EQ(base::exists(dest), c.reaches);
        (void)base::removeFile(dest, base::IfMissing::Ignore);
    }
    EXPECT_EQ(testutil::readAll(*hits), "") << "the plain http server was asked";
}

}  // namespace
}  // namespace velmora::update
