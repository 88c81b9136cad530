#pragma once
// How the classroom's PCs find each other: every announce period each PC sends its announcement
// to the discovery group and the subnet's broadcast address (both stay on the link), to the hosts
// it was given and, once, to every address and candidate it knows. A PC answers a peer it hears for
// the first time with an introduction, which lists the peers it knows, and so once in a while
// after, at most kIntroductionsPerPeriod in a period: where multicast and broadcast do not pass,
// the hosts bring the room together. Only datagrams from private and link-local addresses are
// heard, and only such addresses are taken from them. An address heard becomes a peer once a TCP
// connection to it on the room's port has been answered: a few probes at a time, each within
// probeLimit, beside the receiving. A PC on its battery keeps listening but sends nothing.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/workerPool.h"
#include "os/lanSocket.h"
#include "peer/peerTable.h"

namespace peer {

struct DiscoveryOptions {
    int port = 0;                     // UDP, and the TCP port announced
    int servePort = 0;                // the TCP port announced when not port (tests); 0: port
    std::vector<std::string> hosts;   // the configured hosts, dotted IPv4
    std::chrono::milliseconds announce{10000};
    std::chrono::milliseconds forget{45000};
    std::string group;
    // While true the PC says nothing, so the others leave it out of the room until it is back on
    // mains power: it would not serve them.
    std::function<bool()> onBattery;
    // Whether addr answers over TCP on port within limit; empty: an HTTP request (probeOverHttp).
    std::function<bool(const std::string& addr, int port, std::chrono::milliseconds limit)> probe;
    std::chrono::milliseconds probeLimit{1000};
    size_t maxProbing = 4;  // probes at a time
    // Sends a datagram to one address; empty: the socket's SendTo (tests count them).
    std::function<void(std::string_view data, const std::string& addr, int port)> sendTo;
};

// Introductions sent in one announce period, to all peers together.
inline constexpr int kIntroductionsPerPeriod = 64;

// Whether an HTTP server answers at addr:port within limit (any status will do).
bool probeOverHttp(const std::string& addr, int port, std::chrono::milliseconds limit);

// A datagram of discovery, read. nullopt for anything else.
struct Message {
    int port = 0;
    std::vector<std::string> peers;  // of an introduction, only the addresses that may be heard
    bool introduction = false;
};
std::optional<Message> parseMessage(std::string_view datagram);
// An announcement, or an introduction when peers is given.
std::string announcement(int port, const std::vector<std::string>* peers = nullptr);

class Discovery {
public:
    Discovery(DiscoveryOptions opt, PeerTable& table);
    // Opens the socket; the UDP port bound.
    base::Result<int> Open();
    // Announces and listens until Stop.
    void Run();
    void Stop();
    // The address the peers know this PC by: the one it reaches them from; empty when unknown.
    std::string Self() const;
    // Whether the PC has listened to the room long enough to know it: one announce period since
    // Open, or a peer found sooner.
    bool Settled(Clock::time_point now) const;

    // What the receive loop does with a datagram and at the start of each period (tests).
    void onDatagram(std::string_view data, const std::string& from, Clock::time_point now);
    void tick(Clock::time_point now);
    // Hands the probes due to the probing threads; ends when they are all handed.
    void startProbes(Clock::time_point now);
    // Waits until no probe runs (tests).
    void waitProbes();
    ~Discovery();

private:
    bool ownAddress(const std::string& addr) const;
    bool silent() const;
    void updateSelf();
    void sendTo(std::string_view data, const std::string& addr, int port);

    DiscoveryOptions opt_;
    PeerTable& table_;
    std::unique_ptr<os::LanSocket> socket_;
    std::atomic<bool> stop_{false};
    std::vector<os::LanAddress> own_;  // the discovery thread's
    mutable std::mutex selfM_;
    std::string self_;
    Clock::time_point opened_{};
    bool isOpen_ = false;
    int introductionsLeft_ = kIntroductionsPerPeriod;  // this period
    Clock::time_point nextProbeScan_{};
    std::mutex probeM_;
    std::condition_variable probeDone_;
    size_t probing_ = 0;
    std::unique_ptr<base::WorkerPool> probes_;
};

}  // namespace peer
