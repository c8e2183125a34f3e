// The poll's answer as a hostile server could send it: any status, any body, in
// pieces of any size. What the print loop does next with each job (the document
// name, the payload decoded) runs too.
#include <cstddef>
#include <cstdint>
#include <string>

#include "api/client.h"
#include "base/base64.h"
#include "fuzz/canned_http.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    auto http = std::make_shared<fuzz::CannedHttp>();
    http->status = fuzz::pickStatus(data[0]);
    http->piece = 1 + data[1] % 64 * 64;  // 1 byte to 4 KiB at a time
    http->body.assign(reinterpret_cast<const char*>(data + 2), size - 2);

    auto client = api::NewWithHTTP("https://panel.example", "token-123", nullptr, http);
    api::PollRequest req;
    req.Version = "0.3.0";
    req.Queues = {"Cocina"};
    req.Results = {{"j1", true, ""}};
    req.WaitMS = 20'000;
    auto resp = client.Poll({}, req);
    if (!resp) {
        (void)resp.error().message();
        return 0;
    }
    for (const auto& job : resp->Jobs) {
        (void)api::DocumentName(job.ID);
        (void)base::base64Decode(job.Payload);
    }
    return 0;
}
