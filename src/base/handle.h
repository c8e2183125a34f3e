// One owner for a handle the agent gets from the system or a library: a file
// descriptor or HANDLE, a printer, a spooler connection, a registry key. The
// handle is closed when its owner goes; a move hands it over and leaves none
// behind. Nothing outside a Traits closes a handle by hand.
//
// Traits, for a handle type T:
//   static T invalid();                  the value that holds nothing
//   static bool valid(T h);              whether h is a handle to close
//   static Result<void> close(T h);      closes h, with the system's error
#pragma once

#include <utility>

#include "base/error.h"

namespace velmora::base {

template <class T, class Traits>
class Scoped {
public:
    using Native = T;

    Scoped() = default;
    explicit Scoped(T h) : h_(h) {}
    Scoped(Scoped&& other) noexcept : h_(std::exchange(other.h_, Traits::invalid())) {}
    Scoped& operator=(Scoped&& other) noexcept {
        if (this != &other) reset(std::exchange(other.h_, Traits::invalid()));
        return *this;
    }
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;
    ~Scoped() { reset(); }

    T get() const { return h_; }
    bool valid() const { return Traits::valid(h_); }
    // Gives the handle up without closing it.
    T release() { return std::exchange(h_, Traits::invalid()); }
    // Closes the handle; it counts as closed whatever the outcome, and the
    // system's error is returned. Closing none succeeds.
    Result<void> close() {
        const T h = release();
        if (!Traits::valid(h)) return ok();
        return Traits::close(h);
    }
    // Closes what it holds, if anything, and takes h. The thread's last system
    // error stays as it was, so a failure read after a cleanup is still the
    // failure's own.
    void reset(T h = Traits::invalid()) {
        const T old = std::exchange(h_, h);
        if (Traits::valid(old)) {
            KeepLastSysCode keep;
            (void)Traits::close(old);
        }
    }
    // For a call that hands a new handle out through a pointer: what was held
    // is closed first.
    T* out() {
        reset();
        return &h_;
    }

private:
    T h_ = Traits::invalid();
};

// Traits for a library's handle that is a pointer and is given back by a
// function that cannot fail (curl's cleanups, a hash context's close).
template <class P, auto Release>
struct ReleaseTraits {
    static constexpr P invalid() { return nullptr; }
    static bool valid(P h) { return h != nullptr; }
    static Result<void> close(P h) {
        Release(h);
        return ok();
    }
};

// A file, folder or lock: a descriptor natively, a HANDLE in the windows
// build (where both null and INVALID_HANDLE_VALUE hold nothing).
struct OsHandleTraits {
#ifdef _WIN32
    using Native = void*;
    static constexpr Native invalid() { return nullptr; }
    static bool valid(Native h) { return h != nullptr && h != reinterpret_cast<Native>(-1); }
#else
    using Native = int;
    static constexpr Native invalid() { return -1; }
    static bool valid(Native h) { return h >= 0; }
#endif
    static Result<void> close(Native h);
};

using OsHandle = Scoped<OsHandleTraits::Native, OsHandleTraits>;

}  // namespace velmora::base
