#pragma once
// The LAN server of a classroom PC: verified copies of materials by their identity, to the other
// PCs of the room, and the table of peers to this PC's own agent. It answers GET and HEAD only,
// with byte ranges, under the connection limits of the local service; it serves at most
// kMaxServed peers at once, one answer per address, each for no longer than its length takes at
// the floor rate plus a grace time (then it is cut), and none while the PC runs on its battery.
// It never looks at a name that is not an identity, and never follows a link in the store, so a
// working file or anything outside the store is never sent.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/httpConnection.h"
#include "peer/peerTable.h"

namespace peer {

// "<md5>-<length>": 32 lowercase hex digits, "-", a decimal length without leading zeros.
bool contentId(std::string_view id);

struct ContentOptions {
    std::string store;  // the folder of verified copies
    int maxServed = 4;
    std::function<bool()> onBattery;  // no serving while true
    std::function<std::string()> self;
    // Whether discovery has listened to the room long enough ("settled" of /peers); empty: true.
    std::function<bool()> settled;
    // Shared with this PC's agent: /peers answers carry the proof of it (empty: no proof).
    std::string secret;
    // An answer of n bytes holds its place for n / floorRate seconds plus placeGrace at most.
    uint64_t floorRate = 1 << 20;
    std::chrono::milliseconds placeGrace{15000};
    std::function<Clock::time_point()> now;  // empty: Clock::now (tests move time)
    net::ConnectionLimits limits;
};

class ContentServer {
public:
    ContentServer(ContentOptions opt, const PeerTable& table);
    ~ContentServer();
    // Listens on address:port (0 picks a free port); the port bound.
    base::Result<int> Bind(const std::string& address, int port);
    // Serves until Stop.
    void Run();
    void Stop();

    // What a request is answered, without a network (the answer's body may be a stream).
    net::LocalResponse Answer(const net::LocalRequest& req);

private:
    struct Slots;
    bool admit(const net::LocalRequest& req, net::LocalResponse& res);
    void serveContent(const net::LocalRequest& req, net::LocalResponse& res, const std::string& id);
    void servePeers(const net::LocalRequest& req, net::LocalResponse& res) const;

    ContentOptions opt_;
    const PeerTable& table_;
    std::shared_ptr<Slots> slots_;
    std::unique_ptr<net::HttpService> service_;
};

}  // namespace peer
