#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "base/format.h"

using namespace velmora::base;

namespace {
const Error ErrFixed("condición fija");
}

TEST(Error, IdentitySurvivesTwoWraps) {
    Error inner = wrap("no se pudo leer x", ErrFixed);
    Error outer = errorf("paso dos: %w", inner);
    EXPECT_EQ(outer.message(), "paso dos: no se pudo leer x: condición fija");
    EXPECT_TRUE(is(outer, ErrFixed));
    EXPECT_TRUE(is(outer, inner));
    // Same text, different identity.
    EXPECT_FALSE(is(outer, Error("condición fija")));
    EXPECT_FALSE(is(ErrFixed, outer));
}

TEST(Error, SystemErrorsCarryNotExist) {
    EXPECT_TRUE(is(wrap("abrir", sysError(
#ifdef _WIN32
                                     2
#else
                                     ENOENT
#endif
                                     )),
                   ErrNotExist));
}

TEST(Format, Verbs) {
    Error e("falló");
    EXPECT_EQ(textf("%s=%d %v %q %%", "a", -3, e, "x\"y"), "a=-3 falló \"x\\\"y\" %");
    EXPECT_EQ(textf("reintento en %s", std::chrono::seconds(15)), "reintento en 15s");
    EXPECT_EQ(textf("%s", std::chrono::milliseconds(1500)), "1.5s");
    EXPECT_EQ(textf("%s", std::chrono::seconds(120)), "2m0s");
    EXPECT_EQ(textf("%s", std::chrono::milliseconds(250)), "250ms");
    EXPECT_EQ(textf("%s %s", "solo"), "solo %!s(MISSING)");
    Error plainErr = errorf("sin causa %v", e);
    EXPECT_FALSE(is(plainErr, e));
}

namespace {
#ifdef _WIN32
constexpr int kMissing = 2;    // ERROR_FILE_NOT_FOUND
constexpr int kBadHandle = 6;  // ERROR_INVALID_HANDLE
#else
constexpr int kMissing = ENOENT;
constexpr int kBadHandle = EBADF;
#endif

bool saysSuccess(const std::string& text) {
    return text.find("Success") != std::string::npos || text.find("correctamente") != std::string::npos;
}
}  // namespace

// A failed call whose code the system left at 0 is named, with no reason made
// up; a real code keeps the system's message and identity.
TEST(Error, SystemErrorTexts) {
    struct Case {
        const char* what;
        Error got;
        std::string want;  // empty: the system's message, whatever its language
        bool notExist;
    };
    const Case cases[] = {
        {"no code, call named", sysError(0, "EnumJobsW"), "EnumJobsW falló sin que el sistema diera el motivo", false},
        {"no code, no call", sysError(0), "el sistema no dio el motivo del error", false},
        {"missing, call named", sysError(kMissing, "open"), "", true},
        {"bad handle", sysError(kBadHandle), "", false},
    };
    for (const auto& c : cases) {
        const std::string& text = c.got.message();
        EXPECT_FALSE(text.empty()) << c.what;
        EXPECT_FALSE(saysSuccess(text)) << c.what << ": " << text;
        if (!c.want.empty()) {
            EXPECT_EQ(text, c.want) << c.what;
        }
        EXPECT_EQ(is(c.got, ErrNotExist), c.notExist) << c.what << ": " << text;
    }
}

// The code is read when lastSysError is called; cleanup kept behind
// KeepLastSysCode cannot change what a later read sees.
TEST(Error, LastErrorIsReadAtTheFailure) {
    setLastSysCode(kMissing);
    const Error first = lastSysError("open");
    setLastSysCode(0);
    EXPECT_TRUE(is(first, ErrNotExist)) << first.message();
    EXPECT_EQ(lastSysError("open").message(), "open falló sin que el sistema diera el motivo");

    setLastSysCode(kMissing);
    {
        KeepLastSysCode keep;
        setLastSysCode(kBadHandle);  // a close on the way out
        setLastSysCode(0);           // a call that succeeded
    }
    EXPECT_EQ(lastSysCode(), kMissing);
}
