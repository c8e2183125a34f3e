// The case of a process stopped (or a machine asleep) while it waits for an
// answer: the server answers during the stop, and on resuming the exchange's
// limit has long passed. What has arrived must be read; an exchange with
// nothing arrived still ends by its limit. Each platform stops the reading
// thread its own way (a stopped process stops all of them; one is enough for
// the exchange, whose limit is its own).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "api/loopback_server.h"
#include "api/test_support.h"
#include "net/http.h"

namespace velmora::testing {

class ThreadStopper {
public:
    virtual ~ThreadStopper() = default;
    // Called on the thread that is to be stopped, before it sends.
    virtual void markReader() = 0;
    // Returns once that thread has stopped.
    virtual void stop() = 0;
    virtual void resume() = 0;
};

inline void expectPausedReaderReadsWhatCame(ThreadStopper& stopper, bool serverAnswers) {
    using namespace std::chrono_literals;
    const std::string answer = R"({"jobs":[{"id":"a1","queue":"Cocina","payload":"eA=="}],"long_poll":true})";
    Arrival arrived, go;
    LoopbackServer server([&](const ServerRequest&, ServerConn& c) {
        arrived.notify();
        go.wait(20s);
        if (serverAnswers) c.respond(200, answer);
        c.waitClosed(20s);
    });
    auto client = base::newHttpClient(500ms);
    auto req = base::newHttpRequest("POST", server.url() + "/poll", "{}");
    ASSERT_TRUE(req);
    base::Result<std::string> body = base::fail(base::Error("sin leer"));
    std::thread reader([&] {
        stopper.markReader();
        auto resp = client->send({}, base::kNoDeadline, *req);
        if (!resp) {
            body = base::fail(resp.error());
            return;
        }
        body = base::readBody(**resp, 1 << 20);
    });
    EXPECT_TRUE(arrived.wait());
    std::this_thread::sleep_for(100ms);  // the reader waits for the answer
    stopper.stop();
    std::this_thread::sleep_for(1s);  // twice the limit
    go.notify();
    std::this_thread::sleep_for(300ms);  // the answer is in the socket
    const auto resumed = std::chrono::steady_clock::now();
    stopper.resume();
    reader.join();
    const auto took = std::chrono::steady_clock::now() - resumed;
    if (serverAnswers) {
        ASSERT_TRUE(body) << body.error().message();
        EXPECT_EQ(*body, answer);
    } else {
        ASSERT_FALSE(body);
        EXPECT_TRUE(base::is(body.error(), base::ErrDeadlineExceeded)) << body.error().message();
    }
    EXPECT_LT(took, 5s);
    server.stop();
}

}  // namespace velmora::testing
