/*
 * Tests of the job journal through Open or mustOpen, the appends Begin, MarkHandedToSpooler and
 * Drop, and Close, read back with entries. Most tests seed the file with writeBytes and open it.
 * They check the entries in memory, then close and reopen to show that replaying the file gives
 * the same list. Replay keeps one copy per "begin", so a job id can appear several times, and each
 * copy keeps its own handed state. Appends add one line each, and at five hundred superseded lines
 * the journal rewrites the file down to its live copies.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "journal/journal.h"
#include "journal_testutil.h"
#include "testutil.h"

using namespace velmora::journal;
using namespace velmora::journal::testing;
using velmora::testutil::TempDir;

namespace {

// The line-length limit used below: a line of exactly kMiB bytes is still read, and one byte more
// makes the line be passed over.
constexpr size_t kMiB = 1024 * 1024;

// Each test gets a fresh temporary folder. path is declared after dir because members are
// initialized in declaration order, and path reads dir.path().
class JournalTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir.path() + "/jobs.journal";
};

// Builds a seed of n identical lines, for example 500 "archive" lines to reach the compaction
// threshold. An n of zero gives an empty string.
std::string repeat(std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace

// Each case replaces the whole file and opens it anew, so no case sees the lines of another.
// "Handed goes to the oldest copy" traces as begin, begin, handed: the first copy turns handed,
// giving {a,true},{a,false}.
TEST_F(JournalTest, ReplayRules) {
    struct Case {
        const char* name;
        std::string content;
        std::vector<Entry> want;
    };
    const std::string longId(100 * 1024, 'x');  // longer than the first read
    const std::vector<Case> cases = {
        {"empty file", "", {}},
        {"a job handed out again is a copy of its own",
         line("a", "begin") + line("a", "handed") + line("a", "begin"), {{"a", true}, {"a", false}}},
        {"handed goes to the oldest copy not yet handed",
         line("a", "begin") + line("a", "begin") + line("a", "handed"), {{"a", true}, {"a", false}}},
        {"a second handed for a handed job changes nothing",
         line("a", "begin") + line("a", "handed") + line("a", "handed"), {{"a", true}}},
        {"drop forgets the oldest copy",
         line("a", "begin") + line("a", "handed") + line("a", "begin") + line("a", "drop"), {{"a", false}}},
        {"drop with handed false forgets the oldest copy not handed",
         line("a", "begin") + line("a", "handed") + line("a", "begin") +
             "{\"jobId\":\"a\",\"op\":\"drop\",\"handed\":false}\n",
         {{"a", true}}},
        {"handed alone makes a known, handed job", line("a", "handed"), {{"a", true}}},
        {"drop of an unknown id changes nothing", line("x", "drop") + line("a", "begin"), {{"a", false}}},
        {"a dropped job begun again goes last",
         line("a", "begin") + line("b", "begin") + line("a", "drop") + line("a", "begin"),
         {{"b", false}, {"a", false}}},
        {"begin A, begin B, handed A, drop B",
         line("A", "begin") + line("B", "begin") + line("A", "handed") + line("B", "drop"), {{"A", true}}},
        {"unknown op changes nothing", line("a", "archive") + line("b", "begin"), {{"b", false}}},
        {"lines that are not records are skipped",
         "\n\r\nnot json\n{\"op\":\"begin\"}\n{\"jobId\":\"\",\"op\":\"begin\"}\n"
         "{\"jobId\":5,\"op\":\"begin\"}\nnull\n[1]\n\"a\"\n{\"jobId\":\"q\"}garbage\n" +
             line("a", "begin"),
         {{"a", false}}},
        {"carriage returns before line feeds", "{\"jobId\":\"a\",\"op\":\"begin\"}\r\n{\"jobId\":\"a\",\"op\":\"handed\"}\r\n",
         {{"a", true}}},
        {"keys in any case, unknown keys ignored", "{\"JOBID\":\"a\",\"Op\":\"handed\",\"extra\":[1]}\n",
         {{"a", true}}},
        {"an exact key wins over one in another case", "{\"jobid\":\"x\",\"jobId\":\"a\",\"op\":\"begin\"}\n",
         {{"a", false}}},
        {"a torn last line is passed over", line("a", "begin") + "{\"jobId\":\"b\",\"op\":\"beg", {{"a", false}}},
        {"a whole last line needs no line feed", line("a", "begin") + "{\"jobId\":\"b\",\"op\":\"handed\"}",
         {{"a", false}, {"b", true}}},
        {"a line longer than one read", line(longId, "begin") + line("b", "begin"), {{longId, false}, {"b", false}}},
        {"a line of exactly 1 MiB is read", std::string(kMiB, 'x') + "\n" + line("a", "begin"), {{"a", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // writeBytes overwrites rather than appends, which keeps the cases independent inside the
        // one loop.
        writeBytes(path, c.content);
        auto j = mustOpen(path);
        ASSERT_TRUE(j);
        EXPECT_EQ(entries(*j), c.want);
    }
}

// An over-long line is dropped as a whole, up to its line feed. In "zeros glued to the next
// record" the b record shares the zeros' line and is lost, while c on the following line survives.
TEST_F(JournalTest, LinesOverOneMiBArePassedOverLikeTornOnes) {
    // A job id from before ids were bounded, or the zeros a power cut leaves:
    // the agent must still start, with every complete record.
    const std::string zeros(kMiB + 5, '\0');
    const std::string huge = line(std::string(kMiB + 1, 'x'), "begin");
    struct Case {
        const char* name;
        std::string content;
        std::vector<Entry> want;
    };
    const Case cases[] = {
        {"an over-long record between two", line("a", "begin") + huge + line("b", "begin"), {{"a", false}, {"b", false}}},
        {"zeros then records", zeros + "\n" + line("a", "handed"), {{"a", true}}},
        {"zeros glued to the next record", line("a", "begin") + zeros + line("b", "begin") + line("c", "begin"),
         {{"a", false}, {"c", false}}},
        {"zeros at the end", line("a", "begin") + zeros, {{"a", false}}},
        {"several megabytes of one line", line("a", "begin") + std::string(3 * kMiB, 'y') + "\n" + line("b", "begin"),
         {{"a", false}, {"b", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(path, c.content);
        auto j = mustOpen(path);
        ASSERT_TRUE(j);
        EXPECT_EQ(entries(*j), c.want);
        // A new record lands on a line of its own and is read back.
        ASSERT_TRUE(j->Begin("n"));
        ASSERT_TRUE(j->Close());
        auto again = mustOpen(path);
        ASSERT_TRUE(again);
        auto want = c.want;
        want.push_back({"n", false});
        EXPECT_EQ(entries(*again), want);
    }
}

// An id of exactly kMaxJobID bytes is accepted; one byte more is refused with ErrLongJobID.
TEST_F(JournalTest, JobIdsAreBounded) {
    auto j = mustOpen(path);
    ASSERT_TRUE(j);
    EXPECT_TRUE(j->Begin(std::string(kMaxJobID, 'a')));
    using Op = velmora::base::Result<void> (Journal::*)(std::string_view);
    // Both appends are called through a member pointer of the same signature, so each is checked
    // against the same bound in one loop.
    for (Op op : {static_cast<Op>(&Journal::Begin), static_cast<Op>(&Journal::MarkHandedToSpooler)}) {
        auto r = ((*j).*op)(std::string(kMaxJobID + 1, 'b'));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(ErrLongJobID));
    }
    // The refused ids leave neither a line nor an entry behind: only the accepted copy is listed.
    EXPECT_EQ(entries(*j), (std::vector<Entry>{{std::string(kMaxJobID, 'a'), false}}));
}

TEST_F(JournalTest, EveryCopyOfAJobHandedOutAgainKeepsItsOwnState) {
    auto j = mustOpen(path);
    ASSERT_TRUE(j);
    // X: the first copy printed, the second not yet. Y: the first copy's print
    // failed (never handed), the second printed.
    ASSERT_TRUE(j->Begin("X"));
    ASSERT_TRUE(j->MarkHandedToSpooler("X"));
    ASSERT_TRUE(j->Begin("Y"));
    ASSERT_TRUE(j->Begin("X"));
    ASSERT_TRUE(j->Begin("Y"));
    ASSERT_TRUE(j->MarkHandedToSpooler("Y"));
    // MarkHandedToSpooler("Y") marks the oldest Y copy not yet handed, which is the first one.
    // That is why Y shows true at the second place and false at the last.
    const std::vector<Entry> both = {{"X", true}, {"Y", true}, {"X", false}, {"Y", false}};
    EXPECT_EQ(entries(*j), both);

    // A crash now: each copy comes back with its own truth.
    ASSERT_TRUE(j->Close());
    j = mustOpen(path);
    ASSERT_TRUE(j);
    EXPECT_EQ(entries(*j), both);

    // The server acknowledges the failed first copy of Y: the printed copy stays.
    ASSERT_TRUE(j->Drop("Y", false));
    // And the printed first copy of X: the second, not printed, stays.
    ASSERT_TRUE(j->Drop("X", true));
    // Drop("Y", false) removed the unhanded Y at the end, and Drop("X", true) removed the handed X
    // at the front. The two copies left keep their original order.
    const std::vector<Entry> left = {{"X", false}, {"Y", true}};
    EXPECT_EQ(entries(*j), left);
    ASSERT_TRUE(j->Close());
    j = mustOpen(path);
    ASSERT_TRUE(j);
    EXPECT_EQ(entries(*j), left);
    // With one copy left, a drop line is written as it always was.
    ASSERT_TRUE(j->Drop("Y", true));
    // With a single Y copy left, the drop line carries no "handed" member and matches the plain
    // line built by line("Y","drop").
    EXPECT_TRUE(readBytes(path).ends_with(line("Y", "drop")));
}

TEST_F(JournalTest, CompactionKeepsEveryCopy) {
    // The seed holds three X copies, the first two handed, plus Z. It then adds 250 begin/drop
    // pairs that are all superseded.
    std::string seed = line("X", "begin") + line("X", "handed") + line("X", "begin") + line("X", "handed") +
                       line("X", "begin") + line("Z", "begin");
    for (int i = 0; i < 250; ++i) seed += line("t" + std::to_string(i), "begin") + line("t" + std::to_string(i), "drop");
    writeBytes(path, seed);
    auto j = mustOpen(path);
    ASSERT_TRUE(j);
    const std::vector<Entry> want = {{"X", true}, {"X", true}, {"X", false}, {"Z", false}, {"W", false}};
    ASSERT_TRUE(j->Begin("W"));  // brings the superseded lines past 500
    // After compaction the file holds one line per live copy, five here, so it is far under ten
    // lines.
    EXPECT_LT(countLines(path), 10u);
    EXPECT_EQ(entries(*j), want);
    ASSERT_TRUE(j->Close());
    j = mustOpen(path);
    ASSERT_TRUE(j);
    EXPECT_EQ(entries(*j), want);
}

// Every change that alters the state appends exactly one line in call order, and a Drop of an
// unknown id appends none.
TEST_F(JournalTest, AppendsOneLinePerChangeAndReplaysThem) {
    const std::string odd = "pedido \"7\" ñandú";
    {
        auto j = mustOpen(path);
        ASSERT_TRUE(j);
        ASSERT_TRUE(j->Begin("A"));
        ASSERT_TRUE(j->Begin("B"));
        ASSERT_TRUE(j->MarkHandedToSpooler("A"));
        ASSERT_TRUE(j->Drop("B"));
        ASSERT_TRUE(j->Drop("never-begun"));  // writes nothing
        ASSERT_TRUE(j->Begin(odd));
        EXPECT_EQ(entries(*j), (std::vector<Entry>{{"A", true}, {odd, false}}));
        ASSERT_TRUE(j->Close());
    }
    // Quotes in the id are escaped in the JSON line, while the non-ASCII letters are written as
    // their raw UTF-8 bytes.
    EXPECT_EQ(readBytes(path), line("A", "begin") + line("B", "begin") + line("A", "handed") + line("B", "drop") +
                                   "{\"jobId\":\"pedido \\\"7\\\" ñandú\",\"op\":\"begin\"}\n");
    auto j = mustOpen(path);
    ASSERT_TRUE(j);
    EXPECT_EQ(entries(*j), (std::vector<Entry>{{"A", true}, {odd, false}}));
}

// Both Begin and MarkHandedToSpooler refuse an empty id with ErrEmptyJobID.
TEST_F(JournalTest, EmptyIdsAreRefused) {
    auto j = mustOpen(path);
    ASSERT_TRUE(j);
    for (auto r : {j->Begin(""), j->MarkHandedToSpooler("")}) {
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().is(ErrEmptyJobID));
        EXPECT_EQ(r.error().message(), "el diario no acepta un trabajo sin id");
    }
    // Drop of an empty id succeeds without writing, since no such job can be known. That is why
    // the file stays empty.
    EXPECT_TRUE(j->Drop(""));  // never known, so nothing to drop
    EXPECT_EQ(readBytes(path), "");
    EXPECT_TRUE(entries(*j).empty());
}

// A second Close also succeeds. After closing, every append fails with ErrClosed, while entries
// still answers from memory.
TEST_F(JournalTest, ClosedJournalRefusesAppendsButStillAnswers) {
    auto j = mustOpen(path);
    ASSERT_TRUE(j);
    ASSERT_TRUE(j->Begin("a"));
    ASSERT_TRUE(j->Close());
    EXPECT_TRUE(j->Close());
    for (auto r : {j->Begin("b"), j->MarkHandedToSpooler("a"), j->Drop("a")}) {
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().is(ErrClosed));
        EXPECT_EQ(r.error().message(), "el diario está cerrado");
    }
    EXPECT_EQ(entries(*j), (std::vector<Entry>{{"a", false}}));
    // The refused appends after Close left the file with only the line written before it.
    EXPECT_EQ(readBytes(path), line("a", "begin"));
}

// A crash can cut the last line. The next record must still land on a line of
// its own, or it would be lost with the cut bytes at the next replay.
TEST_F(JournalTest, RecordsAfterACutLastLineAreKept) {
    struct Case {
        const char* name;
        std::string tail;
        std::vector<Entry> want;
    };
    const std::vector<Case> cases = {
        {"torn", "{\"jobId\":\"b\",\"op\":\"beg", {{"a", false}, {"c", true}}},
        {"whole but without line feed", "{\"jobId\":\"b\",\"op\":\"begin\"}", {{"a", false}, {"b", false}, {"c", true}}},
        {"only a carriage return missing its line feed", "\r", {{"a", false}, {"c", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(path, line("a", "begin") + c.tail);
        {
            auto j = mustOpen(path);
            ASSERT_TRUE(j);
            ASSERT_TRUE(j->MarkHandedToSpooler("c"));
        }
        // Open terminates the cut tail with a line feed before the new record, so the tail stays
        // on a line of its own. A whole tail like b's is then replayed, and a torn one is skipped.
        EXPECT_EQ(readBytes(path), line("a", "begin") + c.tail + "\n" + line("c", "handed"));
        auto j = mustOpen(path);
        ASSERT_TRUE(j);
        EXPECT_EQ(entries(*j), c.want);
    }
}

// The lines read at open count like those appended: valid records with any op,
// not lines that were skipped.
TEST_F(JournalTest, SupersededLinesReadAtOpenCount) {
    struct Case {
        const char* name;
        std::string oldLine;
        size_t lines;
        bool compacts;
    };
    // Five hundred is the threshold. Unknown ops count as superseded because they are valid
    // records, but lines without an id are skipped and do not count.
    const std::vector<Case> cases = {
        {"500 lines of an unknown op", line("a", "archive"), 500, true},
        {"499 lines of an unknown op", line("a", "archive"), 499, false},
        {"500 lines without id", "{\"op\":\"begin\"}\n", 500, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(path, repeat(c.oldLine, c.lines));
        auto j = mustOpen(path);
        ASSERT_TRUE(j);
        ASSERT_TRUE(j->Begin("b"));
        if (c.compacts) {
            // Compaction ran on this Begin and kept only the one live job.
            EXPECT_EQ(readBytes(path), line("b", "begin"));
        } else {
            // Without compaction the Begin is appended, giving one more line than the seed.
            EXPECT_EQ(countLines(path), c.lines + 1);
        }
        EXPECT_EQ(entries(*j), (std::vector<Entry>{{"b", false}}));
    }
}

TEST_F(JournalTest, CompactsAtFiveHundredSupersededLines) {
    std::string seed = line("L1", "begin") + line("L2", "begin") + line("L3", "begin") + line("L2", "handed");
    for (int i = 0; i < 249; ++i) seed += line("t" + std::to_string(i), "begin") + line("t" + std::to_string(i), "drop");
    // The 498 lines of the t pairs are superseded, and so is one of L2's two lines. A second
    // handed for L2 becomes the 500th.
    writeBytes(path, seed);  // 499 superseded lines
    auto j = mustOpen(path);
    ASSERT_TRUE(j);

    ASSERT_TRUE(j->MarkHandedToSpooler("L2"));  // the 500th
    // The compacted form writes a handed copy as a single "handed" line. Replay reads that as a
    // known, handed job.
    const std::string live = line("L1", "begin") + line("L2", "handed") + line("L3", "begin");
    EXPECT_EQ(readBytes(path), live);
    // The temporary file used for the rewrite is gone once compaction succeeds.
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

    // Appends go to the new file, counted from the live jobs again.
    ASSERT_TRUE(j->Begin("L4"));
    ASSERT_TRUE(j->Begin("x"));
    ASSERT_TRUE(j->Drop("x"));
    // The count of superseded lines starts again from the new file, so these three appends do not
    // compact again.
    EXPECT_EQ(readBytes(path), live + line("L4", "begin") + line("x", "begin") + line("x", "drop"));

    const std::vector<Entry> want = {{"L1", false}, {"L2", true}, {"L3", false}, {"L4", false}};
    EXPECT_EQ(entries(*j), want);
    ASSERT_TRUE(j->Close());
    auto again = mustOpen(path);
    ASSERT_TRUE(again);
    EXPECT_EQ(entries(*again), want);
}

TEST_F(JournalTest, FailedCompactionKeepsAppendingAndIsTriedAgain) {
    // One live line plus 500 archive lines puts the journal at the threshold from the start.
    writeBytes(path, line("live", "begin") + repeat(line("old", "archive"), 500));
    // Nothing can be created where the temporary file goes.
    std::filesystem::create_directory(path + ".tmp");
    auto j = mustOpen(path);
    ASSERT_TRUE(j);
    ASSERT_TRUE(j->MarkHandedToSpooler("live"));
    ASSERT_TRUE(j->Begin("other"));
    // Compaction failed because the temporary path is a folder, yet both appends landed: 1 + 500 +
    // 2 = 503 lines.
    EXPECT_EQ(countLines(path), 503u);

    std::filesystem::remove(path + ".tmp");
    // With the folder gone, this append triggers compaction again, and the rewritten file includes
    // the new "next" record.
    ASSERT_TRUE(j->Begin("next"));
    EXPECT_EQ(readBytes(path), line("live", "handed") + line("other", "begin") + line("next", "begin"));
    EXPECT_EQ(entries(*j), (std::vector<Entry>{{"live", true}, {"other", false}, {"next", false}}));
}

TEST_F(JournalTest, CreatesItsFolder) {
    const std::string nested = dir.path() + "/a/b/Diario ñandú/jobs.journal";
    {
        auto j = mustOpen(nested);
        ASSERT_TRUE(j);
        // The file exists right after Open, before any record is appended.
        EXPECT_TRUE(std::filesystem::exists(fsPath(nested)));
        ASSERT_TRUE(j->Begin("a"));
    }
    auto j = mustOpen(nested);
    ASSERT_TRUE(j);
    EXPECT_EQ(entries(*j), (std::vector<Entry>{{"a", false}}));
}

TEST_F(JournalTest, FolderThatCannotBeMadeFailsOpen) {
    writeBytes(dir.path() + "/blocker", "a file, not a folder");
    const std::string folder = dir.path() + "/blocker/sub";
    // Open fails when its folder cannot be made, here because a path component is an ordinary
    // file. The error message names that folder.
    auto j = Open(folder + "/jobs.journal");
    ASSERT_FALSE(j.has_value());
    EXPECT_TRUE(j.error().message().starts_with("no se pudo crear " + folder + ": ")) << j.error().message();
}

TEST_F(JournalTest, ConcurrentAppendsNeverInterleave) {
    constexpr int kThreads = 4;
    constexpr int kJobs = 25;
    // The 450 archive lines already count as superseded, so the threads' 292 appends cross the
    // threshold and compactions happen while they run.
    writeBytes(path, repeat(line("old", "archive"), 450));  // compactions on the way
    auto j = mustOpen(path);
    ASSERT_TRUE(j);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&j, t] {
            for (int i = 0; i < kJobs; ++i) {
                const std::string id = std::to_string(t) + "-" + std::to_string(i);
                EXPECT_TRUE(j->Begin(id));
                EXPECT_TRUE(j->MarkHandedToSpooler(id));
                if (i < kJobs - 2) {
                    // Each thread keeps its last two jobs, so eight entries remain, all handed.
                    EXPECT_TRUE(j->Drop(id));  // the last two stay
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    ASSERT_EQ(entries(*j).size(), static_cast<size_t>(kThreads * 2));
    ASSERT_TRUE(j->Close());

    const std::string content = readBytes(path);
    size_t start = 0;
    while (start < content.size()) {
        const size_t nl = content.find('\n', start);
        // Each line, the last one included, must end with a line feed. No append may be split
        // across lines or joined to another.
        ASSERT_NE(nl, std::string::npos);
        EXPECT_TRUE(velmora::base::parseJson(content.substr(start, nl - start)).has_value())
            << content.substr(start, nl - start);
        start = nl + 1;
    }
    auto again = mustOpen(path);
    ASSERT_TRUE(again);
    auto got = entries(*again);
    ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * 2));
    for (const auto& e : got) EXPECT_TRUE(e.HandedToSpooler) << e.JobID;
}

// A "begin" says where the job was to print and when it was taken, so that a
// restart can ask the spooler about it; older lines without them still count.
TEST_F(JournalTest, BeginKeepsQueueAndTimeThroughReplayAndCompaction) {
    using namespace std::chrono;
    // The time is kept in milliseconds and written as a JSON number in the "at" member.
    const Time at = Time(milliseconds(1765886400123));
    {
        auto j = mustOpen(path);
        ASSERT_TRUE(j);
        ASSERT_TRUE(j->Begin("new", "Cocina 1", at));
        ASSERT_TRUE(j->Begin("done", "Barra", at));
        ASSERT_TRUE(j->MarkHandedToSpooler("done"));
    }
    EXPECT_EQ(readBytes(path), "{\"jobId\":\"new\",\"op\":\"begin\",\"queue\":\"Cocina 1\",\"at\":1765886400123}\n"
                               "{\"jobId\":\"done\",\"op\":\"begin\",\"queue\":\"Barra\",\"at\":1765886400123}\n" +
                                   line("done", "handed"));
    // A handed copy carries no queue or time, as "done" shows. "odd", with members of the wrong
    // type, and "neg", with an empty queue and a negative time, count as jobs without either.
    const std::vector<Entry> want = {{"new", false, "Cocina 1", at}, {"done", true}, {"old", false},
                                     {"odd", false}, {"neg", false}};
    // An older agent's line, and members of the wrong type: the job counts,
    // without what the lookup needs.
    std::ofstream(fsPath(path), std::ios::app) << line("old", "begin")
                                               << "{\"jobId\":\"odd\",\"op\":\"begin\",\"queue\":7,\"at\":\"x\"}\n"
                                               << "{\"jobId\":\"neg\",\"op\":\"begin\",\"queue\":\"\",\"at\":-5}\n";
    auto j = mustOpen(path);
    ASSERT_TRUE(j);
    EXPECT_EQ(entries(*j), want);

    // Compaction writes the same state back.
    for (int i = 0; i < 250; ++i) {
        ASSERT_TRUE(j->Begin("t"));
        ASSERT_TRUE(j->Drop("t"));
    }
    EXPECT_LT(countLines(path), 10u);
    EXPECT_EQ(entries(*j), want);
    ASSERT_TRUE(j->Close());
    auto again = mustOpen(path);
    ASSERT_TRUE(again);
    EXPECT_EQ(entries(*again), want);
}
