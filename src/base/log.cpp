#include "base/log.h"

#include <cstdio>

#include "base/fs.h"

#ifdef _WIN32
#include <windows.h>

#include "base/text.h"
#else
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace velmora::base {

namespace {
class StderrSink : public LogSink {
public:
    void write(std::string_view entry) override {
        std::fwrite(entry.data(), 1, entry.size(), stderr);
        std::fflush(stderr);
    }
};
}  // namespace

std::shared_ptr<LogSink> stderrSink() {
    static auto sink = std::make_shared<StderrSink>();
    return sink;
}

Result<std::shared_ptr<FileSink>> FileSink::open(const std::string& path) {
    std::shared_ptr<FileSink> sink(new FileSink());
    base::MutexLock lk(sink->mu_);
    sink->path_ = path;
    if (auto r = sink->openLocked(); !r) return fail(r.error());
    return sink;
}

Result<std::shared_ptr<FileSink>> FileSink::openAtStart(const std::string& path, uint64_t atBytes) {
    // Measured before this start writes anything: its own lines never tip it over.
    auto size = fileSize(path);
    auto sink = open(path);
    if (sink && size && *size >= atBytes) {
        base::MutexLock lk((*sink)->mu_);
        (*sink)->holding_ = true;
    }
    return sink;
}

void FileSink::write(std::string_view entry) {
    base::MutexLock lk(mu_);
    if (holding_) {
        held_.append(entry);
        return;
    }
    writeLocked(entry);
}

void FileSink::releaseHeldLocked() {
    holding_ = false;
    if (!held_.empty()) writeLocked(held_);
    held_.clear();
}

void FileSink::close() {
    base::MutexLock lk(mu_);
    // Nothing written is lost, whoever ends the process first.
    releaseHeldLocked();
    closeLocked();
}

bool FileSink::settle(bool mayMove) {
    base::MutexLock lk(mu_);
    if (!holding_) return false;
    bool moved = false;
    if (mayMove) {
        // Closed first: the handle would follow the moved file.
        closeLocked();
        moved = rotateLog(path_, 0);
        (void)openLocked();
    }
    releaseHeldLocked();
    return moved;
}

#ifdef _WIN32
Result<void> FileSink::openLocked() {
    OsHandle h(CreateFileW(widen(path_).c_str(), FILE_APPEND_DATA,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return fail(lastSysError());
    const bool created = GetLastError() != ERROR_ALREADY_EXISTS;
    // Not through a link: agent.log must be the agent's own file.
    if (auto r = refuseReparsePoint(h.get()); !r) return fail(r.error());
    // A new file's name lasts only once its folder is flushed.
    if (created) syncDir(dirName(path_));
    file_ = std::move(h);
    return {};
}

void FileSink::writeLocked(std::string_view entry) {
    if (!file_.valid()) return;
    DWORD written = 0;
    if (WriteFile(static_cast<HANDLE>(file_.get()), entry.data(), static_cast<DWORD>(entry.size()), &written,
                  nullptr)) {
        (void)FlushFileBuffers(static_cast<HANDLE>(file_.get()));
    }
}
#else
Result<void> FileSink::openLocked() {
    // Not through a link: agent.log must be the agent's own file.
    OsHandle fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid() && errno == ENOENT) {
        fd.reset(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        // A new file's name lasts only once its folder is flushed.
        if (fd.valid()) syncDir(dirName(path_));
    }
    if (!fd.valid()) return fail(lastSysError());
    file_ = std::move(fd);
    return {};
}

void FileSink::writeLocked(std::string_view entry) {
    if (!file_.valid()) return;
    // O_APPEND makes each entry land whole at the end, even with another writer.
    while (!entry.empty()) {
        ssize_t n = ::write(file_.get(), entry.data(), entry.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        entry.remove_prefix(static_cast<size_t>(n));
    }
    (void)::fdatasync(file_.get());
}
#endif

void FileSink::closeLocked() { file_.reset(); }

FileSink::~FileSink() { close(); }

bool rotateLog(const std::string& path, uint64_t atBytes) {
    auto size = fileSize(path);
    if (!size || *size < atBytes) return false;
    const std::string old = path + ".1";
    (void)removeFile(old, IfMissing::Ignore);
    return renameReplace(path, old).has_value();
}

std::tm localNow() {
    std::time_t t = std::time(nullptr);
    std::tm out{};
#ifdef _WIN32
    localtime_s(&out, &t);
#else
    localtime_r(&t, &out);
#endif
    return out;
}

std::string logPrefix(const std::tm& t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

Logger::Logger(std::vector<std::shared_ptr<LogSink>> sinks, LocalTime now)
    : sinks_(std::move(sinks)), now_(now ? std::move(now) : LocalTime(localNow)) {}

std::string oneLine(std::string_view msg) {
    if (msg.ends_with('\n')) msg.remove_suffix(1);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(msg.size());
    for (unsigned char c : msg) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

void Logger::print(std::string_view msg) {
    base::MutexLock lk(mu_);
    std::string entry = logPrefix(now_());
    // Texts from the server (job ids, kinds, error bodies) end up here: a line
    // break in one must not forge a line of its own, nor a NUL reach the file.
    entry.append(oneLine(msg));
    entry.push_back('\n');
    for (const auto& sink : sinks_) sink->write(entry);
}

}  // namespace velmora::base
