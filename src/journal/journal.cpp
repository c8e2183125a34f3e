#include "journal/journal.h"

#include <algorithm>
#include <exception>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "journal/file.h"

namespace velmora::journal {

using base::errorf;
using base::fail;
using base::Result;

const base::Error ErrClosed("el diario está cerrado");
const base::Error ErrEmptyJobID("el diario no acepta un trabajo sin id");
const base::Error ErrLongJobID(base::textf("el diario no acepta un id de trabajo de más de %d bytes", kMaxJobID));

namespace {

constexpr std::string_view kOpBegin = "begin";
constexpr std::string_view kOpHanded = "handed";
constexpr std::string_view kOpDrop = "drop";

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kMaxLine = 1024 * 1024;
// Superseded lines that make an append rewrite the file.
constexpr size_t kCompactAt = 500;

// One record as its line, line feed included.
Result<std::string> serialize(std::string_view jobId, std::string_view op, std::optional<bool> handed = {},
                              std::string_view queue = {}, std::optional<int64_t> atMS = {}) {
    try {
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        j["jobId"] = std::string(jobId);
        j["op"] = std::string(op);
        if (handed) j["handed"] = *handed;
        // Older agents ignore these members; their lines, without them, still
        // replay (the restart then cannot ask the spooler about the job).
        if (!queue.empty()) j["queue"] = std::string(queue);
        if (atMS) j["at"] = *atMS;
        std::string line = base::dumpJsonCompact(j);
        line.push_back('\n');
        return line;
    } catch (const std::exception& e) {
        return fail(errorf("serializando el registro del diario: %w", base::Error(e.what())));
    }
}

int64_t toMS(Time t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

Time fromMS(int64_t ms) { return Time(std::chrono::duration_cast<Time::duration>(std::chrono::milliseconds(ms))); }

}  // namespace

std::string parentDir(const std::string& path) {
#ifdef _WIN32
    auto isSep = [](char c) { return c == '/' || c == '\\'; };
    const size_t vol = path.size() >= 2 && path[1] == ':' ? 2 : 0;  // "C:" stays with its root
#else
    auto isSep = [](char c) { return c == '/'; };
    const size_t vol = 0;
#endif
    // Trailing separators, then the last element, then the separators before
    // it; a root keeps its separator.
    size_t end = path.size();
    while (end > vol + 1 && isSep(path[end - 1])) --end;
    while (end > vol && !isSep(path[end - 1])) --end;
    if (end == vol) return vol > 0 ? path.substr(0, vol) : std::string(".");
    while (end > vol + 1 && isSep(path[end - 1])) --end;
    return path.substr(0, end);
}

Journal::Journal(std::string p) : path(std::move(p)) {}

Journal::~Journal() = default;

Result<std::unique_ptr<Journal>> Open(const std::string& path) {
    const std::string dir = parentDir(path);
    if (auto r = base::mkdirAll(dir, 0700); !r) return fail(errorf("no se pudo crear %s: %w", dir, r.error()));

    std::unique_ptr<Journal> j(new Journal(path));
    // Nobody else has it yet; the lock is for the analysis' sake and costs nothing.
    base::MutexLock lk(j->mu);
    bool endsWithLineFeed = true;
    if (auto r = j->replay(endsWithLineFeed); !r) return fail(r.error());

    auto f = File::openAppend(path);
    if (!f) return fail(errorf("no se pudo abrir el diario %s: %w", path, f.error()));
    // A crash can leave the last line without its line feed. Ending it here
    // keeps the next record on a line of its own: appended to the cut bytes it
    // would be skipped as unparseable at the next replay, and lost. A last line
    // that did parse stays valid once terminated.
    if (!endsWithLineFeed) {
        if (auto r = f->write("\n"); !r) return fail(errorf("no se pudo escribir el diario %s: %w", path, r.error()));
        if (auto r = f->sync(); !r) return fail(errorf("no se pudo sincronizar el diario %s: %w", path, r.error()));
    }
    j->file = std::make_unique<File>(std::move(*f));
    return j;
}

Result<void> Journal::replay(bool& endsWithLineFeed) {
    endsWithLineFeed = true;
    auto f = File::openRead(path);
    if (!f) {
        if (f.error().is(base::ErrNotExist)) return {};
        return fail(errorf("no se pudo leer el diario %s: %w", path, f.error()));
    }

    auto takeLine = [this](std::string_view line) REQUIRES(mu) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) return;
        // A line torn by a crash, or anything else that is not a record, is
        // passed over.
        auto value = base::parseJson(line);
        if (!value) return;
        record r;
        if (!base::readJsonRecord(*value, r, [](base::JsonRecord& jr, record& out) {
                jr.field("jobId", out.JobID).field("op", out.Op);
                if (const nlohmann::json* h = jr.find("handed"); h != nullptr && h->is_boolean()) {
                    out.Handed = h->get<bool>();
                }
                // What a restart needs to ask the spooler; a member of another
                // type is as good as absent, the line itself still counts.
                if (const nlohmann::json* q = jr.find("queue"); q != nullptr && q->is_string()) {
                    out.Queue = q->get<std::string>();
                }
                if (const nlohmann::json* a = jr.find("at"); a != nullptr && a->is_number_integer()) {
                    if (const auto ms = a->get<int64_t>(); ms > 0) out.AtMS = ms;
                }
            })) {
            return;
        }
        if (r.JobID.empty()) return;
        ++written;
        apply(r);
    };

