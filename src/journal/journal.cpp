#include "journal/journal.h"

#include <algorithm>
#include <exception>

#include <nlohmann/json.hpp>

#include "base/format.h"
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
Result<std::string> serialize(std::string_view jobId, std::string_view op, std::optional<bool> handed = {}) {
    try {
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        j["jobId"] = std::string(jobId);
        j["op"] = std::string(op);
        if (handed) j["handed"] = *handed;
        std::string line = base::dumpJsonCompact(j);
        line.push_back('\n');
        return line;
    } catch (const std::exception& e) {
        return fail(errorf("serializando el registro del diario: %w", base::Error(e.what())));
    }
}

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
    if (auto r = makeDirs(dir); !r) return fail(errorf("no se pudo crear %s: %w", dir, r.error()));

    std::unique_ptr<Journal> j(new Journal(path));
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

    auto takeLine = [this](std::string_view line) {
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
        state[r.JobID].push_back(false);
        order.push_back(r.JobID);
    } else if (r.Op == kOpHanded) {
        // To the oldest copy not yet handed; a job never begun becomes a handed
        // one, and a "handed" for a job whose copies all are changes nothing.
        auto [found, added] = state.try_emplace(r.JobID);
        std::vector<bool>& copies = found->second;
        if (added) {
            copies.push_back(true);
            order.push_back(r.JobID);
        } else if (auto it = std::find(copies.begin(), copies.end(), false); it != copies.end()) {
            *it = true;
        }
    } else if (r.Op == kOpDrop) {
        auto found = state.find(r.JobID);
        if (found == state.end()) return;
        std::vector<bool>& copies = found->second;
        auto it = copies.begin();
        if (r.Handed) {
            it = std::find(copies.begin(), copies.end(), *r.Handed);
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

Result<void> Journal::Begin(std::string_view jobId) { return append(jobId, kOpBegin); }

Result<void> Journal::MarkHandedToSpooler(std::string_view jobId) { return append(jobId, kOpHanded); }

Result<void> Journal::Drop(std::string_view jobId) {
    {
        std::lock_guard lock(mu);
        if (!state.contains(std::string(jobId))) return {};
    }
    return append(jobId, kOpDrop);
}

Result<void> Journal::Drop(std::string_view jobId, bool handed) {
    bool several = false;
    {
        std::lock_guard lock(mu);
        auto it = state.find(std::string(jobId));
        if (it == state.end()) return {};
        several = it->second.size() > 1;
    }
    // With one copy there is nothing to choose: the line stays as it always was.
    return append(jobId, kOpDrop, several ? std::optional<bool>(handed) : std::nullopt);
}

Result<std::vector<Entry>> Journal::Unreported() const {
    std::lock_guard lock(mu);
    std::vector<Entry> out;
    out.reserve(order.size());
    std::unordered_map<std::string_view, size_t> seen;
    for (const auto& id : order) {
        auto it = state.find(id);
        if (it == state.end()) continue;
        const size_t k = seen[id]++;
        if (k < it->second.size()) out.push_back(Entry{id, it->second[k]});
    }
    return out;
}

bool Journal::IsClosed() const {
    std::lock_guard lock(mu);
    return !file;
}

Result<void> Journal::Close() {
    std::lock_guard lock(mu);
    if (!file) return {};
    auto r = file->close();
    file.reset();
    return r;
}

Result<void> Journal::append(std::string_view jobId, std::string_view op, std::optional<bool> handed) {
    if (jobId.empty()) return fail(ErrEmptyJobID);
    if (jobId.size() > kMaxJobID) return fail(ErrLongJobID);
    std::lock_guard lock(mu);
    if (!file) return fail(ErrClosed);

    auto line = serialize(jobId, op, handed);
    if (!line) return fail(line.error());
    // After a write that may have stopped part-way (a full disk), a record
    // glued to the torn bytes would be lost at replay.
    if (torn) line->insert(0, "\n");
    // One write of the whole line, then the flush: only a durable line counts.
    if (auto r = file->write(*line); !r) {
        torn = true;
        return fail(errorf("no se pudo escribir el diario %s: %w", path, r.error()));
    }
    if (auto r = file->sync(); !r) {
        torn = true;
        return fail(errorf("no se pudo sincronizar el diario %s: %w", path, r.error()));
    }
    torn = false;

    ++written;
    apply(record{std::string(jobId), std::string(op), handed});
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
    auto add = [&](const std::string& id, std::string_view op) -> Result<void> {
        auto line = serialize(id, op);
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
        if (!it->second[k]) {
            r = add(id, kOpBegin);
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
    return {};
}

}  // namespace velmora::journal
