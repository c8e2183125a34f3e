// config.json as anything could have left it. Load must answer (a value or an
// error, never a crash), and a configuration it accepts must come back the
// same through Save and Load.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/fs.h"
#include "config/config.h"
#include "fuzz/scratch.h"

using namespace velmora;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("LOCALAPPDATA", fuzz::scratchDir().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (fuzz::scratchDir() + "/xdg").c_str(), 1);
    unsetenv("VELMORA_BASE_URL");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto path = config::Path();
    if (!path) std::abort();
    if (!base::mkdirAll(base::dirName(*path), 0700)) std::abort();
    if (!base::writeFile(*path, std::string_view(reinterpret_cast<const char*>(data), size), 0600)) std::abort();

    auto first = config::Load();
    if (first.err) {
        if (first.err->message().empty()) std::abort();
        return 0;
    }
    (void)first.cfg.Paired();
    if (!config::Save(first.cfg)) return 0;  // a value Save refuses is not stored at all
    auto second = config::Load();
    if (second.err) std::abort();
    if (second.cfg.BaseURL != first.cfg.BaseURL || second.cfg.AgentToken != first.cfg.AgentToken ||
        second.cfg.TenantSlug != first.cfg.TenantSlug) {
        std::abort();
    }
    return 0;
}
