// JSON reading and writing the way the agent treats every JSON text it meets
// (server answers, manifest, configuration, journal lines):
//  - parseJson never throws; a leading UTF-8 byte order mark is skipped and
//    invalid UTF-8 inside strings becomes U+FFFD instead of failing the parse.
//  - JsonRecord reads an object into a record leniently: exact member name first,
//    else the name without regard to ASCII letter case; unknown members are
//    ignored; a null or absent member leaves its field untouched; a member of
//    the wrong type is an error that names it.
//  - Writing uses ordered_json (members in the order they were set) and never
//    fails: invalid UTF-8 is written as U+FFFD.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace velmora::base {

// What parseJson does with text after the first complete value.
enum class JsonTrailing {
    // Only white space may follow; anything else is an error (a whole document).
    Reject,
    // The first value is returned and whatever follows is not looked at.
    Ignore,
};

// Parses one JSON value. Errors are Spanish and give the line and column.
Result<nlohmann::json> parseJson(std::string_view text, JsonTrailing trailing = JsonTrailing::Reject);

// The Spanish name of a JSON value's kind ("texto", "número", "objeto", ...).
std::string jsonKindName(const nlohmann::json& v);
// The error for member name holding got where a want was expected:
// el campo "name" debe ser want, no <kind of got>.
Error jsonTypeError(const std::string& name, std::string_view want, const nlohmann::json& got);

// Reads the members of one JSON object into a record. The first error sticks:
// once a field failed, later calls do nothing, and result() reports it.
//
//     JsonRecord r(value);
//     r.field("jobId", job.JobID).field("copies", job.Copies).list("jobs", resp.Jobs, readJob);
//     if (auto res = r.result(); !res) return fail(res.error());
//
// Record readers passed to object() and list() have the form
// `void(JsonRecord&, T&)`. When several members differ only in letter case and
// none matches exactly, the first in byte order of the names is taken.
class JsonRecord {
public:
    // value must be an object; null reads as an object without members. where
    // names the value in error texts (empty for the top level).
    explicit JsonRecord(const nlohmann::json& value, std::string where = {});
    // The record only points at value: a temporary would be gone before use.
    explicit JsonRecord(nlohmann::json&& value, std::string where = {}) = delete;

    // The member called key (exact, else ASCII case-insensitive), or nullptr
    // when it is absent or null.
    const nlohmann::json* find(std::string_view key) const;

    JsonRecord& field(std::string_view key, std::string& out);
    JsonRecord& field(std::string_view key, bool& out);
    JsonRecord& field(std::string_view key, double& out);
    template <std::integral I>
        requires(!std::same_as<I, bool>)
    JsonRecord& field(std::string_view key, I& out);

    // A nested object, read into out (its present members overwrite).
    template <class T, class Fill>
    JsonRecord& object(std::string_view key, T& out, Fill&& fill);
    // An array of records; a present array replaces out.
    template <class T, class Fill>
    JsonRecord& list(std::string_view key, std::vector<T>& out, Fill&& fill);
    // An array of texts, booleans or numbers; null elements read as T{}.
    template <class T>
    JsonRecord& list(std::string_view key, std::vector<T>& out);

    // Records an error of the caller's own (a failed check); the first one sticks.
    void fail(Error err);
    bool ok() const { return !err_.has_value(); }
    Result<void> result() const;
    // The name used in error texts for member key: "key" or "where.key".
    std::string nameOf(std::string_view key) const;

private:
    const nlohmann::json* obj_ = nullptr;
    std::string where_;
    std::optional<Error> err_;
};

// Scalar readers used by JsonRecord; name is the member's name in error texts.
std::optional<Error> readJsonValue(const nlohmann::json& v, const std::string& name, std::string& out);
std::optional<Error> readJsonValue(const nlohmann::json& v, const std::string& name, bool& out);
std::optional<Error> readJsonValue(const nlohmann::json& v, const std::string& name, double& out);
// Integers: JSON numbers without fraction or exponent that fit the range.
std::optional<Error> readJsonInt(const nlohmann::json& v, const std::string& name, int64_t& out,
                                 int64_t min, int64_t max);
