/*
 * Tests the print-agent HTTP client from the outside. Pure helpers (clamp, utf8Start,
 * DocumentName, normalizePoll with pollBody, and PairError) are checked directly. The ClientTest
 * fixture then starts a LoopbackServer for each case, with either a handler or a canned answer,
 * and drives Pair, Poll and the multiplexed PollMux against it. Each test reads back what the
 * server recorded, through requests(), to check method, path, headers and body. It also checks the
 * returned Result's value, its message text and the error tags (is, same) that the print loop acts
 * on. Timing cases use stop_source tokens, Arrival signals and steady_clock readings to check
 * cancellation, cuts and deadlines.
 */
#include "api/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "api/loopback_server.h"
#include "api/test_support.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"

namespace velmora::api {
namespace {

using namespace std::chrono_literals;
using testing::Arrival;
using testing::LoopbackServer;
using testing::ServerConn;
using testing::ServerRequest;

// The only targets the server may see. Tests compare recorded targets against these to prove that
// trailing slashes in the base URL never change the path, and that no redirect was followed.
constexpr const char* kPairPath = "/api/pos/v1/print-agent/pair";
constexpr const char* kPollPath = "/api/pos/v1/print-agent/poll";

// A server that answers every request with one canned raw response.
struct Canned {
    // Defaults let a case give only a status and body and still be served as JSON; only HTML or
    // plain-text cases set the third field.
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
};

// Short form used in failure output and text comparisons so each check reads on one line.
std::string errText(const base::Error& e) { return e.message(); }

// One poll through PollMux, waited on until it ends.
base::Result<PollResponse> muxPoll(const Client& c, const PollRequest& req) {
    PollMux m(c);
    auto id = m.Start(req);
    if (!id) return base::fail(id.error());
    for (;;) {
        auto ev = m.Wait({}, base::SteadyClock::now() + 30s, false);
        for (auto& e : ev.ended) {
            if (e.id == *id) return std::move(e.result);
        }
    }
}

// clamp(s, n) keeps at most n bytes, then backs off to a UTF-8 character start so no multi-byte
// sequence is split. For "a\xC3\xB1" with n=2, byte 2 begins a two-byte character whose second
// byte would be cut, so only "a" stays; with n=3 the whole character fits. A run of continuation
// bytes has no start to back off to, so the result is empty.
TEST(Clamp, CutsWholeCharacters) {
    struct Case {
        std::string in;
        size_t n;
        std::string out;
    };
    const Case cases[] = {
        {"abc", 5, "abc"},
        {"abc", 3, "abc"},
        {"abcd", 3, "abc"},
        {"a\xC3\xB1", 2, "a"},               // ñ would be split
        {"a\xC3\xB1", 3, "a\xC3\xB1"},
        {"\xE2\x82\xAC\xE2\x82\xAC", 4, "\xE2\x82\xAC"},  // €€ cut inside the second
        {"\xE2\x82\xAC", 2, ""},
        {"\x80\x80\x80", 2, ""},             // only continuation bytes: nothing whole fits
        {"", 0, ""},
        {"abc", 0, ""},
    };
    // base::quote keeps the raw bytes readable in the failure message, since several inputs are
    // not printable on their own.
    for (const auto& c : cases) EXPECT_EQ(clamp(c.in, c.n), c.out) << base::quote(c.in) << " " << c.n;
    // utf8Start tells a character's first byte from a continuation byte. It accepts ASCII, 0xC3
    // and even 0xFF, and rejects 0x80 and 0xBF, the two ends of the continuation range.
    EXPECT_TRUE(utf8Start('a'));
    EXPECT_TRUE(utf8Start(0xC3));
    EXPECT_TRUE(utf8Start(0xFF));
    EXPECT_FALSE(utf8Start(0x80));
    EXPECT_FALSE(utf8Start(0xBF));
}

// The name is a fixed prefix plus at most the first eight bytes of the id. Shorter ids are kept
// whole, and an empty id leaves only the prefix with its trailing space.
TEST(DocumentName, FirstEightBytesOfTheId) {
    EXPECT_EQ(DocumentName("0123456789abcdef"), "Velmora 01234567");
    EXPECT_EQ(DocumentName("abc"), "Velmora abc");
    EXPECT_EQ(DocumentName("12345678"), "Velmora 12345678");
    EXPECT_EQ(DocumentName(""), "Velmora ");
}

// normalizePoll bounds the request and pollBody turns it into the JSON sent to the server. For an
// empty request, the three arrays are present even when empty, and wait_ms is left out when it is
// zero.
TEST(PollBody, WireFormAndBounds) {
    PollRequest empty;
    empty.Version = "0.3.0";
    EXPECT_EQ(base::dumpJsonCompact(pollBody(normalizePoll(empty))),
              R"({"version":"0.3.0","queues":[],"results":[],"printers":[]})");

    PollRequest full;
    full.Version = "1";
    full.Queues = {"Cocina"};
    full.Results = {{"j1", true, ""}, {"j2", false, "sin papel"}};
    full.WaitMS = 45'000;
    full.Printers = {{"Cocina", "stuck", "atascada", "2024-05-01T10:00:00Z"}, {"Barra", "ok", "", ""}};
    // In the full case, a result with an empty error has no error member, and a printer with an
    // empty since has no since member. An empty detail is still sent. The 45,000 ms wait comes out
    // as 20,000.
    EXPECT_EQ(base::dumpJsonCompact(pollBody(normalizePoll(full))),
              R"({"version":"1","queues":["Cocina"],"results":[{"id":"j1","ok":true},)"
              R"({"id":"j2","ok":false,"error":"sin papel"}],"wait_ms":20000,)"
              R"("printers":[{"queue":"Cocina","state":"stuck","detail":"atascada","since":"2024-05-01T10:00:00Z"},)"
              R"({"queue":"Barra","state":"ok","detail":""}]})");

    // Each string ends in a two-byte character placed so that the cut would split it, and 70
    // entries exceed the 50 kept. A negative wait is raised to zero.
    PollRequest big;
    big.Version = std::string(39, 'v') + "\xC3\xB1";
    big.WaitMS = -5;
    for (int i = 0; i < 70; ++i) {
        big.Queues.push_back(std::string(199, 'q') + "\xC3\xB1");
        big.Results.push_back({"id" + std::to_string(i), false, std::string(499, 'e') + "\xC3\xB1"});
        big.Printers.push_back({std::string(201, 'p'), "stuck", std::string(300, 'd'), std::string(300, 's')});
    }
    // Traced: the version, the queue names and the result errors lose their trailing character
    // entirely and keep only the ASCII run before it. Printer queue and detail are cut to 200
    // bytes. Since passes through at 300 bytes. Each list keeps its first 50 entries, so the last
    // result is id49.
    PollRequest n = normalizePoll(big);
    EXPECT_EQ(n.Version, std::string(39, 'v'));
    EXPECT_EQ(n.WaitMS, 0);
    ASSERT_EQ(n.Queues.size(), 50u);
    ASSERT_EQ(n.Results.size(), 50u);
    ASSERT_EQ(n.Printers.size(), 50u);
    EXPECT_EQ(n.Queues[49], std::string(199, 'q'));
    EXPECT_EQ(n.Results[49].ID, "id49");
    EXPECT_EQ(n.Results[49].Error, std::string(499, 'e'));
    EXPECT_EQ(n.Printers[0].Queue.size(), 200u);
    EXPECT_EQ(n.Printers[0].Detail.size(), 200u);
    EXPECT_EQ(n.Printers[0].Since.size(), 300u);  // sent unchanged

    // Values already inside the range, from 1 up to 20,000, pass unchanged. Together with the -5
    // and 45,000 cases this shows that the wait is clamped, not reset.
    PollRequest wait;
    wait.WaitMS = 20'000;
    EXPECT_EQ(normalizePoll(wait).WaitMS, 20'000);
    wait.WaitMS = 1;
    EXPECT_EQ(normalizePoll(wait).WaitMS, 1);
}

// toError's message is the Message, or the Code when Message is empty. asPairError finds the
// PairError again through a %w wrapper and returns nothing for an error that never carried one.
TEST(PairError, TextAndRecovery) {
    PairError e{"code_x", "Mensaje"};
    EXPECT_EQ(e.toError().message(), "Mensaje");
    EXPECT_EQ(PairError({"code_x", ""}).toError().message(), "code_x");
    base::Error wrapped = base::errorf("No se pudo vincular: %w", e.toError());
    auto back = asPairError(wrapped);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Code, "code_x");
    EXPECT_EQ(back->Message, "Mensaje");
    EXPECT_FALSE(asPairError(base::Error("otra cosa")));
}

// ---- against a server on loopback ----

class ClientTest : public ::testing::Test {
protected:
    // Reassigning the unique_ptr destroys the previous LoopbackServer, so every loop iteration
    // that calls serve gets a new server with an empty request log. The per-iteration request
    // counts below rely on this.
    void serve(testing::Handler h) { server_ = std::make_unique<LoopbackServer>(std::move(h)); }
    // The Canned value is captured by copy, so the handler stays valid after the caller's argument
    // is gone.
    void serveCanned(Canned c) {
        serve([c](const ServerRequest&, ServerConn& conn) { conn.respond(c.status, c.body, c.contentType); });
    }
    // Needs serve or serveCanned to have run first, since it reads server_->url(). The default
    // token is non-empty, which lets Poll send an Authorization header.
    Client client(std::string token = "tok", Timeouts t = {}) { return New(server_->url(), std::move(token), t); }
    // Expects exactly one recorded request. On an empty log it returns a default ServerRequest, so
    // the later field checks fail instead of indexing an empty vector.
    ServerRequest only() {
        auto all = server_->requests();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? ServerRequest{} : all[0];
    }

