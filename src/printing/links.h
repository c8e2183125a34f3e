// Connections to the spooler kept open per queue for the life of a backend, so
// that a job (or a look at a queue) reuses its queue's connection instead of
// opening one, and asking the spooler for the queue, every time.
//
// The print loop, the watchdog and a test print call the backend from their
// own threads: a call takes its queue's kept connection for itself while it
// runs, and a call that finds it taken uses one of its own instead of waiting
// behind the other. A call that fails closes what it used, so the next one
// opens afresh; a connection of its own that served a call well becomes the
// queue's kept one when the queue has none yet. At most kMaxKept queues keep
// one: the queue names come from the server's jobs.
//
// Conn: default-constructible, movable, with valid() and close(); closed by
// its destructor (a base::Scoped handle).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/mutex.h"

namespace velmora::printing {

template <class Conn>
class KeptConnections {
    // A Use holds mu for its whole life, across calls: a plain mutex, which
    // the analysis cannot follow.
    struct Kept {
        std::mutex mu;
        Conn conn;
    };

public:
    static constexpr size_t kMaxKept = 32;

    // One call's connection, released when it goes.
    class Use {
    public:
        Use(Use&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              queue_(std::move(other.queue_)),
              kept_(std::move(other.kept_)),
              lock_(std::move(other.lock_)),
              own_(std::move(other.own_)),
              failed_(other.failed_) {}
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        Use& operator=(Use&&) = delete;
        ~Use() {
            if (owner_ == nullptr) return;
            if (kept_) {
                if (failed_) (void)kept_->conn.close();
            } else if (!failed_ && own_.valid()) {
                owner_->adopt(queue_, std::move(own_));
            }
        }

        // Open when the queue's kept connection was left open by an earlier call.
        Conn& conn() { return kept_ ? kept_->conn : own_; }
        // The call failed: what it used is closed, never reused.
        void failed() { failed_ = true; }
        // Whether the call runs on the queue's kept connection (for tests).
        bool kept() const { return kept_ != nullptr; }

    private:
        friend class KeptConnections;
        Use(KeptConnections* owner, std::string queue) : owner_(owner), queue_(std::move(queue)) {}

        KeptConnections* owner_;
        std::string queue_;
        std::shared_ptr<Kept> kept_;
        std::unique_lock<std::mutex> lock_;
        Conn own_;
        bool failed_ = false;
    };

    // The connection for one call on queue. The backend must outlive it.
    Use use(std::string_view queue) {
        std::shared_ptr<Kept> kept;
        {
            base::MutexLock lk(mu_);
            if (auto it = kept_.find(queue); it != kept_.end()) kept = it->second;
        }
        Use u(this, std::string(queue));
        if (kept) {
            std::unique_lock lock(kept->mu, std::try_to_lock);
            if (lock.owns_lock()) {
                u.kept_ = std::move(kept);
                u.lock_ = std::move(lock);
            }
        }
        return u;
    }

private:
    void adopt(const std::string& queue, Conn&& conn) {
        base::MutexLock lk(mu_);
        if (kept_.size() >= kMaxKept || kept_.contains(queue)) return;  // conn closes as it goes
        auto k = std::make_shared<Kept>();
        k->conn = std::move(conn);
        kept_.emplace(queue, std::move(k));
    }

    base::Mutex mu_;
    std::map<std::string, std::shared_ptr<Kept>, std::less<>> kept_ GUARDED_BY(mu_);
};

}  // namespace velmora::printing
