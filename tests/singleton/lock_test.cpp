/*
 * Checks the single-instance lock from outside. Acquire returns either a Lock holding the file at
 * the given path or an error, and ErrAlreadyRunning separates a held lock from other failures such
 * as a bad path or a folder that cannot be made. The tests take the lock in this process, in
 * helper processes started through the fixture, and across moves, releases and destruction. They
 * match only the start of error messages, so the failing path must follow the fixed text. Each
 * test works in the fixture's fresh folder, so no state passes between tests.
 */
#include "singleton/lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/fs.h"
#include "lock_fixture.h"

using namespace velmora;
using namespace velmora::singleton;
using velmora::singleton::testing::LockTest;
namespace st = velmora::singleton::testing;
namespace fs = std::filesystem;

// The refusal goes by path, not by process: here the same process already holds the first lock.
TEST_F(LockTest, SecondAcquireInThisProcessIsRefusedUntilRelease) {
    auto first = Acquire(lockPath());
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(first->held());

    auto second = Acquire(lockPath());
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is(ErrAlreadyRunning));
    EXPECT_EQ(second.error().message(), "ya hay otra copia del agente corriendo en esta computadora");

    // Release succeeds and clears held(), and only after that can the third Acquire succeed.
    EXPECT_TRUE(first->Release());
    EXPECT_FALSE(first->held());
    auto third = Acquire(lockPath());
    ASSERT_TRUE(third) << third.error().message();
    // The file is kept for the next run.
    EXPECT_TRUE(base::exists(lockPath()));
}

// Release must report success on a default-constructed Lock and on one already released, so
// callers need not check held() first.
TEST_F(LockTest, ReleaseIsIdempotentAndFineOnNoLock) {
    Lock none;
    EXPECT_FALSE(none.held());
    EXPECT_TRUE(none.Release());

    auto lock = Acquire(lockPath());
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_TRUE(lock->Release());
    EXPECT_TRUE(lock->Release());
}

TEST_F(LockTest, MovingKeepsOneHolderAndDestructionReleases) {
    {
        auto lock = Acquire(lockPath());
        ASSERT_TRUE(lock) << lock.error().message();
        // The inner Acquire shows the move did not release the file. Leaving the block destroys
        // moved, which must release it, or the Acquire after the block fails.
        Lock moved = std::move(*lock);
        EXPECT_FALSE(lock->held());
        EXPECT_TRUE(lock->Release());  // the moved-from lock closes nothing
        EXPECT_TRUE(moved.held());
        EXPECT_FALSE(Acquire(lockPath()));
    }
    auto again = Acquire(lockPath());
    EXPECT_TRUE(again) << again.error().message();

    // Assigning over a held lock releases the old one.
    Lock target = std::move(*again);
    // Move-assigning an empty Lock drops the held one; without that release the next Acquire would
    // be refused.
    target = Lock();
    EXPECT_TRUE(Acquire(lockPath()));
}

TEST_F(LockTest, LeftoverFileIsReusedAndEmptied) {
    // The value_or(99) below makes a failed size read fail the check instead of passing it.
    ASSERT_TRUE(base::writeFile(lockPath(), "leftover", 0600));
    auto lock = Acquire(lockPath());
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_EQ(base::fileSize(lockPath()).value_or(99), 0u);
}

TEST_F(LockTest, MissingFoldersAreCreated) {
    const std::string folder = base::joinPath(dir.path(), "Velmora", "print-agent");
    auto lock = Acquire(base::joinPath(folder, "agent.lock"));
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_TRUE(base::isDir(folder));
    EXPECT_TRUE(base::exists(base::joinPath(folder, "agent.lock")));
}

TEST_F(LockTest, FolderThatCannotBeMadeIsReported) {
    // A regular file stands where a folder is needed, so making "file/sub" fails; the message must
    // name that folder, not the lock file.
    const std::string blocker = base::joinPath(dir.path(), "file");
    ASSERT_TRUE(base::writeFile(blocker, "", 0600));
    const std::string folder = base::joinPath(blocker, "sub");
    auto lock = Acquire(base::joinPath(folder, "agent.lock"));
    ASSERT_FALSE(lock);
    EXPECT_FALSE(lock.error().is(ErrAlreadyRunning));
    EXPECT_EQ(lock.error().message().rfind("no se pudo crear " + folder + ": ", 0), 0u) << lock.error().message();
}