    std::unique_ptr<LoopbackServer> server_;
};

// New strips every trailing slash, not just one. With "///" appended, the stored base URL still
// equals the server's, and each of the three pairs lands on exactly the pair path.
TEST_F(ClientTest, BaseUrlLosesEveryTrailingSlash) {
    serveCanned({200, R"({"agentToken":"t"})"});
    for (std::string suffix : {"", "/", "///"}) {
        Client c = New(server_->url() + suffix, "");
        EXPECT_EQ(c.baseURL(), server_->url());
        ASSERT_TRUE(c.Pair({}, base::kNoDeadline, "ABCDEF", "pc", "windows/amd64", "0.3.0"));
    }
    for (const auto& r : server_->requests()) EXPECT_EQ(r.target, kPairPath);
}

// Pair trims the code and upper-cases it, so "  ab3dxy \n" is sent as "AB3DXY". The hostname is
// cut where the two-byte character would be split, dropping it and the nine bytes after it.
// Unknown answer members such as "extra" are ignored, and a pairing request carries no
// Authorization header.
TEST_F(ClientTest, PairSendsTheNormalisedRequest) {
    serveCanned({200, R"({"agentToken":"tok-1","agentId":"ag-9","tenantSlug":"la-esquina","extra":1})"});
    // 130 bytes whose 120th and 121st are the two bytes of one "ñ".
    std::string host = std::string(119, 'h') + "\xC3\xB1" + std::string(9, 'z');
    ASSERT_EQ(host.size(), 130u);
    auto r = New(server_->url(), "").Pair({}, base::kNoDeadline, "  ab3dxy \n", host, "windows/amd64", "0.3.0");
    ASSERT_TRUE(r) << errText(r.error());
    EXPECT_EQ(r->AgentToken, "tok-1");
    EXPECT_EQ(r->AgentID, "ag-9");
    EXPECT_EQ(r->TenantSlug, "la-esquina");

    ServerRequest req = only();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, kPairPath);
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_FALSE(req.hasHeader("Authorization"));
    EXPECT_EQ(req.body, R"({"code":"AB3DXY","hostname":")" + std::string(119, 'h') +
                            R"(","os":"windows/amd64","version":"0.3.0"})");
}