std::optional<Error> readJsonUint(const nlohmann::json& v, const std::string& name, uint64_t& out,
                                  uint64_t max);

template <std::integral I>
    requires(!std::same_as<I, bool>)
std::optional<Error> readJsonValue(const nlohmann::json& v, const std::string& name, I& out) {
    if constexpr (std::is_signed_v<I>) {
        int64_t x = 0;
        auto err = readJsonInt(v, name, x, std::numeric_limits<I>::min(), std::numeric_limits<I>::max());
        if (!err) out = static_cast<I>(x);
        return err;
    } else {
        uint64_t x = 0;
        auto err = readJsonUint(v, name, x, std::numeric_limits<I>::max());
        if (!err) out = static_cast<I>(x);
        return err;
    }
}

// Reads a whole record from value (see JsonRecord).
template <class T, class Fill>
Result<void> readJsonRecord(const nlohmann::json& value, T& out, Fill&& fill, std::string where = {}) {
    JsonRecord r(value, std::move(where));
    if (r.ok()) fill(r, out);
    return r.result();
}

// Writing. Indented: two blanks per level, one member per line, no final line
// end. Compact: no blanks at all.
std::string dumpJsonIndented(const nlohmann::ordered_json& v);
std::string dumpJsonCompact(const nlohmann::ordered_json& v);

// ---- template members ----

template <std::integral I>
    requires(!std::same_as<I, bool>)
JsonRecord& JsonRecord::field(std::string_view key, I& out) {
    if (!ok()) return *this;
    if (const nlohmann::json* v = find(key)) {
        if (auto err = readJsonValue(*v, nameOf(key), out)) err_ = std::move(*err);
    }
    return *this;
}

template <class T, class Fill>
JsonRecord& JsonRecord::object(std::string_view key, T& out, Fill&& fill) {
    if (!ok()) return *this;
    if (const nlohmann::json* v = find(key)) {
        JsonRecord inner(*v, nameOf(key));
        if (inner.ok()) fill(inner, out);
        if (!inner.ok()) err_ = inner.err_;
    }
    return *this;
}

template <class T, class Fill>
JsonRecord& JsonRecord::list(std::string_view key, std::vector<T>& out, Fill&& fill) {
    if (!ok()) return *this;
    const nlohmann::json* v = find(key);
    if (v == nullptr) return *this;
    const std::string name = nameOf(key);
    if (!v->is_array()) {
        err_ = jsonTypeError(name, "lista", *v);
        return *this;
    }
    std::vector<T> items;
    items.reserve(v->size());
    for (size_t i = 0; i < v->size(); ++i) {
        T item{};
        JsonRecord inner((*v)[i], name + "[" + std::to_string(i) + "]");
        if (inner.ok()) fill(inner, item);
        if (!inner.ok()) {
            err_ = inner.err_;
            return *this;
        }
        items.push_back(std::move(item));
    }
    out = std::move(items);
    return *this;
}

template <class T>
JsonRecord& JsonRecord::list(std::string_view key, std::vector<T>& out) {
    if (!ok()) return *this;
    const nlohmann::json* v = find(key);
    if (v == nullptr) return *this;
    const std::string name = nameOf(key);
    if (!v->is_array()) {
        err_ = jsonTypeError(name, "lista", *v);
        return *this;
    }
    std::vector<T> items;
    items.reserve(v->size());
    for (size_t i = 0; i < v->size(); ++i) {
        T item{};
        const nlohmann::json& e = (*v)[i];
        if (!e.is_null()) {
            if (auto err = readJsonValue(e, name + "[" + std::to_string(i) + "]", item)) {
                err_ = std::move(*err);
                return *this;
            }
        }
        items.push_back(std::move(item));
    }
    out = std::move(items);
    return *this;
}

}  // namespace velmora::base
