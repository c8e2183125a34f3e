#include <gtest/gtest.h>

#include <string>

#include "base/fs.h"
#include "lock_fixture.h"
#include "singleton/lock.h"

using namespace velmora;
using namespace velmora::singleton;
using velmora::singleton::testing::LockTest;

// Only sharing, lock and access errors mean another holder; the rest is a
// plain failure naming the path.
TEST_F(LockTest, OtherOpenFailureIsReportedWithPath) {
    const std::string path = base::joinPath(dir.path(), "agent?.lock");
    auto lock = Acquire(path);
    ASSERT_FALSE(lock);
    EXPECT_FALSE(lock.error().is(ErrAlreadyRunning));
    EXPECT_EQ(lock.error().message().rfind("no se pudo tomar el candado " + path + ": ", 0), 0u)
        << lock.error().message();
}

// A folder in place of the file is "otherwise denied".
TEST_F(LockTest, FolderInPlaceOfTheFileCountsAsHeld) {
    ASSERT_TRUE(base::mkdirAll(lockPath(), 0700));
    auto lock = Acquire(lockPath());
    ASSERT_FALSE(lock);
    EXPECT_TRUE(lock.error().is(ErrAlreadyRunning)) << lock.error().message();
}