// Pair's outcomes by answer. Member names are matched regardless of case. A missing, empty or
// blank token is refused, and a body that is not exactly one JSON object of the right types, or is
// over 1 MiB, is unreadable. A non-2xx answer becomes a PairError whose code is the string "error"
// member or else http_<status>. Its text is "message" or else a fixed retry hint.
TEST_F(ClientTest, PairAnswers) {
    struct Case {
        const char* name;
        Canned answer;
        std::string text;  // error text, or "" for success
        std::string code;  // PairError code, when refused
    };
    // 1 << 20 is 1,048,576 filler bytes, so the JSON is valid but the whole body passes 1 MiB once
    // the surrounding members are counted. Any refusal therefore comes from size alone.
    const std::string oversized = R"({"agentToken":"t","pad":")" + std::string(1 << 20, 'x') + "\"}";
    const Case cases[] = {
        {"ok", {200, R"({"AGENTTOKEN":"t"})"}, "", ""},
        {"empty token", {200, R"({"agentToken":"","agentId":"a"})"}, "el server no devolvió el token del agente", ""},
        {"no token", {200, "{}"}, "el server no devolvió el token del agente", ""},
        {"not json", {200, "<html>"}, "respuesta de vinculación ilegible: ", ""},
        {"trailing garbage", {200, R"({"agentToken":"t"} x)"}, "respuesta de vinculación ilegible: ", ""},
        {"wrong type", {200, R"({"agentToken":5})"}, "respuesta de vinculación ilegible: ", ""},
        {"over 1 MiB", {200, oversized}, "respuesta de vinculación ilegible: ", ""},
        {"422 message", {422, R"({"message":"El código ya se usó."})"}, "El código ya se usó.", "http_422"},
        {"403 both", {403, R"({"error":"code_used","message":"Usado"})"}, "Usado", "code_used"},
        {"500 empty", {500, ""}, "No se pudo vincular el agente. Probá de nuevo en un momento.", "http_500"},
        {"502 html", {502, "<h1>Bad gateway</h1>", "text/html"},
         "No se pudo vincular el agente. Probá de nuevo en un momento.", "http_502"},
        {"422 wrong types", {422, R"({"error":7,"message":"Vencido"})"}, "Vencido", "http_422"},
        // Hostile answers: a token that means no pairing, one too big for a header, texts that steer a terminal.
        {"blank token", {200, R"({"agentToken":"   "})"}, "el server no devolvió el token del agente", ""},
        {"unicode blank token", {200, R"({"agentToken":"\u00a0\u2003"})"}, "el server no devolvió el token del agente",
         ""},
        {"900 KB token", {200, R"({"agentToken":")" + std::string(900 * 1024, 'a') + "\"}"},
         "el server devolvió un token de 921600 bytes; el agente acepta hasta 4096", ""},
        {"escapes in the message", {422, R"({"error":"x\u001b]0;y","message":"\u001b[2J\u001b[HListo.\r\nOK \u202e"})"},
         "\\x1b[2J\\x1b[HListo.\\r\\nOK \\u202e", "x\\x1b]0;y"},
    };
    // Every case gets a new server. Texts ending in ": " are compared as prefixes only, because
    // the parser's own detail follows them. A PairError must be present exactly when a code is
    // expected: only refusals carry one, while bad success bodies do not.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serveCanned(c.answer);
        auto r = client("").Pair({}, base::kNoDeadline, "ABCDEF", "pc", "windows/amd64", "0.3.0");
        if (c.text.empty()) {
            ASSERT_TRUE(r) << errText(r.error());
            EXPECT_EQ(r->AgentToken, "t");
            continue;
        }
        ASSERT_FALSE(r);
        if (c.text.ends_with(": ")) {
            EXPECT_TRUE(errText(r.error()).starts_with(c.text)) << errText(r.error());
        } else {
            EXPECT_EQ(errText(r.error()), c.text);
        }
        auto perr = asPairError(r.error());
        EXPECT_EQ(perr.has_value(), !c.code.empty());
        if (perr) {
            EXPECT_EQ(perr->Code, c.code);
        }
    }
}

// The boundary itself: a 4096-byte token is accepted and one more byte is refused.
TEST_F(ClientTest, PairTokenUpToFourKiB) {
    for (size_t n : {size_t{4096}, size_t{4097}}) {
        SCOPED_TRACE(n);
        serveCanned({200, R"({"agentToken":")" + std::string(n, 'a') + "\"}"});
        auto r = client("").Pair({}, base::kNoDeadline, "ABCDEF", "pc", "windows/amd64", "0.3.0");
        EXPECT_EQ(r.has_value(), n <= 4096);
    }
}

// The body of a failed poll is shown with its control bytes escaped and the trailing newline
// trimmed, so it cannot steer a terminal.
TEST_F(ClientTest, PollErrorBodyShowsItsControlCharacters) {
    serveCanned({500, "\x1b[31mfalla\x1b[0m\n", "text/plain"});
    auto r = client().Poll({}, PollRequest{});
    ASSERT_FALSE(r);
    EXPECT_EQ(errText(r.error()), "poll devolvió 500: \\x1b[31mfalla\\x1b[0m");
}

// Bytes that are not valid UTF-8 become U+FFFD, one per bad byte. The two bytes in the queue name
// give two replacement characters, and the truncated lead byte in the error gives one. The 70
// results are cut to 50, the wait to 20,000, and the printers go out as an empty array.
TEST_F(ClientTest, PollSendsTokenAndBoundedBody) {
    serveCanned({200, "{}"});
    PollRequest req;
    req.Version = "0.3.0";
    req.Queues = {"Cocina", "Caja \xFF\xFE"};  // not UTF-8: sent with replacement characters
    req.Results = {{"j1", false, "falló \xC3"}};
    for (int i = 0; i < 69; ++i) req.Results.push_back({"r" + std::to_string(i), true, ""});
    req.WaitMS = 45'000;
    auto r = client("secreto").Poll({}, req);
    ASSERT_TRUE(r) << errText(r.error());

    ServerRequest got = only();
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, kPollPath);
    EXPECT_EQ(got.header("Authorization"), "Bearer secreto");
    EXPECT_EQ(got.header("Content-Type"), "application/json");
    auto body = base::parseJson(got.body);
    ASSERT_TRUE(body) << got.body;
    EXPECT_EQ((*body)["queues"][1], "Caja \xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ((*body)["results"][0]["error"], "falló \xEF\xBF\xBD");
    // 50 of the 70 results: the failed j1 and the first 49 of the generated ones.
    EXPECT_EQ((*body)["results"].size(), 50u);
    EXPECT_EQ((*body)["wait_ms"], 20000);
    EXPECT_EQ((*body)["printers"], nlohmann::json::array());
}

