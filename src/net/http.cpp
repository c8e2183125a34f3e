#include "net/http.h"

#include <algorithm>
#include <charconv>

#include "base/format.h"
#include "base/text.h"

namespace velmora::base {

namespace {

bool isSchemeChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

const char kHex[] = "0123456789ABCDEF";

// Both transports want ASCII on the wire: bytes above 0x7F in the path are
// sent percent-encoded, as a browser would.
std::string escapeNonASCII(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

}  // namespace

Result<Url> parseUrl(std::string_view text) {
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7F) return fail(errorf("carácter inválido en la URL %q", text));
    }
    size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 ||
        !std::all_of(text.begin(), text.begin() + colon, isSchemeChar)) {
        return fail(errorf("URL sin esquema: %q", text));
    }
    Url url;
    std::string scheme(text.substr(0, colon));
    if (equalFoldASCII(scheme, "http")) {
        url.scheme = "http";
        url.port = 80;
    } else if (equalFoldASCII(scheme, "https")) {
        url.scheme = "https";
        url.port = 443;
    } else {
        return fail(errorf("esquema no admitido %q en la URL %q", scheme, text));
    }
    std::string_view rest = text.substr(colon + 1);
    if (!rest.starts_with("//")) return fail(errorf("URL sin servidor: %q", text));
    rest.remove_prefix(2);
    size_t authEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authEnd);
    std::string_view tail = authEnd == std::string_view::npos ? std::string_view{} : rest.substr(authEnd);
    if (authority.find('@') != std::string_view::npos) {
        return fail(errorf("la URL no puede llevar usuario: %q", text));
    }
    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with("[")) {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return fail(errorf("servidor inválido en la URL %q", text));
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return fail(errorf("servidor inválido en la URL %q", text));
            port = after.substr(1);
        }
    } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
    }
    if (host.empty()) return fail(errorf("URL sin servidor: %q", text));
    for (unsigned char c : host) {
        if (c >= 0x80 || c == '/' || c == '\\' || c == '%') {
            return fail(errorf("servidor inválido en la URL %q", text));
        }
    }
    if (!port.empty()) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535) {
            return fail(errorf("puerto inválido en la URL %q", text));
        }
        url.port = static_cast<uint16_t>(value);
    }
    url.host = std::string(host);
    tail = tail.substr(0, tail.find('#'));
    url.target = escapeNonASCII(tail);
    if (url.target.empty() || url.target[0] != '/') url.target.insert(0, "/");
    return url;
}

Result<HttpRequest> newHttpRequest(std::string method, std::string_view url, std::string body) {
    auto parsed = parseUrl(url);
    if (!parsed) return fail(parsed.error());
    HttpRequest req;
    req.method = std::move(method);
    req.url = std::string(url);
    req.parsed = std::move(*parsed);
    req.body = std::move(body);
    return req;
}

Result<std::string> readBody(HttpResponse& response, size_t limit) {
    std::string out;
    // Power-of-two steps from 64 KiB keep the buffer within the usual limits
    // (64 KiB, 1 MiB, 8 MiB) instead of doubling past them.
    out.reserve(std::min<size_t>(limit, 64 * 1024));
    while (out.size() < limit) {
        size_t chunk = std::min<size_t>(limit - out.size(), 32 * 1024);
        size_t old = out.size();
        out.resize(old + chunk);
        auto n = response.read(out.data() + old, chunk);
        if (!n) return fail(n.error());
        out.resize(old + *n);
        if (*n == 0) break;
    }
    return out;
}

const Error ErrNoAnswer("la conexión se cerró sin respuesta");
const Error ErrProxyUnreachable("no se pudo contactar al proxy");

Error httpFailure(const HttpRequest& req, const Error& cause) {
    // "Post", "Get": the method as a word, then the URL, then why.
    std::string method;
    for (size_t i = 0; i < req.method.size(); ++i) {
        char c = req.method[i];
        if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        method.push_back(c);
    }
    return errorf("%s %q: %w", method, req.url, cause);
}

Error httpStopped(const HttpRequest& req, const Context& parent, std::chrono::milliseconds timeout) {
    if (auto err = parent.err()) return httpFailure(req, *err);
    return httpFailure(req, errorf("se superó el límite de %v: %w", timeout, ErrDeadlineExceeded));
}

Error proxyFailure(const HttpRequest& req, std::string_view proxy, const Error& cause) {
    return Error::withCause(textf("no se pudo contactar al proxy %s: %s", proxy, httpFailure(req, cause).message()),
                            ErrProxyUnreachable);
}

}  // namespace velmora::base
