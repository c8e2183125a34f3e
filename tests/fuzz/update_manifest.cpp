// The update manifest as a hostile or broken server could publish it: any
// status, any body, in pieces. Reading it, checking its signature and
// comparing its version must answer without crashing; no body the fuzzer makes
// is signed by the key below, so none may pass Verify.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/clock.h"
#include "fuzz/canned_http.h"
#include "update/update.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    fuzz::CannedHttp http;
    http.status = fuzz::pickStatus(data[0]);
    http.piece = 1 + data[1] % 64 * 64;
    http.body.assign(reinterpret_cast<const char*>(data + 2), size - 2);

    auto m = update::FetchManifest({}, base::kNoDeadline, http, "https://panel.example/");
    if (!m) return 0;
    (void)update::Supported(m->Version);
    (void)update::Newer(m->Version, "0.3.0");
    (void)update::SignedMessage(m->Version, m->SHA256);
    // A key of the Ed25519 test vectors: nobody signs fuzzed manifests with it.
    static const auto key = update::decodePublicKey("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
    if (!key) std::abort();
    if (update::Verify(*m, *key)) std::abort();
    return 0;
}
