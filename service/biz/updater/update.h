#pragma once
// SysUpdater: starts the maker's updater through the launch program of the installation, once a
// cycle and on the classroom client's command. The service never waits for it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace updater {

inline constexpr const char* kLauncher = "Pelmora.exe";
inline constexpr int64_t kDefaultCycle = 15;  // minutes
// The longest cycle taken from the registry: a month. Longer values would overflow the wait and
// have the launcher start the updater back to back.
inline constexpr int64_t kMaxCycle = 30 * 24 * 60;  // minutes
inline constexpr const char* kCycleClamped = "update cycle too long, minutes:";
// Any local program can send the update command: an order that comes sooner than this after the
// last launch on command starts nothing and is logged with this text and why.
inline constexpr const char* kOrderSkipped = "update order skipped:";

struct UpdaterOptions {
    std::chrono::milliseconds minute{60'000};  // the cycle's unit; tests shorten it
    std::string folder;                        // where the launch program lies; the program folder when empty
    std::chrono::milliseconds orderGap{60'000};  // the least time between two launches on command
};

class SysUpdater {
public:
    explicit SysUpdater(UpdaterOptions opt = {});
    ~SysUpdater();
    SysUpdater(const SysUpdater&) = delete;
    SysUpdater& operator=(const SysUpdater&) = delete;

    // exe: the update command line; timer: the cycle in minutes (0 or less: the default; more than
    // kMaxCycle: kMaxCycle, logged).
    // Splits the command line and starts the launcher task; nothing at all when exe is empty.
    void StartUpdate(const std::string& exe, int64_t timer);
    void CallUpdater();
    void CallUpdaterWithArgs(const std::string& args);
    // The classroom client's "updateSoftware": launches with args unless a launch on command came
    // less than orderGap ago; then the order is logged and dropped. The cycle's launches neither
    // count nor wait for it.
    void OrderUpdate(const std::string& args);

    const std::string& Program() const { return prgm; }
    const std::string& Args() const { return args; }
    // The launcher's cycle; zero while no launcher runs.
    std::chrono::milliseconds Cycle() const { return cycle_; }
    // The launch program's path.
    std::string LauncherPath() const;

    // Ends the launcher task (tests only).
    void Stop();

private:
    void run();

    UpdaterOptions opt_;
    std::string prgm;
    std::string args;
    std::chrono::milliseconds cycle_{0};
    std::mutex m_;
    std::condition_variable cv_;
    bool stopped_ = false;
    std::thread task_;
    std::mutex orderM_;
    std::optional<std::chrono::steady_clock::time_point> lastOrder_;
};

}  // namespace updater
