// The stand-in against the agent's own client.
#include "sim.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "api/client.h"
#include "base/base64.h"
#include "base/json.h"

namespace velmora::panelsim {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class PanelSimTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("panel-sim-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                std::to_string(reinterpret_cast<uintptr_t>(this)));
        fs::create_directories(dir_ / "descargas" / "sub");
        Options o;
        o.port = 0;
        o.downloads = dir_ / "descargas";
        o.record = dir_ / "record.jsonl";
        // Fixed so tests can pair with a known code; issueCode() still yields random ones.
        o.firstCode = "ABC234";
        sim_ = std::make_unique<PanelSim>(o);
        std::string why;
        // A failed start stops the test here, and TearDown still runs.
        ASSERT_TRUE(sim_->start(&why)) << why;
    }
    void TearDown() override {
        sim_.reset();
        fs::remove_all(dir_);
    }

    // Pairs a new agent through the agent's own client, with an empty token as the pairing call
    // needs. On failure it records the error and returns an empty response, so the test goes on
    // and fails at its own checks.
    api::PairResponse pair(const std::string& code) {
        auto r = api::New(sim_->url(), "").Pair({}, base::kNoDeadline, code, "caja-1", "windows/amd64", "0.3.0");
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : api::PairResponse{};
    }

    // Rereads the whole record file on each call. Every line is one JSON object, kept when its
    // "event" matches. A line that is not JSON makes parse throw and fails the test.
    std::vector<nlohmann::json> recorded(const std::string& event) {
        std::ifstream in(dir_ / "record.jsonl");
        std::vector<nlohmann::json> out;
        for (std::string line; std::getline(in, line);) {
            auto v = nlohmann::json::parse(line);
            if (v["event"] == event) out.push_back(v);
        }
        return out;
    }

    fs::path dir_;
    std::unique_ptr<PanelSim> sim_;
};

// Walks one code through wrong, accepted, reused and freshly issued, checking the error code the
// client gets from each refusal.
TEST_F(PanelSimTest, PairingCodes) {
    EXPECT_EQ(sim_->firstCode(), "ABC234");
    api::Client c = api::New(sim_->url(), "");

    auto wrong = c.Pair({}, base::kNoDeadline, "ZZZ999", "pc", "os", "v");
    ASSERT_FALSE(wrong);
    auto perr = api::asPairError(wrong.error());
    ASSERT_TRUE(perr);
    EXPECT_EQ(perr->Code, "invalid_code");

    api::PairResponse p = pair(" abc234 ");
    EXPECT_FALSE(p.AgentToken.empty());
    EXPECT_TRUE(p.AgentID.starts_with("agt_"));
    EXPECT_EQ(p.TenantSlug, "local-de-prueba");

    auto reused = c.Pair({}, base::kNoDeadline, "ABC234", "pc", "os", "v");
    ASSERT_FALSE(reused);
    EXPECT_EQ(api::asPairError(reused.error())->Code, "code_used");
    // The client hands the server's Spanish message through unchanged, so it can be shown to the
    // user as it is.
    EXPECT_EQ(reused.error().message(), "Ese código ya se usó. Generá uno nuevo en el panel.");

    std::string next = sim_->issueCode();
    EXPECT_TRUE(validCode(next)) << next;
    EXPECT_NE(pair(next).AgentToken, p.AgentToken);
    // Four: the wrong code, the first pairing, the reuse and the fresh code. Refused attempts are
    // recorded too.
    EXPECT_EQ(recorded("pair").size(), 4u);
}

