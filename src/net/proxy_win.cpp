#include "net/proxy_win.h"

#include <winhttp.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "base/format.h"
#include "base/text.h"

namespace velmora::base {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// The entries of a list separated by ';' or blanks.
std::vector<std::string_view> entries(std::string_view list) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < list.size()) {
        const size_t end = list.find_first_of("; \t\r\n", i);
        const size_t stop = end == std::string_view::npos ? list.size() : end;
        if (stop > i) out.push_back(list.substr(i, stop - i));
        i = stop + 1;
    }
    return out;
}

// '*' stands for any run of characters; case does not count.
bool globMatch(std::string_view pattern, std::string_view text) {
    size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && std::tolower(static_cast<unsigned char>(pattern[p])) ==
                                             std::tolower(static_cast<unsigned char>(text[t]))) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool bypassed(std::string_view bypass, std::string_view host) {
    for (std::string_view e : entries(bypass)) {
        // A name without a dot is on the local network.
        if (lower(e) == "<local>") {
            if (host.find('.') == std::string_view::npos && host.find(':') == std::string_view::npos) return true;
            continue;
        }
        if (globMatch(e, host)) return true;
    }
    return false;
}

// "http://user:pass@host:port/" as "host:port" (port 80 when none is written).
std::string hostPort(std::string_view v) {
    if (const size_t s = v.find("://"); s != std::string_view::npos) v.remove_prefix(s + 3);
    if (const size_t at = v.rfind('@'); at != std::string_view::npos) v.remove_prefix(at + 1);
    if (const size_t slash = v.find('/'); slash != std::string_view::npos) v = v.substr(0, slash);
    if (v.empty()) return {};
    const size_t close = v.rfind(']');
    const size_t colon = v.rfind(':');
    const bool hasPort = colon != std::string_view::npos && (close == std::string_view::npos || colon > close) &&
                         (v.front() == '[' || v.find(':') == colon);
    if (hasPort) return std::string(v);
    return std::string(v) + ":80";
}

std::string takeGlobal(LPWSTR& w) {
    std::string out = w != nullptr ? narrow(w) : std::string();
    if (w != nullptr) GlobalFree(w);
    w = nullptr;
    return out;
}

}  // namespace

std::string proxyFromLists(std::string_view proxies, std::string_view bypass, const Url& url) {
    if (bypassed(bypass, url.host)) return {};
    std::string generic;
    for (std::string_view e : entries(proxies)) {
        const size_t eq = e.find('=');
        if (eq == std::string_view::npos) {
            if (generic.empty()) generic = hostPort(e);
            continue;
        }
        if (lower(e.substr(0, eq)) == url.scheme) return hostPort(e.substr(eq + 1));
    }
    return generic;
}

DWORD sessionAccessType() {
    WINHTTP_PROXY_INFO info{};
    if (WinHttpGetDefaultProxyConfiguration(&info)) {
        takeGlobal(info.lpszProxy);
        takeGlobal(info.lpszProxyBypass);
        if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) return WINHTTP_ACCESS_TYPE_DEFAULT_PROXY;
    }
    return WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY;
}

std::string sessionProxyFor(DWORD access, const Url& url) {
    if (access == WINHTTP_ACCESS_TYPE_DEFAULT_PROXY) {
        WINHTTP_PROXY_INFO info{};
        if (!WinHttpGetDefaultProxyConfiguration(&info)) return {};
        const std::string proxies = takeGlobal(info.lpszProxy);
        const std::string bypass = takeGlobal(info.lpszProxyBypass);
        if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) return {};
        return proxyFromLists(proxies, bypass, url);
    }
    if (access != WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY) return {};
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&ie)) return {};
    const std::string proxies = takeGlobal(ie.lpszProxy);
    const std::string bypass = takeGlobal(ie.lpszProxyBypass);
    takeGlobal(ie.lpszAutoConfigUrl);
    return proxyFromLists(proxies, bypass, url);
}

std::optional<Error> proxyRefusal(const HttpRequest& req, DWORD access, DWORD code, const Error& cause) {
    switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case ERROR_WINHTTP_TIMEOUT:
    case ERROR_WINHTTP_CONNECTION_ERROR:
        break;
    default:
        return std::nullopt;
    }
    const std::string proxy = sessionProxyFor(access, req.parsed);
    if (proxy.empty()) return std::nullopt;
    return proxyFailure(req, proxy, cause);
}

}  // namespace velmora::base
