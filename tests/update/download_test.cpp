/*
 * Runs Download against a loopback server that sends a chosen status, body and Content-Length, and
 * checks both the saved file and the error text. Serve describes one reply, and answer writes it
 * as a raw HTTP/1.1 response with Connection: close. The fixture's fetch starts one server per
 * call and downloads into dest inside a temp folder. Manifests come from testing::signedFor, so
 * size and digest match the served program unless a case changes them. The cases cover digests in
 * either letter case, short, long and cut-off bodies, refused statuses, an oversized stream, a
 * vanished server and a missing destination folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "api/loopback_server.h"
#include "base/fs.h"
#include "support.h"
#include "testutil.h"

namespace velmora::update {
namespace {

using velmora::testing::LoopbackServer;
using velmora::testing::ServerConn;
using velmora::testing::ServerRequest;

// What the stand-in server sends for the executable.
struct Serve {
    Serve(int s, std::string b, int64_t a = -1) : status(s), body(std::move(b)), announced(a) {}
    int status;
    std::string body;
    // Content-Length announced; -1 for the body's own length.
    int64_t announced;
};

void answer(const Serve& s, ServerConn& c) {
    // With announced at -1 the header carries the body's real size; a larger announced value with
    // a shorter body makes the stream end early.
    const int64_t len = s.announced >= 0 ? s.announced : static_cast<int64_t>(s.body.size());
    c.send("HTTP/1.1 " + std::to_string(s.status) + " X\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
           std::to_string(len) + "\r\nConnection: close\r\n\r\n" + s.body);
    // A shorter body than announced: the connection simply ends.
}

class DownloadTest : public ::testing::Test {
protected:
    testutil::TempDir dir;
    std::string dest = base::joinPath(dir.path(), "agente.new.exe");
    std::shared_ptr<base::HttpClient> client = base::newHttpClient(std::chrono::seconds(10));

    base::Result<void> fetch(const Serve& s, const Manifest& m) {
        // The server lives only for this call; the handler captures s by reference, which stays
        // valid until Download returns.
        LoopbackServer server([&](const ServerRequest&, ServerConn& c) { answer(s, c); });
        return Download({}, base::kNoDeadline, *client, server.url() + std::string(kExecutablePath), dest, m);
    }
};

// Fills each byte with (i*131+7)&0xFF: i=0 gives 7, i=1 gives 138, i=2 gives 269&0xFF = 13.
std::string program(size_t n) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    return out;
}

TEST_F(DownloadTest, CompleteFileMatchesEitherCaseOfDigest) {
    // 100 KiB plus 3 bytes.
    const std::string exe = program(100 * 1024 + 3);  // several reads of the copy buffer
    Manifest m = testing::signedFor(exe);
    for (bool upper : {false, true}) {
        Manifest mm = m;
        // Only the digest text is uppercased; the download must still be accepted, so the digest
        // comparison ignores letter case.
        if (upper) for (auto& ch : mm.SHA256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        auto r = fetch({200, exe}, mm);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(testutil::readAll(dest), exe);
    }
}

TEST_F(DownloadTest, Failures) {
    const std::string exe = program(5000);
    const Manifest m = testing::signedFor(exe);
    Manifest wrongDigest = m;
    wrongDigest.SHA256 = testing::sha256Hex("otra cosa");
    Manifest notHex = m;
    notHex.SHA256 = "no es un resumen";

    struct Case {
        const char* name;
        Serve serve;
        Manifest m;
        // A trailing "*" means the message must start with the part before it and carry more text
        // after it.
        std::string want;  // exact, or a prefix ending in "*"
        bool keepsExisting;
    };
    // With status 200 a bad body leaves no file at dest; any other status leaves the earlier file
    // untouched, as keepsExisting records.
    const Case cases[] = {
        {"one byte short", {200, exe.substr(0, 4999)}, m, "tamaño 4999, se esperaba 5000", false},
        {"longer", {200, exe + "extra"}, m, "tamaño 5001, se esperaba 5000", false},
        {"broken off", {200, exe.substr(0, 3000), 5000}, m, "la descarga se cortó: *", false},
        {"wrong digest", {200, exe}, wrongDigest, "el archivo bajado no coincide con el manifiesto", false},
        {"digest not hex", {200, exe}, notHex, "el archivo bajado no coincide con el manifiesto", false},
        {"empty body", {200, ""}, m, "tamaño 0, se esperaba 5000", false},
        {"204", {204, ""}, m, "la descarga devolvió 204", true},
        {"206", {206, exe}, m, "la descarga devolvió 206", true},
        {"404", {404, "no"}, m, "la descarga devolvió 404", true},
    };
    for (const auto& c : cases) {
        // An earlier file of that name: kept on a refusal, gone after a failed 200.
        ASSERT_TRUE(base::writeFile(dest, "previo", 0600));
        // Every row starts with a file at dest holding "previo".
        auto r = fetch(c.serve, c.m);
        ASSERT_FALSE(r) << c.name;
        const std::string& msg = r.error().message();
        // A pattern ending in "*" is matched as a prefix; any other is matched exactly.
        if (c.want.back() == '*') {
            const std::string prefix = c.want.substr(0, c.want.size() - 1);
            EXPECT_EQ(msg.substr(0, prefix.size()), prefix) << c.name << ": " << msg;
            EXPECT_GT(msg.size(), prefix.size()) << c.name << ": the transport's message";
        } else {
            EXPECT_EQ(msg, c.want) << c.name;
        }
        if (c.keepsExisting) {
            EXPECT_EQ(testutil::readAll(dest), "previo") << c.name;
        } else {
            EXPECT_FALSE(base::exists(dest)) << c.name;
        }
    }
}

TEST_F(DownloadTest, ReadsNoMoreThanAnnouncedPlusOne) {
    // A server that would send far more than announced: the copy stops at Size + 1.
    const std::string exe = program(10);
    Manifest m = testing::signedFor(exe);
    // Sends 8 MiB of 'x' with that full length announced; with a 10-byte manifest the error
    // reports 11, so reading stopped at Size + 1 before the size check.
    auto r = fetch({200, std::string(8 << 20, 'x'), 8 << 20}, m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "tamaño 11, se esperaba 10");
    EXPECT_FALSE(base::exists(dest));
}

TEST_F(DownloadTest, TransportAndCreateFailures) {
    const Manifest m = testing::signedFor("x");
    std::string url;
    {
        // The server is destroyed at the end of the block, so url names a port that nothing
        // answers.
        LoopbackServer gone([](const ServerRequest&, ServerConn&) {});
        url = gone.url();
    }
    auto r = Download({}, base::kNoDeadline, *client, url + "/x", dest, m);
    ASSERT_FALSE(r);
    // rfind with position 0 tests that the message starts with that prefix.
    EXPECT_EQ(r.error().message().rfind("no se pudo bajar la versión nueva: ", 0), 0u) << r.error().message();

    // A destination in a missing folder: the system's own error, unwrapped.
    LoopbackServer server([&](const ServerRequest&, ServerConn& c) { answer({200, "x"}, c); });
    // joinPath with "no" and "hay" names a file inside a folder that does not exist in the temp
    // dir.
    r = Download({}, base::kNoDeadline, *client, server.url(), base::joinPath(dir.path(), "no", "hay"), m);
    ASSERT_FALSE(r);
    // The failure must still match base::ErrNotExist.
    EXPECT_TRUE(base::is(r.error(), base::ErrNotExist)) << r.error().message();
}

}  // namespace
}  // namespace velmora::update
