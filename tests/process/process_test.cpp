/*
 * Exercises starting, running, finding, waiting for and killing children, using process_helper,
 * whose first argument picks what it does. run returns a finished child's exit code and output,
 * while start returns a handle that pumpOutput, waitFor, kill and wait then act on, and lookPath
 * resolves bare names through PATH. The cases cover argument quoting, large output, loop-style
 * waiting on handles, exit codes, missing programs, working folders and cancellation through a
 * stop token.
 */
#include "process/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "testutil.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#endif

using namespace velmora::base;
using namespace velmora::process;
using velmora::testutil::EnvGuard;
using velmora::testutil::TempDir;
using velmora::testutil::splitNul;
namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
// Program suffix and PATH separator of the windows build.
constexpr const char* kExe = ".exe";
constexpr char kPathSep = ';';
#else
constexpr const char* kExe = "";
constexpr char kPathSep = ':';
#endif

using velmora::testutil::selfDir;

// The helper program built beside this test binary.
std::string helper() { return (selfDir() / (std::string("process_helper") + kExe)).string(); }

// A Command for the helper with these arguments; every other field keeps its default.
Command helperCmd(std::vector<std::string> args) {
    Command c;
    c.program = helper();
    c.args = std::move(args);
    return c;
}


}  // namespace

TEST(Process, ArgumentsArriveUnchanged) {
    // Each is a case of the Windows command-line quoting rules, or text that must
    // survive the UTF-16 round trip.
    const std::vector<std::string> args = {
        "simple",
        "with space",
        "",
        "tab\there",
        "quote\"inside",
        "\"",
        "\\",
        "trailing backslash\\",
        "trailing\\\\",
        "back\\\"slash quote",
        "two\\\\\"quote",
        "\\\\server\\share\\",
        "C:\\Program Files\\x\\",
        "no\\quote\\here",
        "line\nbreak\r\nend",
        "$(Get-Date) `tick` 'apos'",
        "ñandú – “comillas” ‘simples’ ‚‛ €",
        "emoji 🖨",
        "  leading and trailing  ",
    };
    // The helper's "args" mode echoes every later argument, each ending in a NUL, which splitNul
    // takes apart again.
    std::vector<std::string> all = {"args"};
    all.insert(all.end(), args.begin(), args.end());
    auto r = run(helperCmd(all));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->exitCode, 0);
    EXPECT_EQ(splitNul(r->output), args);
}

TEST(Process, CollectsLargeOutput) {
    // Five MiB plus 17 bytes, so the last chunk is partial; the helper's pattern runs on across
    // its 53248-byte chunks because that size is a multiple of 26.
    const size_t n = 5 * 1024 * 1024 + 17;
    auto r = run(helperCmd({"out", std::to_string(n)}));
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->output.size(), n);
    // Samples every 4093rd byte against the helper's pattern instead of all of them.
    for (size_t i = 0; i < n; i += 4093) ASSERT_EQ(r->output[i], static_cast<char>('a' + i % 26)) << i;
    EXPECT_EQ(r->output.back(), static_cast<char>('a' + (n - 1) % 26));
}

namespace {

// One wait of an event loop on w; true when it became ready within ms.
bool readyWithin(Waitable w, int ms) {
#ifdef _WIN32
    return WaitForSingleObject(w, static_cast<DWORD>(ms)) == WAIT_OBJECT_0;
#else
    // poll returns 1 when the descriptor has data or has hung up, 0 on timeout.
    pollfd p{w, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
#endif
}

}  // namespace

// A child waited for the way the tray's loop does it, with no thread and no
// blocking read: more output than a pipe holds is taken as it comes, then its
// end is seen on its handle. Also for a child killed before it wrote anything.
TEST(Process, WaitedForByALoop) {
    // Each case: its helper arguments, whether to kill the child first, and the output size
    // expected.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool kill;
        size_t output;
    } cases[] = {
        {"large output", {"out", "300001"}, false, 300001},
        {"killed while silent", {"sleep", "60000"}, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Command cmd = helperCmd(c.args);
        cmd.captureStdout = true;
        auto p = start(cmd);
        ASSERT_TRUE(p) << p.error().message();
        if (c.kill) {
            // pumpOutput yields true once all output has been taken, false while the pipe is still
            // open.
            auto first = p->pumpOutput();
            ASSERT_TRUE(first);
            EXPECT_FALSE(*first) << "nothing was written, and the pipe is open";
            ASSERT_NE(p->outputHandle(), kNoWaitable);
            // The output handle must not signal before anything is written.
            EXPECT_FALSE(readyWithin(p->outputHandle(), 20));
            ASSERT_TRUE(p->kill());
        }
        bool all = false;
        // Pumps until done; each round that is not done waits up to 10 s for the output handle.
        for (int i = 0; i < 10000 && !all; ++i) {
            auto r = p->pumpOutput();
            ASSERT_TRUE(r) << r.error().message();
            all = *r;
            if (!all) {
                ASSERT_TRUE(readyWithin(p->outputHandle(), 10000));
            }
        }
        ASSERT_TRUE(all);
        // Once all output is taken the output handle is gone.
        EXPECT_EQ(p->outputHandle(), kNoWaitable);
        EXPECT_EQ(p->takeOutput().size(), c.output);
        // An end handle may be absent; only a present one is checked.
        if (p->endHandle() != kNoWaitable) {
            EXPECT_TRUE(readyWithin(p->endHandle(), 10000));
        }
        auto code = p->wait();
        ASSERT_TRUE(code);
        // The killed child ends with a nonzero code, the other with 0.
        EXPECT_EQ(*code != 0, c.kill);
    }
}

TEST(Process, ExitCodes) {
    // 255 is the highest code a POSIX exit status can carry.
    for (int code : {0, 1, 2, 42, 255}) {
        auto r = run(helperCmd({"exit", std::to_string(code)}));
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->exitCode, code);
        EXPECT_EQ(r->output, "");
    }
}

