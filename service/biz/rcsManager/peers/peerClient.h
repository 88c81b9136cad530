#pragma once
// Taking a chapter's materials from the other PCs of the classroom. A material whose origin vouches
// for its MD5 and length is fetched from the origin by one PC of the room, picked by rendezvous
// hashing over the peers the LAN program knows; the others take it from a peer that holds a
// verified copy. Every copy, from a peer or from the origin, is checked before it takes its name,
// and a peer whose bytes fail is not asked again for ten minutes. A fetcher that does not start,
// stalls or vanishes is passed over; the bytes taken so far stay in the ".part" and the rest comes
// from another peer or from the origin.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "biz/rcsManager/peers/contentId.h"
#include "biz/rcsManager/peers/peerBans.h"
#include "os/beneath.h"

namespace status {
struct Transfer;
}

namespace rcsManager {
struct DataEntity;
}

namespace rcsManager::peers {

struct PeerOptions {
    uint16_t port = 25507;  // the LAN program's port, on the loopback for /peers and on the peers
    // How long a fetcher may take to start its download (no progress at all), and how long any
    // source may go without moving a byte, before the next source is tried.
    std::chrono::milliseconds firstByte{std::chrono::seconds(30)};
    std::chrono::milliseconds progress{std::chrono::seconds(15)};
    std::chrono::milliseconds connect{std::chrono::seconds(3)};
    std::chrono::milliseconds poll{std::chrono::milliseconds(300)};
    PeerBans::Clock::duration ban = std::chrono::minutes(10);
};

// One peer of the LAN program's list.
struct Peer {
    std::string addr;
    uint16_t port = 0;
    bool operator<(const Peer& o) const { return addr < o.addr; }
};

// Where the bytes of one material came from.
struct Sources {
    uint64_t fromPeers = 0, fromOrigin = 0;
    std::set<std::string> peers;  // the peers that gave bytes
};

class PeerClient {
public:
    explicit PeerClient(PeerOptions opt);
    ~PeerClient();
    PeerClient(const PeerClient&) = delete;
    PeerClient& operator=(const PeerClient&) = delete;

    // Stores job's material at root/rel by way of the store of verified copies. Nothing when the
    // origin does not vouch for the material, or cannot be asked: the caller then downloads it as
    // a material that is not shared.
    std::optional<base::Result<>> Save(const DataEntity& job, const os::BeneathRoot& root, const std::string& rel,
                                       status::Transfer* progress);

    // Brings the verified copy of id into the store (tests call it directly).
    base::Result<Sources> Obtain(const ContentId& id, const std::string& url, const os::BeneathRoot& root,
                                 status::Transfer* progress = nullptr);

    // The LAN program's view: this PC's address (empty when unknown) and the peers heard lately.
    // Empty when the program does not answer.
    struct View {
        std::string self;
        std::vector<Peer> peers;
    };
    View Peers();

    // The known peers, the refused ones and the last materials with their sources (for /status).
    nlohmann::ordered_json Report() const;

    const PeerBans& bans() const { return bans_; }
    // Ends the waits of every fetch in progress (tests).
    void Stop();

private:
    friend class Fetch;
    bool pause(std::chrono::milliseconds d);
    void record(const std::string& name, const ContentId& id, const Sources& s, bool fromStore);

    PeerOptions opt_;
    PeerBans bans_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool stopped_ = false;
    View lastView_;
    std::deque<nlohmann::ordered_json> materials_;  // newest last
};

}  // namespace rcsManager::peers
