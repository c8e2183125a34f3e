/*
 * Runs a local HTTP server that imitates the panel an agent talks to: pairing by one-time codes,
 * long polls that hand out queued jobs, file downloads from a folder, and admin routes that queue
 * jobs, issue codes, revoke agents, inject faults and report state. Codes, agents, the job queue
 * and the fault settings are shared under mu_, and changed_ wakes held polls when a job is queued,
 * an agent is revoked, a newer poll arrives or stop runs. Each event is appended as one JSON line
 * to the record file under its own mutex. start opens the record, loads kept agents, registers
 * routes, binds and listens on a thread of its own; stop, also run by the destructor, ends it.
 */
#include "sim.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/base64.h"

namespace velmora::panelsim {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* kPairPath = "/api/pos/v1/print-agent/pair";
constexpr const char* kPollPath = "/api/pos/v1/print-agent/poll";
// The longest a poll is held: a wait_ms of 60000 is cut to 20000, a negative one to 0.
constexpr int64_t kMaxHoldMS = 20'000;
// Jobs beyond this stay queued for the agent's next poll.
constexpr size_t kMaxJobsPerAnswer = 20;
// The most results an agent puts in one poll: a full poll may leave some out.
constexpr size_t kAgentMaxResults = 50;

// UTC time with three-digit milliseconds and a trailing Z, used in every record line.
std::string nowRFC3339() {
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    return buf;
}

// Compact output on one line, so each event is one line of the record; invalid UTF-8 is replaced
// instead of throwing, so odd bytes from an agent cannot abort a handler.
std::string dump(const ordered_json& v) { return v.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

void answer(httplib::Response& res, int status, const ordered_json& body) {
    res.status = status;
    res.set_content(dump(body), "application/json");
}

// Every error answer has the shape {"error": code, "message": text}.
void refuse(httplib::Response& res, int status, const char* code, const char* message) {
    answer(res, status, ordered_json{{"error", code}, {"message", message}});
}

// Empty when the key is missing or not a string, so callers need no type checks.
std::string textMember(const json& body, const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A path under /descargas/ as a relative path inside the folder, or nothing
// when it could leave the folder or names nothing sensible.
std::optional<std::filesystem::path> safeRelative(const std::string& rel) {
    // NUL and backslash are refused outright, so '/' is the only separator that can appear.
    if (rel.empty() || rel.find('\0') != std::string::npos || rel.find('\\') != std::string::npos) return {};
    std::filesystem::path out;
    size_t start = 0;
    // The <= makes a trailing slash yield a final empty part. Empty, "." and ".." parts all
    // reject: "a/b.txt" passes, while "/a", "a//b", "a/" and "a/../b" do not.
    while (start <= rel.size()) {
        size_t end = rel.find('/', start);
        if (end == std::string::npos) end = rel.size();
        std::string part = rel.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return {};
        out /= part;
        start = end + 1;
    }
    return out;
}

std::string contentTypeOf(const std::filesystem::path& p) {
    std::string ext = p.extension().string();
    if (ext == ".json") return "application/json";
    if (ext == ".txt") return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

// Whether the client of the request on this thread has closed its end. The
// HTTP library does not hand out its socket, so it is found among the
// process's descriptors by its two ports. A connection that cannot be found
// counts as open. A held poll whose agent died must not take jobs: the write
// would go into a dead socket and the job would be lost.
bool peerClosed(int localPort, int remotePort) {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return false;
    bool closed = false;
    while (dirent* e = readdir(dir)) {
        char* end = nullptr;
        long fd = std::strtol(e->d_name, &end, 10);
        // Skips entries that are not plain numbers and the descriptor held by the directory
        // listing itself.
        if (end == e->d_name || *end != '\0' || fd == dirfd(dir)) continue;
        sockaddr_storage local{}, peer{};
        socklen_t ll = sizeof(local), pl = sizeof(peer);
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
            getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &pl) != 0) {
            continue;
        }
        auto portOf = [](const sockaddr_storage& a) {
            if (a.ss_family == AF_INET) return static_cast<int>(ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port));
            if (a.ss_family == AF_INET6) return static_cast<int>(ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port));
            return -1;
        };
        // Only ports are compared, not addresses; the first descriptor matching both decides.
        if (portOf(local) != localPort || portOf(peer) != remotePort) continue;
        char b;
        ssize_t n = recv(static_cast<int>(fd), &b, 1, MSG_PEEK | MSG_DONTWAIT);
        // A peek returning 0 bytes means the peer closed; a waiting byte or EAGAIN means still
        // open; any other error counts as closed.
        closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        break;
    }
    closedir(dir);
    return closed;
}

}  // namespace