// A poll with nothing queued is held for its whole wait. A held poll ends as soon as a job is
// queued, and jobs already waiting go out at once, in the order they were queued.
TEST_F(PanelSimTest, PollsHoldHandOutAndRecord) {
    api::PairResponse p = pair("ABC234");
    api::Client c = api::New(sim_->url(), p.AgentToken);

    api::PollRequest req;
    req.Version = "0.3.0";
    req.Queues = {"Cocina", "Barra"};
    req.Results = {{"j0", false, "sin papel"}};
    req.Printers = {{"Cocina", "stuck", "atascada", "2024-05-01T10:00:00Z"}};
    req.WaitMS = 300;
    auto t0 = std::chrono::steady_clock::now();
    auto idle = c.Poll({}, req);
    ASSERT_TRUE(idle) << idle.error().message();
    // 290 rather than 300 leaves room for timer granularity.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 290ms);
    EXPECT_TRUE(idle->Jobs.empty());
    EXPECT_TRUE(idle->LongPoll);

    auto polls = recorded("poll");
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_EQ(polls[0]["agentId"], p.AgentID);
    EXPECT_EQ(polls[0]["queues"], nlohmann::json::parse(R"(["Cocina","Barra"])"));
    // The record keeps the reported results and printer states just as the agent sent them, so
    // tests can check what an agent said.
    EXPECT_EQ(polls[0]["results"], nlohmann::json::parse(R"([{"id":"j0","ok":false,"error":"sin papel"}])"));
    EXPECT_EQ(polls[0]["printers"][0]["state"], "stuck");

    // A held poll answers as soon as a job arrives.
    req.WaitMS = 20'000;
    // The explicit length of 12 keeps the final NUL byte, which the string literal alone would
    // drop. The payload must come back byte for byte after its base64 trip.
    const std::string bytes("\x1b@Mesa 4\n\x1dV\x00", 12);
    std::thread adder([&] {
        std::this_thread::sleep_for(200ms);
        sim_->addJob("Cocina", bytes, "comanda", "");
    });
    t0 = std::chrono::steady_clock::now();
    auto got = c.Poll({}, req);
    adder.join();
    ASSERT_TRUE(got) << got.error().message();
    // Far below the 20 s wait, so the job ended the hold rather than the timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    ASSERT_EQ(got->Jobs.size(), 1u);
    EXPECT_EQ(got->Jobs[0].Queue, "Cocina");
    EXPECT_EQ(got->Jobs[0].Kind, "comanda");
    EXPECT_EQ(*base::base64Decode(got->Jobs[0].Payload), bytes);
    EXPECT_EQ(recorded("handed").size(), 1u);

    // Jobs already queued go out at once, each id distinct in its first 8 bytes.
    std::string a = sim_->addJob("Barra", "uno");
    // Both are queued before the poll starts, so a single answer carries both, in the order they
    // were queued.
    std::string b = sim_->addJob("Barra", "dos");
    EXPECT_NE(api::DocumentName(a), api::DocumentName(b));
    auto both = c.Poll({}, req);
    ASSERT_TRUE(both);
    ASSERT_EQ(both->Jobs.size(), 2u);
    EXPECT_EQ(both->Jobs[0].ID, a);
    EXPECT_EQ(both->Jobs[1].ID, b);
}

TEST_F(PanelSimTest, RevokedTokenGets401EvenWhileHeld) {
    api::PairResponse p = pair("ABC234");
    api::Client c = api::New(sim_->url(), p.AgentToken);
    api::PollRequest req;
    req.WaitMS = 20'000;
    std::thread revoker([&] {
        std::this_thread::sleep_for(200ms);
        // Revoking by agent id alone, with no token, hits exactly this one agent.
        EXPECT_EQ(sim_->revoke(p.AgentID, ""), 1);
    });
    auto held = c.Poll({}, req);
    revoker.join();
    ASSERT_FALSE(held);
    EXPECT_TRUE(held.error().is(api::ErrTokenRevoked));
    // "otro" was never issued, so it is refused the same way as a revoked token.
    auto again = api::New(sim_->url(), "otro").Poll({}, {});
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is(api::ErrTokenRevoked));
}

// By default a newer poll of an agent ends its older held one at once, with no
// job; with holdSuperseded the older one stays held and may be handed a job.
TEST_F(PanelSimTest, SupersededPollsEndOrStayHeld) {
    for (bool hold : {false, true}) {
        SCOPED_TRACE(hold ? "hold" : "end");
        Options o;
        o.port = 0;
        o.record = dir_ / (hold ? "hold.jsonl" : "end.jsonl");
        o.firstCode = "XYZ234";
        o.holdSuperseded = hold;
        PanelSim sim(o);
        std::string why;
        ASSERT_TRUE(sim.start(&why)) << why;
        auto p = api::New(sim.url(), "").Pair({}, base::kNoDeadline, "XYZ234", "caja", "windows/amd64", "0.3.0");
        ASSERT_TRUE(p);
        api::Client c = api::New(sim.url(), p->AgentToken);
        api::PollRequest held;
        held.WaitMS = 20'000;
        // Starts as a failure so that, if the thread never assigns it, the ASSERT below fails
        // instead of reading an empty result.
        base::Result<api::PollResponse> older = base::fail(base::Error("sin respuesta"));
        auto t0 = std::chrono::steady_clock::now();
        std::thread first([&] { older = c.Poll({}, held); });
        // Gives the first poll time to arrive and be held before the second one supersedes it.
        std::this_thread::sleep_for(200ms);  // the first one is held
        api::PollRequest newer;
        newer.WaitMS = 300;
        // This newer poll runs out its 300 ms with nothing queued. The job is added only after it
        // returns, so only the older poll can still take it.
        auto second = c.Poll({}, newer);
        ASSERT_TRUE(second) << second.error().message();
        std::string id = sim.addJob("Cocina", "uno");
        first.join();
        ASSERT_TRUE(older) << older.error().message();
        // Well inside the older poll's 20 s wait: in end mode it was ended by the newer poll, and
        // in hold mode by the job.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
        if (hold) {
            ASSERT_EQ(older->Jobs.size(), 1u);
            EXPECT_EQ(older->Jobs[0].ID, id);
        } else {
            EXPECT_TRUE(older->Jobs.empty());
        }
    }
}

