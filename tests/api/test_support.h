// Helpers of the client tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velmora::testing {

// A flag that a server handler raises when a request reached it.
class Arrival {
public:
    void notify() {
        // Under the lock: the waiter may destroy this as soon as it wakes.
        std::lock_guard lk(mu_);
        arrived_ = true;
        cv_.notify_all();
    }
    bool wait(std::chrono::milliseconds max = std::chrono::seconds(10)) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, max, [&] { return arrived_; });
    }
    void reset() {
        std::lock_guard lk(mu_);
        arrived_ = false;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool arrived_ = false;
};

}  // namespace velmora::testing
