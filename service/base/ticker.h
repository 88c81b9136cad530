#pragma once
// Delivers ticks on a queue: the first one period after start, then every period. A tick that falls
// due while the owner is busy waits in the queue, at most one; later ones are dropped.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/chan.h"

namespace base {

class Ticker {
public:
    using Clock = std::chrono::steady_clock;

    explicit Ticker(Clock::duration period);
    ~Ticker();
    Ticker(const Ticker&) = delete;
    Ticker& operator=(const Ticker&) = delete;

    Chan<Clock::time_point>& C() { return c_; }
    void stop();

private:
    void loop();

    Clock::duration period_;
    Chan<Clock::time_point> c_{1};
    std::mutex m_;
    std::condition_variable cv_;
    bool stopped_ = false;
    std::thread t_;
};

}  // namespace base
