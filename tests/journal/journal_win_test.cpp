#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "base/text.h"
#include "journal/journal.h"
#include "journal_testutil.h"
#include "testutil.h"

using namespace velmora::journal;
using namespace velmora::journal::testing;
using velmora::testutil::TempDir;

// Another program (a backup, an editor) reading the journal must not break it:
// while its handle stays open a compaction may be refused (Wine refuses it;
// Windows with rename over open files does not), but appends go on, and once it
// lets go the next append compacts.
TEST(JournalWin, CompactionWithAnotherHandleOpen) {
    TempDir dir;
    const std::string path = dir.path() + "\\jobs.journal";
    std::string seed = line("live", "begin");
    for (int i = 0; i < 500; ++i) seed += line("old", "archive");
    writeBytes(path, seed);
    auto j = mustOpen(path);
    ASSERT_TRUE(j);

    HANDLE reader = CreateFileW(velmora::base::widen(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(j->MarkHandedToSpooler("live"));
    ASSERT_TRUE(j->Begin("t"));
    ASSERT_TRUE(j->Drop("t"));
    CloseHandle(reader);

    ASSERT_TRUE(j->Begin("next"));
    // Compacted either while the reader was open (then "t" and "next" follow)
    // or at this last append.
    const std::string content = readBytes(path);
    EXPECT_TRUE(content == line("live", "handed") + line("next", "begin") ||
                content == line("live", "handed") + line("t", "begin") + line("t", "drop") + line("next", "begin"))
        << content;
    EXPECT_EQ(entries(*j), (std::vector<Entry>{{"live", true}, {"next", false}}));
    ASSERT_TRUE(j->Close());

    auto again = mustOpen(path);
    ASSERT_TRUE(again);
    EXPECT_EQ(entries(*again), (std::vector<Entry>{{"live", true}, {"next", false}}));
}
