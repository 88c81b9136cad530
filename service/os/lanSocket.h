#pragma once
// The discovery socket of the classroom's peers: one UDP socket on a port of every IPv4 address,
// that hears the discovery group, the subnet's broadcasts and the peers' own datagrams, and tells
// who sent each one. Sends to the group and to broadcast addresses never leave the local link.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace os {

// An IPv4 address of an interface that is up (loopback excepted), and the broadcast address of its
// subnet (empty when the interface has none), both dotted.
struct LanAddress {
    std::string addr;
    std::string broadcast;
};
std::vector<LanAddress> lanAddresses();

// The local address a datagram to addr would leave from, empty when there is no route.
std::string sourceAddressFor(const std::string& addr);

class LanSocket {
public:
    // Binds 0.0.0.0:port (port 0 picks a free one), allows broadcasts, sends to groups with a TTL
    // of 1 and without hearing itself, and joins group on every address of lanAddresses().
    static base::Result<std::unique_ptr<LanSocket>> Open(int port, const std::string& group);
    ~LanSocket();
    LanSocket(const LanSocket&) = delete;
    LanSocket& operator=(const LanSocket&) = delete;

    struct Datagram {
        size_t size = 0;
        std::string from;  // the sender's dotted IPv4 address
    };
    // Waits up to timeout for one datagram; nullopt when none came (or it was longer than cap).
    std::optional<Datagram> Recv(char* buf, size_t cap, std::chrono::milliseconds timeout);
    base::Result<> SendTo(std::string_view data, const std::string& addr, int port);
    // Sends to the group out of the interface that has address ifAddr.
    base::Result<> SendGroup(std::string_view data, const std::string& ifAddr, int port);
    // Joins the group on the addresses among these that it has not joined on yet (an interface
    // that came up after Open).
    void Join(const std::vector<LanAddress>& addrs);
    int LocalPort() const;

private:
    LanSocket(intptr_t h, std::string group) : h_(h), group_(std::move(group)) {}
    intptr_t h_;
    std::string group_;
    std::set<std::string> joined_;
};

}  // namespace os
