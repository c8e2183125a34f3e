// The swap and the rollback on a program that is running, as in a real update:
// the running file is only ever renamed, which both platforms allow.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.h"
#include "testutil.h"
#include "update/update.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace velmora::update {
namespace {

namespace fs = std::filesystem;

using testutil::selfDir;

#ifdef _WIN32
constexpr const char* kHelper = "process_helper.exe";
#else
constexpr const char* kHelper = "process_helper";
#endif

TEST(Running, SwapAndRollbackAroundARunningProgram) {
    testutil::TempDir dir;
    Paths p = PathsFor((dir.fs() / "agente.exe").string());
    fs::copy_file(selfDir() / kHelper, p.exe);
    fs::permissions(p.exe, fs::perms::owner_all);
    const std::string running = testutil::readAll(p.exe);
    ASSERT_TRUE(base::writeFile(p.newExe, "nueva", 0700));

    auto proc = StartDetached(p.exe, {"sleep", "30000"});
    ASSERT_TRUE(proc) << proc.error().message();
    auto still = proc->waitFor(std::chrono::milliseconds(200));
    ASSERT_TRUE(still);
    ASSERT_FALSE(still->has_value()) << "the program ended at once";

    auto r = Swap(p.exe, p.newExe, p.oldExe);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(testutil::readAll(p.exe), "nueva");
    EXPECT_EQ(testutil::readAll(p.oldExe), running);
    EXPECT_FALSE(base::exists(p.newExe));

    // Still running: the rollback renames it back in place.
    r = Rollback(p.exe, p.newExe, p.oldExe);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(testutil::readAll(p.exe), running);
    EXPECT_FALSE(base::exists(p.newExe));
    EXPECT_FALSE(base::exists(p.oldExe));

    ASSERT_TRUE(proc->kill());
    ASSERT_TRUE(proc->wait());
    ASSERT_TRUE(proc->kill()) << "killing an ended process counts as success";
}

}  // namespace
}  // namespace velmora::update
