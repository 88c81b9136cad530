#pragma once
// The classroom's LAN program, halden-peer, started and watched by the service where the system
// lets a service start programs under another account (Linux). It serves the store of verified
// copies to the other PCs and finds them; it gets everything it needs on its command line and
// runs under an account that cannot read the settings file. Where it is a service of its own
// (Windows), the agent registers that service with the same command line and starts and stops it.
// The secret that lets the agent tell its own program from another on the port goes outside the
// command line: in the program's environment, or as the service's start argument.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os/lanService.h"

namespace rcsManager::peers {

inline constexpr const char* kLanServiceName = "halden-peer";
// The account a system may offer for the program alone (Linux), and the shared one otherwise.
inline constexpr const char* kLanAccount = "halden-peer";
inline constexpr const char* kSharedAccount = "nobody";

// The account the program runs under: the one the settings name (setting), else kLanAccount where
// accountExists says the system has it, else kSharedAccount.
std::string lanProgramUser(const std::string& setting, const std::function<bool(const std::string&)>& accountExists);

struct LanProgramOptions {
    std::string program;  // the path of halden-peer
    std::string user = kSharedAccount;
    std::string store;     // the folder of verified copies
    std::string settings;  // the settings file, which the program's account must not read
    uint16_t port = 25507;
    std::vector<std::string> hosts;
    // Made by the agent at each start; handed to the program outside its command line (see
    // net/peerProtocol.h), never logged.
    std::string secret;
    std::vector<std::string> extraArgs;  // tests: shorter announcement and forget periods
    // Waits between restarts: the first, doubled after each quick end, up to the last.
    std::chrono::milliseconds firstRestart{std::chrono::seconds(1)}, longestRestart{std::chrono::seconds(60)};
};

// The command line halden-peer gets, after its program path.
std::vector<std::string> lanProgramArgs(const LanProgramOptions& opt);

// The service of halden-peer at program (empty: the running program) with args, restarted by the
// service manager after a crash.
os::LanServiceDefinition lanServiceDefinition(const std::string& program, std::vector<std::string> args, int port);

// Sharing is off: a halden-peer service of this installation's program that an earlier run left
// running is stopped. Nothing where halden-peer is no service.
void stopLeftLanService(const std::string& program);

class LanProgram {
public:
    explicit LanProgram(LanProgramOptions opt);
    ~LanProgram();
    LanProgram(const LanProgram&) = delete;
    LanProgram& operator=(const LanProgram&) = delete;

    // Starts the watch: the program is started, and started again whenever it ends. Nothing is
    // started when the program's account could read the settings file and it cannot be closed.
    // Where it is a service, the service is registered with this command line and (re)started
    // with the secret before this returns, and the service manager restarts it after a crash.
    void Start();
    // Where the program is a service: starts it again with the secret, on a thread of its own and
    // at most once a minute. The service manager restarts a crashed service without its start
    // argument, and so without the secret, which the agent then finds missing.
    void Renew();
    // Ends the program and the watch (tests, and the end of a debug run); the service is stopped.
    void Stop();
    // The process id of the running program, 0 when none (tests).
    int64_t Pid() const;
    // Waits until the program has been started n times in all (tests).
    bool WaitStarts(int n, std::chrono::milliseconds limit) const;

private:
    void watch();
    void runService();
    bool settingsClosed();

    LanProgramOptions opt_;
    std::thread task_;
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    bool stopped_ = false;
    bool service_ = false;  // Start registered and started the service
    bool renewing_ = false;
    std::chrono::steady_clock::time_point renewed_{};
    int64_t pid_ = 0;
    int starts_ = 0;
};

}  // namespace rcsManager::peers
