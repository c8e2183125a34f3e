// The pair call's answer: any status, any body, in pieces of any size. A
// refusal must come back as a PairError with a text to show.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/client.h"
#include "fuzz/canned_http.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    auto http = std::make_shared<fuzz::CannedHttp>();
    http->status = fuzz::pickStatus(data[0]);
    http->piece = 1 + data[1] % 64 * 64;
    http->body.assign(reinterpret_cast<const char*>(data + 2), size - 2);

    auto client = api::NewWithHTTP("https://panel.example/", "", http, nullptr);
    auto resp = client.Pair({}, base::kNoDeadline, " abc123 ", "caja-1", "windows/amd64", "0.3.0");
    if (resp) {
        if (resp->AgentToken.empty()) std::abort();  // a pairing without a token is no pairing
        return 0;
    }
    if (http->status != 200 && (http->status < 300 || http->status > 399)) {
        // Every refusal carries its code and a text for the person.
        auto perr = api::asPairError(resp.error());
        if (!perr || perr->Code.empty() || perr->text().empty()) std::abort();
    }
    return 0;
}
