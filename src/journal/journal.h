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
    // writes nothing and succeeds.
    base::Result<void> Drop(std::string_view jobId);
    // Every known job in the order it first appeared. Never fails.
    base::Result<std::vector<Entry>> Unreported() const;
    // Later appends fail with "el diario está cerrado"; Unreported still answers.
    // Closing again does nothing.
    base::Result<void> Close();

private:
    friend base::Result<std::unique_ptr<Journal>> Open(const std::string& path);

    struct record {
        std::string JobID;
        std::string Op;
    };

    explicit Journal(std::string path);

    base::Result<void> replay(bool& endsWithLineFeed);
    void apply(const record& r);
    base::Result<void> append(std::string_view jobId, std::string_view op);
    void removeFromOrder(const std::string& jobId);
    base::Result<void> compactLocked();

    mutable std::mutex mu;
    const std::string path;
    std::unique_ptr<File> file;  // null once closed
    std::vector<std::string> order;
    std::unordered_map<std::string, bool> state;
    size_t written = 0;
};

// Fixed conditions, testable with is().
extern const base::Error ErrClosed;     // "el diario está cerrado"
extern const base::Error ErrEmptyJobID; // "el diario no acepta un trabajo sin id"

}  // namespace velmora::journal
