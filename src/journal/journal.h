// The job journal: an append-only file of one JSON line per change ("begin",
// "handed", "drop") that survives a crash or a power cut, so that every job
// taken from the server is reported after a restart, printed or not.
//
// Each append is one write and one flush to the disk; memory changes only after
// the line is durable. The file is rewritten through "<path>.tmp" and a rename
// once it holds 500 superseded lines. The journal never logs: it returns errors.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace velmora::journal {

// A job the server has not yet acknowledged, and whether its bytes reached the
// spooler.
struct Entry {
    std::string JobID;
    bool HandedToSpooler = false;

    bool operator==(const Entry&) const = default;
};

class Journal;
class File;

// Replays the file at path (created when missing, with its folder) and opens
// it for appending.
base::Result<std::unique_ptr<Journal>> Open(const std::string& path);

// Safe to use from any thread.
class Journal {
public:
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // The job was taken.
    base::Result<void> Begin(std::string_view jobId);
    // The job's bytes were handed to the spooler.
    base::Result<void> MarkHandedToSpooler(std::string_view jobId);
    // The server acknowledged the job's result: it is forgotten. An unknown id
    // writes nothing and succeeds. The server may hand a job out again while an
    // earlier copy is still unacknowledged: each Begin is then a copy of its own,
    // a "handed" goes to the oldest copy not yet handed, and Drop forgets the
    // oldest copy whose handed flag is the one given (the oldest copy when none
    // has it, or when no flag is given).
    base::Result<void> Drop(std::string_view jobId);
    base::Result<void> Drop(std::string_view jobId, bool handed);
    // Every copy of every known job, in the order it appeared. Never fails.
    base::Result<std::vector<Entry>> Unreported() const;
    // True once closed, by Close or by itself (a failed reopen after a
    // compaction): every append fails from then on.
    bool IsClosed() const;
    // Later appends fail with "el diario está cerrado"; Unreported still answers.
    // Closing again does nothing.
    base::Result<void> Close();

private:
    friend base::Result<std::unique_ptr<Journal>> Open(const std::string& path);

    struct record {
        std::string JobID;
        std::string Op;
        // "drop" only, written when the job has several copies: which to forget.
        std::optional<bool> Handed{};
    };

    explicit Journal(std::string path);

    base::Result<void> replay(bool& endsWithLineFeed);
    void apply(const record& r);
    base::Result<void> append(std::string_view jobId, std::string_view op, std::optional<bool> handed = {});
    void removeFromOrder(const std::string& jobId);
    base::Result<void> compactLocked();

    mutable std::mutex mu;
    const std::string path;
    std::unique_ptr<File> file;  // null once closed
    std::vector<std::string> order;  // one occurrence per copy
    // Per job, the handed flag of each copy, oldest first. Handed copies always
    // come before the others, so that compaction can write them back.
    std::unordered_map<std::string, std::vector<bool>> state;
    size_t written = 0;
    // The last append failed: its bytes may have reached the file without their
    // line feed, so the next record starts with one.
    bool torn = false;
};

// Fixed conditions, testable with is().
extern const base::Error ErrClosed;     // "el diario está cerrado"
extern const base::Error ErrEmptyJobID; // "el diario no acepta un trabajo sin id"
extern const base::Error ErrLongJobID;  // an id over kMaxJobID bytes

// The longest job id the journal takes: a line stays far below what replay
// reads (1 MiB), whatever the server sends.
inline constexpr size_t kMaxJobID = 1024;

}  // namespace velmora::journal