    std::string buf(kReadChunk, '\0');
    std::string line;
    line.reserve(kReadChunk);
    // Inside a line over 1 MiB (no record is that long: the bytes of a power cut,
    // or a job id from before ids were bounded): it is passed over like any torn
    // line, up to its line feed, and the records after it still count.
    bool skipping = false;
    for (;;) {
        auto n = f->read(buf.data(), buf.size());
        if (!n) return fail(errorf("el diario %s se cortó al leerlo: %w", path, n.error()));
        if (*n == 0) break;
        std::string_view chunk(buf.data(), *n);
        endsWithLineFeed = chunk.back() == '\n';
        while (!chunk.empty()) {
            const size_t nl = chunk.find('\n');
            const std::string_view piece = chunk.substr(0, nl);
            if (skipping || line.size() + piece.size() > kMaxLine) {
                line.clear();
                skipping = nl == std::string_view::npos;
                if (skipping) break;
                chunk.remove_prefix(nl + 1);
                continue;
            }
            if (nl == std::string_view::npos) {
                line.append(piece);
                break;
            }
            if (line.empty()) {
                takeLine(piece);
            } else {
                line.append(piece);
                takeLine(line);
                line.clear();
            }
            chunk.remove_prefix(nl + 1);
        }
    }
    takeLine(line);
    (void)f->close();
    return {};
}

void Journal::apply(const record& r) {
    if (r.Op == kOpBegin) {
        // The server handed the job out again: a copy of its own, which needs a
        // result of its own whatever became of the earlier one.
        state[r.JobID].push_back(copy{false, r.Queue, r.AtMS});
        order.push_back(r.JobID);
    } else if (r.Op == kOpHanded) {
        // To the oldest copy not yet handed; a job never begun becomes a handed
        // one, and a "handed" for a job whose copies all are changes nothing.
        auto [found, added] = state.try_emplace(r.JobID);
        std::vector<copy>& copies = found->second;
        if (added) {
            copies.push_back(copy{true, {}, {}});
            order.push_back(r.JobID);
        } else if (auto it = std::find_if(copies.begin(), copies.end(), [](const copy& c) { return !c.handed; });
                   it != copies.end()) {
            it->handed = true;
        }
    } else if (r.Op == kOpDrop) {
        auto found = state.find(r.JobID);
        if (found == state.end()) return;
        std::vector<copy>& copies = found->second;
        auto it = copies.begin();
        if (r.Handed) {
            it = std::find_if(copies.begin(), copies.end(), [&](const copy& c) { return c.handed == *r.Handed; });
            if (it == copies.end()) it = copies.begin();
        }
        copies.erase(it);
        if (copies.empty()) state.erase(found);
        removeFromOrder(r.JobID);
    }
}

