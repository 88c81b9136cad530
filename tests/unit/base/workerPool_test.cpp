// The bounded worker pool: how much it runs and holds at once, what it refuses, and what it does
// when no thread can start.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "base/task.h"
#include "base/workerPool.h"
#include "../../support/logCapture.h"

namespace {

// Work that waits until released, counting how many pieces run at once.
class Gate {
public:
    std::function<void()> piece() {
        return [this] {
            std::unique_lock lk(m_);
            ++running_;
            cv_.notify_all();
            cv_.wait(lk, [this] { return open_; });
            --running_;
            ++done_;
        };
    }
    void waitRunning(int n) {
        std::unique_lock lk(m_);
        cv_.wait(lk, [&] { return running_ == n; });
    }
    void open() {
        std::lock_guard lk(m_);
        open_ = true;
        cv_.notify_all();
    }
    int running() {
        std::lock_guard lk(m_);
        return running_;
    }
    int done() {
        std::lock_guard lk(m_);
        return done_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int running_ = 0, done_ = 0;
    bool open_ = false;
};

}  // namespace

TEST(WorkerPool, RunsAtMostItsWorkersHoldsItsQueueAndRefusesTheRest) {
    Gate gate;
    base::WorkerPool pool("test work", {.maxWorkers = 2, .maxQueued = 3});
    EXPECT_TRUE(pool.Submit(gate.piece()));
    EXPECT_TRUE(pool.Submit(gate.piece()));
    gate.waitRunning(2);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool.Submit(gate.piece())) << i;
    EXPECT_FALSE(pool.Submit(gate.piece()));
    EXPECT_EQ(pool.Workers(), 2u);
    EXPECT_EQ(gate.running(), 2);
    gate.open();
    // Shutdown lets the workers finish what was queued before they end.
    pool.Shutdown();
    EXPECT_EQ(gate.done(), 5);
    EXPECT_EQ(pool.Workers(), 0u);
    EXPECT_FALSE(pool.Submit([] {}));
}

TEST(WorkerPool, WithoutThreadsWorkIsRefusedAndLoggedUntilThreadsCanStartAgain) {
    testing_support::LogCapture log;
    base::WorkerPool pool("pool test work");
    base::task::failStartsForTest(true);
    bool ran = false;
    EXPECT_FALSE(pool.Submit([&] { ran = true; }));
    EXPECT_FALSE(pool.Submit([&] { ran = true; }));
    base::task::failStartsForTest(false);
    EXPECT_FALSE(ran);
    EXPECT_EQ(pool.Workers(), 0u);
    EXPECT_EQ(log.messages().size(), 1u) << log.text();
    EXPECT_TRUE(log.has("cannot start a thread for pool test work work dropped:")) << log.text();

    std::promise<void> done;
    EXPECT_TRUE(pool.Submit([&] { done.set_value(); }));
    done.get_future().get();
}
