#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "journal/journal.h"
#include "journal_testutil.h"
#include "testutil.h"

using namespace velmora::journal;
using namespace velmora::journal::testing;
using velmora::testutil::TempDir;

namespace {

mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

}  // namespace

// A disk that fills up in the middle of a record (a file size limit here): the
// record after the failed one must not be glued to its torn bytes.
TEST(JournalPosix, AfterATornWriteTheNextRecordStartsOnAFreshLine) {
    TempDir dir;
    const std::string path = dir.path() + "/jobs.journal";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        auto j = Open(path);
        if (!j || !(*j)->Begin("a")) _exit(3);
        rlimit old{};
        if (::getrlimit(RLIMIT_FSIZE, &old) != 0) _exit(4);
        rlimit small = old;
        small.rlim_cur = static_cast<rlim_t>(std::filesystem::file_size(path) + 10);
        if (::setrlimit(RLIMIT_FSIZE, &small) != 0) _exit(5);
        if ((*j)->Begin(std::string(200, 'b'))) _exit(6);  // must fail part-way
        if (::setrlimit(RLIMIT_FSIZE, &old) != 0) _exit(7);
        if (!(*j)->Begin("c")) _exit(8);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_GT(std::filesystem::file_size(path), line("a", "begin").size() + line("c", "begin").size());
    auto j = mustOpen(path);
    ASSERT_TRUE(j);
    EXPECT_EQ(entries(*j), (std::vector<Entry>{{"a", false}, {"c", false}}));
}

// A disk that fills between a job's "begin" and its "handed" (a file size limit
// here): the job printed and is reported ok, so the journal keeps it handed in
// memory, owes the line, writes nothing after it before it, and writes it as
// soon as the disk takes it again. Should the agent stop while the disk is
// still full, the "begin" on disk says where and when to ask the spooler.
TEST(JournalPosix, ALineThatDidNotFitIsOwedAndWrittenFirstOnceItFits) {
    const Time at = Time(std::chrono::milliseconds(1765886400123));
    struct Case {
        const char* name;
        bool freed;  // the disk has room again before the end
        std::vector<Entry> want;
    };
    const Case cases[] = {
        {"room again", true, {{"a", true}, {"c", false}}},
        {"still full at the end", false, {{"a", false, "Cocina", at}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.path() + "/jobs.journal";
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            auto j = Open(path);
            if (!j || !(*j)->Begin("a", "Cocina", at)) _exit(3);
            rlimit old{};
            if (::getrlimit(RLIMIT_FSIZE, &old) != 0) _exit(4);
            rlimit full = old;
            full.rlim_cur = static_cast<rlim_t>(std::filesystem::file_size(path));
            if (::setrlimit(RLIMIT_FSIZE, &full) != 0) _exit(5);
            if ((*j)->MarkHandedToSpooler("a")) _exit(6);  // must fail
            auto u = (*j)->Unreported();
            if (!u || *u != std::vector<Entry>{{"a", true}} || (*j)->Owed() != 1) _exit(7);
            // Nothing is taken while the owed line does not fit.
            if ((*j)->Begin("b", "Cocina", at)) _exit(8);
            if ((*j)->Owed() != 1) _exit(9);
            if (!c.freed) {
                (void)(*j)->Close();
                _exit(0);
            }
            if (::setrlimit(RLIMIT_FSIZE, &old) != 0) _exit(11);
            if (!(*j)->Begin("c")) _exit(12);
            if ((*j)->Owed() != 0) _exit(13);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);
        auto j = mustOpen(path);
        ASSERT_TRUE(j);
        EXPECT_EQ(entries(*j), c.want);
    }
}

TEST(JournalPosix, OwnerOnlyFolderAndFile) {
    TempDir dir;
    const std::string folder = dir.path() + "/agent/data";
    const std::string path = folder + "/jobs.journal";
    {
        auto j = mustOpen(path);
        ASSERT_TRUE(j);
    }
    EXPECT_EQ(modeOf(dir.path() + "/agent"), 0700u);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(path), 0600u);

    // The compacted file too.
    std::string seed;
    for (int i = 0; i < 500; ++i) seed += line("t", "archive");
    writeBytes(path, seed);
    auto j = mustOpen(path);
    ASSERT_TRUE(j);
    ASSERT_TRUE(j->Begin("a"));
    EXPECT_EQ(readBytes(path), line("a", "begin"));
    EXPECT_EQ(modeOf(path), 0600u);
}

// A file that exists but cannot be read as one fails Open with the reading
// error, not as an empty journal.
TEST(JournalPosix, UnreadableFileFailsOpen) {
    TempDir dir;
    const std::string path = dir.path() + "/jobs.journal";
    std::filesystem::create_directory(path);
    auto j = Open(path);
    ASSERT_FALSE(j.has_value());
    EXPECT_TRUE(j.error().message().starts_with("el diario " + path + " se cortó al leerlo: "))
        << j.error().message();
}

