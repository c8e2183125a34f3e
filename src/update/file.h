// The update's own file layer (file_posix.cpp / file_win.cpp). Internal to the
// component. Errors are the system's own, unchanged.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/handle.h"

namespace velmora::update {

// A file created (or truncated) for writing with ordinary permissions (0666
// before the umask); closed when destroyed.
class OutFile {
public:
    static base::Result<OutFile> create(const std::string& path);
    OutFile() = default;
    OutFile(OutFile&&) noexcept = default;
    OutFile& operator=(OutFile&&) noexcept = default;

    base::Result<void> write(const char* data, size_t n);
    // Waits until what was written is on the disk (fsync, FlushFileBuffers).
    base::Result<void> sync();
    // Closing a closed file succeeds.
    base::Result<void> close() { return h_.close(); }

private:
    explicit OutFile(base::OsHandle::Native h) : h_(h) {}
    base::OsHandle h_;
};

// Opens path for appending (created 0600 when missing), writes bytes and
// flushes them to the disk. An open, write or flush failure is returned; a
// close failure is not.
base::Result<void> appendToFile(const std::string& path, std::string_view bytes);

// What a path names.
enum class FileKind { Regular, Other };
base::Result<FileKind> statPath(const std::string& path);

}  // namespace velmora::update
