#pragma once
// RunnerMoniter: the answer-tool watch. While isCheck is on, it looks once a period whether the
// answer tool runs and reports the answer on crushedC. The business manager and the supervision
// loop switch the flag, the watch task reads it.
#include <atomic>
#include <chrono>
#include <thread>

#include "base/chan.h"
#include "base/error.h"

namespace monitor {

inline constexpr const char* kAnswerTool = "Kivelpoll.exe";
inline constexpr int kFound = 2;

struct RunnerOptions {
    std::chrono::milliseconds period{30'000};
};

class RunnerMoniter {
public:
    explicit RunnerMoniter(RunnerOptions opt = {});
    ~RunnerMoniter();
    RunnerMoniter(const RunnerMoniter&) = delete;
    RunnerMoniter& operator=(const RunnerMoniter&) = delete;

    // Switches the watch off and starts its task, which reports on crushedC.
    void Init(base::Chan<bool> crushedC);
    void StartMoniter() { isCheck.store(true); }
    void StopMoniter() { isCheck.store(false); }
    bool Checking() const { return isCheck.load(); }

    // One look: kFound when the answer tool runs, 0 when not; an error when the process list
    // cannot be read.
    base::Result<int> checkExe();

    // Ends the watch task (tests only); the caller closes crushedC first if a report may wait.
    void Stop();

private:
    void moniterRun(base::Chan<bool> crushedC);

    RunnerOptions opt_;
    std::atomic<bool> isCheck{false};
    base::Chan<int> stopC_;
    std::thread task_;
};

}  // namespace monitor
