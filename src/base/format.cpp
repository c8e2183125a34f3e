/*
 * Implements the format verbs. vformat walks fmt, pairs each verb with the next FmtArg in order,
 * and renders it through plain. Durations go through formatDuration, which uses nanosecond counts
 * and the agent's unit style. %w also reports its error through *wrapped, so errorf can keep the
 * error as a cause.
 */
#include "base/format.h"

#include <cstdio>
#include <cstdlib>

#include "base/text.h"

namespace velmora::base {

// Go's time.Duration.String, which the agent's texts follow ("15s", "1.5s", "2m0s").
std::string formatDuration(std::chrono::nanoseconds d) {
    int64_t ns = d.count();
    if (ns == 0) return "0s";
    bool neg = ns < 0;
    // Negates without overflow, including for the most negative int64.
    uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
    std::string out;
    // Returns v / 10^prec and writes the fraction to s: frac(1500000000, 9) returns 1 and sets s
    // to ".5".
    auto frac = [](uint64_t v, int prec, std::string& s) {
        // v with prec decimal digits, trailing zeros dropped.
        std::string digits;
        bool print = false;
        for (int i = 0; i < prec; ++i) {
            int digit = static_cast<int>(v % 10);
            // Digits are read from the right; once a nonzero digit appears, every digit left of it
            // is kept, so only trailing zeros drop.
            print = print || digit != 0;
            if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
            v /= 10;
        }
        if (print) s = "." + digits;
        return v;
    };
    if (u < 1000000000ULL) {
        const char* unit;
        int prec;
        if (u < 1000) {
            return (neg ? "-" : "") + std::to_string(u) + "ns";
        } else if (u < 1000000) {
            // For example, 1500ns gives "1.5µs", and 250000000ns gives "250ms".
            unit = "µs"; prec = 3;
        } else {
            unit = "ms"; prec = 6;
        }
        std::string f;
        uint64_t whole = frac(u, prec, f);
        return (neg ? "-" : "") + std::to_string(whole) + f + unit;
    }
    std::string f;
    uint64_t secs = frac(u, 9, f);
    // 125.5s gives "5.5s", then "2m5.5s"; 3600s gives "0s", then "0m0s", then "1h0m0s".
    out = std::to_string(secs % 60) + f + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
        out = std::to_string(mins % 60) + "m" + out;
        uint64_t hours = mins / 60;
        if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
    return (neg ? "-" : "") + out;
}

static std::string plain(const FmtArg& a) {
    switch (a.kind()) {
        case FmtArg::Kind::Text: return std::string(a.text());
        case FmtArg::Kind::Int: return std::to_string(a.i());
        case FmtArg::Kind::Uint: return std::to_string(a.u());
        case FmtArg::Kind::Float: {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%g", a.d());
            return buf;
        }
        case FmtArg::Kind::Bool: return a.i() ? "true" : "false";
        case FmtArg::Kind::Err: return a.err()->message();
        // Durations are stored as nanoseconds in the integer slot.
        case FmtArg::Kind::Duration: return formatDuration(std::chrono::nanoseconds(a.i()));
    }
    return {};
}

std::string vformat(std::string_view fmt, std::initializer_list<FmtArg> args, const Error** wrapped) {
    std::string out;
    out.reserve(fmt.size() + 32);
    auto next = args.begin();
    for (size_t i = 0; i < fmt.size(); ++i) {
        char c = fmt[i];
        // A % at the very end of fmt is copied as is.
        if (c != '%' || i + 1 == fmt.size()) {
            out.push_back(c);
            continue;
        }
        char verb = fmt[++i];
        if (verb == '%') {
            out.push_back('%');
            continue;
        }
        // A verb without an argument renders as "%!d(MISSING)" and uses no argument; surplus
        // arguments are ignored.
        if (next == args.end()) {
            out += "%!";
            out.push_back(verb);
            out += "(MISSING)";
            continue;
        }
        const FmtArg& a = *next++;
        switch (verb) {
            case 'q':
                out += quote(plain(a));
                break;
            case 'w':
                // Each %w overwrites *wrapped, so the last error given to %w is the one reported.
                if (wrapped != nullptr && a.kind() == FmtArg::Kind::Err) *wrapped = a.err();
                out += plain(a);
                break;
            case 'd':
            case 's':
            case 'v':
            // Unknown verbs render like %v.
            default:
                out += plain(a);
                break;
        }
    }
    return out;
}

}  // namespace velmora::base