// With redelivery on, a job handed out goes out again only after the wait
// and two polls that say nothing of it, each with room for its result.
TEST_F(PanelSimTest, RedeliversOnlyWhatTheAgentShowsItNeverGot) {
    // Each case hands one job out and sends one poll before the 300 ms wait ends. After the wait
    // it sends polls carrying the listed numbers of results, none of them for the job, and counts
    // jobs handed out again. Traces: {0, 3} gives two quiet polls with fewer than 50 results each,
    // so the job returns on the second. {0} is only one quiet poll. In {50, 0}, 50 is not fewer
    // than 50, so only the 0 counts. With reportIt, the job's result arrived and it is no longer
    // outstanding.
    struct Case {
        const char* name;
        std::vector<size_t> results;  // the results of each poll after the wait (none for the job)
        bool reportIt;                // a poll after the hand-out carries the job's result
        bool again;
    };
    const Case cases[] = {
        {"two quiet polls", {0, 3}, false, true},
        {"one only", {0}, false, false},
        {"a full poll does not count", {50, 0}, false, false},
        {"its result came", {0, 0, 0}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Options o;
        o.port = 0;
        o.record = dir_ / "redeliver.jsonl";
        o.firstCode = "RDV234";
        o.redeliverAfter = 300ms;
        PanelSim sim(o);
        std::string why;
        ASSERT_TRUE(sim.start(&why)) << why;
        auto p = api::New(sim.url(), "").Pair({}, base::kNoDeadline, "RDV234", "caja", "windows/amd64", "0.3.0");
        ASSERT_TRUE(p);
        api::Client client = api::New(sim.url(), p->AgentToken);
        // Queued before the first poll, so that poll hands it out and starts its redelivery clock.
        const std::string id = sim.addJob("Cocina", "uno");
        auto first = client.Poll({}, api::PollRequest{});
        ASSERT_TRUE(first && first->Jobs.size() == 1u);
        api::PollRequest early;  // before the wait: never counts
        if (c.reportIt) early.Results.push_back(api::Result{id, false, "sin papel"});
        // Sent before 300 ms have passed since the hand-out, so it never counts as a quiet poll,
        // whatever it carries.
        ASSERT_TRUE(client.Poll({}, early));
        // 350 ms puts every later poll past the 300 ms redeliverAfter.
        std::this_thread::sleep_for(350ms);
        size_t handed = 0;
        for (size_t n : c.results) {
            api::PollRequest req;
            // Results for other ids fill the poll without saying anything of the job itself.
            for (size_t k = 0; k < n; ++k) req.Results.push_back(api::Result{"otro-" + std::to_string(k), true, ""});
            auto r = client.Poll({}, req);
            ASSERT_TRUE(r) << r.error().message();
            handed += r->Jobs.size();
        }
        EXPECT_EQ(handed, c.again ? 1u : 0u);
    }
}

// A held poll whose agent went away (killed: the connection is closed, the
// request still held) takes no job: it would be written into a dead socket.
TEST_F(PanelSimTest, AClosedPollTakesNoJob) {
    // Writes the poll by hand on a raw socket so the test can close the connection while the
    // request is still held, which the client cannot do. The job queued afterwards must stay in
    // the queue, not go to the dead connection.
    api::PairResponse p = pair("ABC234");
    std::string body = R"({"wait_ms":20000,"queues":["Cocina"]})";
    std::string request = "POST /api/pos/v1/print-agent/poll HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                          p.AgentToken + "\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(sim_->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (recorded("poll").empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(recorded("poll").size(), 1u);
    ::close(fd);
    std::this_thread::sleep_for(200ms);  // the close reaches the stand-in

    std::string id = sim_->addJob("Cocina", "uno");
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(recorded("handed").empty());
    // A new poll from the same token gets the job, so it stayed queued rather than being lost.
    auto got = api::New(sim_->url(), p.AgentToken).Poll({}, {});
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->Jobs.size(), 1u);
    EXPECT_EQ(got->Jobs[0].ID, id);
}

// Regular files under the downloads folder are served, JSON with its content type. Every path that
// leaves the folder is refused with 404 and never carries the outside file's text: plain or
// percent-encoded "..", backslashes, a double slash, a symlink pointing out. A folder and a
// missing file get 404 as well.
TEST_F(PanelSimTest, DownloadsStayInsideTheFolder) {
    std::ofstream(dir_ / "descargas" / "velmora-print-agent.json") << R"({"version":"0.4.0"})";
    std::ofstream(dir_ / "descargas" / "sub" / "a.bin") << "AB";
    std::ofstream(dir_ / "secret.txt") << "no";
    // The link sits inside the folder but points at a file outside it. It must be refused like a
    // ".." path.
    fs::create_symlink(dir_ / "secret.txt", dir_ / "descargas" / "link.txt");

    httplib::Client cli("127.0.0.1", sim_->port());
    auto ok = cli.Get("/descargas/velmora-print-agent.json");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, R"({"version":"0.4.0"})");
    EXPECT_EQ(ok->get_header_value("Content-Type"), "application/json");
    auto sub = cli.Get("/descargas/sub/a.bin");
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->body, "AB");

    for (const char* path : {"/descargas/../secret.txt", "/descargas/%2e%2e/secret.txt", "/descargas/sub/../../secret.txt",
                             "/descargas/sub/..%2f..%2fsecret.txt", "/descargas/link.txt", "/descargas/sub",
                             "/descargas/missing.exe", "/descargas//etc/passwd", "/descargas/..%5csecret.txt"}) {
        auto r = cli.Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 404) << path;
        EXPECT_NE(r->body, "no") << path;
    }
}

