// The journal's own file layer (journal_posix.cpp / journal_win.cpp). Internal to
// the journal. Errors are the system's own; the journal adds the path and what it
// was doing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/handle.h"

namespace velmora::journal {

// One open file: the journal's append handle, the compaction's temporary file or
// the replay's reader. Closed when destroyed.
class File {
public:
    // For reading; a missing file gives an error that is(base::ErrNotExist).
    static base::Result<File> openRead(const std::string& path);
    // For appending, created owner read and write (0600) when missing. Other
    // handles (and the rename of compaction) are not locked out.
    static base::Result<File> openAppend(const std::string& path);
    // Created or truncated for writing, owner read and write (0600).
    static base::Result<File> create(const std::string& path);

    File() = default;
    File(File&&) noexcept = default;
    File& operator=(File&&) noexcept = default;

    bool isOpen() const { return h_.valid(); }
    // Up to n bytes; 0 at the end of the file.
    base::Result<size_t> read(char* buf, size_t n);
    // All of bytes, as one write (at the end of the file for an append handle).
    base::Result<void> write(std::string_view bytes);
    // Returns only once what was written is on the disk.
    base::Result<void> sync();
    // Closing a closed file succeeds.
    base::Result<void> close() { return h_.close(); }

private:
    explicit File(base::OsHandle::Native h) : h_(h) {}
#ifdef _WIN32
    static base::Result<File> ownFile(void* h);
#endif
    base::OsHandle h_;
};

// Puts the closed file tmp in place of path, durably. appendHandle is the
// journal's open handle on path: where the platform cannot replace a file that
// is open, it is closed for the swap and, should the swap fail, reopened on the
// old file (left closed when even that fails).
base::Result<void> replaceFile(const std::string& tmp, const std::string& path, File& appendHandle);

// Best effort; failures are ignored.
void removeQuietly(const std::string& path);

// The folder that holds path ("." for a bare name).
std::string parentDir(const std::string& path);

}  // namespace velmora::journal
