#include "base/ticker.h"

namespace base {

Ticker::Ticker(Clock::duration period) : period_(period), t_([this] { loop(); }) {}

Ticker::~Ticker() { stop(); }

void Ticker::stop() {
    {
        std::lock_guard lk(m_);
        stopped_ = true;
    }
    cv_.notify_all();
    if (t_.joinable() && t_.get_id() != std::this_thread::get_id()) t_.join();
}

void Ticker::loop() {
    auto next = Clock::now() + period_;
    std::unique_lock lk(m_);
    for (;;) {
        if (cv_.wait_until(lk, next, [&] { return stopped_; })) return;
        c_.trySend(next);
        next += period_;
        // After a long stall the schedule restarts from now instead of firing a burst.
        if (auto now = Clock::now(); next <= now) next = now + period_;
    }
}

}  // namespace base
