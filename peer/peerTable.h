#pragma once
// The classroom's peers as this PC knows them: those heard directly, each forgotten when it has
// been silent for the forget time, and the candidates that a host introduced but that have not
// spoken yet. Only a peer's own datagram makes it a peer, so an introduction never keeps a
// vanished PC alive. Safe to use from several threads.
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace peer {

using Clock = std::chrono::steady_clock;

// A dotted IPv4 address in a private range (10/8, 172.16/12, 192.168/16) or link-local (169.254/16):
// the only sources heard and the only addresses a datagram may introduce.
bool lanAddress(std::string_view addr);

struct PeerEntry {
    std::string addr;
    int port = 0;
    bool operator==(const PeerEntry&) const = default;
};
// For test messages.
inline void PrintTo(const PeerEntry& e, std::ostream* os) { *os << e.addr << ":" << e.port; }

class PeerTable {
public:
    // Peers and candidates beyond maxEntries are not taken: made-up senders must not grow it.
    explicit PeerTable(std::chrono::milliseconds forget, size_t maxEntries = 1024);

    // A datagram of the peer addr that serves on port came now. True when it was not a peer before.
    bool Heard(const std::string& addr, int port, Clock::time_point now);
    // A peer named these addresses, serving on port: those that are not peers yet become
    // candidates until the forget time has passed since they were last named.
    void Introduced(const std::vector<std::string>& addrs, int port, Clock::time_point now);
    // Forgets peers and candidates whose time is up.
    void Expire(Clock::time_point now);
    // True when addr is a peer that has not had an introduction for every (and then counts one now).
    bool IntroductionDue(const std::string& addr, Clock::time_point now, std::chrono::milliseconds every);

    std::vector<PeerEntry> Peers() const;       // by address
    std::vector<PeerEntry> Candidates() const;  // by address

private:
    struct Entry {
        int port = 0;
        Clock::time_point last;
        Clock::time_point introduced{};
        bool introducedOnce = false;
    };
    const std::chrono::milliseconds forget_;
    const size_t max_;
    mutable std::mutex m_;
    std::map<std::string, Entry> peers_, candidates_;
};

}  // namespace peer