// A writer killed at random moments, again and again: every reopen must
// succeed and hold exactly the jobs that the last durable line of each left
// live. The line in flight at the kill may or may not be there.
namespace {

// What the child tells the parent about each append: 'I' before it starts,
// 'D' once it returned (so the line is on the disk).
struct Msg {
    char kind;
    char op;  // 'b' begin, 'h' handed, 'd' drop
    uint32_t n;
};
static_assert(sizeof(Msg) <= PIPE_BUF);

std::string idOf(uint32_t n) { return "job-" + std::to_string(n); }

void send(int fd, const Msg& m) {
    while (::write(fd, &m, sizeof m) < 0 && errno == EINTR) {
    }
}

[[noreturn]] void writerChild(const std::string& path, int out, uint32_t firstId, uint32_t seed) {
    auto opened = Open(path);
    if (!opened) _exit(3);
    Journal& j = **opened;
    std::vector<uint32_t> live;
    const std::vector<Entry> start = *j.Unreported();
    for (const auto& e : start) live.push_back(static_cast<uint32_t>(std::stoul(e.JobID.substr(4))));
    std::mt19937 rng(seed);
    uint32_t next = firstId;
    for (;;) {
        Msg m{'I', 'b', 0};
        size_t pick = 0;
        if (live.size() < 4 || rng() % 3 == 0) {
            m.n = next++;
        } else {
            pick = rng() % live.size();
            m.n = live[pick];
            m.op = rng() % 2 == 0 ? 'h' : 'd';
        }
        send(out, m);
        const std::string id = idOf(m.n);
        const auto r = m.op == 'b' ? j.Begin(id) : m.op == 'h' ? j.MarkHandedToSpooler(id) : j.Drop(id);
        if (!r) _exit(4);
        m.kind = 'D';
        send(out, m);
        if (m.op == 'b') live.push_back(m.n);
        if (m.op == 'd') live.erase(live.begin() + static_cast<std::ptrdiff_t>(pick));
    }
}

// The jobs as the journal's lines leave them.
struct Model {
    std::vector<Entry> jobs;

    void apply(const Msg& m) {
        const std::string id = idOf(m.n);
        auto it = std::find_if(jobs.begin(), jobs.end(), [&](const Entry& e) { return e.JobID == id; });
        if (m.op == 'b' && it == jobs.end()) jobs.push_back({id, false});
        if (m.op == 'h') {
            if (it == jobs.end()) {
                jobs.push_back({id, true});
            } else {
                it->HandedToSpooler = true;
            }
        }
        if (m.op == 'd' && it != jobs.end()) jobs.erase(it);
    }
};

}  // namespace

TEST(JournalPosix, SurvivesWriterKilledAtRandomMoments) {
    // A kill loses no page cache, so the file system's flush speed does not
    // matter here: memory-backed /dev/shm lets each round get far, through
    // compactions.
    velmora::testutil::EnvGuard env({"TMPDIR"});
    if (std::filesystem::is_directory("/dev/shm")) velmora::testutil::setEnv("TMPDIR", "/dev/shm");
    TempDir dir;
    const std::string path = dir.path() + "/jobs.journal";
    std::mt19937 rng(20260919);
    Model model;
    int inFlightKept = 0, inFlightLost = 0, compactions = 0;
    size_t lastLines = 0;

    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            writerChild(path, fds[1], static_cast<uint32_t>(round + 1) * 1000000u, rng());
        }
        ::close(fds[1]);

        // Let it finish a random number of appends, then kill it a random
        // moment later, most often in the middle of the next one.
        const int appends = static_cast<int>(rng() % 40);
        std::vector<Msg> msgs;
        int done = 0;
        while (done < appends) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) break;
            Msg m{};
            if (::read(fds[0], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) break;
            msgs.push_back(m);
            done += m.kind == 'D';
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 400));
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself, status " << status;
        Msg m{};
        while (::read(fds[0], &m, sizeof m) == static_cast<ssize_t>(sizeof m)) msgs.push_back(m);
        ::close(fds[0]);

        std::optional<Msg> inFlight;
        for (const Msg& x : msgs) {
            if (x.kind == 'I') {
                inFlight = x;
            } else {
                model.apply(x);
                inFlight.reset();
            }
        }

        const size_t lines = countLines(path);
        if (lines < lastLines) ++compactions;
        lastLines = lines;

        auto j = Open(path);
        ASSERT_TRUE(j.has_value()) << j.error().message();
        const std::vector<Entry> got = *(*j)->Unreported();
        if (inFlight) {
            Model with = model;
            with.apply(*inFlight);
            if (got == with.jobs && got != model.jobs) {
                model = with;
                ++inFlightKept;
                continue;
            }
            if (got != with.jobs) ++inFlightLost;
        }
        ASSERT_EQ(got, model.jobs);
    }
    std::printf("kills: 200, line in flight kept %d, lost %d; compactions seen %d\n", inFlightKept, inFlightLost,
                compactions);
    EXPECT_GT(compactions, 0);
}
