#include "peer/peerTable.h"

#include <cstdint>
#include <optional>

namespace peer {

namespace {

std::optional<uint32_t> parseV4(std::string_view s) {
    uint32_t out = 0;
    int parts = 0;
    size_t i = 0;
    while (parts < 4) {
        if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
        unsigned v = 0;
        size_t digits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            if (++digits > 3) return std::nullopt;
            v = v * 10 + unsigned(s[i++] - '0');
        }
        if (v > 255 || (digits > 1 && s[i - digits] == '0')) return std::nullopt;
        out = out << 8 | v;
        if (++parts < 4) {
            if (i >= s.size() || s[i] != '.') return std::nullopt;
            ++i;
        }
    }
    if (i != s.size()) return std::nullopt;
    return out;
}

}  // namespace

bool lanAddress(std::string_view addr) {
    auto a = parseV4(addr);
    if (!a) return false;
    const uint32_t v = *a;
    return (v >> 24) == 10 || (v >> 20) == (172u << 4 | 1) || (v >> 16) == (192u << 8 | 168) || (v >> 16) == (169u << 8 | 254);
}

PeerTable::PeerTable(std::chrono::milliseconds forget, size_t maxEntries) : forget_(forget), max_(maxEntries) {}

bool PeerTable::Heard(const std::string& addr, int port, Clock::time_point now) {
    std::lock_guard lk(m_);
    auto it = peers_.find(addr);
    if (it != peers_.end()) {
        it->second.port = port;
        it->second.last = now;
        return false;
    }
    if (peers_.size() >= max_) return false;
    candidates_.erase(addr);
    peers_.emplace(addr, Entry{port, now});
    return true;
}

void PeerTable::Introduced(const std::vector<std::string>& addrs, int port, Clock::time_point now) {
    std::lock_guard lk(m_);
    for (const auto& a : addrs) {
        if (peers_.contains(a)) continue;
        auto it = candidates_.find(a);
        if (it != candidates_.end()) {
            it->second.last = now;
        } else if (candidates_.size() < max_) {
            candidates_.emplace(a, Entry{port, now});
        }
    }
}

void PeerTable::Expire(Clock::time_point now) {
    std::lock_guard lk(m_);
    for (auto* table : {&peers_, &candidates_})
        std::erase_if(*table, [&](const auto& kv) { return now - kv.second.last > forget_; });
}

bool PeerTable::IntroductionDue(const std::string& addr, Clock::time_point now, std::chrono::milliseconds every) {
    std::lock_guard lk(m_);
    auto it = peers_.find(addr);
    if (it == peers_.end()) return false;
    if (it->second.introducedOnce && now - it->second.introduced < every) return false;
    it->second.introducedOnce = true;
    it->second.introduced = now;
    return true;
}

std::vector<PeerEntry> PeerTable::Peers() const {
    std::lock_guard lk(m_);
    std::vector<PeerEntry> out;
    for (const auto& [a, e] : peers_) out.push_back({a, e.port});
    return out;
}

std::vector<PeerEntry> PeerTable::Candidates() const {
    std::lock_guard lk(m_);
    std::vector<PeerEntry> out;
    for (const auto& [a, e] : candidates_) out.push_back({a, e.port});
    return out;
}

}  // namespace peer
