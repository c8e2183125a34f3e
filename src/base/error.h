// Errors as values: a Spanish message, an optional wrapped cause, and an identity
// for fixed conditions that callers test with is() through any number of wraps.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::base {

class Error {
public:
    // A fresh error with its own identity. Fixed conditions are made once, as
    // globals, and compared with is().
    explicit Error(std::string message);

    // "context: cause", with cause reachable through is() and unwrap().
    static Error wrap(std::string context, const Error& cause);

    // An error whose text is given whole but which still wraps cause for is():
    // used by errorf's %w and to tag system errors with a fixed identity.
    static Error withCause(std::string text, const Error& cause);

    // The full text, outermost context first.
    const std::string& message() const { return rep_->text; }
    // The wrapped cause, or nullptr.
    const Error* cause() const { return rep_->cause ? &*rep_->cause : nullptr; }

    // True when this error or any error it wraps is target itself.
    bool is(const Error& target) const;

    // Same identity (not just the same text).
    bool same(const Error& other) const { return rep_ == other.rep_; }

private:
    struct Rep {
        std::string text;
        std::shared_ptr<Error> cause;
    };
    explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
    std::shared_ptr<const Rep> rep_;
};

inline Error wrap(std::string context, const Error& cause) {
    return Error::wrap(std::move(context), cause);
}

inline bool is(const Error& err, const Error& target) { return err.is(target); }

template <class T>
using Result = std::expected<T, Error>;

// Success for a Result<void>.
inline Result<void> ok() { return {}; }

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}

// Identities shared by every layer that talks to the operating system.
extern const Error ErrNotExist;        // file or folder missing
extern const Error ErrCanceled;        // a stop was requested
extern const Error ErrDeadlineExceeded;// a deadline passed

// The calling thread's last system error code: errno natively, GetLastError()
// in the windows build. Read it right after the call that failed, before
// anything else runs: a log line, a close, a destructor or an allocation may
// change it.
int lastSysCode();
// Sets the calling thread's last system error code (errno / SetLastError).
void setLastSysCode(int code);

// An operating-system failure: message from the system, identity ErrNotExist
// when the code means "missing". Codes are errno on POSIX and GetLastError()
// values in the windows build. A code of 0 means the call failed without the
// system saying why: the text says that, naming call when given, and never
// reads "Success" (or the system's own word for it).
Error sysError(int code, std::string_view call = {});
// sysError of the calling thread's last error (errno / GetLastError()), read
// when this is called: call it first thing after the failed call.
Error lastSysError(std::string_view call = {});

// Keeps the calling thread's last system error across cleanup (a close, a
// free) so that a failure read afterwards is still the one that happened.
class KeepLastSysCode {
public:
    KeepLastSysCode() : code_(lastSysCode()) {}
    ~KeepLastSysCode() { setLastSysCode(code_); }
    KeepLastSysCode(const KeepLastSysCode&) = delete;
    KeepLastSysCode& operator=(const KeepLastSysCode&) = delete;

private:
    int code_;
};

}  // namespace velmora::base