// True only for exactly six characters, each from kCodeAlphabet; start uses it to refuse a bad
// --code.
bool validCode(std::string_view code) {
    return code.size() == 6 &&
           std::all_of(code.begin(), code.end(), [](char c) { return kCodeAlphabet.find(c) != std::string_view::npos; });
}

PanelSim::PanelSim(Options opts) : opts_(std::move(opts)), server_(std::make_unique<httplib::Server>()) {
    // As servers in front of a panel do: an answer's headers and body leave at
    // once. Without it the body waits for the agent's delayed ACK of the
    // headers (up to 40 ms) on a connection the agent keeps between polls.
    server_->set_tcp_nodelay(true);
}

PanelSim::~PanelSim() { stop(); }

// port_ is the bound port, so after --port 0 this shows the one chosen.
std::string PanelSim::url() const { return "http://" + opts_.host + ":" + std::to_string(port_); }

// Returns two hex digits per byte asked for: 4 gives 8 digits, 32 gives 64.
std::string PanelSim::randomHex(size_t bytes) {
    static thread_local std::random_device rd;
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes; ++i) {
        unsigned v = rd() & 0xFF;
        out.push_back(hex[v >> 4]);
        out.push_back(hex[v & 0xF]);
    }
    return out;
}

// Caller holds mu_. Draws six characters until the code is neither pending nor used, so no code is
// issued twice in one run; it stays pending until a pair consumes it.
std::string PanelSim::newCodeLocked() {
    static thread_local std::random_device rd;
    for (;;) {
        std::string code;
        for (int i = 0; i < 6; ++i) code.push_back(kCodeAlphabet[rd() % kCodeAlphabet.size()]);
        if (!codes_.contains(code) && !usedCodes_.contains(code)) {
            codes_.insert(code);
            return code;
        }
    }
}

std::string PanelSim::issueCode() {
    std::lock_guard lk(mu_);
    return newCodeLocked();
}

// Queues one job at the back with its bytes base64-encoded, wakes held polls and records its size,
// not its content. An empty kind becomes "comanda"; an empty id becomes eight hex digits, a dash
// and a counter, such as "3fa2c01b-7", while a given id is used as is even if already queued.
std::string PanelSim::addJob(const std::string& queue, const std::string& bytes, const std::string& kind,
                             const std::string& id) {
    QueuedJob job;
    // Random leading bytes: the agent tells spooled jobs apart by their first 8.
    job.kind = kind.empty() ? "comanda" : kind;
    job.queue = queue;
    job.payload = base::base64Encode(bytes);
    {
        std::lock_guard lk(mu_);
        job.id = id.empty() ? randomHex(4) + "-" + std::to_string(++jobCounter_) : id;
        jobs_.push_back(job);
    }
    // Notified after unlocking, so a woken poll can take mu_ at once.
    changed_.notify_all();
    record(dump(ordered_json{{"event", "job"}, {"at", nowRFC3339()}, {"id", job.id}, {"queue", job.queue},
                             {"kind", job.kind}, {"bytes", bytes.size()}}));
    return job.id;
}

// Matches an agent by id or by token, whichever is non-empty. The count includes agents already
// revoked, but only newly revoked ones are saved and recorded; the route answers 404 when the
// count is 0.
int PanelSim::revoke(const std::string& agentID, const std::string& token) {
    int n = 0;
    std::vector<std::string> ids;
    {
        std::lock_guard lk(mu_);
        for (auto& [tok, agent] : agents_) {
            if ((!agentID.empty() && agent.id == agentID) || (!token.empty() && tok == token)) {
                if (!agent.revoked) {
                    agent.revoked = true;
                    ids.push_back(agent.id);
                }
                ++n;
            }
        }
        if (!ids.empty()) saveAgentsLocked();
    }
    changed_.notify_all();
    for (const auto& id : ids) record(dump(ordered_json{{"event", "revoke"}, {"at", nowRFC3339()}, {"agentId", id}}));
    return n;
}

