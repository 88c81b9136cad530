#pragma once
// The classroom's peers as this PC knows them: the addresses heard directly, each forgotten when it
// has been silent for the forget time, and the candidates that a host introduced but that have not
// spoken yet. Only a peer's own datagram makes it an entry, so an introduction never keeps a
// vanished PC alive; and only an entry that answered on the room's port over TCP is a peer, so a
// made-up sender costs the others nothing. Every PC of a room serves on the one configured port:
// a datagram never says where a PC serves, and it changes nothing of a known entry but the time it
// was last heard. New entries are taken at a limited rate, and when the table is full an entry that
// has not answered gives way to a new one. Safe to use from several threads.
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "net/peerProtocol.h"

namespace peer {

using Clock = std::chrono::steady_clock;

// The only sources heard and the only addresses a datagram may introduce.
using net::peer::lanAddress;

struct PeerEntry {
    std::string addr;
    int port = 0;
    bool operator==(const PeerEntry&) const = default;
};
// For test messages.
inline void PrintTo(const PeerEntry& e, std::ostream* os) { *os << e.addr << ":" << e.port; }

struct PeerTableLimits {
    // Entries heard, and candidates, beyond this are not taken: made-up senders must not grow it.
    size_t maxEntries = 1024;
    // New entries heard, and new candidates, taken in one period (NewPeriod) each.
    size_t newPerPeriod = 32;
};

class PeerTable {
public:
    // port: the room's port, where every entry serves.
    PeerTable(int port, std::chrono::milliseconds forget, PeerTableLimits limits = {});

    // A datagram of addr came now. True when it became an entry.
    bool Heard(const std::string& addr, Clock::time_point now);
    // A peer named these addresses: those that are no entries yet become candidates until the
    // forget time has passed since they were last named.
    void Introduced(const std::vector<std::string>& addrs, Clock::time_point now);
    // Forgets entries and candidates whose time is up.
    void Expire(Clock::time_point now);
    // A new announce period: new entries may be taken again.
    void NewPeriod();
    // True when addr is an entry that has not had an introduction for every (and then counts one now).
    bool IntroductionDue(const std::string& addr, Clock::time_point now, std::chrono::milliseconds every);

    // Up to n entries due a TCP probe now, oldest heard first, each then counted as being probed
    // until Probed: those never probed, and those whose probe failed a forget time ago or more.
    std::vector<PeerEntry> ProbesDue(Clock::time_point now, size_t n);
    // The probe of addr ended: answered or not.
    void Probed(const std::string& addr, bool answered, Clock::time_point now);

    std::vector<PeerEntry> Peers() const;       // entries that answered over TCP, by address
    std::vector<PeerEntry> Known() const;       // entries whose probe has not failed, by address
    std::vector<PeerEntry> Candidates() const;  // by address
    int port() const { return port_; }

private:
    enum class Probe { none, running, answered, failed };
    struct Entry {
        Clock::time_point last;
        Clock::time_point firstHeard{};
        Clock::time_point introduced{};
        bool introducedOnce = false;
        Probe probe = Probe::none;
        Clock::time_point probed{};
    };
    bool makeRoom();

    const int port_;
    const std::chrono::milliseconds forget_;
    const PeerTableLimits limits_;
    mutable std::mutex m_;
    std::map<std::string, Entry> entries_, candidates_;
    size_t newEntries_ = 0, newCandidates_ = 0;  // this period
};

}  // namespace peer
