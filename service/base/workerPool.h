#pragma once
// A bounded set of worker threads for work that arrives from outside (connections): at most
// maxWorkers run, at most maxQueued pieces wait for one, and beyond that the work is refused at
// once, so a flood costs neither threads nor memory. Workers start on demand through
// base::task::startDetached and end after idle time without work.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace base {

struct WorkerPoolOptions {
    size_t maxWorkers = 32;
    size_t maxQueued = 64;
    std::chrono::milliseconds idle = std::chrono::seconds(30);
};

class WorkerPool {
public:
    // kind names the work in the log line of a thread that cannot start.
    WorkerPool(std::string kind, WorkerPoolOptions opt = {});
    // Waits for the workers, as Shutdown.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Hands fn to a worker, starting one when none is free and the limit allows. False, with fn
    // not run, when the queue is full, no worker exists and none can start, or after Shutdown.
    bool Submit(std::function<void()> fn);

    // Refuses new work, lets the workers finish what is queued and waits until every worker has
    // ended.
    void Shutdown();

    size_t Workers();

private:
    void work();

    const std::string kind_;
    const WorkerPoolOptions opt_;
    std::mutex m_;
    std::condition_variable work_, ended_;
    std::deque<std::function<void()>> queue_;
    size_t workers_ = 0, idle_ = 0;
    bool stopping_ = false;
};

}  // namespace base
