// The crash-state rules on traces small enough to list every state by hand.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "crashfs.h"

namespace {

// Each byte becomes two lowercase hex digits, high half first, which is the form a trace's write
// line carries its bytes in; "abc" becomes six digits.
std::string hex(const std::string& s) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

// Each state as "path=size" pairs (folders as "dir/"), sorted.
std::set<std::string> statesOf(const std::string& trace) {
    // The root "/r" is taken off every path, so states name "f" or "d/f" rather than full paths.
    powercut::Generator g(powercut::parseTrace(trace, "/r"));
    // A fixed seed keeps any sampling the generator does repeatable from run to run, so the
    // expected sets stay stable.
    std::mt19937_64 rng(1);
    uint64_t combinations = 0;
    std::set<std::string> out;
    // Passing ops().size() asks for the states of a cut after the whole trace; the combinations
    // count is not checked here.
    for (const auto& s : g.statesAfter(g.ops().size(), 1000, rng, combinations)) {
        std::string text;
        // Folders come first, then files with their sizes. An empty state renders as "" and a lone
        // 3-byte f as "f=3 ", and the set merges states that render alike.
        for (const auto& d : s.dirs) text += d + "/ ";
        for (const auto& [path, bytes] : s.files) text += path + "=" + std::to_string(bytes.size()) + " ";
        out.insert(text);
    }
    return out;
}

TEST(CrashStates, FollowTheRulesOfAnOrderedJournal) {
    // Writes three bytes at offset 0 to inode 7, the number each case's create gives the file.
    const std::string abc = "write 7 0 " + hex("abc") + "\n";
    // At 1100 bytes the write crosses the 512 and 1024 boundaries, so the kept prefix can be 0,
    // 512, 1024 or all 1100 bytes.
    const std::string big = "write 7 0 " + hex(std::string(1100, 'x')) + "\n";
    struct Case {
        const char* name;
        std::string trace;
        std::set<std::string> want;
    };
    const Case cases[] = {
        {"nothing flushed: the name and the bytes may each be lost", "create /r/f 7\n" + abc,
         {"", "f=0 ", "f=3 "}},
        {"the file flushed, not its folder: the name may still go", "create /r/f 7\n" + abc + "fsync 7\n",
         {"", "f=3 "}},
        {"file and folder flushed: one state", "create /r/f 7\n" + abc + "fsync 7\nfsyncdir /r\n", {"f=3 "}},
        {"a write kept up to any 512-byte boundary", "create /r/f 7\nfsyncdir /r\n" + big,
         {"f=0 ", "f=512 ", "f=1024 ", "f=1100 "}},
        {"a rename without its folder's flush may be undone",
         "create /r/f 7\n" + abc + "fsync 7\ncreate /r/t 8\nwrite 8 0 " + hex("de") + "\nfsync 8\nfsyncdir /r\n" +
             "rename /r/t /r/f\n",
         {"f=2 ", "f=3 t=2 "}},
        // A key file put in place by a link, its temporary name removed: without
        // the folder's flush the key may be gone while the cut keeps nothing else.
        {"a link and an unlink without the folder's flush may each be undone",
         "create /r/t 7\n" + abc + "fsync 7\nfsyncdir /r\nlink /r/t /r/k\nunlink /r/t\n",
         {"", "k=3 ", "k=3 t=3 ", "t=3 "}},
        {"a link followed by the folder's flush is durable",
         "create /r/t 7\n" + abc + "fsync 7\nfsyncdir /r\nlink /r/t /r/k\nunlink /r/t\nfsyncdir /r\n", {"k=3 "}},
        {"an unlink without its folder's flush may be undone", "create /r/f 7\nfsyncdir /r\nunlink /r/f\n",
         {"", "f=0 "}},
        {"a sync makes everything before it durable", "mkdir /r/d\ncreate /r/d/f 7\n" + abc + "sync\n",
         {"d/ d/f=3 "}},
        {"a folder not flushed into its parent takes its files along",
         "mkdir /r/d\ncreate /r/d/f 7\n" + abc + "fsync 7\nfsyncdir /r/d\n", {"", "d/ d/f=3 "}},
    };
    // Whole sets are compared, so a missing state and an extra state both fail; the case name is
    // printed with the failure.
    for (const auto& c : cases) EXPECT_EQ(statesOf(c.trace), c.want) << c.name;
}

}  // namespace