TEST_F(LockTest, NulInPathIsRefusedWithoutTouchingAnotherFile) {
    struct Case {
        const char* name;
        std::string path;
        std::string prefix;
    };
    // The explicit lengths keep the embedded NUL; built from a plain C string, these would stop at
    // "agent" and "a" and be valid paths.
    const std::string inName = base::joinPath(dir.path(), std::string("agent\0x.lock", 12));
    const std::string nulDir = base::joinPath(dir.path(), std::string("a\0b", 3));
    const Case cases[] = {
        {"in the file name", inName, "ruta de candado inválida " + inName + ": "},
        {"in the folder", base::joinPath(nulDir, "agent.lock"), "no se pudo crear " + nulDir + ": "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto lock = Acquire(c.path);
        ASSERT_FALSE(lock);
        EXPECT_FALSE(lock.error().is(ErrAlreadyRunning));
        EXPECT_EQ(lock.error().message().rfind(c.prefix, 0), 0u) << lock.error().message();
    }
    // The text before the NUL must not have been used as a path.
    EXPECT_FALSE(base::exists(base::joinPath(dir.path(), "agent")));
    EXPECT_FALSE(base::exists(base::joinPath(dir.path(), "a")));
}

TEST_F(LockTest, ReadOnlyFileCountsAsHeld) {
    ASSERT_TRUE(base::writeFile(lockPath(), "", 0400));
    ASSERT_TRUE(base::chmod(lockPath(), 0400));
    // If this user can still open the file for appending, the bits prove nothing, so they are
    // restored and the test is skipped.
    if (std::ofstream(fs::path(lockPath()), std::ios::app).is_open()) {
        ASSERT_TRUE(base::chmod(lockPath(), 0600));
        // Root, natively or under Wine.
        GTEST_SKIP() << "read-only files are writable for this user";
    }
    auto lock = Acquire(lockPath());
    // The result is captured before any expectation, so the chmod below runs even when the check
    // fails.
    const bool refused = !lock && lock.error().is(ErrAlreadyRunning);
    ASSERT_TRUE(base::chmod(lockPath(), 0600));  // so the folder can be removed
    EXPECT_TRUE(refused) << (lock ? "taken" : lock.error().message());
}

TEST_F(LockTest, OtherProcessIsRefusedWhileHeldHere) {
    auto lock = Acquire(lockPath());
    ASSERT_TRUE(lock) << lock.error().message();
    // The helper exits with kAlreadyRunning (10) while the lock is held here and with kTaken (0)
    // after release.
    EXPECT_EQ(tryInOtherProcess(), st::kAlreadyRunning);
    ASSERT_TRUE(lock->Release());
    EXPECT_EQ(tryInOtherProcess(), st::kTaken);
}

TEST_F(LockTest, HolderInOtherProcessRefusesUsUntilKilled) {
    process::Process holder = startHolder("hold");
    // startHolder reports problems only through ADD_FAILURE and returns an empty Process, so
    // HasFailure is the signal to stop.
    ASSERT_FALSE(::testing::Test::HasFailure());

    auto lock = Acquire(lockPath());
    ASSERT_FALSE(lock);
    EXPECT_TRUE(lock.error().is(ErrAlreadyRunning)) << lock.error().message();

    // A crash leaves no stale lock behind.
    ASSERT_TRUE(holder.kill());
    ASSERT_TRUE(holder.wait());
    // The holder is killed without any cleanup of its own, so the lock must be freed when the
    // operating system ends the process.
    auto after = Acquire(lockPath());
    EXPECT_TRUE(after) << after.error().message();
}

TEST_F(LockTest, ChildStartedWhileHeldDoesNotKeepTheLock) {
    auto lock = Acquire(lockPath());
    ASSERT_TRUE(lock) << lock.error().message();
    auto child = process::start(st::helperCmd({"sleep", "600000"}));
    ASSERT_TRUE(child) << child.error().message();

    ASSERT_TRUE(lock->Release());
    auto again = Acquire(lockPath());
    EXPECT_TRUE(again) << again.error().message();
    // Still running: it was the child's copy of the handle, if any, that mattered.
    auto ended = child->waitFor(std::chrono::milliseconds(0));
    // A zero wait asks whether the child has already ended; it must still run, or the successful
    // Acquire would say nothing about a copy of the handle in the child.
    EXPECT_TRUE(ended && !*ended);
    EXPECT_TRUE(child->kill());
    EXPECT_TRUE(child->wait());
}
