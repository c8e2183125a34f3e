// Which proxy the system's lists name for a URL, as WinHTTP would go through it.
#include "net/proxy_win.h"

#include <gtest/gtest.h>

namespace velmora::base {
namespace {

TEST(ProxyLists, TheProxyForAURLAndItsExemptions) {
    struct Case {
        const char* name;
        const char* proxies;
        const char* bypass;
        const char* url;
        const char* want;
    };
    const Case cases[] = {
        {"none set", "", "", "https://panel.velmora.app/", ""},
        {"one for every scheme", "proxy.local:3128", "", "https://panel.velmora.app/", "proxy.local:3128"},
        {"scheme and credentials dropped", "http://usuario:clave@10.0.0.1:8080/", "", "https://panel.velmora.app/",
         "10.0.0.1:8080"},
        {"no port: 80", "proxy.local", "", "http://panel.velmora.app/", "proxy.local:80"},
        {"bracketed IPv6", "[fd00::1]:3128", "", "http://panel.velmora.app/", "[fd00::1]:3128"},
        {"the URL's scheme picks", "http=a:1;https=b:2", "", "https://panel.velmora.app/", "b:2"},
        {"scheme names ignore case", "HTTP=a:1 HTTPS=b:2", "", "http://panel.velmora.app/", "a:1"},
        {"a scheme without its own", "https=b:2", "", "http://panel.velmora.app/", ""},
        {"one for all beside per-scheme", "ftp=f:21;c:3", "", "http://panel.velmora.app/", "c:3"},
        {"<local> exempts a name without a dot", "p:1", "<local>", "http://panel/", ""},
        {"<local> leaves a dotted name", "p:1", "<local>", "http://panel.velmora.app/", "p:1"},
        {"a wildcard domain", "p:1", "*.velmora.app", "https://panel.velmora.app/", ""},
        {"a wildcard that does not match", "p:1", "*.velmora.app", "https://velmora.app.evil.example/", "p:1"},
        {"an address range", "p:1", "10.*;192.168.*", "http://192.168.1.20:8080/", ""},
        {"exact host, any case", "p:1", "Panel.Velmora.App", "https://panel.velmora.app/", ""},
        {"several, blank separated", "p:1", "intranet  <local> *.velmora.app", "https://panel.velmora.app/", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto url = parseUrl(c.url);
        ASSERT_TRUE(url) << url.error().message();
        EXPECT_EQ(proxyFromLists(c.proxies, c.bypass, *url), c.want);
    }
}

}  // namespace
}  // namespace velmora::base
