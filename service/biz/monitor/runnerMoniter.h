#pragma once
// RunnerMoniter: the answer-tool watch. The flag isCheck switches its reports on and off; the
// business manager and the supervision loop switch it, the watch task reads it.
#include <atomic>

namespace monitor {

class RunnerMoniter {
public:
    void StartMoniter() { isCheck.store(true); }
    void StopMoniter() { isCheck.store(false); }
    bool Checking() const { return isCheck.load(); }

private:
    std::atomic<bool> isCheck{false};
};

}  // namespace monitor
