// The update's own file layer (file_posix.cpp / file_win.cpp). Internal to the
// component. Errors are the system's own, unchanged.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::update {

// A file created (or truncated) for writing with ordinary permissions (0666
// before the umask); closed when destroyed.
class OutFile {
public:
    static base::Result<OutFile> create(const std::string& path);
    OutFile() = default;
    OutFile(OutFile&& other) noexcept;
    OutFile& operator=(OutFile&& other) noexcept;
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;
    ~OutFile();

    base::Result<void> write(const char* data, size_t n);
    // Waits until what was written is on the disk (fsync, FlushFileBuffers).
    base::Result<void> sync();
    // Closing a closed file succeeds.
    base::Result<void> close();

private:
#ifdef _WIN32
    void* h_ = nullptr;
    explicit OutFile(void* h) : h_(h) {}
#else
    int fd_ = -1;
    explicit OutFile(int fd) : fd_(fd) {}
#endif
};

// Opens path for appending (created 0600 when missing) and writes bytes. An
// open failure and a write failure are returned; a close failure is not.
base::Result<void> appendToFile(const std::string& path, std::string_view bytes);

// What a path names.
enum class FileKind { Regular, Other };
base::Result<FileKind> statPath(const std::string& path);

}  // namespace velmora::update
