// The agent's only link to the panel's server: the pair call, which trades a
// pairing code for an agent token, and the poll, which reports results, queues
// and printer health and brings the next jobs. Also the wire records and the
// spool document name of a job. Nothing here logs; every failure is returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "net/http.h"

namespace velmora::api {

// One print job, server to agent.
struct Job {
    std::string ID;
    std::string Kind;
    std::string Queue;
    std::string Payload;  // base64, standard alphabet with padding
    // Not on the wire: why the job's members could not be read (a member of the
    // wrong type). Such a job is reported failed with this text, never printed.
    std::string Problem{};
};

// The outcome of one job, agent to server.
struct Result {
    std::string ID;
    bool OK = false;
    std::string Error;  // omitted when empty
};

// The health of one print queue, agent to server.
struct QueueHealth {
    std::string Queue;
    std::string State;  // "ok" or "stuck"
    std::string Detail;
    std::string Since;  // RFC 3339; omitted when empty
};

struct PollRequest {
    std::string Version;
    std::vector<std::string> Queues;
    std::vector<Result> Results;
    int64_t WaitMS = 0;  // omitted when zero
    std::vector<QueueHealth> Printers;
};

struct PollResponse {
    std::vector<Job> Jobs;
    bool LongPoll = false;
};

struct PairResponse {
    std::string AgentToken;
    std::string AgentID;
    std::string TenantSlug;
};

// A refused pairing. Its text is Message, else Code.
struct PairError {
    std::string Code;
    std::string Message;

    std::string text() const { return Message.empty() ? Code : Message; }
    base::Error toError() const;
};

// The PairError inside err (also through wrapping), if it holds one.
std::optional<PairError> asPairError(const base::Error& err);

// "agent token revoked": the poll's answer when the server refuses the token.
extern const base::Error ErrTokenRevoked;
// A redirect answer (3xx) to a pair or poll: the agent never sends either one
// again elsewhere, where it could arrive without its body or in the clear.
extern const base::Error ErrRedirected;
// A poll answered 502, 503 or 504: what a proxy or balancer in front of the
// server answers when it gives up on a held poll (also when the server is down).
extern const base::Error ErrFrontEnded;
// Whether err is how something in front of the server ends a poll: one of
// those statuses, or the connection closed before any answer.
bool frontEnded(const base::Error& err);
// A token that cannot go in a request header (control characters, line breaks).
extern const base::Error ErrBadToken;

// Whether token can be sent in the Authorization header: no control characters
// (CR and LF above all, which would add headers of their own).
bool validToken(std::string_view token);

// Time limits of the two HTTP clients, for the whole exchange.
struct Timeouts {
    std::chrono::milliseconds pair{15'000};
    std::chrono::milliseconds poll{45'000};  // above the longest wait a poll asks for
};

// Immutable after New; Pair and Poll may run from any task at once.
class Client {
public:
    // Ended by stop (ErrCanceled) or at deadline (ErrDeadlineExceeded).
    base::Result<PairResponse> Pair(std::stop_token stop, base::SteadyClock::time_point deadline,
                                    std::string_view code, std::string_view hostname, std::string_view osName,
                                    std::string_view version) const;
    // One poll on a multiplexed client of its own, read as PollMux reads every
    // poll. stop cuts it short only until its answer begins: from then on the
    // answer is read to its end, or the jobs it hands out would be lost.
    base::Result<PollResponse> Poll(std::stop_token stop, const PollRequest& req) const;

    const std::string& baseURL() const { return baseURL_; }

private:
    friend Client New(std::string_view baseURL, std::string token, Timeouts timeouts);
    friend Client NewWithHTTP(std::string_view baseURL, std::string token, std::shared_ptr<base::HttpClient> pair,
                              std::shared_ptr<base::HttpClient> poll);
    Client() = default;  // only New makes one: a client always has its HTTP clients

    friend class PollMux;

    base::Result<std::unique_ptr<base::HttpResponse>> post(std::stop_token stop, base::SteadyClock::time_point deadline,
                                                           base::HttpClient& client, std::string_view path,
                                                           const nlohmann::ordered_json& body,
                                                           bool withToken) const;
    base::Result<base::HttpRequest> request(std::string_view path, const nlohmann::ordered_json& body,
                                            bool withToken) const;

    std::string baseURL_;
    std::string token_;
    std::shared_ptr<base::HttpClient> http_;  // pairing
    // Makes the multiplexed client that polls go out on.
    std::function<std::unique_ptr<base::HttpMulti>()> pollHTTP_;
};

// A poll that ended, and how.
struct PollEnded {
    uint64_t id = 0;
    base::Result<PollResponse> result;
};

struct PollEvents {
    std::vector<PollEnded> ended;  // in the order they ended
    bool woken = false;            // a wake came and was taken
};

// Polls in flight at once on one multiplexed HTTP client, all driven from the
// one thread that waits on them (the print loop's); answers and errors are
// those of Client::Poll.
class PollMux {
public:
    // Over the platform's multiplexed client with the client's poll limit.
    explicit PollMux(Client client);
    PollMux(Client client, std::unique_ptr<base::HttpMulti> http);

    // Sends a poll; its outcome comes from Wait. Fails when the request cannot
    // be made (that poll then counts as failed).
    base::Result<uint64_t> Start(const PollRequest& req);
    // Whether the answer to poll id has begun (its status has come).
    bool Answering(uint64_t id) const;
    // See base::HttpMulti::wait.
    PollEvents Wait(std::stop_token stop, base::SteadyClock::time_point deadline, bool wakeable);
    // See base::HttpMulti::wake: from any thread.
    void Wake();
    // Ends every poll in flight; answers that had come whole are returned as
    // such, the others as cancelled.
    std::vector<PollEnded> CloseAll();

private:
    friend class Client;
    class Reader;
    PollEnded finish(const base::HttpEnded& e);

    Client client_;
    std::function<void()> onAnswer_;  // when a poll's answer begins (Client::Poll's stop no longer applies)
    std::unique_ptr<base::HttpMulti> http_;
    std::vector<std::pair<uint64_t, std::shared_ptr<Reader>>> readers_;
};

// A client for baseURL (every trailing "/" removed) that sends token on polls;
// the pairing callers pass an empty token.
Client New(std::string_view baseURL, std::string token, Timeouts timeouts = {});
// The same over given HTTP clients, so that the fuzz targets can answer without
// a network (polls run through poll whole, one at a time).
Client NewWithHTTP(std::string_view baseURL, std::string token, std::shared_ptr<base::HttpClient> pair,
                   std::shared_ptr<base::HttpClient> poll);

// The name a job is spooled under: "Velmora " and the first 8 bytes of its id.
std::string DocumentName(std::string_view jobID);

// Internal steps, visible for the tests.
// The longest prefix of s of at most n bytes that does not split a UTF-8 character.
std::string clamp(std::string_view s, size_t n);
// Whether b begins a UTF-8 character (it is not a continuation byte 10xxxxxx).
bool utf8Start(unsigned char b);
// The request as it goes on the wire: every list and text within its bound.
PollRequest normalizePoll(PollRequest req);
nlohmann::ordered_json pollBody(const PollRequest& req);

}  // namespace velmora::api