TEST(Process, MissingProgram) {
    // A bare name not on PATH and a path under a missing folder must both fail with ErrNotExist,
    // from start and from run alike.
    for (std::string name : {std::string("velmora-no-such-program"),
                             (selfDir() / "no-such-folder" / "prog").string()}) {
        auto s = start(Command{name, {}, 0, false, {}});
        ASSERT_FALSE(s) << name;
        EXPECT_TRUE(is(s.error(), ErrNotExist)) << s.error().message();
        auto r = run(Command{name, {}, 0, false, {}});
        ASSERT_FALSE(r);
        EXPECT_TRUE(is(r.error(), ErrNotExist));
    }
}

TEST(Process, LookPathFollowsPathOrder) {
    TempDir first, second;
    const std::string file = std::string("velmora-probe") + kExe;
    // At first only the second PATH folder holds the program.
    fs::copy_file(helper(), second.fs() / file);
    // PATH is restored when the guard goes.
    EnvGuard env({"PATH"});
    velmora::testutil::setEnv("PATH", first.path() + kPathSep + second.path());

    // A bare name (without .exe in the windows build) is found through PATH.
    auto found = lookPath("velmora-probe");
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_TRUE(fs::equivalent(*found, second.fs() / file)) << *found;

    // With a copy in the earlier folder too, that copy wins.
    fs::copy_file(helper(), first.fs() / file);
    found = lookPath("velmora-probe");
    ASSERT_TRUE(found);
    EXPECT_TRUE(fs::equivalent(*found, first.fs() / file)) << *found;

    // start() looks bare names up the same way.
    auto r = run(Command{"velmora-probe", {"args", "x y"}, 0, false, {}});
    ASSERT_TRUE(r) << r.error().message();
    // The helper echoes its one argument, then a NUL.
    EXPECT_EQ(r->output, std::string("x y") + '\0');

    // A folder of that name is not a program.
    fs::remove(first.fs() / file);
    fs::remove(second.fs() / file);
    // Both files are gone and only a folder bears the name, so the lookup must fail.
    fs::create_directory(first.fs() / file);
    EXPECT_FALSE(lookPath("velmora-probe"));
}

TEST(Process, WorkingFolder) {
    TempDir dir;
    Command c = helperCmd({"cwd"});
    c.workDir = dir.path();
    auto r = run(c);
    ASSERT_TRUE(r) << r.error().message();
    // Compared as files, since the two spellings of the folder may differ.
    EXPECT_TRUE(fs::equivalent(r->output, dir.fs())) << r->output;
}

TEST(Process, WaitForKillAndWait) {
    auto p = start(helperCmd({"sleep", "60000"}));
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_GT(p->pid(), 0);
    // Still running after 50 ms, so there is no exit code yet.
    auto w = p->waitFor(std::chrono::milliseconds(50));
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->has_value());

    ASSERT_TRUE(p->kill());
    auto code = p->wait();
    ASSERT_TRUE(code) << code.error().message();
    EXPECT_NE(*code, 0);
    // Killing or waiting for a child that has ended is fine.
    EXPECT_TRUE(p->kill());
    // A zero wait on an ended child returns the code wait gave.
    auto again = p->waitFor(std::chrono::milliseconds(0));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, std::optional<int>(*code));

    // Output that was not captured reads as empty.
    auto out = p->readOutput();
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "");
}

TEST(Process, WaitForAShortChild) {
    auto p = start(helperCmd({"exit", "3"}));
    ASSERT_TRUE(p);
    // Sixty seconds is only a bound; the code 3 comes from the helper's exit mode.
    auto w = p->waitFor(std::chrono::seconds(60));
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, std::optional<int>(3));
}

TEST(Process, CancelKillsARun) {
    std::stop_source cancel;
    std::thread canceller([&cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancel.request_stop();
    });
    const auto t0 = std::chrono::steady_clock::now();
    // The canceller stops the token after 200 ms while the child sleeps 60 s.
    auto r = run(helperCmd({"sleep", "60000"}), cancel.get_token());
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrCanceled)) << r.error().message();
    // Ending well under the child's 60 s shows it was killed, not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));

    // A stop already requested starts nothing.
    auto r2 = run(helperCmd({"exit", "0"}), cancel.get_token());
    ASSERT_FALSE(r2);
    EXPECT_TRUE(is(r2.error(), ErrCanceled));
}

TEST(Process, DetachedChildStartsAndCanBeKilled) {
    Command c = helperCmd({"sleep", "60000"});
    // Both detach flags together; the child must still be waitable and killable.
    c.creationFlags = kDetachedProcess | kCreateNewProcessGroup;
    auto p = start(c);
    ASSERT_TRUE(p) << p.error().message();
    auto w = p->waitFor(std::chrono::milliseconds(20));
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->has_value());
    ASSERT_TRUE(p->kill());
    EXPECT_TRUE(p->wait());
}
