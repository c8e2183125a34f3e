/*
 * Turns JSON text into an nlohmann::json value and reads typed fields from it, with error messages
 * in Spanish. parseJson drops a UTF-8 byte order mark, replaces invalid UTF-8, lets repairJson
 * rewrite lone surrogate escapes and numbers too large for a double, then feeds nlohmann's SAX
 * parser into DomBuilder. A failure becomes a line and column message through syntaxError. The
 * readJson functions check a value's kind and range, and JsonRecord applies them to an object's
 * members, looking keys up exactly and then case-insensitively and keeping only the first error.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>

#include "base/format.h"
#include "base/text.h"

namespace velmora::base {

using nlohmann::json;

namespace {

// Builds the document from nlohmann's SAX events. Going through SAX (instead of
// json::parse) is what lets the caller choose whether text may follow the value,
// and tells a trailing-garbage error apart from a syntax error.
class DomBuilder {
public:
    json root;
    // Set when the stack empties, either after a top-level scalar or after the outermost container
    // closes.
    bool complete = false;  // a whole top-level value has been read
    // As reported by nlohmann: the count of characters read, the offending one included.
    std::size_t errorPosition = 0;
    bool failed = false;

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(json::number_integer_t v) { return put(v); }
    bool number_unsigned(json::number_unsigned_t v) { return put(v); }
    bool number_float(json::number_float_t v, const json::string_t&) { return put(v); }
    bool string(json::string_t& v) { return put(std::move(v)); }
    bool binary(json::binary_t& v) {
        return put(json::binary(std::move(static_cast<json::binary_t::container_type&>(v))));
    }

    bool start_object(std::size_t) { return open(json::object()); }
    bool key(json::string_t& k) {
        // operator[] creates the member as null and slot_ points at it, so the next value event,
        // or open() for a container, fills that member.
        slot_ = &(*stack_.back())[k];  // a repeated member: the last one wins
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_array() { return close(); }

    // Returning false makes nlohmann stop parsing at this point.
    bool parse_error(std::size_t position, const std::string&, const json::exception&) {
        failed = true;
        errorPosition = position;
        return false;
    }

private:
    // A new value becomes the root when no container is open, is appended when the innermost
    // container is an array, and otherwise goes into the member slot_ that the last key() made.
    json* place(json&& v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        json& top = *stack_.back();
        if (top.is_array()) {
            top.push_back(std::move(v));
            return &top.back();
        }
        *slot_ = std::move(v);
        return slot_;
    }
    template <class V>
    bool put(V&& v) {
        place(json(std::forward<V>(v)));
        if (stack_.empty()) complete = true;
        return true;
    }
    bool open(json&& container) {
        stack_.push_back(place(std::move(container)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        if (stack_.empty()) complete = true;
        return true;
    }

    // Open containers, innermost last. Only the innermost one is ever changed, so growing it
    // cannot move the outer containers these pointers refer to.
    std::vector<json*> stack_;
    json* slot_ = nullptr;
};

Error syntaxError(std::string_view text, std::size_t position, bool trailing) {
    // position counts the characters read, the offending one included.
    std::size_t offset = position > 0 ? position - 1 : 0;
    // An offset at or past the end means the input ran out inside the value; parseJson passes
    // text.size() + 1 to land here.
    if (!trailing && offset >= text.size()) {
        return Error("JSON incompleto: el texto termina antes de completar el valor");
    }
    // Only the trailing case can reach this, and it keeps the line scan inside the text.
    if (offset > text.size()) offset = text.size();
    int line = 1;
    std::size_t lineStart = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            lineStart = i + 1;
        }
    }
    // Columns count from 1 and start after the last newline before the offset.
    const auto column = static_cast<int64_t>(offset - lineStart + 1);
    if (trailing) {
        return errorf("JSON no válido: hay texto de más después del valor (línea %d, columna %d)", line,
                      column);
    }
    return errorf("JSON no válido en la línea %d, columna %d", line, column);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of a "\uXXXX" escape starting at text[i], or -1.
int escapedUnit(std::string_view text, size_t i) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    int v = 0;
    for (size_t k = i + 2; k < i + 6; ++k) {
        int h = hexValue(text[k]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

// Deliberately broad, so a token may not be a valid number; repairJson rewrites a token only when
// from_chars consumed all of it.
bool isNumberChar(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// nlohmann refuses two things that the agent must read past: a "\u" escape of
// half a surrogate pair, and a number too large for a double. The first becomes
// U+FFFD, the second the largest double of its sign, so one odd member (most
// often one the agent does not even read) no longer spoils the whole text.
// Returns false when nothing needed changing.
bool repairJson(std::string_view text, std::string& out) {
    bool changed = false;
    bool inString = false;
    // Each replace() copies the untouched text from here up to the match, then the replacement, so
    // out is built in one pass.
    size_t copied = 0;  // text before this is in out
    auto replace = [&](size_t from, size_t to, std::string_view with) {
        if (!changed) {
            out.reserve(text.size());
            changed = true;
        }
        out.append(text.substr(copied, from - copied));
        out.append(with);
        copied = to;
    };
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (inString) {
            if (c == '"') {
                inString = false;
                ++i;
            } else if (c == '\\') {
                const int unit = escapedUnit(text, i);
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    const int low = escapedUnit(text, i + 6);
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        i += 12;
                    } else {
                        replace(i, i + 6, "\\ufffd");
                        i += 6;
                    }
                } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                    replace(i, i + 6, "\\ufffd");
                    i += 6;
                } else {
                    // Any other escape is skipped as two characters, so an escaped quote or
                    // backslash cannot end the string early.
                    i += 2;
                }
            } else {
                ++i;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
            ++i;
            continue;
        }
        // Example: 1e400 overflows and becomes 1.7976931348623157e308, and -1e400 its negative.
        // 1e-400 also reports out of range, but the "e-" check leaves it for nlohmann.
        if (c == '-' || (c >= '0' && c <= '9')) {
            size_t end = i;
            while (end < text.size() && isNumberChar(text[end])) ++end;
            std::string_view token = text.substr(i, end - i);
            double value = 0;
            auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
            const bool negExp = token.find("e-") != std::string_view::npos || token.find("E-") != std::string_view::npos;
            if (ec == std::errc::result_out_of_range && !negExp && ptr == token.data() + token.size()) {
                replace(i, end, token.starts_with('-') ? "-1.7976931348623157e308" : "1.7976931348623157e308");
            }
            i = end;
            continue;
        }
        ++i;
    }
    // The rest after the last replacement, written only when out was started at all.
    if (changed) out.append(text.substr(copied));
    return changed;
}

}  // namespace

Result<json> parseJson(std::string_view text, JsonTrailing trailing) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    // nlohmann rejects invalid UTF-8 outright; we keep such strings with U+FFFD.
    std::string cleaned;
    if (!validUTF8(text)) {
        cleaned = toValidUTF8(text);
        text = cleaned;
    }
    std::string repaired;
    // text may now view cleaned or repaired; both live until the function returns.
    if (repairJson(text, repaired)) text = repaired;
    try {
        DomBuilder dom;
        // With Reject, anything after the value is a parse error. Otherwise parsing stops once the
        // value ends.
        const bool strict = trailing == JsonTrailing::Reject;
        json::sax_parse(text.begin(), text.end(), &dom, json::input_format_t::json, strict);
        // A failure after a whole value was read can only be the trailing text, so it gets the
        // trailing message.
        if (dom.failed) return fail(syntaxError(text, dom.errorPosition, strict && dom.complete));
        // No error was reported but no value finished either. Passing text.size() + 1 gives the
        // "incompleto" message.
        if (!dom.complete) return fail(syntaxError(text, text.size() + 1, false));
        return std::move(dom.root);
    } catch (const std::exception& e) {
        return fail(errorf("JSON no válido: %s", e.what()));
    }
}

// Names used in the type-error messages. A discarded value falls through to the generic name.
std::string jsonKindName(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "nulo";
        case json::value_t::boolean: return "booleano";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float: return "número";
        case json::value_t::string: return "texto";
        case json::value_t::object: return "objeto";
        case json::value_t::array: return "lista";
        case json::value_t::binary: return "binario";
        case json::value_t::discarded: break;
    }
    return "valor desconocido";
}

Error jsonTypeError(const std::string& name, std::string_view want, const json& got) {
    return errorf("el campo %q debe ser %s, no %s", name, want, jsonKindName(got));
}

std::optional<Error> readJsonValue(const json& v, const std::string& name, std::string& out) {
    if (!v.is_string()) return jsonTypeError(name, "texto", v);
    out = v.get_ref<const std::string&>();
    return std::nullopt;
}

std::optional<Error> readJsonValue(const json& v, const std::string& name, bool& out) {
    if (!v.is_boolean()) return jsonTypeError(name, "booleano", v);
    out = v.get<bool>();
    return std::nullopt;
}

std::optional<Error> readJsonValue(const json& v, const std::string& name, double& out) {
    if (!v.is_number()) return jsonTypeError(name, "número", v);
    out = v.get<double>();
    return std::nullopt;
}

// nlohmann stores non-negative integers as unsigned, so those are checked only against max, and a
// negative max rejects them all. Example: 300 with max 255 is out of range. A float such as 1.0 is
// refused even though it is whole.
std::optional<Error> readJsonInt(const json& v, const std::string& name, int64_t& out, int64_t min,
                                 int64_t max) {
    if (v.is_number_float()) return errorf("el campo %q debe ser un número entero, no %s", name, v.dump());
    if (!v.is_number()) return jsonTypeError(name, "número entero", v);
    if (v.is_number_unsigned()) {
        const auto u = v.get<uint64_t>();
        if (max < 0 || u > static_cast<uint64_t>(max)) {
            return errorf("el campo %q está fuera de rango: %s", name, v.dump());
        }
        out = static_cast<int64_t>(u);
        return std::nullopt;
    }
    const auto i = v.get<int64_t>();
    if (i < min || i > max) return errorf("el campo %q está fuera de rango: %s", name, v.dump());
    out = i;
    return std::nullopt;
}

std::optional<Error> readJsonUint(const json& v, const std::string& name, uint64_t& out, uint64_t max) {
    if (v.is_number_float()) return errorf("el campo %q debe ser un número entero, no %s", name, v.dump());
    if (!v.is_number()) return jsonTypeError(name, "número entero", v);
    // A negative signed value is refused here, before get<uint64_t> could turn it into a huge
    // number.
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() < 0) {
        return errorf("el campo %q está fuera de rango: %s", name, v.dump());
    }
    const auto u = v.get<uint64_t>();
    if (u > max) return errorf("el campo %q está fuera de rango: %s", name, v.dump());
    out = u;
    return std::nullopt;
}

// A null value sets no error and no object, so every field call leaves its output unchanged.
JsonRecord::JsonRecord(const json& value, std::string where) : where_(std::move(where)) {
    if (value.is_object()) {
        obj_ = &value;
    } else if (!value.is_null()) {
        if (where_.empty()) {
            err_ = errorf("se esperaba un objeto JSON, no %s", jsonKindName(value));
        } else {
            err_ = jsonTypeError(where_, "objeto", value);
        }
    }
}

// An exact key match wins; otherwise the first member that matches ignoring ASCII case, in
// iteration order. A member holding null counts as absent.
const json* JsonRecord::find(std::string_view key) const {
    if (obj_ == nullptr) return nullptr;
    const json* hit = nullptr;
    if (auto it = obj_->find(key); it != obj_->end()) {
        hit = &*it;
    } else {
        for (auto it2 = obj_->begin(); it2 != obj_->end(); ++it2) {
            if (equalFoldASCII(it2.key(), key)) {
                hit = &*it2;
                break;
            }
        }
    }
    if (hit != nullptr && hit->is_null()) return nullptr;
    return hit;
}

// A missing key leaves out untouched, so the caller's default stays. Nothing happens once ok() is
// false.
JsonRecord& JsonRecord::field(std::string_view key, std::string& out) {
    if (!ok()) return *this;
    if (const json* v = find(key)) {
        if (auto err = readJsonValue(*v, nameOf(key), out)) err_ = std::move(*err);
    }
    return *this;
}

JsonRecord& JsonRecord::field(std::string_view key, bool& out) {
    if (!ok()) return *this;
    if (const json* v = find(key)) {
        if (auto err = readJsonValue(*v, nameOf(key), out)) err_ = std::move(*err);
    }
    return *this;
}

JsonRecord& JsonRecord::field(std::string_view key, double& out) {
    if (!ok()) return *this;
    if (const json* v = find(key)) {
        if (auto err = readJsonValue(*v, nameOf(key), out)) err_ = std::move(*err);
    }
    return *this;
}

// Keeps only the first error, so later failures cannot hide the first cause.
void JsonRecord::fail(Error err) {
    if (!err_) err_ = std::move(err);
}

Result<void> JsonRecord::result() const {
    if (err_) return base::fail(*err_);
    return {};
}

// Example: where_ "cfg" and key "port" give "cfg.port".
std::string JsonRecord::nameOf(std::string_view key) const {
    if (where_.empty()) return std::string(key);
    return where_ + "." + std::string(key);
}

// The replace handler writes invalid UTF-8 in strings as U+FFFD instead of throwing; the output is
// indented by two spaces.
std::string dumpJsonIndented(const nlohmann::ordered_json& v) {
    return v.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string dumpJsonCompact(const nlohmann::ordered_json& v) {
    return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace velmora::base
