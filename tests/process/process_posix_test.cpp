/*
 * Checks two POSIX behaviours of started children: the detach flags make the child lead its own
 * session, and children whose handles are dropped are reaped once they end.
 */
#include "process/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <signal.h>

using namespace velmora::base;
using namespace velmora::process;

TEST(ProcessPosix, DetachedChildLeadsItsOwnSession) {
    // The helper is found beside this test binary through /proc/self/exe.
    const std::string helper = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "process_helper").string();
    for (uint32_t flags : {0u, kDetachedProcess, kCreateNewProcessGroup, kCreateNoWindow}) {
        auto p = start(Command{helper, {"sleep", "60000"}, flags, false, {}});
        ASSERT_TRUE(p) << p.error().message();
        const pid_t pid = static_cast<pid_t>(p->pid());
        // Only kDetachedProcess and kCreateNewProcessGroup should give a new session; 0 and
        // kCreateNoWindow should not.
        const bool detached = flags & (kDetachedProcess | kCreateNewProcessGroup);
        // setsid runs in the child before exec; give it the moment it needs.
        pid_t sid = -1;
        // Up to 200 tries of 5 ms, about one second; a child that is not detached is checked once.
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

// A child dropped before it ended is reaped once it ends (no zombie left),
// and one still running is left alone meanwhile.
TEST(ProcessPosix, DroppedChildrenLeaveNoZombie) {
    const std::string helper = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "process_helper").string();
    auto state = [](pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(in, line);
        auto close = line.rfind(')');
        // The state letter is the field after the last ')', since the command name may hold
        // parentheses; '-' means the process is gone.
        return close == std::string::npos || close + 2 >= line.size() ? '-' : line[close + 2];
    };
    pid_t quick, slow;
    {
        // Both handles are dropped at the end of this block while the children may still run.
        auto a = start(Command{helper, {"sleep", "0"}, 0, false, {}});
        auto b = start(Command{helper, {"sleep", "60000"}, 0, false, {}});
        ASSERT_TRUE(a && b);
        quick = static_cast<pid_t>(a->pid());
        slow = static_cast<pid_t>(b->pid());
    }
    // Up to 500 waits of 10 ms, five seconds in all.
    for (int i = 0; i < 500 && state(quick) != '-'; ++i) usleep(10000);
    EXPECT_EQ(state(quick), '-');  // gone, not 'Z'
    EXPECT_NE(state(slow), '-');
    EXPECT_NE(state(slow), 'Z');
    ::kill(slow, SIGKILL);
    for (int i = 0; i < 500 && state(slow) != '-'; ++i) usleep(10000);
    EXPECT_EQ(state(slow), '-');
}