void Journal::removeFromOrder(const std::string& jobId) {
    if (auto it = std::find(order.begin(), order.end(), jobId); it != order.end()) order.erase(it);
}

Result<void> Journal::Begin(std::string_view jobId) {
    return append(record{std::string(jobId), std::string(kOpBegin)}, false);
}

Result<void> Journal::Begin(std::string_view jobId, std::string_view queue, Time at) {
    record r{std::string(jobId), std::string(kOpBegin)};
    r.Queue = std::string(queue);
    r.AtMS = toMS(at);
    // A job whose "begin" is not durable is not taken: nothing is owed.
    return append(std::move(r), false);
}

Result<void> Journal::MarkHandedToSpooler(std::string_view jobId) {
    return append(record{std::string(jobId), std::string(kOpHanded)}, true);
}

Result<void> Journal::Drop(std::string_view jobId) {
    {
        base::MutexLock lock(mu);
        if (!state.contains(std::string(jobId))) return {};
    }
    return append(record{std::string(jobId), std::string(kOpDrop)}, true);
}

Result<void> Journal::Drop(std::string_view jobId, bool handed) {
    bool several = false;
    {
        base::MutexLock lock(mu);
        auto it = state.find(std::string(jobId));
        if (it == state.end()) return {};
        several = it->second.size() > 1;
    }
    // With one copy there is nothing to choose: the line stays as it always was.
    return append(record{std::string(jobId), std::string(kOpDrop), several ? std::optional<bool>(handed) : std::nullopt},
                  true);
}

Result<std::vector<Entry>> Journal::Unreported() const {
    base::MutexLock lock(mu);
    std::vector<Entry> out;
    out.reserve(order.size());
    std::unordered_map<std::string_view, size_t> seen;
    for (const auto& id : order) {
        auto it = state.find(id);
        if (it == state.end()) continue;
        const size_t k = seen[id]++;
        if (k >= it->second.size()) continue;
        const copy& c = it->second[k];
        Entry e{id, c.handed, {}, {}};
        if (!c.handed) {
            e.Queue = c.queue;
            if (c.atMS) e.Began = fromMS(*c.atMS);
        }
        out.push_back(std::move(e));
    }
    return out;
}

bool Journal::IsClosed() const {
    base::MutexLock lock(mu);
    return !file;
}

size_t Journal::Owed() const {
    base::MutexLock lock(mu);
    return owed.size();
}

Result<void> Journal::Close() {
    base::MutexLock lock(mu);
    if (!file) return {};
    // Last chance for owed lines; whatever stays owed is asked of the spooler
    // at the next start.
    (void)payOwedLocked();
    auto r = file->close();
    file.reset();
    return r;
}

Result<void> Journal::writeLocked(const std::string& line) {
    // After a write that may have stopped part-way (a full disk), a record
    // glued to the torn bytes would be lost at replay.
    const std::string out = torn ? "\n" + line : line;
    // One write of the whole line, then the flush: only a durable line counts.
    if (auto r = file->write(out); !r) {
        torn = true;
        return fail(errorf("no se pudo escribir el diario %s: %w", path, r.error()));
    }
    torn = false;
    if (auto r = file->sync(); !r) {
        return fail(errorf("no se pudo sincronizar el diario %s: %w", path, r.error()));
    }
    return {};
}

