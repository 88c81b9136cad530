/*
 * Sends and receives discovery datagrams through one UDP socket and lists the IPv4 addresses it
 * can work on, using BSD sockets. Open sets the options, binds, and only then wraps the descriptor
 * in a LanSocket, which joins the group on each address found; Join can be called again later as
 * interfaces appear. The joined addresses are remembered so that repeated calls skip them.
 * Receiving gives nullopt for a timeout and for a failure alike, while sending reports its errors
 * as text.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strings.h"
#include "os/inet4.h"
#include "os/lanSocket.h"

namespace os {

namespace {

// Reads errno, so it must be evaluated before any other call, such as close, can change it.
std::string sysErr(std::string_view op) { return base::cat(op, ": ", std::strerror(errno)); }

using inet4::dotted;
using inet4::endpoint;

}  // namespace

std::vector<LanAddress> lanAddresses() {
    std::vector<LanAddress> out;
    ifaddrs* list = nullptr;
    // A failure looks the same to the caller as a machine with no usable interface: an empty list.
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        LanAddress a;
        a.addr = dotted(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr);
        // The flag has to be tested first: on a point-to-point interface the same field holds the
        // peer's address.
        if ((i->ifa_flags & IFF_BROADCAST) && i->ifa_broadaddr)
            a.broadcast = dotted(reinterpret_cast<sockaddr_in*>(i->ifa_broadaddr)->sin_addr);
        out.push_back(std::move(a));
    }
    ::freeifaddrs(list);
    return out;
}

std::string sourceAddressFor(const std::string& addr) {
    // Nothing is sent, so the port only completes the address.
    auto to = endpoint(addr, 9);
    if (!to) return {};
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    std::string out;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // Connecting a datagram socket sends nothing: it only picks the route and the source.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&*to), sizeof *to) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0)
        out = dotted(local.sin_addr);
    ::close(fd);
    return out;
}

base::Result<std::unique_ptr<LanSocket>> LanSocket::Open(int port, const std::string& group) {
    in_addr g{};
    // Checked before the socket exists, so this return has nothing to close.
    if (::inet_pton(AF_INET, group.c_str(), &g) != 1) return base::fail("discovery group " + base::quote(group) + ": not an IPv4 address");
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::fail(sysErr("discovery socket"));
    // For failures before the LanSocket exists. Callers build the text first, so close cannot
    // overwrite the errno it reports.
    auto bad = [fd](std::string text) {
        ::close(fd);
        return base::fail(std::move(text));
    };
    int on = 1, off = 0, ttl = 1;
    // Without this option the system refuses sends to a broadcast address.
    if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return bad(sysErr("discovery socket: SO_BROADCAST"));
    if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) return bad(sysErr("discovery socket: IP_MULTICAST_TTL"));
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof off);
    // A broadcast datagram leaves with the default TTL; the link ends it anyway, and so does TTL 1.
    ::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    // Bound to one interface's address, the socket would not hear datagrams sent to the group or
    // to a broadcast address.
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        return bad(sysErr(base::cat("listen udp 0.0.0.0:", port)));
    // The constructor is private, so make_unique cannot be used. From here the object owns the
    // descriptor and bad must not be called any more.
    std::unique_ptr<LanSocket> s(new LanSocket(fd, group));
    s->Join(lanAddresses());
    return s;
}

LanSocket::~LanSocket() { ::close(int(h_)); }

void LanSocket::Join(const std::vector<LanAddress>& addrs) {
    for (const auto& a : addrs) {
        if (joined_.contains(a.addr)) continue;
        ip_mreq m{};
        if (::inet_pton(AF_INET, group_.c_str(), &m.imr_multiaddr) != 1 || ::inet_pton(AF_INET, a.addr.c_str(), &m.imr_interface) != 1)
            continue;
        // EADDRINUSE means the socket is already a member on that interface. Other failures are
        // not recorded, so the next Join tries the address again.
        if (::setsockopt(int(h_), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0 || errno == EADDRINUSE) joined_.insert(a.addr);
    }
}

std::optional<LanSocket::Datagram> LanSocket::Recv(char* buf, size_t cap, std::chrono::milliseconds timeout) {
    pollfd p{int(h_), POLLIN, 0};
    // A zero timeout only checks, and a negative one waits without limit. An interrupting signal
    // also ends the wait with nullopt.
    if (::poll(&p, 1, int(timeout.count())) <= 0) return std::nullopt;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // MSG_TRUNC returns the datagram's full length even if it did not fit: 2000 bytes with a cap
    // of 1500 give n = 2000, which is dropped below. MSG_DONTWAIT keeps the call from blocking
    // when poll reported data that is then discarded. An empty datagram is valid and has size 0.
    ssize_t n = ::recvfrom(int(h_), buf, cap, MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0 || size_t(n) > cap || from.sin_family != AF_INET) return std::nullopt;
    return Datagram{size_t(n), dotted(from.sin_addr)};
}

base::Result<> LanSocket::SendTo(std::string_view data, const std::string& addr, int port) {
    auto to = endpoint(addr, port);
    if (!to) return base::fail("send udp " + base::quote(addr) + ": not an IPv4 address");
    if (::sendto(int(h_), data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&*to), sizeof *to) < 0)
        return base::fail(sysErr(base::cat("send udp ", addr, ":", port)));
    return {};
}

base::Result<> LanSocket::SendGroup(std::string_view data, const std::string& ifAddr, int port) {
    in_addr i{};
    if (::inet_pton(AF_INET, ifAddr.c_str(), &i) != 1) return base::fail("send udp: " + base::quote(ifAddr) + " is not an IPv4 address");
    // The outgoing interface is a setting of the whole socket and stays until changed, so no other
    // SendGroup may come between this call and the send.
    if (::setsockopt(int(h_), IPPROTO_IP, IP_MULTICAST_IF, &i, sizeof i) != 0) return base::fail(sysErr("discovery socket: IP_MULTICAST_IF"));
    return SendTo(data, group_, port);
}

int LanSocket::LocalPort() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // Tells which port the system picked when Open was given 0; a failed query gives 0.
    if (::getsockname(int(h_), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
}

}  // namespace os
