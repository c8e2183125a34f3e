// Journal replay over a file of arbitrary bytes, as a crash, a full disk or a
// careless editor could leave it. The file must open (it is far below the line
// limit), and whatever the journal then holds in memory, after a few appends,
// must be exactly what the next start replays from disk.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/fs.h"
#include "fuzz/scratch.h"
#include "journal/journal.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz::scratchDir() + "/jobs.journal";
    if (!base::writeFile(path, std::string_view(reinterpret_cast<const char*>(data), size), 0600)) std::abort();

    auto j = journal::Open(path);
    if (!j) std::abort();
    auto before = (*j)->Unreported();
    if (!before) std::abort();

    // A few changes of what was replayed, and a new job.
    bool appended = true;
    if (before->size() > 0) appended = appended && (*j)->MarkHandedToSpooler((*before)[0].JobID).has_value();
    if (before->size() > 1) appended = appended && (*j)->Drop((*before)[1].JobID).has_value();
    appended = appended && (*j)->Begin("fuzz-new").has_value();
    auto memory = (*j)->Unreported();
    if (!(*j)->Close()) std::abort();
    j->reset();

    auto again = journal::Open(path);
    if (!again) std::abort();
    auto replayed = (*again)->Unreported();
    if (appended && *replayed != *memory) std::abort();
    return 0;
}