void PanelSim::setFault(Fault fault, std::chrono::milliseconds duration, std::chrono::milliseconds delay) {
    {
        std::lock_guard lk(mu_);
        fault_ = fault;
        // The duration counts from now, and a new fault replaces one still active.
        faultUntil_ = std::chrono::steady_clock::now() + duration;
        faultDelay_ = delay;
    }
    // Indexed by the enum's numeric value, so the order has to follow the declaration of Fault.
    static constexpr const char* names[] = {"off", "500", "slow", "drop", "lose"};
    record(dump(ordered_json{{"event", "fault"},
                             {"at", nowRFC3339()},
                             {"mode", names[static_cast<int>(fault)]},
                             {"for_ms", duration.count()}}));
}

// An expired fault reads as None without being cleared; delay is written only for an active fault.
Fault PanelSim::currentFault(std::chrono::milliseconds* delay) {
    std::lock_guard lk(mu_);
    if (fault_ == Fault::None || std::chrono::steady_clock::now() >= faultUntil_) return Fault::None;
    *delay = faultDelay_;
    return fault_;
}

// Caller holds mu_. Jobs named in this poll's results leave outstanding; then, only for a results
// array shorter than kAgentMaxResults, a job held past redeliverAfter returns to the queue on its
// second quiet poll after that time. With 5 s and a job handed at 0 s, polls at 3 s, 6 s and 7 s
// that do not name it leave quietPolls at 0, 1 and 2, and the 7 s poll returns it.
std::vector<std::string> PanelSim::redeliverLocked(Agent& agent, const json& results) {
    std::vector<std::string> again;
    if (opts_.redeliverAfter.count() == 0) return again;
    std::set<std::string> reported;
    if (results.is_array()) {
        for (const auto& r : results) {
            if (r.is_object()) reported.insert(textMember(r, "id"));
        }
    }
    std::erase_if(agent.outstanding, [&](const Agent::Outstanding& o) { return reported.contains(o.job.id); });
    // A results member that is missing, not an array or full may have left out ids the agent did
    // finish, so nothing is sent again.
    if (!results.is_array() || results.size() >= kAgentMaxResults) return again;
    const auto now = std::chrono::steady_clock::now();
    std::vector<QueuedJob> back;
    std::erase_if(agent.outstanding, [&](Agent::Outstanding& o) {
        // Because of the short-circuit, quietPolls only grows once the time has passed.
        if (now - o.handed < opts_.redeliverAfter || ++o.quietPolls < 2) return false;
        back.push_back(o.job);
        again.push_back(o.job.id);
        return true;
    });
    // At the front, so returned jobs go out before newer ones, in their outstanding order.
    jobs_.insert(jobs_.begin(), back.begin(), back.end());
    return again;
}

// A missing or unparsable keep file leaves no agents. An entry without a token is stored under the
// empty token, a repeated token keeps its last entry, and each starts with generation 0 and
// nothing outstanding.
void PanelSim::loadAgents() {
    if (opts_.keep.empty()) return;
    std::ifstream in(opts_.keep);
    if (!in) return;
    json all = json::parse(in, nullptr, false);
    if (!all.is_array()) return;
    std::lock_guard lk(mu_);
    for (const auto& a : all) {
        if (!a.is_object()) continue;
        agents_[textMember(a, "token")] = Agent{textMember(a, "agentId"), textMember(a, "hostname"),
                                                a.value("revoked", false), 0, {}};
    }
}

// Through a temporary file and a rename, so a kill leaves the old or the new list.
void PanelSim::saveAgentsLocked() {
    if (opts_.keep.empty()) return;
    json all = json::array();
    for (const auto& [tok, a] : agents_) {
        all.push_back({{"token", tok}, {"agentId", a.id}, {"hostname", a.hostname}, {"revoked", a.revoked}});
    }
    auto tmp = opts_.keep;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << all.dump();
        // On a failed write the temporary file stays and the kept list is unchanged.
        if (!out) return;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, opts_.keep, ec);
}

