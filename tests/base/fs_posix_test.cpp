// The agent folder as others may have left it, and links where the agent's own
// files belong.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/fs.h"
#include "base/log.h"
#include "testutil.h"

using namespace velmora::base;
using velmora::testutil::TempDir;

namespace {

std::string slurp(const std::string& path) { return readFile(path).value_or("<unreadable>"); }

uid_t nobodyUid() {
    const passwd* pw = ::getpwnam("nobody");
    return pw != nullptr ? pw->pw_uid : 0;
}

}  // namespace

TEST(FsPosix, PrivateFolderTable) {
    struct Row {
        const char* name;
        mode_t mode;         // of the folder
        mode_t parentMode;   // of the folder above it
        bool otherOwner;     // the folder is nobody's (root only)
        bool otherParent;    // the folder above is nobody's (root only)
        const char* refusal;  // words of the refusal; null when accepted
    } rows[] = {
        {"own 0700", 0700, 0755, false, false, nullptr},
        {"own 0755", 0755, 0755, false, false, nullptr},
        {"own 0777", 0777, 0755, false, false, "chmod 700"},
        {"own 0770", 0770, 0755, false, false, "chmod 700"},
        {"own 0702", 0702, 0755, false, false, "chmod 700"},
        {"above writable by all", 0700, 0777, false, false, "chmod go-w"},
        {"above writable by all, sticky", 0700, 01777, false, false, nullptr},
        {"another user's, 0777", 0777, 0755, true, false, "es de otro usuario"},
        {"another user's, 0700", 0700, 0755, true, false, "es de otro usuario"},
        {"above is another user's", 0700, 0755, false, true, "es de otro usuario"},
    };
    const bool root = ::geteuid() == 0 && nobodyUid() != 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        if ((r.otherOwner || r.otherParent) && !root) {
            std::printf("skip %s: needs root to make a folder of another user\n", r.name);
            continue;
        }
        TempDir tmp;
        const std::string above = tmp.path() + "/Velmora";
        const std::string folder = above + "/print-agent";
        ASSERT_TRUE(mkdirAll(folder, 0700));
        ASSERT_EQ(::chmod(folder.c_str(), r.mode), 0);
        ASSERT_EQ(::chmod(above.c_str(), r.parentMode), 0);
        if (r.otherOwner) {
            ASSERT_EQ(::chown(folder.c_str(), nobodyUid(), nobodyUid()), 0);
        }
        if (r.otherParent) {
            ASSERT_EQ(::chown(above.c_str(), nobodyUid(), nobodyUid()), 0);
        }

        auto got = checkPrivateFolder(folder);
        if (r.refusal == nullptr) {
            EXPECT_TRUE(got) << got.error().message();
            continue;
        }
        ASSERT_FALSE(got);
        EXPECT_TRUE(is(got.error(), ErrUnsafeFolder));
        EXPECT_NE(got.error().message().find(folder), std::string::npos) << got.error().message();
        EXPECT_NE(got.error().message().find(r.refusal), std::string::npos) << got.error().message();
    }
}

TEST(FsPosix, PrivateFolderIsJudgedWhereItReallyIs) {
    TempDir tmp;
    const std::string good = tmp.path() + "/good";
    const std::string open = tmp.path() + "/open";
    ASSERT_TRUE(mkdirAll(good, 0700));
    ASSERT_TRUE(mkdirAll(open, 0700));
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    std::filesystem::create_directory_symlink(good, tmp.path() + "/to-good");
    std::filesystem::create_directory_symlink(open, tmp.path() + "/to-open");

    EXPECT_TRUE(checkPrivateFolder(tmp.path() + "/to-good"));
    auto viaLink = checkPrivateFolder(tmp.path() + "/to-open");
    ASSERT_FALSE(viaLink);
    EXPECT_TRUE(is(viaLink.error(), ErrUnsafeFolder));
    // Missing is not "unsafe": the caller creates it.
    auto missing = checkPrivateFolder(tmp.path() + "/none");
    ASSERT_FALSE(missing);
    EXPECT_FALSE(is(missing.error(), ErrUnsafeFolder));
    EXPECT_TRUE(is(missing.error(), ErrNotExist));

    // makePrivateFolder creates 0700, and refuses what it finds open.
    ASSERT_TRUE(makePrivateFolder(tmp.path() + "/new/print-agent"));
    struct stat st {};
    ASSERT_EQ(::stat((tmp.path() + "/new/print-agent").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(makePrivateFolder(open));
}

// Each way the agent opens a file in its folder, with a link in its place.
TEST(FsPosix, AgentFilesAreNeverOpenedThroughALink) {
    TempDir tmp;
    const std::string victim = tmp.path() + "/victim";
    ASSERT_TRUE(writeFile(victim, "de otro usuario\n", 0644));
    const std::string link = tmp.path() + "/agent.log";
    std::filesystem::create_symlink(victim, link);

    EXPECT_FALSE(readFile(link));
    EXPECT_FALSE(writeFile(link, "pisado\n", 0600));
    EXPECT_FALSE(FileSink::open(link));
    EXPECT_EQ(slurp(victim), "de otro usuario\n");
    // Replacing the name replaces the link itself, never what it points at.
    EXPECT_TRUE(writeFileAtomic(link, "propio\n", 0600));
    EXPECT_EQ(slurp(link), "propio\n");
    EXPECT_EQ(slurp(victim), "de otro usuario\n");
}
