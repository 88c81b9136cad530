/*
 * Tracks LAN addresses in two maps under one mutex. An address may wait in candidates_ until Heard
 * moves it to entries_; ProbesDue then hands it out, Probed records the outcome, and Peers lists
 * those that answered. The caller supplies the time and must call Expire and NewPeriod regularly,
 * since nothing here runs by itself.
 */
#include "peer/peerTable.h"

#include <algorithm>

namespace peer {

PeerTable::PeerTable(int port, std::chrono::milliseconds forget, PeerTableLimits limits)
    : port_(port), forget_(forget), limits_(limits) {}

// Frees a place for a new entry in a full table: an entry whose probe failed goes first, then one
// never probed, the one heard longest ago of each. Entries that answered, and those being probed,
// stay. False when every entry is of those.
bool PeerTable::makeRoom() {
    // Runs with m_ already held by Heard; locking again here would deadlock.
    for (Probe kind : {Probe::failed, Probe::none}) {
        auto victim = entries_.end();
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->second.probe == kind && (victim == entries_.end() || it->second.last < victim->second.last)) victim = it;
        if (victim != entries_.end()) {
            entries_.erase(victim);
            return true;
        }
    }
    return false;
}

bool PeerTable::Heard(const std::string& addr, Clock::time_point now) {
    std::lock_guard lk(m_);
    if (auto it = entries_.find(addr); it != entries_.end()) {
        it->second.last = now;
        return false;
    }
    // A candidate was counted when it was introduced.
    const bool wasCandidate = candidates_.contains(addr);
    // Only unknown addresses are held to the limit. With 32 per period, the 33rd stranger is
    // refused, while a candidate still gets in.
    if (!wasCandidate && newEntries_ >= limits_.newPerPeriod) return false;
    // Comes after the rate check, so a refused address evicts nobody, and before the candidate is
    // erased, so a full table leaves it waiting for a later datagram.
    if (entries_.size() >= limits_.maxEntries && !makeRoom()) return false;
    if (wasCandidate)
        candidates_.erase(addr);
    else
        ++newEntries_;
    entries_.emplace(addr, Entry{.last = now, .firstHeard = now});
    return true;
}

void PeerTable::Introduced(const std::vector<std::string>& addrs, Clock::time_point now) {
    std::lock_guard lk(m_);
    for (const auto& a : addrs) {
        if (entries_.contains(a)) continue;
        if (auto it = candidates_.find(a); it != candidates_.end()) {
            it->second.last = now;
        } else if (candidates_.size() < limits_.maxEntries && newCandidates_ < limits_.newPerPeriod) {
            ++newCandidates_;
            candidates_.emplace(a, Entry{.last = now, .firstHeard = now});
        }
    }
}

void PeerTable::Expire(Clock::time_point now) {
    std::lock_guard lk(m_);
    // The comparison is strict: with a forget time of 45000 ms, an address silent for exactly
    // 45000 ms stays and goes at 45001. An entry can expire while its probe is running.
    for (auto* table : {&entries_, &candidates_})
        std::erase_if(*table, [&](const auto& kv) { return now - kv.second.last > forget_; });
}

void PeerTable::NewPeriod() {
    std::lock_guard lk(m_);
    newEntries_ = newCandidates_ = 0;
}

bool PeerTable::IntroductionDue(const std::string& addr, Clock::time_point now, std::chrono::milliseconds every) {
    std::lock_guard lk(m_);
    auto it = entries_.find(addr);
    if (it == entries_.end()) return false;
    // The flag marks the first introduction, because a default time point is no usable "long ago"
    // on a steady clock.
    if (it->second.introducedOnce && now - it->second.introduced < every) return false;
    it->second.introducedOnce = true;
    it->second.introduced = now;
    return true;
}

std::vector<PeerEntry> PeerTable::ProbesDue(Clock::time_point now, size_t n) {
    std::lock_guard lk(m_);
    std::vector<std::map<std::string, Entry>::iterator> due;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        const Entry& e = it->second;
        // Running and answered entries are not due, so one that answered is not probed again while
        // it stays in the table. A probe that failed at second 0 is due again at second 45 with a
        // forget time of 45 s, if the entry was heard meanwhile.
        if (e.probe == Probe::none || (e.probe == Probe::failed && now - e.probed >= forget_)) due.push_back(it);
    }
    // Never probed before probed again, then the oldest first.
    std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) {
        const bool aNew = a->second.probe == Probe::none, bNew = b->second.probe == Probe::none;
        if (aNew != bNew) return aNew;
        return a->second.firstHeard < b->second.firstHeard;
    });
    std::vector<PeerEntry> out;
    for (size_t i = 0; i < due.size() && i < n; ++i) {
        // Marked under the same lock that chose it, so two callers cannot get the same entry. The
        // mark stays until Probed is called, so each entry returned needs that call, or it is
        // neither retried nor evicted.
        due[i]->second.probe = Probe::running;
        out.push_back({due[i]->first, port_});
    }
    return out;
}

void PeerTable::Probed(const std::string& addr, bool answered, Clock::time_point now) {
    std::lock_guard lk(m_);
    auto it = entries_.find(addr);
    // The entry may have expired during the probe; a late answer must not bring it back.
    if (it == entries_.end()) return;
    it->second.probe = answered ? Probe::answered : Probe::failed;
    it->second.probed = now;
}

std::vector<PeerEntry> PeerTable::Peers() const {
    std::lock_guard lk(m_);
    std::vector<PeerEntry> out;
    for (const auto& [a, e] : entries_)
        if (e.probe == Probe::answered) out.push_back({a, port_});
    return out;
}

std::vector<PeerEntry> PeerTable::Known() const {
    std::lock_guard lk(m_);
    std::vector<PeerEntry> out;
    for (const auto& [a, e] : entries_)
        if (e.probe != Probe::failed) out.push_back({a, port_});
    return out;
}

std::vector<PeerEntry> PeerTable::Candidates() const {
    std::lock_guard lk(m_);
    std::vector<PeerEntry> out;
    for (const auto& [a, e] : candidates_) out.push_back({a, port_});
    return out;
}

}  // namespace peer
