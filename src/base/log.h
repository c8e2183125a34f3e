// The process logger: every entry is one piece "2026/09/19 18:14:49 message\n",
// written to each sink in order (the log file, then standard error), from any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/format.h"
#include "base/handle.h"

namespace velmora::base {

class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(std::string_view entry) = 0;
};

// Standard error of the process (in a windowed program it may reach nobody).
std::shared_ptr<LogSink> stderrSink();

// A file opened for appending, created with mode 0600 when missing, never
// through a link at its last element. The windows
// build lets other processes read, append to and rename the file while it is open,
// so a second copy of the agent can log before it finds the lock taken.
// Each entry is flushed to the disk before write returns: a power cut takes at
// most the entry being written, never the ones before it.
class FileSink : public LogSink {
public:
    static Result<std::shared_ptr<FileSink>> open(const std::string& path);
    // The log of a start of the agent: when the file is found at atBytes or
    // more, before anything is written to it, the entries are held until
    // settle says whether this copy moves it aside (close writes them too).
    static Result<std::shared_ptr<FileSink>> openAtStart(const std::string& path, uint64_t atBytes);
    ~FileSink() override;
    void write(std::string_view entry) override;
    void close();
    // Once the copy knows whether it holds the lock: moves the log found full
    // at the start aside when mayMove, then writes the entries held meanwhile
    // (to a fresh file after a move); true when it moved. Later calls do
    // nothing. A sink that cannot reopen stays closed.
    bool settle(bool mayMove);

private:
    FileSink() = default;
    Result<void> openLocked() REQUIRES(mu_);
    void closeLocked() REQUIRES(mu_);
    void writeLocked(std::string_view entry) REQUIRES(mu_);
    void releaseHeldLocked() REQUIRES(mu_);
    base::Mutex mu_;
    std::string path_ GUARDED_BY(mu_);
    OsHandle file_ GUARDED_BY(mu_);  // none while closed
    bool holding_ GUARDED_BY(mu_) = false;  // the log was found full: entries wait for settle
    std::string held_ GUARDED_BY(mu_);
};

// Moves a log of atBytes or more aside to path + ".1", replacing an older one;
// true when it did. Only the copy of the agent that holds the lock may call it:
// another copy would move the running one's file away.
bool rotateLog(const std::string& path, uint64_t atBytes);

class Logger {
public:
    using LocalTime = std::function<std::tm()>;

    explicit Logger(std::vector<std::shared_ptr<LogSink>> sinks, LocalTime now = {});

    // Writes msg as one entry of one line: a final line end is dropped, and
    // within the text a line feed is written as \n, a carriage return as \r and
    // any other control character (NUL included; tab excepted) as \xNN.
    void print(std::string_view msg);

    template <class... A>
    void printf(std::string_view fmt, const A&... args) {
        print(vformat(fmt, {FmtArg(args)...}, nullptr));
    }

private:
    base::Mutex mu_;
    std::vector<std::shared_ptr<LogSink>> sinks_ GUARDED_BY(mu_);
    LocalTime now_ GUARDED_BY(mu_);
};

// msg as it goes in an entry: see Logger::print.
std::string oneLine(std::string_view msg);

// The "2026/09/19 18:14:49 " prefix for a local time.
std::string logPrefix(const std::tm& t);
std::tm localNow();

}  // namespace velmora::base
