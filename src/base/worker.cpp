#include "base/worker.h"

#include <system_error>
#include <utility>

namespace velmora::base {

Worker::Worker(std::string name, std::shared_ptr<Clock> clock) : name_(std::move(name)), clock_(std::move(clock)) {}

Worker::~Worker() { stop(); }

bool Worker::post(std::function<void()> task) {
    std::unique_lock lk(st_->mu);
    if (st_->closed) {
        lk.unlock();
        task = nullptr;
        return false;
    }
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread([st = st_, name = name_] {
                nameThisThread(name);
                loop(st);
            });
            st_->id = thread_.get_id();
        } catch (const std::system_error&) {
            lk.unlock();
            std::lock_guard one(inlineMu_);
            task();
            return true;
        }
    }
    st_->queue.push_back(std::move(task));
    st_->cv.notify_one();
    return true;
}

void Worker::loop(const std::shared_ptr<State>& st) {
    std::unique_lock lk(st->mu);
    for (;;) {
        st->cv.wait(lk, [&] { return st->closed || !st->queue.empty(); });
        if (st->queue.empty()) break;
        std::function<void()> task = std::move(st->queue.front());
        st->queue.pop_front();
        lk.unlock();
        task();
        // What the task held goes now, not when the next one comes.
        task = nullptr;
        lk.lock();
    }
    st->ended = true;
    st->cv.notify_all();
}

void Worker::close() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lk(st_->mu);
        st_->closed = true;
        dropped.swap(st_->queue);
    }
    st_->cv.notify_all();
    while (!dropped.empty()) dropped.pop_front();
}

bool Worker::onWorkerThread() const {
    std::lock_guard lk(st_->mu);
    return thread_.joinable() && st_->id == std::this_thread::get_id();
}

bool Worker::stop(SteadyClock::time_point deadline) { return stopUntil(&deadline); }

void Worker::stop() { (void)stopUntil(nullptr); }

bool Worker::stopUntil(const SteadyClock::time_point* deadline) {
    close();
    std::unique_lock lk(st_->mu);
    if (!thread_.joinable()) return st_->ended || st_->id == std::thread::id();
    if (st_->id == std::this_thread::get_id()) {
        // A task stopping its own worker: the loop ends after it.
        thread_.detach();
        return false;
    }
    bool ended = true;
    if (deadline != nullptr) {
        ended = clock_->waitUntil(lk, st_->cv, *deadline, [&] { return st_->ended; });
    } else {
        st_->cv.wait(lk, [&] { return st_->ended; });
    }
    std::thread t = std::move(thread_);
    lk.unlock();
    if (ended) {
        t.join();
    } else {
        t.detach();
    }
    return ended;
}

}  // namespace velmora::base
