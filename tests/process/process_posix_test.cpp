#include "process/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

using namespace velmora::base;
using namespace velmora::process;

TEST(ProcessPosix, DetachedChildLeadsItsOwnSession) {
    const std::string helper = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "process_helper").string();
    for (uint32_t flags : {0u, kDetachedProcess, kCreateNewProcessGroup, kCreateNoWindow}) {
        auto p = start(Command{helper, {"sleep", "60000"}, flags, false, {}});
        ASSERT_TRUE(p) << p.error().message();
        const pid_t pid = static_cast<pid_t>(p->pid());
        const bool detached = flags & (kDetachedProcess | kCreateNewProcessGroup);
        // setsid runs in the child before exec; give it the moment it needs.
        pid_t sid = -1;
        for (int i = 0; i < 200; ++i) {
            sid = ::getsid(pid);
            if (!detached || sid == pid) break;
            usleep(5000);
        }
        EXPECT_EQ(sid == pid, detached) << flags;
        ASSERT_TRUE(p->kill());
        ASSERT_TRUE(p->wait());
    }
}
