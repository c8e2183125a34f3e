/*
 * Turns a recorded trace of file-system calls into ops and derives the disk states a power cut
 * could leave behind. parseTrace makes paths relative to the root and gives each created file its
 * own identity. statesAfter walks back from the cut to find the ops that no later flush or sync
 * made durable, then enumerates or samples which of them to keep, undo or cut short. build replays
 * the first k ops under one such pick into a State, and materialize writes a State out as folders
 * and files.
 */
#include "crashfs.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

namespace powercut {

namespace fs = std::filesystem;

namespace {

// Writes may be kept up to any multiple of this size that falls inside them.
constexpr int64_t kSector = 512;

// Each pair of lowercase hex digits becomes one byte; an odd last digit is dropped.
std::string unhex(const std::string& h) {
    std::string out(h.size() / 2, '\0');
    auto v = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (size_t i = 0; i + 1 < h.size(); i += 2) out[i / 2] = static_cast<char>(v(h[i]) << 4 | v(h[i + 1]));
    return out;
}

// Name changes, durable only once their folder is flushed.
bool isMeta(Op::Kind k) {
    return k == Op::Mkdir || k == Op::Create || k == Op::Rename || k == Op::Link || k == Op::Unlink;
}
// Content changes, durable only once their file is flushed.
bool isData(Op::Kind k) { return k == Op::Write || k == Op::Trunc; }

// The folder whose flush makes the op durable.
std::string folderOf(const Op& op) {
    // For rename and link the target's folder counts: renaming a/x to b/y needs b flushed.
    return parentOf(op.kind == Op::Rename || op.kind == Op::Link ? op.path2 : op.path);
}

bool visible(const State& s, const std::string& rel) {
    // Every ancestor must exist: a/b/f needs a/b and a; a path at the root always shows.
    for (std::string d = parentOf(rel); !d.empty(); d = parentOf(d)) {
        if (!s.dirs.contains(d)) return false;
    }
    return true;
}

}  // namespace

std::string parentOf(const std::string& rel) {
    const size_t slash = rel.rfind('/');
    // a/b/f gives a/b, and f gives the root's empty string.
    return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

std::vector<Op> parseTrace(const std::string& text, const std::string& root) {
    auto rel = [&](const std::string& p) {
        if (p == root) return std::string();
        // Prefix test: the path must start with the root followed by a slash.
        if (p.rfind(root + "/", 0) != 0) throw std::runtime_error("path outside the root: " + p);
        return p.substr(root.size() + 1);
    };
    std::vector<Op> ops;
    std::unordered_map<unsigned long, int> inodes;  // the recorded number's current file
    int next = 0;
    // First sight of a recorded number gives it the next free identity.
    auto inodeOf = [&](unsigned long ino) {
        auto [it, added] = inodes.try_emplace(ino, next);
        if (added) ++next;
        return it->second;
    };
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::istringstream ls(line);
        std::string word;
        ls >> word;
        Op op{Op::Note, {}, {}, 0, 0, {}, -1};
        if (word == "note") {
            // The note's text follows "note ", which is five characters.
            op.path = line.size() > 5 ? line.substr(5) : "";
        } else if (word == "mkdir" || word == "fsyncdir" || word == "unlink") {
            std::string p;
            ls >> p;
            op.kind = word == "mkdir" ? Op::Mkdir : word == "fsyncdir" ? Op::FsyncDir : Op::Unlink;
            op.path = rel(p);
        } else if (word == "create") {
            std::string p;
            ls >> p >> op.ino;
            op.kind = Op::Create;
            op.path = rel(p);
            // A create always takes a fresh identity, so a reused recorded number starts a new
            // file.
            inodes[op.ino] = next++;
            op.inode = inodes[op.ino];
        } else if (word == "trunc") {
            ls >> op.ino >> op.off;
            op.kind = Op::Trunc;
            op.inode = inodeOf(op.ino);
        } else if (word == "write") {
            std::string h;
            ls >> op.ino >> op.off >> h;
            op.kind = Op::Write;
            op.bytes = unhex(h);
            op.inode = inodeOf(op.ino);
        } else if (word == "fsync") {
            ls >> op.ino;
            op.kind = Op::Fsync;
            op.inode = inodeOf(op.ino);
        } else if (word == "rename" || word == "link") {
            std::string a, b;
            ls >> a >> b;
            op.kind = word == "rename" ? Op::Rename : Op::Link;
            op.path = rel(a);
            op.path2 = rel(b);
        } else if (word == "sync") {
            op.kind = Op::Sync;
        } else {
            continue;  // rmdir and anything newer: not used by the scenarios
        }
        ops.push_back(std::move(op));
    }
    return ops;
}

Generator::Generator(std::vector<Op> ops) : ops_(std::move(ops)) {}

State Generator::build(size_t k, const std::vector<Choice>& choices, const std::vector<size_t>& picks) const {
    // pick per op: 0 undone, 1 kept whole, 2.. kept up to cuts[pick - 2].
    std::vector<int> pick(k, 1);
    std::vector<const Choice*> choiceOf(k, nullptr);
    for (size_t i = 0; i < choices.size(); ++i) {
        // Ops with no choice stay at pick 1, kept whole.
        pick[choices[i].op] = static_cast<int>(picks[i]);
        choiceOf[choices[i].op] = &choices[i];
    }
    // Content is keyed by identity and names map to identities, so links share data.
    std::unordered_map<int, std::string> data;
    std::map<std::string, int> names;
    State s;
    for (size_t j = 0; j < k; ++j) {
        const Op& op = ops_[j];
        // An undone op leaves no trace, whatever its kind.
        if (pick[j] == 0) continue;
        switch (op.kind) {
        case Op::Mkdir:
            s.dirs.insert(op.path);
            break;
        case Op::Create:
            names[op.path] = op.inode;
            data.try_emplace(op.inode);
            break;
        case Op::Rename:
            // A name whose create was undone has nothing to rename.
            if (auto it = names.find(op.path); it != names.end()) {
                const int ino = it->second;
                names.erase(it);
                names[op.path2] = ino;
            }
            break;
        case Op::Link:
            // The new name shares the file's data; an undone create leaves nothing to name.
            if (auto it = names.find(op.path); it != names.end()) names[op.path2] = it->second;
            break;
        case Op::Unlink:
            names.erase(op.path);
            break;
        case Op::Trunc:
            // Shrinks or grows the file, padding with NUL bytes.
            data[op.inode].resize(static_cast<size_t>(op.off));
            break;
        case Op::Write: {
            int64_t end = op.off + static_cast<int64_t>(op.bytes.size());
            // Example: a write at offset 100 of 1000 bytes has cuts 512 and 1024; pick 2 keeps
            // bytes 100 to 511.
            if (pick[j] >= 2) end = choiceOf[j]->cuts[static_cast<size_t>(pick[j] - 2)];
            std::string& d = data[op.inode];
            // A write past the end grows the file with NULs; one inside it never shrinks it.
            if (static_cast<int64_t>(d.size()) < end) d.resize(static_cast<size_t>(end), '\0');
            std::copy_n(op.bytes.begin(), end - op.off, d.begin() + op.off);
            break;
        }
        default:
            break;
        }
    }
    // Names under an undone folder are dropped.
    for (const auto& [path, ino] : names) {
        if (visible(s, path)) s.files[path] = data[ino];
    }
    // Folders whose parent was undone go too.
    for (auto it = s.dirs.begin(); it != s.dirs.end();) {
        it = visible(s, *it) ? std::next(it) : s.dirs.erase(it);
    }
    return s;
}

std::vector<State> Generator::statesAfter(size_t k, size_t budget, std::mt19937_64& rng,
                                          uint64_t& combinations) const {
    // Walking back from the cut: what a later flush made durable is fixed.
    std::vector<Choice> choices;
    std::set<int> flushedFiles;
    std::set<std::string> flushedDirs;
    bool synced = false;
    // Goes backwards from op k-1; a sync makes itself and everything before it durable, so the
    // walk stops there.
    for (size_t j = k; j-- > 0;) {
        const Op& op = ops_[j];
        if (op.kind == Op::Sync) synced = true;
        if (op.kind == Op::Fsync) flushedFiles.insert(op.inode);
        if (op.kind == Op::FsyncDir) flushedDirs.insert(op.path);
        if (synced) break;
        // A later fsyncdir of the folder, or fsync of the file, fixes the op; otherwise it becomes
        // a choice.
        if (isMeta(op.kind) && !flushedDirs.contains(folderOf(op))) {
            choices.push_back(Choice{j, {}});
        } else if (isData(op.kind) && !flushedFiles.contains(op.inode)) {
            Choice c{j, {}};
            if (op.kind == Op::Write) {
                const int64_t end = op.off + static_cast<int64_t>(op.bytes.size());
                // Cuts are the sector boundaries strictly between off and end.
                for (int64_t b = (op.off / kSector + 1) * kSector; b < end; b += kSector) c.cuts.push_back(b);
            }
            choices.push_back(std::move(c));
        }
    }
    std::reverse(choices.begin(), choices.end());

    // How many combinations there are, capped where counting stops mattering.
    uint64_t total = 1;
    for (const auto& c : choices) {
        // Stops multiplying once over budget; for example, two name ops and a write with two cuts
        // give 2*2*4 = 16.
        total *= c.arity();
        if (total > budget) break;
    }
    std::set<State> out;
    // Starting at 1 everywhere gives the all-kept state for the sampled branch.
    std::vector<size_t> picks(choices.size(), 1);
    if (total <= budget) {
        combinations += total;
        std::fill(picks.begin(), picks.end(), 0);
        // Counts through every pick vector like a mixed-radix number, digit i in base arity of
        // choice i, the first digit changing fastest.
        for (uint64_t n = 0; n < total; ++n) {
            out.insert(build(k, choices, picks));
            for (size_t i = 0; i < picks.size(); ++i) {
                if (++picks[i] < choices[i].arity()) break;
                picks[i] = 0;
            }
        }
    } else {
        // Adds the all-kept and all-undone states to the budget random ones; duplicates collapse
        // in the set.
        combinations += budget + 2;
        out.insert(build(k, choices, picks));
        std::fill(picks.begin(), picks.end(), 0);
        out.insert(build(k, choices, picks));
        for (size_t n = 0; n < budget; ++n) {
            for (size_t i = 0; i < picks.size(); ++i) picks[i] = rng() % choices[i].arity();
            out.insert(build(k, choices, picks));
        }
    }
    return {out.begin(), out.end()};
}

void materialize(const State& s, const std::string& dir) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const auto& d : s.dirs) fs::create_directories(fs::path(dir) / d);
    for (const auto& [path, bytes] : s.files) {
        std::ofstream f(fs::path(dir) / path, std::ios::binary);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // Only the top folder's permissions are reset, to owner read, write and execute.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
}

}  // namespace powercut