// Its own mutex, so logging never holds mu_ and handlers can record after unlocking; each line is
// flushed so the record can be followed live.
void PanelSim::record(const std::string& line) {
    std::lock_guard lk(recordMu_);
    recordFile_ << line << '\n';
    recordFile_.flush();
}

bool PanelSim::start(std::string* why) {
    // Opened for appending, so repeated runs add to one record.
    recordFile_.open(opts_.record, std::ios::app);
    if (!recordFile_) {
        if (why) *why = "no se pudo abrir el registro " + opts_.record.string();
        return false;
    }
    if (!opts_.firstCode.empty() && !validCode(opts_.firstCode)) {
        if (why) *why = "el código " + opts_.firstCode + " no es del alfabeto de vinculación";
        return false;
    }
    loadAgents();
    routes();
    // Each held poll occupies a pool thread for up to kMaxHoldMS, so 64 threads bound how many
    // requests are served at once.
    server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
    server_->set_payload_max_length(16u << 20);
    if (opts_.port == 0) {
        // bind_to_any_port returns the chosen port or a negative value, caught by the port_ <= 0
        // check below.
        port_ = server_->bind_to_any_port(opts_.host);
    } else {
        port_ = server_->bind_to_port(opts_.host, opts_.port) ? opts_.port : -1;
    }
    if (port_ <= 0) {
        if (why) *why = "no se pudo escuchar en " + opts_.host + ":" + std::to_string(opts_.port);
        return false;
    }
    {
        std::lock_guard lk(mu_);
        // A given --code becomes pending as is; otherwise a random one is drawn.
        if (!opts_.firstCode.empty()) {
            codes_.insert(opts_.firstCode);
            firstCode_ = opts_.firstCode;
        } else {
            firstCode_ = newCodeLocked();
        }
    }
    // Listening runs on its own thread so start can return; stop joins it.
    listener_ = std::thread([this] { server_->listen_after_bind(); });
    return true;
}

// Runs once: later calls, the destructor's included, return at once. Notifying first releases held
// polls and slow-fault waits, so server_->stop does not wait out their holds.
void PanelSim::stop() {
    {
        std::lock_guard lk(mu_);
        if (stopping_) return;
        stopping_ = true;
    }
    changed_.notify_all();
    server_->stop();
    if (listener_.joinable()) listener_.join();
}

// Blocks the caller until stop has run.
void PanelSim::wait() {
    std::unique_lock lk(mu_);
    changed_.wait(lk, [&] { return stopping_; });
}