// Poll's outcomes by answer. Unlike Pair, text after a complete first value is ignored, and a
// top-level null reads as an empty answer. An empty body, non-JSON text, jobs that are not an
// array, or a top-level array are unreadable. A long_poll that is not a boolean reads as false. A
// non-2xx answer gives "status: text", with HTML reduced to its title with whitespace collapsed,
// and long text cut to 200 bytes plus an ellipsis.
TEST_F(ClientTest, PollAnswers) {
    struct Case {
        const char* name;
        Canned answer;
        std::string text;  // error text (prefix when it ends in ": "), or "" for success
        size_t jobs = 0;
        bool longPoll = false;
    };
    const std::string jobs =
        R"({"jobs":[{"id":"j1","kind":"comanda","queue":"Cocina","payload":"aGk="},)"
        R"({"ID":"j2","QUEUE":"Barra","Payload":""}],"long_poll":true})";
    const Case cases[] = {
        {"empty object", {200, "{}"}, "", 0, false},
        {"jobs", {200, jobs}, "", 2, true},
        {"null jobs", {200, R"({"jobs":null,"long_poll":true})"}, "", 0, true},
        {"trailing garbage", {200, R"({"long_poll":true}<<garbage>>)"}, "", 0, true},
        {"null", {200, "null"}, "", 0, false},
        {"empty body", {200, ""}, "respuesta del poll ilegible: "},
        {"not json", {200, "<html>"}, "respuesta del poll ilegible: "},
        {"wrong type", {200, R"({"jobs":"j1"})"}, "respuesta del poll ilegible: "},
        {"wrong flag reads as false", {200, R"({"jobs":[{"id":"j1"}],"long_poll":"true"})"}, "", 1, false},
        {"lone surrogate and 1e999 in unknown members",
         {200, R"({"note":"\ud800x","big":1e999,"jobs":[{"id":"j1","extra":[-1e999,"\udc00"]}],"long_poll":true})"},
         "", 1, true},
        {"array", {200, "[]"}, "respuesta del poll ilegible: "},
        {"403", {403, "  acceso denegado \n"}, "poll devolvió 403: acceso denegado"},
        {"500 empty", {500, ""}, "poll devolvió 500: "},
        {"404 html", {404, "<p>no</p>", "text/html"}, "poll devolvió 404: <p>no</p>"},
        {"a front's page: its title only",
         {504,
          "<html>\r\n<head><title>504 Gateway\r\n Time-out</title></head>\r\n<body>\r\n<center><h1>504 "
          "Gateway Time-out</h1></center>\r\n<hr><center>front</center>\r\n</body>\r\n</html>\r\n",
          "text/html"},
         "poll devolvió 504: 504 Gateway Time-out"},
        {"a page without a title", {502, "<!DOCTYPE html><html><body><p>caído</p></body></html>", "text/html"},
         "poll devolvió 502: (página HTML sin título)"},
        {"a long text cut short", {500, std::string(300, 'e') + "\n\n  final"},
         "poll devolvió 500: " + std::string(200, 'e') + "…"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serveCanned(c.answer);
        auto r = client().Poll({}, PollRequest{});
        if (c.text.empty()) {
            ASSERT_TRUE(r) << errText(r.error());
            EXPECT_EQ(r->Jobs.size(), c.jobs);
            EXPECT_EQ(r->LongPoll, c.longPoll);
            continue;
        }
        ASSERT_FALSE(r);
        // None of these answers is a revocation; the revocation tag is kept for 401, tested
        // separately.
        EXPECT_FALSE(r.error().is(ErrTokenRevoked));
        // Prefix matching is limited to unreadable 200 answers. The "500 empty" case also ends in
        // ": ", but as a status failure its whole text must match exactly.
        if (c.text.ends_with(": ") && c.answer.status == 200) {
            EXPECT_TRUE(errText(r.error()).starts_with(c.text)) << errText(r.error());
        } else {
            EXPECT_EQ(errText(r.error()), c.text);
        }
    }
    // Repeats the jobs answer to check field mapping. The second job's members are written in
    // other cases (ID, QUEUE, Payload) and still land in the same fields.
    serveCanned({200, jobs});
    auto r = client().Poll({}, PollRequest{});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Jobs[0].ID, "j1");
    EXPECT_EQ(r->Jobs[0].Kind, "comanda");
    EXPECT_EQ(r->Jobs[0].Queue, "Cocina");
    EXPECT_EQ(r->Jobs[0].Payload, "aGk=");
    EXPECT_EQ(r->Jobs[1].ID, "j2");
    EXPECT_EQ(r->Jobs[1].Queue, "Barra");
}

