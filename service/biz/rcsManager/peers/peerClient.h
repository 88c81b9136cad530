#pragma once
// Taking a chapter's materials from the other PCs of the classroom. A material whose origin vouches
// for its MD5 and length is fetched from the origin by one PC of the room, picked by rendezvous
// hashing over the peers the LAN program knows; the others take it from a peer that holds a
// verified copy. Every copy, from a peer or from the origin, is checked before it takes its name.
//
// Sharing is never worse than downloading alone by more than a bounded time: the room has until
// its deadline (the start's wait plus the material's length at a floor rate) to give the bytes,
// and what is missing then comes from the origin. A fetcher that does not start, stalls, stays
// busy or vanishes is passed over; an answer slower than the minimum rate is cut. The bytes taken
// so far stay in the ".part". A copy that fails its check costs only its single source a refusal
// of ten minutes; when several peers gave its bytes, none is blamed and every copy after it comes
// whole from one source. A material never fails because peers did: the last try asks the origin.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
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
    // The room's time for a material: firstByte plus its length at floorRate (bytes a second).
    uint64_t floorRate = 1 << 20;
    // A peer's answer that brings fewer than minRate bytes a second over a window is cut: over its
    // first second, then over each window after.
    uint64_t minRate = 64 << 10;
    std::chrono::milliseconds firstWindow{std::chrono::seconds(1)}, rateWindow{std::chrono::seconds(15)};
    PeerBans::Clock::duration ban = std::chrono::minutes(10);
    // How long an origin whose tags of 32 hex digits turned out not to be MD5s of its materials
    // is not shared from.
    std::chrono::milliseconds mismatchMemory{std::chrono::hours(1)};
    // Tests: peers on loopback addresses with ports of their own. Otherwise only private and
    // link-local addresses are taken from the LAN program, each on the configured port.
    bool loopbackPeers = false;
    // The secret the agent gave its LAN program: only an answer to /peers that proves it is taken.
    std::string secret;
    // Called when the program on the port answers without that proof.
    std::function<void()> onUnproven;
};

// One peer of the LAN program's list.
struct Peer {
    std::string addr;
    uint16_t port = 0;
    bool operator<(const Peer& o) const { return addr < o.addr; }
};

// Where the bytes of one material came from.
struct Sources {
    uint64_t fromPeers = 0, fromOrigin = 0;  // every byte taken, copies that failed included
    std::map<std::string, uint64_t> peers;   // the peers whose bytes are in the checked copy
    uint64_t copyFromOrigin = 0;             // and the origin's bytes in it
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
        bool answered = false;  // the LAN program answered, and proved it is this agent's
        bool settled = true;    // it has listened to the room for an announce period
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
    bool takenPeer(Peer& p) const;
    void noteForeignListener(bool foreign);
    bool originMismatched(const std::string& url);
    void rememberMismatch(const std::string& url);

    PeerOptions opt_;
    PeerBans bans_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool stopped_ = false;
    View lastView_;
    bool foreignListener_ = false;
    std::map<std::string, std::chrono::steady_clock::time_point> mismatched_;  // origin host: until
    std::deque<nlohmann::ordered_json> materials_;  // newest last
};

}  // namespace rcsManager::peers
