/*
 * Runs the HTTP client end to end against a LoopbackServer on 127.0.0.1. It covers URL parsing,
 * sending method, headers and body, redirects, read limits, cut-short bodies, transport failures,
 * the client's own time limit, cancellation through std::stop_source, and a caller's deadline
 * while the process scheduler's thread is busy. Each test builds a server whose handler decides
 * which bytes go back. It then calls send(token, deadline, request) on a client from newHttpClient
 * and reads the body with readBody. It checks both the client's result and server.requests(),
 * which records every request before its handler runs.
 */
#include "net/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "base/scheduler.h"

#include "api/loopback_server.h"
#include "api/test_support.h"

namespace velmora::base {
namespace {

using namespace std::chrono_literals;
using testing::Arrival;
using testing::LoopbackServer;
using testing::ServerConn;
using testing::ServerRequest;

// Each row gives the input, whether parsing succeeds and, on success, the expected scheme, host,
// port and target. The rows check default ports (443 for https, 80 for http), a scheme in any case
// coming out lowercase while the host keeps its case, IPv6 brackets stripped, "/" added before a
// bare query, the fragment dropped, and non-ASCII bytes percent-encoded (ñ becomes %C3%B1). They
// also check rejections for a missing or other scheme, an empty or malformed authority, a port of
// 99999 or "x", userinfo, a space, a newline and empty input.
TEST(ParseUrl, Cases) {
    struct Case {
        std::string text;
        bool ok;
        std::string scheme, host;
        int port;
        std::string target;
    };
    const Case cases[] = {
        {"https://panel.velmora.app", true, "https", "panel.velmora.app", 443, "/"},
        {"http://127.0.0.1:8080/api/x?y=1#frag", true, "http", "127.0.0.1", 8080, "/api/x?y=1"},
        {"HTTPS://Host:9/", true, "https", "Host", 9, "/"},
        {"http://[::1]:81/a", true, "http", "::1", 81, "/a"},
        {"http://host?q", true, "http", "host", 80, "/?q"},
        {"http://host/ñ", true, "http", "host", 80, "/%C3%B1"},
        {"panel.velmora.app", false, "", "", 0, ""},
        {"ftp://host/", false, "", "", 0, ""},
        {"http://", false, "", "", 0, ""},
        {"http:host", false, "", "", 0, ""},
        {"http://host:99999/", false, "", "", 0, ""},
        {"http://host:x/", false, "", "", 0, ""},
        {"http://user:pw@host/", false, "", "", 0, ""},
        {"http://ho st/", false, "", "", 0, ""},
        {"http://host/\n", false, "", "", 0, ""},
        {"", false, "", "", 0, ""},
    };
    for (const auto& c : cases) {
        auto u = parseUrl(c.text);
        // ASSERT stops at the first row whose outcome disagrees, so the field checks below only
        // run on a value that is present.
        ASSERT_EQ(u.has_value(), c.ok) << c.text;
        // Rows that must fail carry empty fields that are never compared.
        if (!c.ok) continue;
        EXPECT_EQ(u->scheme, c.scheme) << c.text;
        EXPECT_EQ(u->host, c.host) << c.text;
        EXPECT_EQ(u->port, c.port) << c.text;
        EXPECT_EQ(u->target, c.target) << c.text;
    }
}

// Hears an answer and keeps nothing of it.
struct NullReader final : HttpReader {
    void onStatus(int) override {}
    bool onBody(std::string_view) override { return true; }
};

// Builds a request for tests; a URL that newHttpRequest refuses is recorded as a failed
// expectation tagged with that URL.
HttpRequest request(const std::string& method, const std::string& url, std::string body = {}) {
    auto r = newHttpRequest(method, url, std::move(body));
    EXPECT_TRUE(r.has_value()) << url;
    return *r;
}

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
    // Answers 200 only for "/ok" and echoes the received body after "echo:", so one exchange
    // checks both routing and that the body arrived intact.
    LoopbackServer server([](const ServerRequest& req, ServerConn& c) {
        c.respond(req.target == "/ok" ? 200 : 404, "echo:" + req.body, "text/plain");
    });
    auto client = newHttpClient(5s);
    HttpRequest req = request("POST", server.url() + "/ok", "{\"a\":1}");
    req.headers.emplace_back("Content-Type", "application/json");
    req.headers.emplace_back("Authorization", "Bearer t0k");
    // An empty stop token and kNoDeadline leave only the client's 5s limit in force.
    auto resp = client->send({}, kNoDeadline, req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ((*resp)->status(), 200);
    // 1024 is the read limit; the echo "echo:" plus 7 bytes is 12 bytes, well under it.
    auto body = readBody(**resp, 1024);
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ(*body, "echo:{\"a\":1}");

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer t0k");
    // The client must add Content-Length itself: {"a":1} is 7 bytes.
    EXPECT_EQ(seen[0].header("Content-Length"), "7");

    // A 404 still comes back as a response, not an error, so send leaves status codes to the
    // caller.
    auto missing = client->send({}, kNoDeadline, request("GET", server.url() + "/nope"));
    ASSERT_TRUE(missing) << missing.error().message();
    EXPECT_EQ((*missing)->status(), 404);
    // requests() keeps arrival order, so index 1 is this second exchange.
    EXPECT_EQ(server.requests().at(1).method, "GET");
}

TEST(HttpClient, FollowsRedirects) {
    LoopbackServer server([](const ServerRequest& req, ServerConn& c) {
        if (req.target == "/old") {
            // Raw bytes give a relative Location and a 5-byte body; the client must resolve /new
            // against the first URL and hand back only the final answer.
            c.send("HTTP/1.1 302 Found\r\nLocation: /new\r\nContent-Length: 5\r\nConnection: close\r\n\r\nmoved");
        } else {
            c.respond(200, "here", "text/plain");
        }
    });
    auto resp = newHttpClient(5s)->send({}, kNoDeadline, request("GET", server.url() + "/old"));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ((*resp)->status(), 200);
    EXPECT_EQ(*readBody(**resp, 100), "here");
}

// curl and WinHTTP would send a POST on after a 301 or 302 as a GET without
// its body; both builds answer with the redirect itself instead.
TEST(HttpClient, APostIsNeverFollowed) {
    // Every redirect status is tried, 303, 307 and 308 included, since none of them may resend the
    // POST.
    for (int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        LoopbackServer server([status](const ServerRequest& req, ServerConn& c) {
            if (req.target == "/old") {
                c.send("HTTP/1.1 " + std::to_string(status) +
                       " Moved\r\nLocation: /new\r\nContent-Length: 5\r\nConnection: close\r\n\r\nmoved");
            } else {
                c.respond(200, "here", "text/plain");
            }
        });
        auto resp = newHttpClient(5s)->send({}, kNoDeadline, request("POST", server.url() + "/old", "{}"));
        ASSERT_TRUE(resp) << resp.error().message();
        EXPECT_EQ((*resp)->status(), status);
        // The redirect's own body is readable, and the single recorded request shows that Location
        // was not followed.
        EXPECT_EQ(*readBody(**resp, 100), "moved");
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

TEST(HttpClient, ReadingStopsAtTheLimit) {
    // 9 << 20 is 9 MiB, one MiB more than the 8 << 20 limit read below.
    const std::string big(9 << 20, 'x');
    LoopbackServer server([&](const ServerRequest&, ServerConn& c) { c.respond(200, big, "text/plain"); });
    auto resp = newHttpClient(20s)->send({}, kNoDeadline, request("GET", server.url() + "/"));
    ASSERT_TRUE(resp) << resp.error().message();
    // Past the limit readBody returns the first 8 MiB instead of failing.
    auto body = readBody(**resp, 8 << 20);
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ(body->size(), size_t{8 << 20});
    // The capacity bound shows the buffer never grew beyond the allowed size.
    EXPECT_LE(body->capacity(), size_t{8 << 20});
    // Dropping the response mid-body ends the exchange without reading the rest.
    resp->reset();
}

TEST(HttpClient, BodyCutShortIsAnError) {
    // The peer promises 100 bytes, sends 4 and closes: not a complete body.
    LoopbackServer server([](const ServerRequest&, ServerConn& c) {
        // It promises 100 bytes, sends 4 and then closes.
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nsome");
    });
    auto resp = newHttpClient(5s)->send({}, kNoDeadline, request("GET", server.url() + "/"));
    ASSERT_TRUE(resp) << resp.error().message();
    auto body = readBody(**resp, 1000);
    // The streamed message is built only when the assertion fails, that is when body holds a
    // value, so *body is valid there.
    ASSERT_FALSE(body) << *body;
    // Read errors carry the method and the quoted URL as a prefix: Get "...
    EXPECT_NE(body.error().message().find("Get \""), std::string::npos) << body.error().message();
}

TEST(HttpClient, TransportFailures) {
    int closedPort;
    {
        LoopbackServer gone([](const ServerRequest&, ServerConn&) {});
        closedPort = gone.port();
    }
    auto resp = newHttpClient(5s)->send({}, kNoDeadline,
                                        request("GET", "http://127.0.0.1:" + std::to_string(closedPort) + "/"));
    ASSERT_FALSE(resp);
    // A failed connection uses the same Get "url" prefix, here with the loopback address.
    EXPECT_NE(resp.error().message().find("Get \"http://127.0.0.1:"), std::string::npos) << resp.error().message();

    // A server that closes without a word.
    LoopbackServer rude([](const ServerRequest&, ServerConn&) {});
    // The handler returns at once, so serve() shuts the socket right after reading the request and
    // no status line ever arrives.
    resp = newHttpClient(5s)->send({}, kNoDeadline, request("GET", rude.url() + "/"));
    EXPECT_FALSE(resp);
}

TEST(HttpClient, TimeLimitCoversWaitingAndReading) {
    // "/never" gets no answer at all; "/stall-body" gets headers promising 100 bytes with only 4
    // sent. Both then hold the connection for up to 10s, far past the client's 300ms.
    LoopbackServer server([](const ServerRequest& req, ServerConn& c) {
        if (req.target == "/stall-body") {
            c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome");
        }
        c.waitClosed(10s);
    });
    // 300ms is the client's limit for each exchange, applied with no caller deadline.
    auto client = newHttpClient(300ms);

    auto t0 = std::chrono::steady_clock::now();
    auto resp = client->send({}, kNoDeadline, request("POST", server.url() + "/never", "{}"));
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(resp);
    EXPECT_TRUE(is(resp.error(), ErrDeadlineExceeded)) << resp.error().message();
    // Running out of time must read as a deadline, never as a cancellation.
    EXPECT_FALSE(is(resp.error(), ErrCanceled));
    // The message must name the limit as 300ms, in the wording the client uses.
    EXPECT_NE(resp.error().message().find("se superó el límite de 300ms"), std::string::npos)
        << resp.error().message();
    // The 10ms slack absorbs timer granularity; the 3s ceiling, well under the server's 10s hold,
    // shows the client gave up on its own.
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 3s);

    // send succeeds because the headers arrived; the same limit then has to end the stalled body
    // read.
    resp = client->send({}, kNoDeadline, request("GET", server.url() + "/stall-body"));
    ASSERT_TRUE(resp) << resp.error().message();
    auto body = readBody(**resp, 1000);
    ASSERT_FALSE(body);
    EXPECT_TRUE(is(body.error(), ErrDeadlineExceeded)) << body.error().message();
}

TEST(HttpClient, CancelAbortsWaitingAndReading) {
    Arrival arrived;
    // The handler signals arrival only after the whole request is recorded (and, for
    // "/stall-body", after the partial answer is sent), so cancellation strikes mid-exchange
    // rather than before sending.
    LoopbackServer server([&](const ServerRequest& req, ServerConn& c) {
        if (req.target == "/stall-body") c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome");
        arrived.notify();
        c.waitClosed(10s);
    });
    auto client = newHttpClient(30s);

    std::stop_source cancel;
    std::thread canceller([&] {
        arrived.wait();
        cancel.request_stop();
    });
    auto resp = client->send(cancel.get_token(), kNoDeadline, request("POST", server.url() + "/held", "{}"));
    // Joined before asserting so the thread never outlives cancel when an assertion returns early.
    canceller.join();
    ASSERT_FALSE(resp);
    EXPECT_TRUE(is(resp.error(), ErrCanceled)) << resp.error().message();

    // Reset so the next wait blocks until the second request arrives.
    arrived.reset();
    std::stop_source cancel2;
    resp = client->send(cancel2.get_token(), kNoDeadline, request("GET", server.url() + "/stall-body"));
    ASSERT_TRUE(resp) << resp.error().message();
    // After arrival the 50ms delay lets readBody block on the 96 missing bytes before stop is
    // requested.
    arrived.wait();
    std::thread later([&cancel2] {
        std::this_thread::sleep_for(50ms);
        cancel2.request_stop();
    });
    auto body = readBody(**resp, 1000);
    later.join();
    ASSERT_FALSE(body);
    EXPECT_TRUE(is(body.error(), ErrCanceled)) << body.error().message();

    // Already cancelled before sending.
    std::stop_source cancel3;
    // A token that is already stopped must still make send fail with ErrCanceled.
    cancel3.request_stop();
    resp = client->send(cancel3.get_token(), kNoDeadline, request("GET", server.url() + "/x"));
    ASSERT_FALSE(resp);
    EXPECT_TRUE(is(resp.error(), ErrCanceled));
}

// The update check sends its requests from a task on the process's scheduler:
// a caller's deadline must end an exchange on time by itself, with that
// thread busy, while waiting for the answer, while reading it, and in a
// multiplexed wait.
TEST(HttpClient, CallersDeadlineHoldsWhileTheSchedulerIsBusy) {
    LoopbackServer server([](const ServerRequest& req, ServerConn& c) {
        if (req.target == "/stall-body") c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome");
        c.waitClosed(10s);
    });
    // The client's 5s limit sits far above the 300ms deadline, so only the caller's deadline can
    // end these exchanges within 700ms.
    auto client = newHttpClient(5s);
    auto blocking = [&](const char* target) {
        // target is captured by value because the outer lambda's parameter is gone by the time
        // this one runs.
        return [&, target](SteadyClock::time_point deadline) -> Result<void> {
            auto resp = client->send({}, deadline, request("GET", server.url() + target));
            if (!resp) return fail(resp.error());
            if (auto body = readBody(**resp, 1000); !body) return fail(body.error());
            return ok();
        };
    };
    // Starts one transfer on a fresh multi handle and waits once. An ended transfer yields its own
    // result; a wait that returns at or past the deadline becomes ErrDeadlineExceeded. An early
    // return gives ok, which fails the ASSERT_FALSE below.
    auto multiplexed = [&](SteadyClock::time_point deadline) -> Result<void> {
        auto multi = newHttpMulti(5s);
        if (auto id = multi->start(request("GET", server.url() + "/never"), std::make_shared<NullReader>()); !id) {
            return fail(id.error());
        }
        auto ev = multi->wait({}, deadline, false);
        if (!ev.ended.empty()) return ev.ended[0].result;
        if (SteadyClock::now() >= deadline) return fail(ErrDeadlineExceeded);
        return ok();
    };
    const std::pair<const char*, std::function<Result<void>(SteadyClock::time_point)>> cases[] = {
        {"waiting for the answer", blocking("/never")},
        {"reading the body", blocking("/stall-body")},
        {"multiplexed wait", multiplexed},
    };
    for (const auto& [name, exchange] : cases) {
        SCOPED_TRACE(name);
        std::promise<std::pair<Result<void>, SteadyClock::duration>> done;
        // With zero delay the exchange runs as a task on the process scheduler and blocks that
        // thread, so the deadline must be enforced without the scheduler's help.
        auto task = processScheduler().after(SteadyClock::duration::zero(), [&, &exchange = exchange] {
            const auto t0 = SteadyClock::now();
            Result<void> r = exchange(t0 + 300ms);
            done.set_value({std::move(r), SteadyClock::now() - t0});
        });
        // The test thread blocks on the future until the task reports its result and elapsed time.
        auto [r, took] = done.get_future().get();
        ASSERT_FALSE(r);
        EXPECT_TRUE(is(r.error(), ErrDeadlineExceeded)) << r.error().message();
        EXPECT_GE(took, 290ms);
        // The 290ms floor shows the deadline was not cut short; the 700ms ceiling still lies far
        // below the client's 5s limit.
        EXPECT_LT(took, 700ms);
    }
}

}  // namespace
}  // namespace velmora::base