// A job with a bad member stays in the list with its Problem set, and the rest of the answer is
// unaffected, so all five entries come back in order. j2 keeps its id and gets a Problem naming
// the JSON path and both types. The numeric id and the bare string leave no id to report. A lone
// surrogate inside a read string is replaced, not a problem.
TEST_F(ClientTest, PollJobWithUnreadableMembersSpoilsOnlyItself) {
    serveCanned({200, R"({"jobs":[{"id":"j1","queue":"Cocina","payload":"aGk="},)"
                      R"({"id":"j2","queue":7,"payload":"aGk="},{"id":5,"queue":"Barra"},"raro",)"
                      R"({"id":"j3","kind":"comanda \ud800","queue":"Barra","payload":"aGk="}],"long_poll":true})"});
    auto r = client().Poll({}, PollRequest{});
    ASSERT_TRUE(r) << errText(r.error());
    ASSERT_EQ(r->Jobs.size(), 5u);
    EXPECT_EQ(r->Jobs[0].ID, "j1");
    EXPECT_EQ(r->Jobs[0].Problem, "");
    EXPECT_EQ(r->Jobs[1].ID, "j2");
    EXPECT_EQ(r->Jobs[1].Problem,
              "el trabajo llegó con datos ilegibles: el campo \"jobs[1].queue\" debe ser texto, no número");
    EXPECT_EQ(r->Jobs[2].ID, "");  // no id to report it under
    EXPECT_NE(r->Jobs[2].Problem, "");
    EXPECT_EQ(r->Jobs[3].ID, "");
    EXPECT_NE(r->Jobs[3].Problem, "");
    EXPECT_EQ(r->Jobs[4].ID, "j3");
    EXPECT_EQ(r->Jobs[4].Problem, "");
    EXPECT_EQ(r->Jobs[4].Kind, "comanda \xEF\xBF\xBD");  // a lone surrogate reads as U+FFFD
}

// The print loop cuts a held poll short on a health change; once the answer's
// headers are in, the cut must let the body (and its jobs) arrive.
TEST_F(ClientTest, ACutAfterTheHeadersLetsTheBodyFinish) {
    // Ordering: the handler sends the headers and the first 10 body bytes, signals, then blocks
    // until released. The cutter requests stop only after the headers are out, and releases the
    // server after the stop.
    Arrival headersSent, cut;
    serve([&](const ServerRequest&, ServerConn& c) {
        const std::string body = R"({"jobs":[{"id":"j1","queue":"Cocina","payload":"aGk="}],"long_poll":true})";
        c.send(base::textf("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n",
                           body.size()) +
               body.substr(0, 10));
        headersSent.notify();
        cut.wait();
        c.send(body.substr(10));
    });
    std::stop_source cutShort;
    std::thread cutter([&] {
        headersSent.wait();
        std::this_thread::sleep_for(300ms);  // the client has read the headers by now
        cutShort.request_stop();
        cut.notify();
    });
    // The stop arrives while the body is still incomplete; the poll must keep reading and return
    // the job instead of failing.
    auto r = client().Poll(cutShort.get_token(), PollRequest{});
    cutter.join();
    ASSERT_TRUE(r) << errText(r.error());
    ASSERT_EQ(r->Jobs.size(), 1u);
    EXPECT_EQ(r->Jobs[0].ID, "j1");

    // Before the headers the cut still ends the poll at once.
    serve([&](const ServerRequest&, ServerConn& c) { c.waitClosed(10s); });
    std::stop_source cut2;
    std::thread early([&cut2] {
        std::this_thread::sleep_for(100ms);
        cut2.request_stop();
    });
    auto held = client().Poll(cut2.get_token(), PollRequest{});
    early.join();
    ASSERT_FALSE(held);
    EXPECT_TRUE(errText(held.error()).starts_with("no se pudo contactar a Velmora: ")) << errText(held.error());
}

