/*
 * Maps each address to the time its ban ends, under one mutex; bans lapse by clock comparison
 * alone, and lapsed entries stay in the map.
 */
#include "biz/rcsManager/peers/peerBans.h"

namespace rcsManager::peers {

PeerBans::PeerBans(Clock::duration length, std::function<Clock::time_point()> now) : length_(length), now_(std::move(now)) {}

PeerBans::Clock::time_point PeerBans::now() const { return now_ ? now_() : Clock::now(); }

void PeerBans::ban(const std::string& addr) {
    std::lock_guard lk(m_);
    // Banning again restarts the term: with 10 minutes, bans at 0 and 4 end at 14.
    until_[addr] = now() + length_;
}

bool PeerBans::banned(const std::string& addr) const {
    std::lock_guard lk(m_);
    auto it = until_.find(addr);
    return it != until_.end() && now() < it->second;
}

std::vector<std::string> PeerBans::list() const {
    std::lock_guard lk(m_);
    std::vector<std::string> out;
    auto t = now();
    for (const auto& [a, until] : until_)
        if (t < until) out.push_back(a);
    return out;
}

}  // namespace rcsManager::peers