Result<void> Journal::payOwedLocked() {
    while (!owed.empty()) {
        owedLine& o = owed.front();
        if (o.written) {
            if (auto r = file->sync(); !r) {
                return fail(errorf("no se pudo sincronizar el diario %s: %w", path, r.error()));
            }
        } else if (auto r = writeLocked(o.line); !r) {
            // Whole but not flushed: the next try only flushes.
            if (!torn) o.written = true;
            return r;
        }
        ++written;
        owed.erase(owed.begin());
    }
    return {};
}

Result<void> Journal::append(record rec, bool owedOnFailure) {
    if (rec.JobID.empty()) return fail(ErrEmptyJobID);
    if (rec.JobID.size() > kMaxJobID) return fail(ErrLongJobID);
    base::MutexLock lock(mu);
    if (!file) return fail(ErrClosed);

    auto line = serialize(rec.JobID, rec.Op, rec.Handed, rec.Queue, rec.AtMS);
    if (!line) return fail(line.error());

    // Lines go to the file in the order they count: a line owed from before
    // is written first, and while one is still owed nothing later is written.
    auto r = payOwedLocked();
    if (r) r = writeLocked(*line);
    if (!r) {
        if (owedOnFailure) {
            // Memory keeps the truth (the bytes did reach the spooler, the
            // server did acknowledge); the file gets the line when it can.
            owed.push_back(owedLine{std::move(*line), owed.empty() && !torn});
            apply(rec);
        }
        return fail(r.error());
    }

    ++written;
    apply(rec);
    if (written >= order.size() + kCompactAt) {
        // The append has succeeded either way; a failed compaction is tried
        // again at the next append.
        (void)compactLocked();
    }
    return {};
}

Result<void> Journal::compactLocked() {
    const std::string tmp = path + ".tmp";

    std::string data;
    size_t count = 0;
    // One line per copy, as today's files hold one per job; a further handed
    // copy of a job (rare: the server handed it out again) takes a "begin" and
    // a "handed", which goes to it since handed copies come first.
    std::unordered_map<std::string_view, size_t> seen;
    auto add = [&](const std::string& id, std::string_view op, const copy* c = nullptr) -> Result<void> {
        auto line = c != nullptr ? serialize(id, op, {}, c->queue, c->atMS) : serialize(id, op);
        if (!line) return fail(line.error());
        data += *line;
        ++count;
        return {};
    };
    for (const auto& id : order) {
        auto it = state.find(id);
        if (it == state.end()) continue;
        const size_t k = seen[id]++;
        if (k >= it->second.size()) continue;
        Result<void> r;
        const copy& c = it->second[k];
        if (!c.handed) {
            r = add(id, kOpBegin, &c);
        } else if (k == 0) {
            r = add(id, kOpHanded);
        } else if (r = add(id, kOpBegin); r) {
            r = add(id, kOpHanded);
        }
        if (!r) return r;
    }

    auto failed = [&](const char* what, const base::Error& cause) {
        removeQuietly(tmp);
        return fail(errorf("no se pudo compactar el diario %s (%s): %w", path, what, cause));
    };
    {
        auto f = File::create(tmp);
        if (!f) return failed("crear", f.error());
        if (auto r = f->write(data); !r) return failed("escribir", r.error());
        if (auto r = f->sync(); !r) return failed("sincronizar", r.error());
        if (auto r = f->close(); !r) return failed("cerrar", r.error());
    }
    if (auto r = replaceFile(tmp, path, *file); !r) {
        if (!file->isOpen()) file.reset();
        return failed("reemplazar", r.error());
    }

    // The old handle points at the replaced file; appends go to the new one.
    (void)file->close();
    auto f = File::openAppend(path);
    if (!f) {
        file.reset();
        return fail(errorf("no se pudo abrir el diario %s: %w", path, f.error()));
    }
    *file = std::move(*f);
    written = count;
    torn = false;
    // The new file holds the state in memory, owed lines included.
    owed.clear();
    return {};
}

}  // namespace velmora::journal
