#pragma once
// The classroom's LAN program, halden-peer, started and watched by the service where the system
// lets a service start programs under another account (Linux). It serves the store of verified
// copies to the other PCs and finds them; it gets everything it needs on its command line and
// runs under an account that cannot read the settings file.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rcsManager::peers {

struct LanProgramOptions {
    std::string program;  // the path of halden-peer
    std::string user = "nobody";
    std::string store;     // the folder of verified copies
    std::string settings;  // the settings file, which the program's account must not read
    uint16_t port = 25507;
    std::vector<std::string> hosts;
    std::vector<std::string> extraArgs;  // tests: shorter announcement and forget periods
    // Waits between restarts: the first, doubled after each quick end, up to the last.
    std::chrono::milliseconds firstRestart{std::chrono::seconds(1)}, longestRestart{std::chrono::seconds(60)};
};

// The command line halden-peer gets, after its program path.
std::vector<std::string> lanProgramArgs(const LanProgramOptions& opt);

class LanProgram {
public:
    explicit LanProgram(LanProgramOptions opt);
    ~LanProgram();
    LanProgram(const LanProgram&) = delete;
    LanProgram& operator=(const LanProgram&) = delete;

    // Starts the watch: the program is started, and started again whenever it ends. Nothing is
    // started when the program's account could read the settings file and it cannot be closed.
    void Start();
    // Ends the program and the watch (tests, and the end of a debug run).
    void Stop();
    // The process id of the running program, 0 when none (tests).
    int64_t Pid() const;
    // Waits until the program has been started n times in all (tests).
    bool WaitStarts(int n, std::chrono::milliseconds limit) const;

private:
    void watch();
    bool settingsClosed();

    LanProgramOptions opt_;
    std::thread task_;
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    bool stopped_ = false;
    int64_t pid_ = 0;
    int starts_ = 0;
};

}  // namespace rcsManager::peers
