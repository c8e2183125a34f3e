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

namespace {

constexpr std::string_view kOpBegin = "begin";
constexpr std::string_view kOpHanded = "handed";
constexpr std::string_view kOpDrop = "drop";

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kMaxLine = 1024 * 1024;
// Superseded lines that make an append rewrite the file.
constexpr size_t kCompactAt = 500;

const base::Error ErrLineTooLong("una línea pasa de 1 MiB");

// One record as its line, line feed included.
Result<std::string> serialize(std::string_view jobId, std::string_view op) {
    try {
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        j["jobId"] = std::string(jobId);
        j["op"] = std::string(op);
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
    for (;;) {
        auto n = f->read(buf.data(), buf.size());
        if (!n) return fail(errorf("el diario %s se cortó al leerlo: %w", path, n.error()));
        if (*n == 0) break;
        std::string_view chunk(buf.data(), *n);
        endsWithLineFeed = chunk.back() == '\n';
        while (!chunk.empty()) {
            const size_t nl = chunk.find('\n');
            const std::string_view piece = chunk.substr(0, nl);
            if (line.size() + piece.size() > kMaxLine) {
                return fail(errorf("el diario %s se cortó al leerlo: %w", path, ErrLineTooLong));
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
        // A repeated "begin" never clears "handed".
        if (state.try_emplace(r.JobID, false).second) order.push_back(r.JobID);
    } else if (r.Op == kOpHanded) {
        auto [it, added] = state.try_emplace(r.JobID, true);
        if (added) {
            order.push_back(r.JobID);
        } else {
            it->second = true;
        }
    } else if (r.Op == kOpDrop) {
        if (state.erase(r.JobID) > 0) removeFromOrder(r.JobID);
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

Result<std::vector<Entry>> Journal::Unreported() const {
    std::lock_guard lock(mu);
    std::vector<Entry> out;
    out.reserve(order.size());
    for (const auto& id : order) {
        if (auto it = state.find(id); it != state.end()) out.push_back(Entry{id, it->second});
    }
    return out;
}

Result<void> Journal::Close() {
    std::lock_guard lock(mu);
    if (!file) return {};
    auto r = file->close();
    file.reset();
    return r;
}

Result<void> Journal::append(std::string_view jobId, std::string_view op) {
    if (jobId.empty()) return fail(ErrEmptyJobID);
    std::lock_guard lock(mu);
    if (!file) return fail(ErrClosed);

    auto line = serialize(jobId, op);
    if (!line) return fail(line.error());
    // One write of the whole line, then the flush: only a durable line counts.
    if (auto r = file->write(*line); !r) return fail(errorf("no se pudo escribir el diario %s: %w", path, r.error()));
    if (auto r = file->sync(); !r) return fail(errorf("no se pudo sincronizar el diario %s: %w", path, r.error()));

    ++written;
    apply(record{std::string(jobId), std::string(op)});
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
    for (const auto& id : order) {
        auto it = state.find(id);
        if (it == state.end()) continue;
        auto line = serialize(id, it->second ? kOpHanded : kOpBegin);
        if (!line) return fail(line.error());
        data += *line;
        ++count;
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
    return {};
}

}  // namespace velmora::journal
