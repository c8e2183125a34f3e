#include "printing/backend.h"

namespace velmora::printing {

std::vector<QueueJob> submittedAmong(const std::vector<QueueJob>& jobs, std::string_view document, Time since) {
    std::vector<QueueJob> out;
    for (const auto& j : jobs) {
        // A job on its way out of the queue will not print.
        if ((j.Status & (JobStatusDeleting | JobStatusDeleted)) != 0) continue;
        if (j.Document == document && j.Submitted >= since) out.push_back(j);
    }
    return out;
}

}  // namespace velmora::printing
