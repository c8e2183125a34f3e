/*
 * Checks Scoped, the owning handle wrapper, against FakeTraits, whose close records each handle in
 * closed, and then OsHandle on real invalid values. The cases cover every way ownership ends:
 * destruction, move, release, reset, out() and early close. They require exactly one close per
 * held handle, a close failure that still empties the wrapper, and cleanup that leaves the
 * thread's last system code as it was.
 */
#include "base/handle.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <vector>

using namespace velmora::base;

namespace {

#ifdef _WIN32
constexpr int kMissing = 2;    // ERROR_FILE_NOT_FOUND
constexpr int kBadHandle = 6;  // ERROR_INVALID_HANDLE
#else
constexpr int kMissing = ENOENT;
constexpr int kBadHandle = EBADF;
#endif

// A handle type whose closes are written down; 13 fails to close.
std::vector<int> closed;
constexpr int kFailsToClose = 13;

// 0 means no handle. close records the handle, overwrites the thread's last code, and fails only
// for kFailsToClose.
struct FakeTraits {
    static int invalid() { return 0; }
    static bool valid(int h) { return h != 0; }
    static Result<void> close(int h) {
        closed.push_back(h);
        setLastSysCode(kBadHandle);  // whatever the close leaves behind
        if (h == kFailsToClose) return fail("no se pudo cerrar");
        return ok();
    }
};
using Fake = Scoped<int, FakeTraits>;

}  // namespace

TEST(Scoped, ClosesEachHandleOnceOnEveryPath) {
    struct Case {
        const char* what;
        std::function<void()> run;
        std::vector<int> want;
    };
    const Case cases[] = {
        {"destroyed", [] { Fake a(1); }, {1}},
        {"moved: closed by its new owner only", [] { Fake a(1); Fake b(std::move(a)); }, {1}},
        {"moved over another", [] { Fake a(1), b(2); b = std::move(a); }, {2, 1}},
        {"released", [] { Fake a(1); EXPECT_EQ(a.release(), 1); }, {}},
        {"reset to another", [] { Fake a(1); a.reset(2); }, {1, 2}},
        {"filled again through out()", [] { Fake a(1); *a.out() = 2; }, {1, 2}},
        {"closed early, then destroyed", [] { Fake a(1); EXPECT_TRUE(a.close()); EXPECT_FALSE(a.valid()); }, {1}},
        {"none: nothing to close", [] { Fake a; EXPECT_TRUE(a.close()); }, {}},
    };
    // closed is shared by all cases, so it is cleared before each run. The want lists also fix the
    // order: moving a over b closes b's 2 at once and a's 1 at the end of scope.
    for (const auto& c : cases) {
        closed.clear();
        c.run();
        EXPECT_EQ(closed, c.want) << c.what;
    }
}

TEST(Scoped, ACloseFailureIsReportedAndTheHandleIsGoneAnyway) {
    closed.clear();
    Fake a(kFailsToClose);
    auto r = a.close();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no se pudo cerrar");
    EXPECT_FALSE(a.valid());
    // A second close on the emptied wrapper succeeds and closes nothing, so closed still holds one
    // entry.
    EXPECT_TRUE(a.close());
    EXPECT_EQ(closed, std::vector<int>{kFailsToClose});
}

// A handle closed on the way out of a failed call (a destructor, a reset)
// leaves the failure's code for whoever reads it next.
TEST(Scoped, CleanupKeepsTheThreadsLastError) {
    setLastSysCode(kMissing);
    { Fake a(kFailsToClose); }
    // The destructor's failing close set kBadHandle, yet the code set before it must still be
    // there.
    EXPECT_EQ(lastSysCode(), kMissing);
    Fake b(1);
    b.reset(2);
    EXPECT_EQ(lastSysCode(), kMissing);
    // lastSysError builds its error from that kept code, and the error is classed as ErrNotExist.
    EXPECT_TRUE(is(lastSysError("open"), ErrNotExist));
}

TEST(OsHandle, NoneValuesAndAClosingFailure) {
    EXPECT_FALSE(OsHandle().valid());
#ifdef _WIN32
    EXPECT_FALSE(OsHandle(reinterpret_cast<void*>(-1)).valid()) << "INVALID_HANDLE_VALUE holds nothing";
    OsHandle bad(reinterpret_cast<void*>(0x1234));
#else
    EXPECT_FALSE(OsHandle(-1).valid());
    OsHandle bad(1 << 20);  // beyond any descriptor this process has
#endif
    // Closing a value that names no open handle fails with the system's bad-handle message, and
    // the wrapper is empty afterwards.
    auto r = bad.close();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), sysError(kBadHandle).message());
    EXPECT_FALSE(bad.valid());
}
