#include "api/client.h"

#include <algorithm>
#include <exception>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"

namespace velmora::api {

using base::Error;
using base::errorf;
using base::fail;
using nlohmann::ordered_json;

const Error ErrTokenRevoked("agent token revoked");
const Error ErrRedirected(
    "el server respondió con una redirección y el agente no reenvía el pedido a otra dirección; revisá la "
    "dirección del servicio");
const Error ErrFrontEnded("el poll lo terminó un proxy o balanceador");
const Error ErrBadToken("el token del agente tiene caracteres que no pueden ir en un pedido");

bool frontEnded(const Error& err) { return err.is(ErrFrontEnded) || err.is(base::ErrNoAnswer); }

bool validToken(std::string_view token) {
    for (unsigned char c : token) {
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

namespace {

constexpr std::string_view kPairPath = "/api/pos/v1/print-agent/pair";
constexpr std::string_view kPollPath = "/api/pos/v1/print-agent/poll";

constexpr size_t kPairBodyLimit = 1 << 20;   // 1 MiB
constexpr size_t kErrorBodyLimit = 64 << 10; // 64 KiB
constexpr size_t kPollBodyLimit = 8 << 20;   // 8 MiB
constexpr size_t kMaxItems = 50;
constexpr size_t kMaxTokenBytes = 4096;
constexpr int64_t kMaxWaitMS = 20'000;

constexpr const char* kPairRefusedDefault = "No se pudo vincular el agente. Probá de nuevo en un momento.";

// Marks the code part of a PairError, so that asPairError can find it.
const Error ErrPairRefused("vinculación rechazada");

// Finds where the first JSON value of a stream ends, so that reading can stop
// there; bytes after it are never waited for.
class ValueEnd {
public:
    // Feeds more bytes; true once the first value is complete.
    bool feed(std::string_view chunk) {
        for (char ch : chunk) {
            if (done_) return true;
            step(static_cast<unsigned char>(ch));
        }
        return done_;
    }
    // True when the bytes fed so far open an object, array or text that they do
    // not close: no parser could read them.
    bool open() const { return !done_ && (mode_ == Mode::Container || mode_ == Mode::TopString); }

private:
    void step(unsigned char c) {
        switch (mode_) {
        case Mode::Before:
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return;
            if (c == '{' || c == '[') {
                mode_ = Mode::Container;
                depth_ = 1;
            } else if (c == '"') {
                mode_ = Mode::TopString;
            } else if (isScalar(c)) {
                mode_ = Mode::Scalar;
            } else {
                mode_ = Mode::Unknown;  // not JSON; the parser will say why
            }
            return;
        case Mode::Container:
            if (inString_) {
                if (escape_) {
                    escape_ = false;
                } else if (c == '\\') {
                    escape_ = true;
                } else if (c == '"') {
                    inString_ = false;
                }
            } else if (c == '"') {
                inString_ = true;
            } else if (c == '{' || c == '[') {
                ++depth_;
            } else if (c == '}' || c == ']') {
                if (--depth_ == 0) done_ = true;
            }
            return;
        case Mode::TopString:
            if (escape_) {
                escape_ = false;
            } else if (c == '\\') {
                escape_ = true;
            } else if (c == '"') {
                done_ = true;
            }
            return;
        case Mode::Scalar:
            if (!isScalar(c)) done_ = true;
            return;
        case Mode::Unknown:
            return;
        }
    }

    static bool isScalar(unsigned char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
               c == '+' || c == '.';
    }

    enum class Mode { Before, Container, TopString, Scalar, Unknown };
    Mode mode_ = Mode::Before;
    int depth_ = 0;
    bool inString_ = false;
    bool escape_ = false;
    bool done_ = false;
};

bool isRedirect(int status) { return status >= 300 && status < 400; }

// What a log line keeps of an error page: the title of an HTML page (a proxy's
// or balancer's), else the start of the text; never the whole page.
std::string pageGist(std::string_view body) {
    constexpr size_t kGistBytes = 200;
    std::string lower(body.substr(0, kErrorBodyLimit));
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (size_t open = lower.find("<title"); open != std::string::npos) {
        size_t start = lower.find('>', open);
        size_t end = start == std::string::npos ? start : lower.find("</title", start);
        if (end != std::string::npos) body = body.substr(start + 1, end - start - 1);
    } else if (lower.find("<html") != std::string::npos || lower.find("<!doctype") != std::string::npos) {
        return "(página HTML sin título)";
    }
    // Runs of blanks and line breaks folded into one space.
    std::string text;
    for (char c : base::trimSpace(body)) {
        const bool blank = c == ' ' || c == '\t' || c == '\r' || c == '\n';
        if (blank && !text.empty() && text.back() == ' ') continue;
        text.push_back(blank ? ' ' : c);
    }
    if (text.size() > kGistBytes) text = clamp(text, kGistBytes) + "…";
    return base::escapeControls(text);
}

// A poll answered with a status other than 200, as its error. The statuses a
// proxy or balancer answers with when it gives up on a held poll are tagged
// ErrFrontEnded.
Error statusError(int status, std::string_view body) {
    if (status == 401) return ErrTokenRevoked;
    if (isRedirect(status)) return errorf("poll devolvió %d: %w", status, ErrRedirected);
    std::string text = base::textf("poll devolvió %d: %s", status, pageGist(body));
    if (status == 502 || status == 503 || status == 504) return Error::withCause(std::move(text), ErrFrontEnded);
    return Error(std::move(text));
}

// A request that did not reach the server: a proxy that could not be reached
// is named as the proxy.
Error unreachable(const Error& cause) {
    if (cause.is(base::ErrProxyUnreachable)) return cause;
    return errorf("no se pudo contactar a Velmora: %w", cause);
}

// One job of an answer. A member of the wrong type spoils only its own job: the
// job keeps its id (when that one reads) and says why in Problem.
Job readJob(const nlohmann::json& value, size_t index) {
    Job job;
    base::JsonRecord r(value, base::textf("jobs[%d]", index));
    if (r.ok()) r.field("id", job.ID);
    if (!r.ok()) job.ID.clear();
    if (r.ok()) r.field("kind", job.Kind).field("queue", job.Queue).field("payload", job.Payload);
    if (auto res = r.result(); !res) {
        job.Problem = "el trabajo llegó con datos ilegibles: " + res.error().message();
    }
    return job;
}

base::Result<PollResponse> readPollResponse(const nlohmann::json& doc) {
    base::JsonRecord rec(doc);
    if (auto res = rec.result(); !res) return fail(res.error());
    PollResponse out;
    // Only a true boolean holds polls open; anything else reads as false.
    if (const nlohmann::json* v = rec.find("long_poll"); v != nullptr && v->is_boolean()) {
        out.LongPoll = v->get<bool>();
    }
    if (const nlohmann::json* v = rec.find("jobs")) {
        if (!v->is_array()) return fail(base::jsonTypeError("jobs", "lista", *v));
        out.Jobs.reserve(v->size());
        for (size_t i = 0; i < v->size(); ++i) {
            if ((*v)[i].is_null()) continue;  // nothing there to print or report
            out.Jobs.push_back(readJob((*v)[i], i));
        }
    }
    return out;
}

// The first JSON value of a 200 answer as the loop's answer.
base::Result<PollResponse> parsePollBody(const std::string& raw) {
    auto parsed = base::parseJson(raw, base::JsonTrailing::Ignore);
    if (!parsed) return fail(errorf("respuesta del poll ilegible: %w", parsed.error()));
    auto out = readPollResponse(*parsed);
    if (!out) return fail(errorf("respuesta del poll ilegible: %w", out.error()));
    return out;
}

ordered_json resultBody(const Result& r) {
    ordered_json o = ordered_json::object();
    o["id"] = r.ID;
    o["ok"] = r.OK;
    if (!r.Error.empty()) o["error"] = r.Error;
    return o;
}

ordered_json healthBody(const QueueHealth& h) {
    ordered_json o = ordered_json::object();
    o["queue"] = h.Queue;
    o["state"] = h.State;
    o["detail"] = h.Detail;
    if (!h.Since.empty()) o["since"] = h.Since;
    return o;
}

std::string upperASCII(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// The optional text member key of a refused pairing's body; anything unusable reads as empty.
std::string errorBodyText(const nlohmann::json& body, std::string_view key) {
    if (!body.is_object()) return {};
    base::JsonRecord r(body);
    std::string out;
    if (const nlohmann::json* v = r.find(key)) {
        if (base::readJsonValue(*v, std::string(key), out)) return {};
    }
    return out;
}

}  // namespace

Error PairError::toError() const {
    return Error::withCause(text(), Error::withCause(Code, ErrPairRefused));
}

std::optional<PairError> asPairError(const Error& err) {
    const Error* above = nullptr;
    for (const Error* e = &err; e != nullptr; e = e->cause()) {
        const Error* cause = e->cause();
        if (cause != nullptr && cause->same(ErrPairRefused) && above != nullptr) {
            PairError out{e->message(), above->message()};
            if (out.Message == out.Code) out.Message.clear();
            return out;
        }
        above = e;
    }
    return std::nullopt;
}

Client New(std::string_view baseURL, std::string token, Timeouts timeouts) {
    Client c = NewWithHTTP(baseURL, std::move(token), base::newHttpClient(timeouts.pair), nullptr);
    c.pollHTTP_ = [limit = timeouts.poll] { return base::newHttpMulti(limit); };
    return c;
}

Client NewWithHTTP(std::string_view baseURL, std::string token, std::shared_ptr<base::HttpClient> pair,
                   std::shared_ptr<base::HttpClient> poll) {
    while (baseURL.ends_with('/')) baseURL.remove_suffix(1);
    Client c;
    c.baseURL_ = std::string(baseURL);
    c.token_ = std::move(token);
    c.http_ = std::move(pair);
    c.pollHTTP_ = [poll] { return base::multiOver(poll); };
    return c;
}

std::string DocumentName(std::string_view jobID) {
    return "Velmora " + std::string(jobID.substr(0, 8));
}

bool utf8Start(unsigned char b) { return (b & 0xC0) != 0x80; }

std::string clamp(std::string_view s, size_t n) {
    if (s.size() <= n) return std::string(s);
    size_t cut = n;
    while (cut > 0 && !utf8Start(static_cast<unsigned char>(s[cut]))) --cut;
    return std::string(s.substr(0, cut));
}

PollRequest normalizePoll(PollRequest req) {
    req.Version = clamp(req.Version, 40);
    if (req.Queues.size() > kMaxItems) req.Queues.resize(kMaxItems);
    for (auto& q : req.Queues) q = clamp(q, 200);
    if (req.Results.size() > kMaxItems) req.Results.resize(kMaxItems);
    for (auto& r : req.Results) r.Error = clamp(r.Error, 500);
    req.WaitMS = std::clamp<int64_t>(req.WaitMS, 0, kMaxWaitMS);
    if (req.Printers.size() > kMaxItems) req.Printers.resize(kMaxItems);
    for (auto& p : req.Printers) {
        p.Queue = clamp(p.Queue, 200);
        p.Detail = clamp(p.Detail, 200);
    }
    return req;
}

ordered_json pollBody(const PollRequest& req) {
    ordered_json o = ordered_json::object();
    o["version"] = req.Version;
    o["queues"] = ordered_json::array();
    for (const auto& q : req.Queues) o["queues"].push_back(q);
    o["results"] = ordered_json::array();
    for (const auto& r : req.Results) o["results"].push_back(resultBody(r));
    if (req.WaitMS != 0) o["wait_ms"] = req.WaitMS;
    o["printers"] = ordered_json::array();
    for (const auto& p : req.Printers) o["printers"].push_back(healthBody(p));
    return o;
}

base::Result<std::unique_ptr<base::HttpResponse>> Client::post(std::stop_token stop,
                                                                base::SteadyClock::time_point deadline,
                                                                base::HttpClient& client, std::string_view path,
                                                                const ordered_json& body, bool withToken) const {
    auto req = request(path, body, withToken);
    if (!req) return fail(req.error());
    auto resp = client.send(std::move(stop), deadline, *req);
    if (!resp) return fail(unreachable(resp.error()));
    return resp;
}

base::Result<base::HttpRequest> Client::request(std::string_view path, const ordered_json& body,
                                                bool withToken) const {
    std::string payload;
    try {
        payload = base::dumpJsonCompact(body);
    } catch (const std::exception& e) {
        return fail(errorf("serializando el pedido: %w", Error(e.what())));
    }
    auto req = base::newHttpRequest("POST", baseURL_ + std::string(path), std::move(payload));
    if (!req) return fail(errorf("armando el pedido: %w", req.error()));
    if (withToken && !validToken(token_)) return fail(errorf("armando el pedido: %w", ErrBadToken));
    req->headers.emplace_back("Content-Type", "application/json");
    if (withToken) req->headers.emplace_back("Authorization", "Bearer " + token_);
    return req;
}

base::Result<PairResponse> Client::Pair(std::stop_token stop, base::SteadyClock::time_point deadline,
                                        std::string_view code, std::string_view hostname, std::string_view osName,
                                        std::string_view version) const {
    ordered_json body = ordered_json::object();
    body["code"] = upperASCII(base::trimSpace(code));
    body["hostname"] = clamp(hostname, 120);
    body["os"] = clamp(osName, 120);
    body["version"] = clamp(version, 40);

    auto resp = post(std::move(stop), deadline, *http_, kPairPath, body, false);
    if (!resp) return fail(resp.error());
    auto raw = base::readBody(**resp, kPairBodyLimit);
    if (!raw) return fail(errorf("leyendo la respuesta de vinculación: %w", raw.error()));

    int status = (*resp)->status();
    if (isRedirect(status)) return fail(errorf("la vinculación devolvió %d: %w", status, ErrRedirected));
    if (status != 200) {
        PairError perr;
        if (auto parsed = base::parseJson(*raw)) {
            // Shown on a terminal, in the log and in dialogs: nothing in them may steer the screen.
            perr.Code = base::escapeControls(errorBodyText(*parsed, "error"));
            perr.Message = base::escapeControls(errorBodyText(*parsed, "message"));
        }
        if (perr.Code.empty()) perr.Code = base::textf("http_%d", status);
        if (perr.Message.empty()) perr.Message = kPairRefusedDefault;
        return fail(perr.toError());
    }

    auto parsed = base::parseJson(*raw);
    if (!parsed) return fail(errorf("respuesta de vinculación ilegible: %w", parsed.error()));
    PairResponse out;
    auto read = base::readJsonRecord(*parsed, out, [](base::JsonRecord& r, PairResponse& p) {
        r.field("agentToken", p.AgentToken).field("agentId", p.AgentID).field("tenantSlug", p.TenantSlug);
    });
    if (!read) return fail(errorf("respuesta de vinculación ilegible: %w", read.error()));
    // A blank token would be saved as no pairing at all; a huge one would ride in every poll's header.
    if (base::trimSpace(out.AgentToken).empty()) return fail(Error("el server no devolvió el token del agente"));
    if (out.AgentToken.size() > kMaxTokenBytes) {
        return fail(errorf("el server devolvió un token de %d bytes; el agente acepta hasta %d",
                           out.AgentToken.size(), kMaxTokenBytes));
    }
    if (!validToken(out.AgentToken)) return fail(errorf("el server devolvió un token inválido: %w", ErrBadToken));
    return out;
}

base::Result<PollResponse> Client::Poll(std::stop_token stop, const PollRequest& req) const {
    // Set on this thread, inside the wait, when the answer's status comes.
    bool answered = false;
    PollMux mux(*this);
    mux.onAnswer_ = [&answered] { answered = true; };
    auto id = mux.Start(req);
    if (!id) return fail(id.error());
    for (;;) {
        // Once the answer has begun the stop no longer applies: the waits go
        // on without it, or the jobs it hands out would be lost with the body.
        auto ev = mux.Wait(answered ? std::stop_token() : stop, base::SteadyClock::time_point::max(), false);
        for (auto& e : ev.ended) {
            if (e.id == *id) return std::move(e.result);
        }
        if (answered || !stop.stop_requested()) continue;
        for (auto& e : mux.CloseAll()) {
            if (e.id == *id) return std::move(e.result);
        }
        return fail(errorf("no se pudo contactar a Velmora: %w", base::ErrCanceled));
    }
}

// Takes a poll's answer in as it comes, keeping what is read of it: up to the
// end of the first JSON value of a 200 answer, a small part of any other. The
// one place where an answer's status and body become the poll's outcome.
class PollMux::Reader final : public base::HttpReader {
public:
    explicit Reader(std::function<void()> onAnswer) : onAnswer_(std::move(onAnswer)) {}

    void onStatus(int status) override {
        status_ = status;
        if (onAnswer_) onAnswer_();
    }

    bool onBody(std::string_view piece) override {
        const size_t limit = status_ == 200 ? kPollBodyLimit : kErrorBodyLimit;
        piece = piece.substr(0, limit - std::min(limit, body_.size()));
        body_.append(piece);
        if (status_ == 200 && end_.feed(piece)) return false;
        return body_.size() < limit;
    }

    // The poll's outcome once its exchange ended with ended (an error when it broke).
    base::Result<PollResponse> outcome(const base::Result<void>& ended) const {
        if (status_ == 0) {
            const Error cause = ended ? Error("la respuesta terminó sin estado") : ended.error();
            return fail(unreachable(cause));
        }
        if (status_ != 200) return fail(statusError(status_, body_));
        if (!ended) return fail(errorf("respuesta del poll ilegible: %w", ended.error()));
        if (body_.size() >= kPollBodyLimit && end_.open()) {
            return fail(errorf("respuesta del poll ilegible: %w",
                               errorf("JSON incompleto: la respuesta pasa de %d bytes", kPollBodyLimit)));
        }
        return parsePollBody(body_);
    }

private:
    std::function<void()> onAnswer_;
    int status_ = 0;
    std::string body_;
    ValueEnd end_;
};

PollMux::PollMux(Client client) : PollMux(client, client.pollHTTP_()) {}

PollMux::PollMux(Client client, std::unique_ptr<base::HttpMulti> http)
    : client_(std::move(client)), http_(std::move(http)) {}

base::Result<uint64_t> PollMux::Start(const PollRequest& req) {
    auto r = client_.request(kPollPath, pollBody(normalizePoll(req)), true);
    if (!r) return fail(r.error());
    auto reader = std::make_shared<Reader>(onAnswer_);
    auto id = http_->start(*r, reader);
    if (!id) return fail(unreachable(id.error()));
    readers_.emplace_back(*id, std::move(reader));
    return id;
}

bool PollMux::Answering(uint64_t id) const { return http_->answering(id); }

PollEnded PollMux::finish(const base::HttpEnded& e) {
    auto it = std::find_if(readers_.begin(), readers_.end(), [&](const auto& r) { return r.first == e.id; });
    if (it == readers_.end()) return PollEnded{e.id, fail(Error("poll desconocido"))};
    PollEnded out{e.id, it->second->outcome(e.result)};
    readers_.erase(it);
    return out;
}

PollEvents PollMux::Wait(std::stop_token stop, base::SteadyClock::time_point deadline, bool wakeable) {
    auto ev = http_->wait(std::move(stop), deadline, wakeable);
    PollEvents out;
    out.woken = ev.woken;
    for (const auto& e : ev.ended) out.ended.push_back(finish(e));
    return out;
}

void PollMux::Wake() { http_->wake(); }

std::vector<PollEnded> PollMux::CloseAll() {
    std::vector<PollEnded> out;
    for (const auto& e : http_->closeAll()) out.push_back(finish(e));
    return out;
}

}  // namespace velmora::api
