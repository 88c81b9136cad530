#include "base/workerPool.h"

#include "base/task.h"

namespace base {

WorkerPool::WorkerPool(std::string kind, WorkerPoolOptions opt) : kind_(std::move(kind)), opt_(opt) {}

WorkerPool::~WorkerPool() { Shutdown(); }

bool WorkerPool::Submit(std::function<void()> fn) {
    std::lock_guard lk(m_);
    if (stopping_ || queue_.size() >= opt_.maxQueued) return false;
    if (idle_ <= queue_.size() && workers_ < opt_.maxWorkers) {
        // Counted before the start, so that Shutdown waits for it; the worker takes the lock first.
        ++workers_;
        if (!task::startDetached(kind_, [this] { work(); })) --workers_;
    }
    if (workers_ == 0) return false;
    queue_.push_back(std::move(fn));
    work_.notify_one();
    return true;
}

void WorkerPool::work() {
    std::unique_lock lk(m_);
    for (;;) {
        if (queue_.empty()) {
            if (stopping_) break;
            ++idle_;
            bool got = work_.wait_for(lk, opt_.idle, [this] { return !queue_.empty() || stopping_; });
            --idle_;
            if (!got) break;
            continue;
        }
        auto fn = std::move(queue_.front());
        queue_.pop_front();
        lk.unlock();
        fn();
        fn = nullptr;
        lk.lock();
    }
    // The last touch of the pool: Shutdown may destroy it as soon as the count reaches zero.
    if (--workers_ == 0) ended_.notify_all();
}

void WorkerPool::Shutdown() {
    std::unique_lock lk(m_);
    stopping_ = true;
    work_.notify_all();
    ended_.wait(lk, [this] { return workers_ == 0; });
}

size_t WorkerPool::Workers() {
    std::lock_guard lk(m_);
    return workers_;
}

}  // namespace base
