// Which proxy WinHTTP goes through for a URL, so that a proxy that cannot be
// reached is named as such rather than as the panel. Windows build only.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http.h"

namespace velmora::base {

// The proxy that a WinHTTP proxy list (as the system settings write it:
// "host:port", "http://host:port" or "http=host:port;https=host:port", with
// or without credentials) names for url, as "host:port" without credentials,
// unless bypass ("<local>", "*.example.com", "10.*", separated by ';' or
// blanks) exempts url's host. Empty when none.
std::string proxyFromLists(std::string_view proxies, std::string_view bypass, const Url& url);

// How the process's WinHTTP session finds its proxy: the machine's WinHTTP
// proxy when one is set (netsh winhttp set proxy; under Wine http_proxy,
// which Wine's automatic choice ignores), else the system's automatic choice
// (the user's settings, a script, detection). Before Windows 8.1, which has no
// automatic choice, the WinHTTP setting.
DWORD sessionAccessType();

// The proxy a session opened with access goes through for url, as far as the
// settings say without running a script or detection: the machine's WinHTTP
// proxy, or the user's static one. Empty when none.
std::string sessionProxyFor(DWORD access, const Url& url);

// A failure to reach the peer of req before any of the request went out, in a
// session opened with access: when a proxy stands in between for req's URL,
// it was the proxy that could not be reached, and the error says so
// (ErrProxyUnreachable). None when the code is not such a failure or no proxy
// is set.
std::optional<Error> proxyRefusal(const HttpRequest& req, DWORD access, DWORD code, const Error& cause);

}  // namespace velmora::base
