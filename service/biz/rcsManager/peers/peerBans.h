#pragma once
// The peers whose bytes failed the check, not asked again for a while.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace rcsManager::peers {

class PeerBans {
public:
    using Clock = std::chrono::steady_clock;
    explicit PeerBans(Clock::duration length = std::chrono::minutes(10), std::function<Clock::time_point()> now = {});

    void ban(const std::string& addr);
    bool banned(const std::string& addr) const;
    // The addresses banned at the moment, in order.
    std::vector<std::string> list() const;

private:
    Clock::time_point now() const;
    Clock::duration length_;
    std::function<Clock::time_point()> now_;
    mutable std::mutex m_;
    std::map<std::string, Clock::time_point> until_;
};

}  // namespace rcsManager::peers
