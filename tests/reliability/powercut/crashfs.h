// Crash states of a recorded run: what a disk may hold when the power goes at
// a given call, by the rules of a journaling file system in its default mode
// (ext4 data=ordered; NTFS promises no more):
// - a write to a file since its last flush may be lost, kept whole, or kept up
//   to any 512-byte boundary inside it, each write on its own;
// - a create, rename, link, unlink or mkdir not followed by a flush of its
//   folder may be undone, each on its own;
// - a flush of a file makes its data durable, not its name; a flush of a
//   folder makes every earlier change of names in it durable; sync all of it.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace powercut {

struct Op {
    enum Kind { Mkdir, Create, Trunc, Write, Fsync, FsyncDir, Rename, Unlink, Sync, Note, Link } kind;
    std::string path;   // mkdir, create, fsyncdir, unlink, rename's and link's source; the note's text
    std::string path2;  // rename's and link's target
    unsigned long ino = 0;
    int64_t off = 0;    // write's offset, trunc's length
    std::string bytes;  // write
    int inode = -1;     // our own identity of the file (inode numbers are reused)
};

// The recorder's lines; paths under root become relative ("" is root itself).
std::vector<Op> parseTrace(const std::string& text, const std::string& root);

// A disk: folders and files, by relative path.
struct State {
    std::set<std::string> dirs;
    std::map<std::string, std::string> files;
    bool operator<(const State& o) const { return dirs != o.dirs ? dirs < o.dirs : files < o.files; }
};

class Generator {
public:
    explicit Generator(std::vector<Op> ops);
    const std::vector<Op>& ops() const { return ops_; }

    // The distinct states with the power gone after the first k ops (notes
    // included). Every combination of the optional ops when there are at most
    // budget of them, else budget sampled with rng plus "all kept" and "all
    // undone". combinations: how many combinations that choice covered.
    std::vector<State> statesAfter(size_t k, size_t budget, std::mt19937_64& rng, uint64_t& combinations) const;

private:
    struct Choice {
        size_t op;
        std::vector<int64_t> cuts;  // write only: 512-byte boundaries inside it
        size_t arity() const { return 2 + cuts.size(); }
    };
    State build(size_t k, const std::vector<Choice>& choices, const std::vector<size_t>& picks) const;
    std::vector<Op> ops_;
};

// The folder that holds a relative path ("" for one at the root).
std::string parentOf(const std::string& rel);

// Writes s under dir (emptied first).
void materialize(const State& s, const std::string& dir);

}  // namespace powercut
