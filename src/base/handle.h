// An operating-system handle with one owner: a descriptor natively, a HANDLE
// in the windows build. Closed when its owner goes; a move hands it over and
// leaves none behind. The agent's file and lock types hold one of these
// instead of closing by hand.
#pragma once

#include <utility>

#include "base/error.h"

namespace velmora::base {

class OsHandle {
public:
#ifdef _WIN32
    using Native = void*;
    static constexpr Native kNone = nullptr;
#else
    using Native = int;
    static constexpr Native kNone = -1;
#endif

    OsHandle() = default;
    explicit OsHandle(Native h) : h_(h) {}
    OsHandle(OsHandle&& other) noexcept : h_(std::exchange(other.h_, kNone)) {}
    OsHandle& operator=(OsHandle&& other) noexcept {
        if (this != &other) {
            (void)close();
            h_ = std::exchange(other.h_, kNone);
        }
        return *this;
    }
    OsHandle(const OsHandle&) = delete;
    OsHandle& operator=(const OsHandle&) = delete;
    ~OsHandle() { (void)close(); }

    Native get() const { return h_; }
    bool valid() const { return h_ != kNone; }
    // Gives the handle up without closing it.
    Native release() { return std::exchange(h_, kNone); }
    // Closes the handle; it counts as closed whatever the outcome, and the
    // system's error is returned. Closing none succeeds.
    Result<void> close();

private:
    Native h_ = kNone;
};

}  // namespace velmora::base
