#include "base/error.h"

#include <gtest/gtest.h>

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