void PanelSim::routes() {
    // Faults touch only the agent's calls; the admin routes keep working.
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (!req.path.starts_with("/api/")) return httplib::Server::HandlerResponse::Unhandled;
        std::chrono::milliseconds delay{0};
        switch (currentFault(&delay)) {
        case Fault::None:
        // Lose passes through here; the poll handler acts on it after jobs leave the queue.
        case Fault::Lose: return httplib::Server::HandlerResponse::Unhandled;
        case Fault::Slow: {
            std::unique_lock lk(mu_);
            // Waits the fault's delay, then serves the request normally; only stop cuts it short,
            // as other notifications fail the predicate and the wait resumes.
            changed_.wait_for(lk, delay, [&] { return stopping_; });
            return httplib::Server::HandlerResponse::Unhandled;
        }
        case Fault::Error500:
            refuse(res, 500, "server_error", "Error interno del servidor.");
            return httplib::Server::HandlerResponse::Handled;
        case Fault::Drop:
            // Headers and the start of a body, then the connection closes.
            res.status = 200;
            // Declares 4096 bytes but writes only this prefix and returns false, so the agent sees
            // a short body cut mid-JSON.
            res.set_content_provider(
                4096, "application/json",
                [](size_t offset, size_t, httplib::DataSink& sink) {
                    constexpr std::string_view start = R"({"jobs":[{"id":")";
                    if (offset == 0) sink.write(start.data(), start.size());
                    return false;
                });
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    // A code works once: erase succeeds only for a pending code, which then moves to usedCodes_,
    // so a second try gets code_used and an unknown or empty code gets invalid_code, both with
    // 422. Every attempt is recorded with its outcome.
    server_->Post(kPairPath, [this](const httplib::Request& req, httplib::Response& res) {
        json body = json::parse(req.body, nullptr, false);
        if (body.is_discarded() || !body.is_object()) {
            refuse(res, 400, "bad_request", "El pedido no es un JSON válido.");
            return;
        }
        std::string code = textMember(body, "code");
        std::string token, agentID;
        bool used = false;
        {
            std::lock_guard lk(mu_);
            if (codes_.erase(code) == 1) {
                usedCodes_.insert(code);
                token = randomHex(32);
                agentID = "agt_" + randomHex(6);
                // The new token indexes the agent and is written to the keep file at once.
                agents_[token] = Agent{agentID, textMember(body, "hostname"), false, 0, {}};
                saveAgentsLocked();
            } else {
                used = usedCodes_.contains(code);
            }
        }
        record(dump(ordered_json{{"event", "pair"},
                                 {"at", nowRFC3339()},
                                 {"code", code},
                                 {"ok", !token.empty()},
                                 {"agentId", agentID},
                                 {"hostname", textMember(body, "hostname")},
                                 {"os", textMember(body, "os")},
                                 {"version", textMember(body, "version")}}));
        if (token.empty()) {
            if (used) {
                refuse(res, 422, "code_used", "Ese código ya se usó. Generá uno nuevo en el panel.");
            } else {
                refuse(res, 422, "invalid_code", "El código no es válido. Revisá el que muestra el panel.");
            }
            return;
        }
        std::printf("agente vinculado: %s (%s)\n", agentID.c_str(), textMember(body, "hostname").c_str());
        std::fflush(stdout);
        answer(res, 200, ordered_json{{"agentToken", token}, {"agentId", agentID}, {"tenantSlug", opts_.tenant}});
    });

    server_->Post(kPollPath, [this](const httplib::Request& req, httplib::Response& res) {
        std::string auth = req.get_header_value("Authorization");
        // A missing header or another scheme leaves an empty token, which finds no agent and gets
        // 401.
        std::string token = auth.starts_with("Bearer ") ? auth.substr(7) : std::string();
        json body = json::parse(req.body, nullptr, false);

        std::unique_lock lk(mu_);
        auto it = agents_.find(token);
        // The token is checked before the body, so a revoked agent gets 401 even for a malformed
        // request.
        if (it == agents_.end() || it->second.revoked) {
            lk.unlock();
            refuse(res, 401, "unauthorized", "El token del agente no es válido.");
            return;
        }
        if (body.is_discarded() || !body.is_object()) {
            lk.unlock();
            refuse(res, 400, "bad_request", "El pedido no es un JSON válido.");
            return;
        }
        Agent& agent = it->second;
        // Each poll bumps the generation; a held poll whose number no longer matches knows a newer
        // one came from the same agent.
        uint64_t generation = ++agent.pollGeneration;
        std::string agentID = agent.id;
        const json noResults = json::array();
        auto results = body.find("results");
        // Results are applied before the hold, so jobs sent back here can be handed out in this
        // same answer.
        const std::vector<std::string> again = redeliverLocked(agent, results != body.end() ? *results : noResults);
        lk.unlock();
        if (!again.empty()) {
            record(dump(ordered_json{{"event", "redeliver"}, {"at", nowRFC3339()}, {"agentId", agentID}, {"jobs", again}}));
        }
        changed_.notify_all();  // an older held poll of this agent is dead: let it go

        int64_t waitMS = 0;
        // A missing or non-integer wait_ms means no hold.
        if (auto w = body.find("wait_ms"); w != body.end() && w->is_number_integer()) waitMS = w->get<int64_t>();
        waitMS = std::clamp<int64_t>(waitMS, 0, kMaxHoldMS);
        ordered_json line{{"event", "poll"}, {"at", nowRFC3339()}, {"agentId", agentID}};
        // Only these keys are copied into the record line, and only when present.
        for (const char* key : {"version", "wait_ms", "queues", "results", "printers"}) {
            if (auto v = body.find(key); v != body.end()) line[key] = *v;
        }
        record(dump(line));

        lk.lock();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMS);
        bool revoked = false;
        bool superseded = false;
        // The agent is looked up again on each wake. The wait ends on stop, revocation, any queued
        // job or, unless holdSuperseded, a newer poll from the same agent; a timeout with nothing
        // queued answers with an empty jobs list.
        changed_.wait_until(lk, deadline, [&] {
            auto a = agents_.find(token);
            revoked = a == agents_.end() || a->second.revoked;
            superseded = !revoked && !opts_.holdSuperseded && a->second.pollGeneration != generation;
            return stopping_ || revoked || superseded || !jobs_.empty();
        });
        if (revoked) {
            lk.unlock();
            refuse(res, 401, "unauthorized", "El token del agente no es válido.");
            return;
        }
        std::vector<QueuedJob> handed;
        // A superseded or stopping poll, or one whose agent hung up, takes nothing, leaving the
        // jobs for a live poll.
        if (!stopping_ && !superseded && !jobs_.empty() && !peerClosed(req.local_port, req.remote_port)) {
            while (!jobs_.empty() && handed.size() < kMaxJobsPerAnswer) {
                handed.push_back(std::move(jobs_.front()));
                jobs_.pop_front();
            }
            // Handed jobs are tracked only when redelivery is on, each starting at zero quiet
            // polls.
            if (opts_.redeliverAfter.count() > 0) {
                if (auto a = agents_.find(token); a != agents_.end()) {
                    for (const auto& j : handed) {
                        a->second.outstanding.push_back({j, std::chrono::steady_clock::now(), 0});
                    }
                }
            }
        }
        lk.unlock();

        ordered_json out{{"jobs", ordered_json::array()}, {"long_poll", true}};
        ordered_json ids = ordered_json::array();
        for (const auto& j : handed) {
            out["jobs"].push_back({{"id", j.id}, {"kind", j.kind}, {"queue", j.queue}, {"payload", j.payload}});
            ids.push_back(j.id);
        }
        if (!handed.empty()) {
            record(dump(ordered_json{{"event", "handed"}, {"at", nowRFC3339()}, {"agentId", agentID}, {"jobs", ids}}));
            std::chrono::milliseconds unused{0};
            if (currentFault(&unused) == Fault::Lose) {
                // Half of the answer, then the connection closes: the jobs are gone
                // from the queue and the agent never reads them.
                auto text = std::make_shared<std::string>(out.dump());
                // The declared length is the kept half doubled, so for a 101-byte answer 50 bytes
                // are written and 100 announced, and the reader waits for more than arrives.
                text->resize(text->size() / 2);
                res.status = 200;
                res.set_content_provider(text->size() * 2, "application/json",
                                         [text](size_t offset, size_t, httplib::DataSink& sink) {
                                             if (offset == 0) sink.write(text->data(), text->size());
                                             return false;
                                         });
                return;
            }
        }
        answer(res, 200, out);
    });

    server_->Get(R"(/descargas/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
        namespace fs = std::filesystem;
        // matches[1] is everything after /descargas/; it must pass safeRelative and a downloads
        // folder must be set, or the answer is 404.
        auto rel = safeRelative(req.matches[1]);
        std::error_code ec;
        if (!rel || opts_.downloads.empty()) {
            res.status = 404;
            return;
        }
        fs::path root = fs::canonical(opts_.downloads, ec);
        if (ec) {
            res.status = 404;
            return;
        }
        // Resolves links and dots in the existing part of the path, so the prefix check below sees
        // where the file really lies.
        fs::path file = fs::weakly_canonical(root / *rel, ec);
        // Also refuses a link that points out of the folder.
        auto [rootEnd, fileIt] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
        // The root must be a leading run of the file's components; anything not a regular file, a
        // directory included, also gives 404.
        if (ec || rootEnd != root.end() || !fs::is_regular_file(file, ec)) {
            res.status = 404;
            return;
        }
        std::ifstream in(file, std::ios::binary);
        std::ostringstream data;
        data << in.rdbuf();
        // A read failure gives 500 with no body.
        if (!in) {
            res.status = 500;
            return;
        }
        res.status = 200;
        res.set_content(data.str(), contentTypeOf(file).c_str());
    });

    server_->Post("/admin/jobs", [this](const httplib::Request& req, httplib::Response& res) {
        std::string queue = req.get_param_value("queue");
        if (queue.empty()) {
            refuse(res, 400, "bad_request", "Falta el parámetro queue.");
            return;
        }
        // count=N queues N jobs with these bytes at once (a burst; ids are generated).
        long count = req.has_param("count") ? std::atol(req.get_param_value("count").c_str()) : 1;
        if (count < 1 || count > 10000 || (count > 1 && req.has_param("id"))) {
            refuse(res, 400, "bad_request", "count va de 1 a 10000 y no se combina con id.");
            return;
        }
        std::string id;
        // Jobs are added one by one, so each burst job gets its own id and wakes polls; the answer
        // carries only the last id.
        for (long i = 0; i < count; ++i) {
            id = addJob(queue, req.body, req.get_param_value("kind"), req.get_param_value("id"));
        }
        answer(res, 200, ordered_json{{"id", id}});
    });

    server_->Post("/admin/fault", [this](const httplib::Request& req, httplib::Response& res) {
        static const std::map<std::string, Fault> modes{
            {"off", Fault::None}, {"500", Fault::Error500}, {"slow", Fault::Slow}, {"drop", Fault::Drop},
            {"lose", Fault::Lose}};
        auto mode = modes.find(req.get_param_value("mode"));
        // Defaults are 10 seconds of fault and a 5000 ms delay; for=1.5 lasts 1500 ms, for=0 sets
        // a fault already expired, and the negated check below also refuses NaN.
        double seconds = req.has_param("for") ? std::atof(req.get_param_value("for").c_str()) : 10.0;
        long delayMS = req.has_param("ms") ? std::atol(req.get_param_value("ms").c_str()) : 5000;
        if (mode == modes.end() || !(seconds >= 0) || delayMS < 0) {
            refuse(res, 400, "bad_request", "Falta mode=off|500|slow|drop|lose, o for/ms no son válidos.");
            return;
        }
        auto ms = std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
        setFault(mode->second, ms, std::chrono::milliseconds(delayMS));
        answer(res, 200, ordered_json{{"mode", req.get_param_value("mode")}, {"for_ms", ms.count()}});
    });

    server_->Post("/admin/codes", [this](const httplib::Request&, httplib::Response& res) {
        std::string code = issueCode();
        std::printf("código de vinculación: %s\n", code.c_str());
        std::fflush(stdout);
        answer(res, 200, ordered_json{{"code", code}});
    });

    server_->Post("/admin/revoke", [this](const httplib::Request& req, httplib::Response& res) {
        std::string agent = req.get_param_value("agent");
        std::string token = req.get_param_value("token");
        if (agent.empty() && token.empty()) {
            refuse(res, 400, "bad_request", "Falta el parámetro agent o token.");
            return;
        }
        int n = revoke(agent, token);
        // 404 when nothing matched, which makes the command-line client exit 1.
        answer(res, n > 0 ? 200 : 404, ordered_json{{"revoked", n}});
    });

    server_->Get("/admin/state", [this](const httplib::Request&, httplib::Response& res) {
        // Lists pending codes only, agents without their tokens, and the queue length; jobs handed
        // and awaiting results are not counted.
        ordered_json out{{"codes", ordered_json::array()}, {"agents", ordered_json::array()}, {"queued", 0}};
        std::lock_guard lk(mu_);
        for (const auto& c : codes_) out["codes"].push_back(c);
        for (const auto& [tok, a] : agents_) {
            out["agents"].push_back({{"agentId", a.id}, {"hostname", a.hostname}, {"revoked", a.revoked}});
        }
        out["queued"] = jobs_.size();
        answer(res, 200, out);
    });
}

}  // namespace velmora::panelsim
