#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "base/fs.h"
#include "lock_fixture.h"
#include "singleton/lock.h"

using namespace velmora;
using namespace velmora::singleton;
using velmora::singleton::testing::LockTest;

TEST_F(LockTest, CreatedFolderIsPrivate) {
    const std::string folder = base::joinPath(dir.path(), "Velmora", "print-agent");
    const mode_t old = ::umask(0);
    auto lock = Acquire(base::joinPath(folder, "agent.lock"));
    ::umask(old);
    ASSERT_TRUE(lock) << lock.error().message();
    for (const std::string& f : {base::joinPath(dir.path(), "Velmora"), folder}) {
        struct stat st {};
        ASSERT_EQ(::stat(f.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << f;
    }
}

TEST_F(LockTest, OtherOpenFailureIsReportedWithPath) {
    // A folder where the file should be.
    ASSERT_TRUE(base::mkdirAll(lockPath(), 0700));
    auto lock = Acquire(lockPath());
    ASSERT_FALSE(lock);
    EXPECT_FALSE(lock.error().is(ErrAlreadyRunning));
    EXPECT_EQ(lock.error().message().rfind("no se pudo tomar el candado " + lockPath() + ": ", 0), 0u)
        << lock.error().message();
}

// The update case: the old version starts the new one and then goes away
// (here: is killed). The new one must get the lock although the child of the
// old holder still runs.
TEST_F(LockTest, ChildOfKilledHolderDoesNotKeepTheLock) {
    std::string childPid;
    process::Process holder = startHolder("hold-child", &childPid);
    ASSERT_FALSE(::testing::Test::HasFailure());
    const pid_t child = static_cast<pid_t>(std::stol(childPid));
    ASSERT_GT(child, 0);

    EXPECT_FALSE(Acquire(lockPath()));
    ASSERT_TRUE(holder.kill());
    auto code = holder.wait();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 128 + SIGKILL);

    auto lock = Acquire(lockPath());
    EXPECT_TRUE(lock) << lock.error().message();
    EXPECT_EQ(::kill(child, 0), 0) << "the holder's child should still run";
    ::kill(child, SIGKILL);
}
