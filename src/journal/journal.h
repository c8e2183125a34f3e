// The job journal: an append-only file of one JSON line per change ("begin",
// "handed", "drop") that survives a crash or a power cut, so that every job
// taken from the server is reported after a restart, printed or not.
//
// Each append is one write and one flush to the disk; a job is taken only once
// its "begin" line is durable. A "handed" or "drop" line that cannot be written
// (a full disk) still counts in memory, which keeps the truth, and is written
// before any later line, as soon as the disk takes it: the file never runs
// ahead of what came before. The file is rewritten through "<path>.tmp" and a
// rename once it holds 500 superseded lines. The journal never logs: it
// returns errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/error.h"

namespace velmora::journal {

using Time = std::chrono::system_clock::time_point;

// A job the server has not yet acknowledged, and whether its bytes reached the
// spooler. For a copy not handed over, where it was to print and when it was
// taken (wall clock), so that a restart can ask the spooler whether it got
// there after all; empty in lines of older agents.
struct Entry {
    std::string JobID;
    bool HandedToSpooler = false;
    std::string Queue{};
    std::optional<Time> Began{};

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

    // The job was taken, to print on queue; at is when (the wall clock, kept in
    // whole milliseconds). Fails, changing nothing, when the line is not durable.
    base::Result<void> Begin(std::string_view jobId, std::string_view queue, Time at);
    // The same without where and when: a restart cannot ask the spooler about it.
    base::Result<void> Begin(std::string_view jobId);
    // The job's bytes were handed to the spooler. Should the line not reach the
    // disk, the error is returned but the job counts as handed all the same:
    // the line is owed and written before the next one (see Owed).
    base::Result<void> MarkHandedToSpooler(std::string_view jobId);
    // The server acknowledged the job's result: it is forgotten. An unknown id
    // writes nothing and succeeds. The server may hand a job out again while an
    // earlier copy is still unacknowledged: each Begin is then a copy of its own,
    // a "handed" goes to the oldest copy not yet handed, and Drop forgets the
    // oldest copy whose handed flag is the one given (the oldest copy when none
    // has it, or when no flag is given). Like a "handed", a "drop" that could
    // not be written counts in memory and is owed.
    base::Result<void> Drop(std::string_view jobId);
    base::Result<void> Drop(std::string_view jobId, bool handed);
    // Lines that count in memory but are not yet durable, oldest first. Each
    // later append, and Close, writes them first.
    size_t Owed() const;
    // Every copy of every known job, in the order it appeared. Never fails.
    base::Result<std::vector<Entry>> Unreported() const;
    // True once closed, by Close or by itself (a failed reopen after a
    // compaction): every append fails from then on.
    bool IsClosed() const;
    // Later appends fail with "el diario está cerrado"; Unreported still answers.
    // Owed lines are tried once more first. Closing again does nothing.
    base::Result<void> Close();

private:
    friend base::Result<std::unique_ptr<Journal>> Open(const std::string& path);

    struct record {
        std::string JobID;
        std::string Op;
        // "drop" only, written when the job has several copies: which to forget.
        std::optional<bool> Handed{};
        // "begin" only: the job's queue and when it was taken, in milliseconds
        // since the epoch.
        std::string Queue{};
        std::optional<int64_t> AtMS{};
    };
    // One copy of a job.
    struct copy {
        bool handed = false;
        std::string queue;
        std::optional<int64_t> atMS;
    };

    explicit Journal(std::string path);

    base::Result<void> replay(bool& endsWithLineFeed) REQUIRES(mu);
    void apply(const record& r) REQUIRES(mu);
    base::Result<void> append(record r, bool owedOnFailure);
    // Writes one line durably; a failure may leave part of it in the file.
    base::Result<void> writeLocked(const std::string& line) REQUIRES(mu);
    // Writes the owed lines in order; stops at the first that fails.
    base::Result<void> payOwedLocked() REQUIRES(mu);
    void removeFromOrder(const std::string& jobId) REQUIRES(mu);
    base::Result<void> compactLocked() REQUIRES(mu);

    mutable base::Mutex mu;
    const std::string path;
    std::unique_ptr<File> file GUARDED_BY(mu);  // null once closed
    std::vector<std::string> order GUARDED_BY(mu);  // one occurrence per copy
    // Per job, each copy, oldest first. Handed copies always come before the
    // others, so that compaction can write them back.
    std::unordered_map<std::string, std::vector<copy>> state GUARDED_BY(mu);
    size_t written GUARDED_BY(mu) = 0;
    // The last append failed: its bytes may have reached the file without their
    // line feed, so the next record starts with one.
    bool torn GUARDED_BY(mu) = false;
    // Serialised lines already applied to memory whose write failed, in order.
    // written: the bytes went out whole and only the flush failed, so the retry
    // flushes again rather than write a second copy of the line (a second
    // "handed" could mark another copy of a repeated job).
    struct owedLine {
        std::string line;
        bool written = false;
    };
    std::vector<owedLine> owed GUARDED_BY(mu);
};

// Fixed conditions, testable with is().
extern const base::Error ErrClosed;     // "el diario está cerrado"
extern const base::Error ErrEmptyJobID; // "el diario no acepta un trabajo sin id"
extern const base::Error ErrLongJobID;  // an id over kMaxJobID bytes

// The longest job id the journal takes: a line stays far below what replay
// reads (1 MiB), whatever the server sends.
inline constexpr size_t kMaxJobID = 1024;

}  // namespace velmora::journal
