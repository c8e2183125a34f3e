/*
 * Checks that autostart::exePath gives this test binary's absolute, existing path, and that Enable
 * passes an error from its exe-path supplier back as the very same error.
 */
#include "autostart/autostart.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace velmora;

TEST(Autostart, ExePathIsThisTestProgram) {
    auto path = autostart::exePath();
    ASSERT_TRUE(path.has_value()) << path.error().message();
    const std::filesystem::path p(*path);
    EXPECT_TRUE(p.is_absolute()) << *path;
    EXPECT_EQ(p.stem().string(), "test_autostart") << *path;
    EXPECT_TRUE(std::filesystem::exists(p)) << *path;
}

TEST(Autostart, ExePathErrorIsReturnedUnchanged) {
    const base::Error cause("sin ruta");
    // The supplier fails on purpose, and same() compares identity rather than text, so Enable must
    // return this error object's identity untouched.
    auto res = autostart::Enable([&]() -> base::Result<std::string> { return base::fail(cause); });
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(res.error().same(cause));
}
