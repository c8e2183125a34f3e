/*
 * Tests the manifest side of updates: version comparison and the accepted version form, Ed25519
 * signing and checking against the RFC vectors, Verify's checks of a manifest against a public
 * key, decoding of the key text, the exact signed message, and FetchManifest against a loopback
 * server. A signature covers SignedMessage of the version and the digest text as written. Changing
 * either one, including the letter case of the digest, breaks the signature, while the size is
 * outside it. FetchManifest is checked for its request path, lenient JSON reading and size limit,
 * and for how transport, cancellation and URL errors come back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "net/http.h"
#include "support.h"
#include "api/loopback_server.h"

namespace velmora::update {
namespace {

using testing::signText;
using testing::testKey;
using testing::unhex;
using velmora::testing::LoopbackServer;
using velmora::testing::ServerConn;
using velmora::testing::ServerRequest;

// Parts compare as numbers, so 1.10.0 is newer than 1.9.9 and 2.0.0 is not newer than 10.0.0. If
// either side does not parse, as with "dev", "", "v1.3.0" or a fourth part, the answer is false.
// The largest int64 still parses as a part, while one more does not.
TEST(Version, ParseNewerSupported) {
    struct Case {
        const char* candidate;
        const char* current;
        bool newer;
    };
    const Case cases[] = {
        {"1.10.0", "1.9.9", true},   {"1.2.3", "1.2.3", false},   {"2.0.0", "10.0.0", false},
        {"v1.3.0", "1.2.0", false},  {"1.3.0.1", "1.2.0", false}, {"1.3.0", "dev", false},
        {"1.3.0", "", false},        {"0.3.1", "0.3.0", true},    {"0.4.0", "0.3.9", true},
        {"1.0.0", "0.99.99", true},  {"01.002.3", "1.2.2", true}, {"+1.2.4", "1.2.3", true},
        {"-1.2.3", "0.0.0", false},  {"1.2.3", "1.2.-0", true},   {"1. 2.3", "0.0.0", false},
        {"1..3", "0.0.0", false},    {"1.2", "0.0.0", false},     {"9223372036854775807.0.0", "1.0.0", true},
        {"9223372036854775808.0.0", "1.0.0", false},               {"0.3.0", "0.3.1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Newer(c.candidate, c.current), c.newer) << c.candidate << " over " << c.current;
    }

    // Supported takes exactly three dot-separated digit runs, each of which may start with '+' or
    // zeros; spaces, letters, suffixes, a fourth part and an empty or digitless part are refused.
    for (const char* v : {"0.3.0", "10.20.30", "00.0.0", "+0.1.2"}) EXPECT_TRUE(Supported(v)) << v;
    for (const char* v : {"", "1.2", "1.2.x", "v0.3.0", "0.3.0-dev", " 0.3.0", "0.3.0 ", "1.2.3.4", "1.+.3", "1.2.3."})
        EXPECT_FALSE(Supported(v)) << v;
    // parse returns the three parts as int64 values.
    EXPECT_EQ(parse("1.10.0"), (std::array<int64_t, 3>{1, 10, 0}));
}

// RFC 8032, section 7.1, tests 1 to 3 (and SHA(abc)).
TEST(Ed25519, RFC8032Vectors) {
    struct Vector {
        const char* secret;
        const char* pub;
        const char* msg;
        const char* sig;
    };
    const Vector vectors[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    };
    // Key, message and signature are given in hex; the first message is empty.
    for (const auto& v : vectors) {
        const std::string pub = unhex(v.pub), msg = unhex(v.msg), sig = unhex(v.sig);
        EXPECT_TRUE(ed25519Verify(pub, msg, sig)) << v.sig;
        // Our signing (the release tool's) gives the same bytes.
        auto mine = ed25519Sign(KeyPair{unhex(v.secret), pub}, msg);
        ASSERT_TRUE(mine) << mine.error().message();
        EXPECT_EQ(*mine, sig);
        // Any flipped bit, a changed message or another key fails.
        for (size_t i : {size_t{0}, size_t{31}, size_t{32}, size_t{63}}) {
            std::string bad = sig;
            bad[i] = static_cast<char>(bad[i] ^ 0x01);
            EXPECT_FALSE(ed25519Verify(pub, msg, bad)) << i;
        }
        EXPECT_FALSE(ed25519Verify(pub, msg + "x", sig));
        // Takes the public key of a different vector, so the key never equals the signer's.
        EXPECT_FALSE(ed25519Verify(unhex(vectors[0].pub) == pub ? unhex(vectors[1].pub) : unhex(vectors[0].pub), msg, sig));
        // The same signature, checked as a manifest would be, only with a short or long one.
        EXPECT_FALSE(ed25519Verify(pub, msg, sig.substr(0, 63)));
        EXPECT_FALSE(ed25519Verify(pub.substr(0, 31), msg, sig));
    }
}

TEST(Manifest, VerifyTable) {
    const std::string key = testKey().pub;
    const std::string lower = testing::sha256Hex("agente");
    std::string upper = lower;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    const std::string sigLower = signText(testKey(), "0.3.1", lower);
    const std::string sigUpper = signText(testKey(), "0.3.1", upper);
    // A freshly generated pair, unrelated to testKey.
    KeyPair other = *ed25519Generate();
    std::string unpadded = sigLower;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    // Decodes, keeps 63 of the 64 bytes and encodes again, which gives valid base64 holding a
    // signature that is too short.
    auto sig63 = base::base64Encode((*base::base64Decode(sigLower)).substr(0, 63));

    struct Case {
        const char* name;
        Manifest m;
        std::string want;  // "" for success; a trailing "*" matches a prefix
    };
    // Upper and lower digests pass only with a signature over that exact text. The signature is
    // checked before the size: size 0 with a good signature gives the size error, with a bad one
    // the signature error, and a wrong positive size still passes.
    const Case cases[] = {
        {"lower digest signed lower", {"0.3.1", lower, 6, sigLower}, ""},
        {"upper digest signed upper", {"0.3.1", upper, 6, sigUpper}, ""},
        {"upper digest signed lower", {"0.3.1", upper, 6, sigLower}, "la firma del manifiesto no es de Velmora"},
        {"other version", {"0.3.2", lower, 6, sigLower}, "la firma del manifiesto no es de Velmora"},
        {"other key", {"0.3.1", lower, 6, signText(other, "0.3.1", lower)}, "la firma del manifiesto no es de Velmora"},
        {"size 0", {"0.3.1", lower, 0, sigLower}, "el manifiesto no trae tamaño"},
        {"size negative", {"0.3.1", lower, -6, sigLower}, "el manifiesto no trae tamaño"},
        {"size 0, broken signature", {"0.3.1", lower, 0, sigUpper}, "la firma del manifiesto no es de Velmora"},
        {"wrong size still signed", {"0.3.1", lower, 999, sigLower}, ""},
        {"unpadded", {"0.3.1", lower, 6, unpadded}, "firma ilegible: *"},
        {"63 bytes", {"0.3.1", lower, 6, sig63}, "la firma del manifiesto no es de Velmora"},
        {"no signature", {"0.3.1", lower, 6, ""}, "la firma del manifiesto no es de Velmora"},
    };
    for (const auto& c : cases) {
        auto r = Verify(c.m, key);
        if (c.want.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << r.error().message();
        } else if (c.want.back() == '*') {
            ASSERT_FALSE(r) << c.name;
            const std::string prefix = c.want.substr(0, c.want.size() - 1);
            EXPECT_EQ(r.error().message().substr(0, prefix.size()), prefix) << c.name;
            EXPECT_GT(r.error().message().size(), prefix.size()) << c.name << ": the decoder's message";
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message(), c.want) << c.name;
        }
    }
    // A key that is not 32 bytes checks nothing.
    EXPECT_FALSE(Verify(cases[0].m, key.substr(0, 31)));
}

TEST(Manifest, PublicKeyText) {
    // 32 bytes encode to 44 base64 characters, ending in one '=' pad.
    const std::string good = base::base64Encode(std::string(32, '\x07'));
    ASSERT_EQ(good.size(), 44u);
    EXPECT_EQ(*decodePublicKey(good), std::string(32, '\x07'));
    // An empty text, a truncated text, a bad character, 31 or 33 decoded bytes and a leading space
    // all give ErrBadPublicKey with the same message.
    for (std::string bad : {std::string(), good.substr(0, 43), good.substr(0, 43) + "!",
                            base::base64Encode(std::string(31, 'a')), base::base64Encode(std::string(33, 'a')),
                            " " + good}) {
        auto r = decodePublicKey(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(base::is(r.error(), ErrBadPublicKey));
        EXPECT_EQ(r.error().message(), "clave pública del agente inválida");
    }
}

TEST(Manifest, SignedMessageKeepsTextsAsTheyStand) {
    // The message is the version, a newline and the digest with nothing trimmed, so two empty
    // texts give just "\n".
    EXPECT_EQ(SignedMessage(" 1.0.0", "ABc "), std::string(" 1.0.0\nABc "));
    EXPECT_EQ(SignedMessage("", ""), "\n");
}

class Fetch : public ::testing::Test {
protected:
    std::shared_ptr<base::HttpClient> client = base::newHttpClient(std::chrono::seconds(10));

    // Only the base URL is passed; FetchManifest appends the manifest path itself.
    base::Result<Manifest> fetchFrom(const std::string& base) {
        return FetchManifest({}, base::kNoDeadline, *client, base);
    }
};

TEST_F(Fetch, PathHeadersAndLenientReading) {
    // Answers only the manifest path, so any other path shows up as a 404 failure.
    LoopbackServer server([](const ServerRequest& req, ServerConn& c) {
        if (req.target != "/descargas/velmora-print-agent.json") return void(c.respond(404, ""));
        // Letter case of names is ignored, unknown members too, and what follows the object.
        c.respond(200, R"({"VERSION":"0.3.1","Sha256":"ab","size":12,"signature":"c2ln","extra":[1]} trailing {)");
    });
    // All three base URLs must reach exactly "/descargas/velmora-print-agent.json", or the server
    // would answer 404.
    for (const std::string suffix : {"", "/", "///"}) {
        auto m = fetchFrom(server.url() + suffix);
        ASSERT_TRUE(m) << suffix << ": " << m.error().message();
        EXPECT_EQ(m->Version, "0.3.1");
        EXPECT_EQ(m->SHA256, "ab");
        EXPECT_EQ(m->Size, 12);
        EXPECT_EQ(m->Signature, "c2ln");
    }
    // Every request must be a GET with no Authorization header.
    for (const auto& req : server.requests()) {
        EXPECT_EQ(req.method, "GET");
        EXPECT_FALSE(req.hasHeader("Authorization"));
    }
}

TEST_F(Fetch, Failures) {
    // The padding alone is kManifestLimit bytes, so the object cannot close within the limit and
    // reading fails.
    std::string big = R"({"version":"0.3.1","pad":")" + std::string(kManifestLimit, 'x') + R"(","size":1})";
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string want;  // exact, or a prefix ending in "*"
    };
    const Case cases[] = {
        {"204", 204, "", "el manifiesto devolvió 204"},
        {"206", 206, R"({"version":"0.3.1"})", "el manifiesto devolvió 206"},
        {"404", 404, "", "el manifiesto devolvió 404"},
        {"object ends after 64 KiB", 200, big, "manifiesto ilegible: *"},
        {"not JSON", 200, "<html>", "manifiesto ilegible: *"},
        {"size not an integer", 200, R"({"size":1.5})", "manifiesto ilegible: *"},
        {"size as text", 200, R"({"size":"12"})", "manifiesto ilegible: *"},
        {"version a number", 200, R"({"version":3})", "manifiesto ilegible: *"},
        {"an array", 200, "[]", "manifiesto ilegible: *"},
        {"empty body", 200, "", "manifiesto ilegible: *"},
    };
    for (const auto& c : cases) {
        LoopbackServer server([&](const ServerRequest&, ServerConn& conn) { conn.respond(c.status, c.body); });
        auto m = fetchFrom(server.url());
        ASSERT_FALSE(m) << c.name;
        if (c.want.back() == '*') {
            const std::string prefix = c.want.substr(0, c.want.size() - 1);
            EXPECT_EQ(m.error().message().substr(0, prefix.size()), prefix) << c.name << ": " << m.error().message();
            EXPECT_GT(m.error().message().size(), prefix.size()) << c.name;
        } else {
            EXPECT_EQ(m.error().message(), c.want) << c.name;
        }
    }

    // A body that fits whole just inside the limit is read.
    std::string fits = R"({"size":7,"pad":")";
    // The prefix, the padding and the two closing characters add up to exactly kManifestLimit, so
    // the object closes at the limit and the "garbage" after it must not cause a failure.
    fits += std::string(kManifestLimit - fits.size() - 2, 'y') + "\"}";
    ASSERT_EQ(fits.size(), kManifestLimit);
    LoopbackServer ok([&](const ServerRequest&, ServerConn& conn) { conn.respond(200, fits + "garbage"); });
    auto m = fetchFrom(ok.url());
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->Size, 7);
}

TEST_F(Fetch, TransportAndURLErrors) {
    std::string url;
    {
        // The server is destroyed at the end of the block, so the URL reaches nothing.
        LoopbackServer gone([](const ServerRequest&, ServerConn&) {});
        url = gone.url();
    }
    auto m = fetchFrom(url);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message().rfind("no se pudo consultar si hay versión nueva: ", 0), 0u) << m.error().message();

    std::stop_source cancelled;
    // Stop is requested before the call, so FetchManifest must fail with ErrCanceled even though
    // the server would answer.
    cancelled.request_stop();
    LoopbackServer server([](const ServerRequest&, ServerConn& c) { c.respond(200, "{}"); });
    m = FetchManifest(cancelled.get_token(), base::kNoDeadline, *client, server.url());
    ASSERT_FALSE(m);
    EXPECT_TRUE(base::is(m.error(), base::ErrCanceled)) << m.error().message();

    // A URL that cannot be used is the request's own error, unwrapped.
    m = fetchFrom("notaurl");
    ASSERT_FALSE(m);
    auto direct = base::newHttpRequest("GET", std::string("notaurl") + std::string(kManifestPath));
    ASSERT_FALSE(direct);
    EXPECT_EQ(m.error().message(), direct.error().message());
}

}  // namespace
}  // namespace velmora::update
