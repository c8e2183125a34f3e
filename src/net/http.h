// HTTP client: one small interface over the platform's machinery (libcurl
// natively, WinHTTP in the windows build), whose one way of making exchanges is
// the multiplexed client; a blocking call is a multiplexed client with one
// exchange, driven on the caller's thread. Each client has a time limit for the
// whole exchange, from sending the request to the end of the body; a stop
// request or the caller's deadline aborts an exchange in flight at once. The limit ends an exchange still
// waiting for its answer; one whose answer has begun (also an answer that came
// while the process was stopped or the machine asleep past the limit) goes on
// for one more limit, so that what the server sent is read. TLS peers are checked against the
// platform's trust store; plain http is allowed. Redirects are followed, except for a
// POST (whose 3xx answer is the response) and never from https to http.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace velmora::base {

// An absolute http or https URL taken apart.
struct Url {
    std::string scheme;  // "http" or "https", lower case
    std::string host;    // an IPv6 address without its brackets
    uint16_t port = 0;   // the one written, else the scheme's default
    std::string target;  // path and query, at least "/"; no fragment
};

// Fails on anything that is not an absolute http(s) URL with a host.
Result<Url> parseUrl(std::string_view text);

struct HttpRequest {
    std::string method;  // "GET" or "POST"
    std::string url;     // as given
    Url parsed;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Builds a request; fails when the URL cannot be used.
Result<HttpRequest> newHttpRequest(std::string method, std::string_view url, std::string body = {});

// A response whose status and headers have arrived. The body is read in pieces;
// destroying the response ends the exchange (and drops the connection when the
// body was not read to its end).
class HttpResponse {
public:
    virtual ~HttpResponse() = default;
    virtual int status() const = 0;
    // Up to n bytes of the body into buf; 0 at its end. Fails when the transfer
    // breaks, the client's time limit passes, or the send's stop or deadline ends it.
    virtual Result<size_t> read(char* buf, size_t n) = 0;
};

// Reads the body up to its end or up to limit bytes, whichever comes first;
// nothing beyond limit is read.
Result<std::string> readBody(HttpResponse& response, size_t limit);

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // Sends req and waits for the final response's status. A transport failure
    // (connection, name resolution, TLS, time limit, stop, deadline) is an
    // error; any HTTP status is a response. The time limit, stop (ErrCanceled)
    // and deadline (ErrDeadlineExceeded) keep applying while the body is read.
    virtual Result<std::unique_ptr<HttpResponse>> send(std::stop_token stop, SteadyClock::time_point deadline,
                                                       const HttpRequest& req) = 0;
};

// The platform's client, each exchange on a multiplexed client of its own;
// timeout bounds each whole exchange.
std::shared_ptr<HttpClient> newHttpClient(std::chrono::milliseconds timeout);

// What one exchange of an HttpMulti hears as its answer comes in. Called only
// from the thread that runs the multi's wait (or its closeAll).
class HttpReader {
public:
    virtual ~HttpReader() = default;
    // The final response's status, once, before any of its body.
    virtual void onStatus(int status) = 0;
    // The next piece of the body. False when nothing more is wanted: the
    // exchange then ends as complete, and its connection is dropped when the
    // body had not ended.
    virtual bool onBody(std::string_view piece) = 0;
};

// An exchange that ended: ok when its answer came to its end (or to what the
// reader wanted of it), else why not (the same errors as HttpClient's).
struct HttpEnded {
    uint64_t id = 0;
    Result<void> result;
};

struct HttpEvents {
    std::vector<HttpEnded> ended;  // in the order they ended
    bool woken = false;            // a wake came and was taken
};

// Several exchanges in flight at once, all driven from the one thread that
// calls wait, no thread per exchange: natively one curl multi handle, on
// Windows WinHTTP's asynchronous callbacks reporting to that thread. Each
// exchange keeps the client's time limit and its rule (an answer that has
// begun gets one more limit).
class HttpMulti {
public:
    virtual ~HttpMulti() = default;  // ends every exchange still in flight
    // Starts req; reader hears its answer. Fails only when it cannot be set up.
    virtual Result<uint64_t> start(const HttpRequest& req, std::shared_ptr<HttpReader> reader) = 0;
    // Whether the final status of exchange id has come.
    virtual bool answering(uint64_t id) const = 0;
    // Drives the exchanges until at least one ends, a wake comes (when
    // wakeable), stop is requested or deadline (steady clock) passes. Ended
    // exchanges come before a wake: when some ended, the wake is left for the
    // next call, as it is while a wait is not wakeable. With stop requested it
    // returns at once with nothing; what is in flight stays for closeAll.
    virtual HttpEvents wait(std::stop_token stop, SteadyClock::time_point deadline, bool wakeable) = 0;
    // Makes the wait under way, or else the next wakeable one, return woken;
    // several before it count as one. From any thread; never blocks.
    virtual void wake() = 0;
    // Takes in what already waits for the exchanges, without waiting, then ends
    // every one: an answer that was whole comes back ok, the others cancelled.
    virtual std::vector<HttpEnded> closeAll() = 0;
};

// The platform's multiplexed client; timeout bounds each whole exchange.
std::unique_ptr<HttpMulti> newHttpMulti(std::chrono::milliseconds timeout);
// A multiplexed client that runs each exchange, whole and one at a time,
// through client inside wait: for a client that answers at once (the fuzz
// targets' canned one), never for a network.
std::unique_ptr<HttpMulti> multiOver(std::shared_ptr<HttpClient> client);

// Tags that callers find with is() in a transport failure.
// The connection ended (closed or reset) after the request went out and before
// any answer: what a proxy or balancer does to an exchange it held past its
// own limit.
extern const Error ErrNoAnswer;
// The proxy in front of the server could not be reached; the error's text
// begins "no se pudo contactar al proxy" and names it.
extern const Error ErrProxyUnreachable;

// Shared by the platform files: the error of an exchange, as "Post \"url\": cause".
Error httpFailure(const HttpRequest& req, const Error& cause);
// The exchange's caller ended it: its stop (ErrCanceled) or else its deadline
// (ErrDeadlineExceeded).
Error httpStopped(const HttpRequest& req, const std::stop_token& stop);
// The client's own time limit ended it.
Error httpTimedOut(const HttpRequest& req, std::chrono::milliseconds timeout);
// The failure of req through proxy (host and port, no credentials): cause
// wrapped as ErrProxyUnreachable.
Error proxyFailure(const HttpRequest& req, std::string_view proxy, const Error& cause);

}  // namespace velmora::base