// How a proxy or balancer in front ends a held poll, on both paths: the loop
// tells such an end from an outage by the tag.
TEST_F(ClientTest, AFrontsEarlyEndIsTagged) {
    struct Case {
        const char* name;
        testing::Handler handler;
        bool front;
    };
    auto canned = [](int status) {
        return [status](const ServerRequest&, ServerConn& c) { c.respond(status, "", "text/html"); };
    };
    const Case cases[] = {
        {"502", canned(502), true},
        {"503", canned(503), true},
        {"504", canned(504), true},
        {"500", canned(500), false},
        {"closed without an answer", [](const ServerRequest&, ServerConn&) {}, true},
        {"cut in the headers", [](const ServerRequest&, ServerConn& c) { c.send("HTTP/1.1 200 OK\r\nContent-Le"); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.handler);
        auto blocking = client().Poll({}, PollRequest{});
        auto muxed = muxPoll(client(), PollRequest{});
        ASSERT_FALSE(blocking);
        ASSERT_FALSE(muxed);
        EXPECT_EQ(frontEnded(blocking.error()), c.front) << errText(blocking.error());
        EXPECT_EQ(frontEnded(muxed.error()), c.front) << errText(muxed.error());
    }
}

#ifndef _WIN32
// A proxy that refuses the connection is named as the proxy, not as the panel.
TEST(ClientErrors, AProxyThatRefusesIsNamed) {
    // A port that is known to be closed: the server is started, its port read, and the server
    // destroyed at the end of the block.
    int closedPort;
    {
        LoopbackServer gone([](const ServerRequest&, ServerConn&) {});
        closedPort = gone.port();
    }
    const std::string proxy = "127.0.0.1:" + std::to_string(closedPort);
    ::setenv("http_proxy", ("http://usuario:clave@" + proxy).c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    auto blocking = New("http://panel.invalid", "t").Poll({}, {});
    auto muxed = muxPoll(New("http://panel.invalid", "t"), {});
    ::unsetenv("http_proxy");
    for (const auto* r : {&blocking, &muxed}) {
        ASSERT_FALSE(*r);
        EXPECT_TRUE(errText(r->error()).starts_with("no se pudo contactar al proxy " + proxy + ": "))
            << errText(r->error());
        // The error names the proxy as host:port only; the password from the proxy URL must not
        // reach the message.
        EXPECT_EQ(errText(r->error()).find("clave"), std::string::npos);
    }
}
#else
// WinHTTP takes the machine's proxy once per process (Wine takes it from
// http_proxy): the api_proxy test runs this in a process of its own with
// http_proxy naming a closed port.
TEST(ClientErrors, AProxyThatRefusesIsNamed) {
    // Here the proxy is not set by the test but read from the environment that the separate
    // process was given.
    const char* env = std::getenv("http_proxy");
    if (env == nullptr) GTEST_SKIP() << "no http_proxy: the api_proxy test sets one";
    std::string proxy = env;
    // Reduced to host:port: the scheme, any user info up to the last '@' and a trailing slash are
    // removed. When there is no '@', rfind gives npos and npos + 1 wraps to 0, so the erase
    // removes nothing.
    if (const size_t s = proxy.find("://"); s != std::string::npos) proxy.erase(0, s + 3);
    proxy.erase(0, proxy.rfind('@') + 1);
    if (!proxy.empty() && proxy.back() == '/') proxy.pop_back();
    auto blocking = New("http://panel.invalid", "t").Poll({}, {});
    auto muxed = muxPoll(New("http://panel.invalid", "t"), {});
    for (const auto* r : {&blocking, &muxed}) {
        ASSERT_FALSE(*r);
        EXPECT_TRUE(errText(r->error()).starts_with("no se pudo contactar al proxy " + proxy + ": "))
            << errText(r->error());
        EXPECT_TRUE(r->error().is(base::ErrProxyUnreachable));
    }
}
#endif

// Every 3xx status is a failure tagged ErrRedirected, and its text is the status plus that error's
// own message. The /elsewhere branch would have answered successfully, so the failure together
// with the log of exactly two requests, none to /elsewhere, proves nothing was followed.
TEST_F(ClientTest, RedirectsAreFailuresAndNeverResentWithoutTheBody) {
    for (int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        serve([status](const ServerRequest& req, ServerConn& c) {
            if (req.target == "/elsewhere") {
                c.respond(200, R"({"agentToken":"t","jobs":[]})");
                return;
            }
            c.send(base::textf("HTTP/1.1 %d Moved\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n"
                               "Connection: close\r\n\r\n",
                               status));
        });
        PollRequest req;
        req.Results.push_back(Result{"j1", true, ""});
        auto polled = client().Poll({}, req);
        ASSERT_FALSE(polled);
        EXPECT_TRUE(polled.error().is(ErrRedirected));
        EXPECT_EQ(errText(polled.error()), base::textf("poll devolvió %d: %s", status, ErrRedirected.message()));
        auto paired = client("").Pair({}, base::kNoDeadline, "ABCDEF", "pc", "windows/amd64", "0.3.0");
        ASSERT_FALSE(paired);
        EXPECT_TRUE(paired.error().is(ErrRedirected));
        auto seen = server_->requests();
        ASSERT_EQ(seen.size(), 2u);  // one each; nothing went to /elsewhere
        for (const auto& r : seen) EXPECT_NE(r.target, "/elsewhere");
    }
}

TEST_F(ClientTest, TokensThatWouldAddHeadersAreRefused) {
    // The string built with an explicit length keeps its embedded NUL, which a plain literal would
    // end at.
    for (const std::string& bad : std::vector<std::string>{"t\r\nX-Evil: 1", "t\nX", "t\rX", std::string("t\0x", 3)}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(validToken(bad));
        // dump() escapes the token as JSON, so after decoding the client receives the raw CR, LF
        // or NUL. The pairing must then be refused as ErrBadToken.
        serveCanned({200, R"({"agentToken":)" + nlohmann::json(bad).dump() + "}"});
        auto paired = client("").Pair({}, base::kNoDeadline, "ABCDEF", "pc", "windows/amd64", "0.3.0");
        ASSERT_FALSE(paired);
        EXPECT_TRUE(paired.error().is(ErrBadToken));
        auto polled = client(bad).Poll({}, PollRequest{});
        ASSERT_FALSE(polled);
        EXPECT_TRUE(polled.error().is(ErrBadToken));
        // One request per iteration: the pair reached the server, but the poll with the same token
        // was refused before sending.
        EXPECT_EQ(server_->requests().size(), 1u);  // the pair only: the poll was never sent
    }
    // Ordinary token characters, including . - _ ~ + / and =, pass.
    EXPECT_TRUE(validToken("abc.DEF-123_~+/="));
}

// Any 401 is revocation, with an empty body, a misleading message or a 200,000-byte body alike.
// The error is compared with same, and its text is fixed rather than taken from the body.
TEST_F(ClientTest, Poll401IsRevocationWhateverTheBody) {
    for (const std::string& body : std::vector<std::string>{"", R"({"message":"todo bien"})", std::string(200'000, 'x')}) {
        serveCanned({401, body});
        auto r = client().Poll({}, PollRequest{});
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().same(ErrTokenRevoked));
        EXPECT_EQ(errText(r.error()), "agent token revoked");
    }
}

TEST_F(ClientTest, PollAnswerOverTheLimitIsUnreadable) {
    // A 9 MiB job list: the client stops at 8 MiB.
    std::string body = R"({"jobs":[{"id":"j","payload":")" + std::string(9 << 20, 'A') + R"("}]})";
    serveCanned({200, body});
    auto r = client().Poll({}, PollRequest{});
    ASSERT_FALSE(r);
    EXPECT_TRUE(errText(r.error()).starts_with("respuesta del poll ilegible: ")) << errText(r.error());
}

TEST_F(ClientTest, PollStopsReadingAfterTheFirstValue) {
    // The answer promises more than it sends and then holds the connection:
    // the value is complete, so nothing more is waited for.
    serve([](const ServerRequest&, ServerConn& c) {
        c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n"
               R"({"long_poll":true} )");
        c.waitClosed(10s);
    });
    auto t0 = std::chrono::steady_clock::now();
    // Timeouts are pair then poll, so the poll limit here is 5 s. Returning in under 2 s shows
    // that the complete value ends the read, not the promised Content-Length or the time limit.
    auto r = client("tok", {15s, 5s}).Poll({}, PollRequest{});
    ASSERT_TRUE(r) << errText(r.error());
    EXPECT_TRUE(r->LongPoll);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

// A held poll stopped by its token returns in under 100 ms. The three rounds reuse one Client,
// showing that a cancelled poll leaves it usable. arrived is reset each round so the canceller
// waits for that round's request.
TEST_F(ClientTest, HeldPollCancelledReturnsAtOnce) {
    Arrival arrived;
    serve([&](const ServerRequest&, ServerConn& c) {
        arrived.notify();
        c.waitClosed(30s);
    });
    Client c = client();
    for (int round = 0; round < 3; ++round) {
        arrived.reset();
        std::stop_source cancel;
        std::chrono::steady_clock::time_point cancelledAt;
        std::thread canceller([&] {
            ASSERT_TRUE(arrived.wait());
            std::this_thread::sleep_for(100ms);  // well inside the held wait
            cancelledAt = std::chrono::steady_clock::now();
            cancel.request_stop();
        });
        PollRequest req;
        req.WaitMS = 20'000;
        auto r = c.Poll(cancel.get_token(), req);
        auto returned = std::chrono::steady_clock::now();
        canceller.join();
        ASSERT_FALSE(r);
        EXPECT_TRUE(errText(r.error()).starts_with("no se pudo contactar a Velmora: ")) << errText(r.error());
        EXPECT_TRUE(r.error().is(base::ErrCanceled));
        auto latency = std::chrono::duration_cast<std::chrono::microseconds>(returned - cancelledAt);
        std::printf("cancel latency: %.2f ms\n", static_cast<double>(latency.count()) / 1000.0);
        // The measured latency is printed as well as checked, so slow runs show how close they
        // came to the bound.
        EXPECT_LT(latency, 100ms);
    }
}

// With limits of 200 ms for pair and 400 ms for poll, each call fails on its own limit: the poll
// after at least 390 ms, the pair between 190 and 390 ms. Both are tagged as a missed deadline,
// with the contact-failure prefix.
TEST_F(ClientTest, ServerThatNeverAnswers) {
    serve([](const ServerRequest&, ServerConn& c) { c.waitClosed(30s); });
    auto t0 = std::chrono::steady_clock::now();
    auto r = client("tok", {200ms, 400ms}).Poll({}, PollRequest{});
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_TRUE(errText(r.error()).starts_with("no se pudo contactar a Velmora: ")) << errText(r.error());
    EXPECT_TRUE(r.error().is(base::ErrDeadlineExceeded));
    EXPECT_GE(took, 390ms);
    EXPECT_LT(took, 3s);

    t0 = std::chrono::steady_clock::now();
    auto p = client("", {200ms, 400ms}).Pair({}, base::kNoDeadline, "ABCDEF", "pc", "os", "v");
    took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(p);
    EXPECT_TRUE(errText(p.error()).starts_with("no se pudo contactar a Velmora: ")) << errText(p.error());
    EXPECT_GE(took, 190ms);
    EXPECT_LT(took, 390ms);

    // The caller's own deadline, shorter than the client's limit.
    p = client("", {5s, 5s}).Pair({}, base::SteadyClock::now() + 150ms, "ABCDEF", "pc", "os", "v");
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().is(base::ErrDeadlineExceeded));
}

// The multiplexed poll reads and judges an answer exactly as Poll does.
TEST_F(ClientTest, MultiplexedPollsAnswerAsPollDoes) {
    struct Case {
        const char* name;
        testing::Handler handler;
        Timeouts limits{};
    };
    auto canned = [](int status, std::string body) {
        return [status, body](const ServerRequest&, ServerConn& c) { c.respond(status, body); };
    };
    const std::string jobs = R"({"jobs":[{"id":"j1","kind":"comanda","queue":"Cocina","payload":"aGk="},)"
                             R"({"id":"j2","queue":3}],"long_poll":true})";
    const Case cases[] = {
        {"jobs", canned(200, jobs)},
        {"trailing garbage", canned(200, R"({"long_poll":true}<<garbage>>)")},
        {"empty body", canned(200, "")},
        {"not json", canned(200, "<html>")},
        {"over the limit", canned(200, R"({"jobs":[{"id":"j","payload":")" + std::string(9 << 20, 'A') + R"("}]})")},
        {"403 with controls", canned(403, "  acceso\x1b denegado \n")},
        {"500 empty", canned(500, "")},
        {"401 large", canned(401, std::string(200'000, 'x'))},
        {"redirect",
         [](const ServerRequest&, ServerConn& c) {
             c.send("HTTP/1.1 302 Moved\r\nLocation: /elsewhere\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
         }},
        {"value then held",
         [](const ServerRequest&, ServerConn& c) {
             c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n"
                    R"({"long_poll":true} )");
             c.waitClosed(10s);
         }},
        {"cut in the body",
         [](const ServerRequest&, ServerConn& c) {
             c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"jobs\":[");
         }},
        {"never answers", [](const ServerRequest&, ServerConn& c) { c.waitClosed(10s); }, {200ms, 300ms}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.handler);
        PollRequest req;
        req.Results.push_back(Result{"p1", true, ""});
        auto blocking = client("tok", c.limits).Poll({}, req);
        auto t0 = std::chrono::steady_clock::now();
        auto muxed = muxPoll(client("tok", c.limits), req);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
        ASSERT_EQ(static_cast<bool>(blocking), static_cast<bool>(muxed));
        auto all = server_->requests();
        ASSERT_EQ(all.size(), 2u);
        EXPECT_EQ(all[0].body, all[1].body);
        EXPECT_EQ(all[1].header("Authorization"), "Bearer tok");
        if (blocking) {
            ASSERT_EQ(muxed->Jobs.size(), blocking->Jobs.size());
            for (size_t i = 0; i < muxed->Jobs.size(); ++i) {
                EXPECT_EQ(muxed->Jobs[i].ID, blocking->Jobs[i].ID);
                EXPECT_EQ(muxed->Jobs[i].Payload, blocking->Jobs[i].Payload);
                EXPECT_EQ(muxed->Jobs[i].Problem, blocking->Jobs[i].Problem);
            }
            EXPECT_EQ(muxed->LongPoll, blocking->LongPoll);
            continue;
        }
        // The transport's own words (curl's) may differ in detail; what the
        // loop acts on may not.
        const std::string b = errText(blocking.error()), m = errText(muxed.error());
        // When a message has no colon, find gives npos and substr keeps the whole text.
        EXPECT_EQ(m.substr(0, m.find(':')), b.substr(0, b.find(':'))) << m << " / " << b;
        EXPECT_EQ(muxed.error().is(ErrTokenRevoked), blocking.error().is(ErrTokenRevoked));
        EXPECT_EQ(muxed.error().is(ErrRedirected), blocking.error().is(ErrRedirected));
        EXPECT_EQ(muxed.error().is(base::ErrDeadlineExceeded), blocking.error().is(base::ErrDeadlineExceeded));
        // Exact text is required where the words come from the status and body rather than the
        // transport: revocation, the 403 and the 500.
        if (blocking.error().is(ErrTokenRevoked) || std::string_view(c.name).starts_with("40") ||
            std::string_view(c.name).starts_with("50")) {
            EXPECT_EQ(m, b);
        }
    }
}

// Several polls on one wait: each ends on its own, a wake signal or the
// context ends the wait at once, and closing keeps an answer that came whole.
TEST_F(ClientTest, SeveralPollsInFlightOnOneWait) {
    std::mutex mu;
    std::condition_variable cv;
    bool releaseHeld = false;
    // The handler routes by body. A request containing "keep" is held until its connection closes.
    // One containing "held" waits for releaseHeld and then answers with one job, or returns
    // silently after 10 s. Any other request is answered at once.
    serve([&](const ServerRequest& req, ServerConn& c) {
        if (req.body.find("keep") != std::string::npos) {
            c.waitClosed(10s);
            return;
        }
        if (req.body.find("held") != std::string::npos) {
            std::unique_lock lk(mu);
            if (!cv.wait_for(lk, 10s, [&] { return releaseHeld; })) return;
            lk.unlock();
            c.respond(200, R"({"jobs":[{"id":"late","queue":"Cocina","payload":""}],"long_poll":true})");
            return;
        }
        c.respond(200, R"({"long_poll":true})");
    });
    PollMux m(client());
    PollRequest held, quick;
    // Version is the member that carries the routing marker into the request body.
    held.Version = "held";
    auto a = m.Start(held);
    auto b = m.Start(quick);
    ASSERT_TRUE(a && b);
    // Only the quick poll ends. Answering(a) is still false because the held poll's answer has not
    // begun.
    auto ev = m.Wait({}, base::SteadyClock::now() + 10s, false);
    ASSERT_EQ(ev.ended.size(), 1u);
    EXPECT_EQ(ev.ended[0].id, *b);
    EXPECT_TRUE(ev.ended[0].result);
    EXPECT_FALSE(m.Answering(*a));

    std::thread poster([&] {
        std::this_thread::sleep_for(100ms);
        m.Wake();
    });
    auto t0 = std::chrono::steady_clock::now();
    // Passing true lets this Wait take a Wake, so one posted 100 ms later ends it at once with
    // woken set and no polls ended.
    ev = m.Wait({}, base::SteadyClock::now() + 10s, true);
    poster.join();
    EXPECT_TRUE(ev.woken);
    EXPECT_TRUE(ev.ended.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

    // A wake a wait may not take is kept, once, for the next one that may.
    m.Wake();
    m.Wake();
    ev = m.Wait({}, base::SteadyClock::now() + 50ms, false);
    EXPECT_FALSE(ev.woken);
    ev = m.Wait({}, base::SteadyClock::now() + 10s, true);
    EXPECT_TRUE(ev.woken);
    ev = m.Wait({}, base::SteadyClock::now() + 50ms, true);
    EXPECT_FALSE(ev.woken);

    std::stop_source cancel;
    std::thread canceller([&cancel] {
        std::this_thread::sleep_for(100ms);
        cancel.request_stop();
    });
    t0 = std::chrono::steady_clock::now();
    // A stop request ends even a Wait with no deadline, reporting neither an ended poll nor a
    // wake.
    ev = m.Wait(cancel.get_token(), base::kNoDeadline, true);
    canceller.join();
    EXPECT_TRUE(ev.ended.empty());
    EXPECT_FALSE(ev.woken);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

    // The held answer comes whole while nobody waits; a newer poll is held.
    PollRequest other;
    other.Version = "keep";
    // Started before the release so that, at CloseAll, one poll has a complete answer and one is
    // still held.
    auto c2 = m.Start(other);
    ASSERT_TRUE(c2);
    {
        std::lock_guard lk(mu);
        releaseHeld = true;
    }
    cv.notify_all();
    // Gives the released answer time to arrive whole while no Wait is running.
    std::this_thread::sleep_for(300ms);
    // CloseAll returns an event for each of the two open polls. The held poll's event must carry
    // its complete answer with the "late" job.
    auto closed = m.CloseAll();
    ASSERT_EQ(closed.size(), 2u);
    bool sawLate = false;
    for (auto& e : closed) {
        if (e.id == *a) {
            ASSERT_TRUE(e.result) << errText(e.result.error());
            ASSERT_EQ(e.result->Jobs.size(), 1u);
            sawLate = e.result->Jobs[0].ID == "late";
        }
    }
    EXPECT_TRUE(sawLate);
}

// Fixed defaults: 15 s for pairing and 45 s for a poll.
TEST_F(ClientTest, DefaultTimeLimits) {
    Timeouts t;
    EXPECT_EQ(t.pair, 15s);
    EXPECT_EQ(t.poll, 45s);
}

// A closed port gives the contact-failure prefix. Each malformed base URL, whether empty, without
// a scheme, a scheme alone, with a non-numeric port or with a non-HTTP scheme, fails while
// building the request, before any connection is tried.
TEST(ClientErrors, UnreachableAndMalformed) {
    int closedPort;
    {
        LoopbackServer gone([](const ServerRequest&, ServerConn&) {});
        closedPort = gone.port();
    }
    auto r = New("http://127.0.0.1:" + std::to_string(closedPort), "t").Poll({}, {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("no se pudo contactar a Velmora: ")) << r.error().message();

    for (std::string bad : {"", "panel.velmora.app", "http://", "http://host:notaport", "ftp://x"}) {
        auto p = New(bad, "").Pair({}, base::kNoDeadline, "ABCDEF", "pc", "os", "v");
        ASSERT_FALSE(p) << bad;
        EXPECT_TRUE(p.error().message().starts_with("armando el pedido: ")) << p.error().message();
    }
}

}  // namespace
}  // namespace velmora::api
