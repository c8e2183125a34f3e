// printf-style formatting with the verbs the agent's texts use:
//   %s text, %d integer, %v default form (an error's message, a duration as "15s"),
//   %q quoted text (Go's strconv.Quote rules), %w a wrapped error (errorf only), %%.
// Arguments are converted by type, so a wrong verb never reads the wrong memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace velmora::base {

class FmtArg {
public:
    enum class Kind { Text, Int, Uint, Float, Bool, Err, Duration };

    FmtArg(std::string_view s) : kind_(Kind::Text), text_(s) {}
    FmtArg(const std::string& s) : kind_(Kind::Text), text_(s) {}
    FmtArg(const char* s) : kind_(Kind::Text), text_(s ? s : "") {}
    FmtArg(bool b) : kind_(Kind::Bool), i_(b ? 1 : 0) {}
    template <class I>
        requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>)
    FmtArg(I v) : kind_(Kind::Int), i_(static_cast<int64_t>(v)) {}
    template <class I>
        requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>)
    FmtArg(I v) : kind_(Kind::Uint), u_(static_cast<uint64_t>(v)) {}
    FmtArg(double d) : kind_(Kind::Float), d_(d) {}
    FmtArg(const Error& e) : kind_(Kind::Err), err_(&e) {}
    template <class Rep, class Period>
    FmtArg(std::chrono::duration<Rep, Period> d)
        : kind_(Kind::Duration), i_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

    Kind kind() const { return kind_; }
    std::string_view text() const { return text_; }
    int64_t i() const { return i_; }
    uint64_t u() const { return u_; }
    double d() const { return d_; }
    const Error* err() const { return err_; }

private:
    Kind kind_;
    std::string_view text_;
    int64_t i_ = 0;
    uint64_t u_ = 0;
    double d_ = 0;
    const Error* err_ = nullptr;
};

// A duration the way the agent prints it: "15s", "1.5s", "250ms", "2m0s".
std::string formatDuration(std::chrono::nanoseconds d);

// Formats fmt with args; the last %w error (if any) is stored in *wrapped.
std::string vformat(std::string_view fmt, std::initializer_list<FmtArg> args, const Error** wrapped);

template <class... A>
std::string textf(std::string_view fmt, const A&... args) {
    return vformat(fmt, {FmtArg(args)...}, nullptr);
}

// An error with the formatted text; a %w argument stays reachable through is().
template <class... A>
Error errorf(std::string_view fmt, const A&... args) {
    const Error* wrapped = nullptr;
    std::string text = vformat(fmt, {FmtArg(args)...}, &wrapped);
    if (wrapped != nullptr) return Error::withCause(std::move(text), *wrapped);
    return Error(std::move(text));
}

}  // namespace velmora::base