// The /admin endpoints queue raw bytes under a percent-encoded queue name with a chosen id, issue
// codes, report state and revoke. Bytes and queue name reach an agent that pairs afterwards
// intact.
TEST_F(PanelSimTest, AdminEndpoints) {
    httplib::Client cli("127.0.0.1", sim_->port());
    auto noQueue = cli.Post("/admin/jobs", "x", "application/octet-stream");
    ASSERT_TRUE(noQueue);
    // With no queue parameter the job is refused with 400.
    EXPECT_EQ(noQueue->status, 400);

    // "Cocina%201" reaches the agent below as "Cocina 1". The two-byte body includes a NUL byte,
    // so binary payloads are checked too.
    auto job = cli.Post("/admin/jobs?queue=Cocina%201&id=fixed-1", std::string("\x00\xff", 2), "application/octet-stream");
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status, 200);
    EXPECT_EQ(nlohmann::json::parse(job->body)["id"], "fixed-1");

    auto code = cli.Post("/admin/codes", "", "text/plain");
    ASSERT_TRUE(code);
    std::string issued = nlohmann::json::parse(code->body)["code"];
    EXPECT_TRUE(validCode(issued));

    auto state = cli.Get("/admin/state");
    ASSERT_TRUE(state);
    auto s = nlohmann::json::parse(state->body);
    EXPECT_EQ(s["queued"], 1);
    // Two unused codes: the fixture's first one and the one just issued.
    EXPECT_EQ(s["codes"].size(), 2u);

    auto none = cli.Post("/admin/revoke?agent=agt_nadie", "", "text/plain");
    ASSERT_TRUE(none);
    // An agent id that matches nobody gets 404.
    EXPECT_EQ(none->status, 404);

    api::PairResponse p = pair(issued);
    auto got = api::New(sim_->url(), p.AgentToken).Poll({}, {});
    ASSERT_TRUE(got);
    ASSERT_EQ(got->Jobs.size(), 1u);
    EXPECT_EQ(got->Jobs[0].Queue, "Cocina 1");
    EXPECT_EQ(*base::base64Decode(got->Jobs[0].Payload), std::string("\x00\xff", 2));
}

}  // namespace
}  // namespace velmora::panelsim
