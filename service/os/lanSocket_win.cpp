/*
 * Sends and receives discovery datagrams through one UDP socket using Winsock, and lists the
 * machine's IPv4 addresses through the IP Helper API. Open starts Winsock, sets the options,
 * binds, and hands the socket to a LanSocket that then joins the group on each listed address. The
 * handle is kept as an integer and turned back into a SOCKET at each call. Join may be repeated as
 * interfaces appear, since it skips addresses already joined. Broadcast addresses are computed
 * from the prefix length, because the adapter list does not supply them.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include "base/strings.h"
#include "os/inet4.h"
#include "os/lanSocket.h"
#include "os/winText.h"

namespace os {

namespace {

// Winsock calls, inet_pton among them, fail until the library is started, so the functions that
// may come first call this before anything else.
void startup() { inet4::startWinsock(); }

// Winsock keeps its error per thread, so this must be evaluated before closesocket or another call
// replaces it.
std::string sysErr(std::string_view op) { return base::cat(op, ": ", win::errorText(DWORD(WSAGetLastError()))); }

using inet4::dotted;
using inet4::endpoint;

SOCKET sock(intptr_t h) { return SOCKET(h); }

}  // namespace

std::vector<LanAddress> lanAddresses() {
    std::vector<LanAddress> out;
    ULONG size = 16 * 1024;
    std::string buf;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // The adapter list can grow between two calls. On overflow the call writes the needed size
    // back, and the next round resizes to it; after three rounds the function gives up and returns
    // an empty list. The starting value of rc lets the first round run.
    for (int i = 0; i < 3 && rc == ERROR_BUFFER_OVERFLOW; ++i) {
        buf.resize(size);
        rc = GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    }
    if (rc != NO_ERROR) return out;
    // The entries and the addresses they point to lie inside buf, which must stay unchanged while
    // the list is walked.
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
        if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
        for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
            if (!u->Address.lpSockaddr || u->Address.lpSockaddr->sa_family != AF_INET) continue;
            in_addr ip = reinterpret_cast<sockaddr_in*>(u->Address.lpSockaddr)->sin_addr;
            LanAddress l;
            l.addr = dotted(ip);
            const unsigned prefix = u->OnLinkPrefixLength;
            // Prefixes 31 and 32 have no broadcast address, and 0 would give 255.255.255.255. The
            // test also keeps the shift below 32, where it is defined.
            if (prefix > 0 && prefix < 31) {
                in_addr b = ip;
                b.s_addr = ip.s_addr | htonl(0xffffffffu >> prefix);
                l.broadcast = dotted(b);
            }
            out.push_back(std::move(l));
        }
    }
    return out;
}

std::string sourceAddressFor(const std::string& addr) {
    startup();
    // The port only completes the address, as no datagram goes out.
    auto to = endpoint(addr, 9);
    if (!to) return {};
    SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return {};
    std::string out;
    sockaddr_in local{};
    int len = sizeof local;
    // Connecting a datagram socket sends nothing: it only picks the route and the source.
    if (::connect(s, reinterpret_cast<sockaddr*>(&*to), sizeof *to) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0)
        out = dotted(local.sin_addr);
    ::closesocket(s);
    return out;
}

base::Result<std::unique_ptr<LanSocket>> LanSocket::Open(int port, const std::string& group) {
    startup();
    in_addr g{};
    // A malformed group is refused before there is a socket to close.
    if (::inet_pton(AF_INET, group.c_str(), &g) != 1) return base::fail("discovery group " + base::quote(group) + ": not an IPv4 address");
    SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return base::fail(sysErr("discovery socket"));
    // Closes the socket on failures before a LanSocket owns it. The message is already built by
    // then, so closesocket cannot change the error it shows.
    auto bad = [s](std::string text) {
        ::closesocket(s);
        return base::fail(std::move(text));
    };
    // Winsock reads these options as four-byte values passed through a char pointer. They are set
    // before bind because exclusive use of the port has to be asked for before the port is taken.
    BOOL on = TRUE;
    DWORD off = 0, ttl = 1;
    // No other program may take the port's datagrams from under the service.
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    if (::setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on) != 0)
        return bad(sysErr("discovery socket: SO_BROADCAST"));
    if (::setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, reinterpret_cast<const char*>(&ttl), sizeof ttl) != 0)
        return bad(sysErr("discovery socket: IP_MULTICAST_TTL"));
    ::setsockopt(s, IPPROTO_IP, IP_MULTICAST_LOOP, reinterpret_cast<const char*>(&off), sizeof off);
    ::setsockopt(s, IPPROTO_IP, IP_TTL, reinterpret_cast<const char*>(&ttl), sizeof ttl);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return bad(sysErr(base::cat("listen udp 0.0.0.0:", port)));
    // The object owns the socket from here and its destructor closes it, so bad must not be used
    // after this line.
    std::unique_ptr<LanSocket> out(new LanSocket(intptr_t(s), group));
    out->Join(lanAddresses());
    return out;
}

LanSocket::~LanSocket() { ::closesocket(sock(h_)); }

void LanSocket::Join(const std::vector<LanAddress>& addrs) {
    for (const auto& a : addrs) {
        if (joined_.contains(a.addr)) continue;
        ip_mreq m{};
        if (::inet_pton(AF_INET, group_.c_str(), &m.imr_multiaddr) != 1 || ::inet_pton(AF_INET, a.addr.c_str(), &m.imr_interface) != 1)
            continue;
        // Already being a member counts as joined. After any other failure the address stays out
        // of joined_ and a later Join tries again.
        if (::setsockopt(sock(h_), IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&m), sizeof m) == 0 ||
            WSAGetLastError() == WSAEADDRINUSE)
            joined_.insert(a.addr);
    }
}

std::optional<LanSocket::Datagram> LanSocket::Recv(char* buf, size_t cap, std::chrono::milliseconds timeout) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(sock(h_), &set);
    // Splits the timeout into seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
    timeval tv{long(timeout.count() / 1000), long(timeout.count() % 1000 * 1000)};
    // Winsock ignores the first argument. A timeout gives 0 and a failure a negative value, and
    // both return nullopt.
    if (::select(0, &set, nullptr, nullptr, &tv) <= 0) return std::nullopt;
    sockaddr_in from{};
    int len = sizeof from;
    int n = ::recvfrom(sock(h_), buf, int(cap), 0, reinterpret_cast<sockaddr*>(&from), &len);
    // A longer datagram fails with WSAEMSGSIZE and is dropped whole.
    if (n < 0 || from.sin_family != AF_INET) return std::nullopt;
    return Datagram{size_t(n), dotted(from.sin_addr)};
}

base::Result<> LanSocket::SendTo(std::string_view data, const std::string& addr, int port) {
    auto to = endpoint(addr, port);
    if (!to) return base::fail("send udp " + base::quote(addr) + ": not an IPv4 address");
    if (::sendto(sock(h_), data.data(), int(data.size()), 0, reinterpret_cast<sockaddr*>(&*to), sizeof *to) == SOCKET_ERROR)
        return base::fail(sysErr(base::cat("send udp ", addr, ":", port)));
    return {};
}

base::Result<> LanSocket::SendGroup(std::string_view data, const std::string& ifAddr, int port) {
    in_addr i{};
    if (::inet_pton(AF_INET, ifAddr.c_str(), &i) != 1) return base::fail("send udp: " + base::quote(ifAddr) + " is not an IPv4 address");
    // This choice belongs to the whole socket and lasts until the next change, so setting it and
    // sending must not be interleaved with another SendGroup.
    if (::setsockopt(sock(h_), IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&i), sizeof i) != 0)
        return base::fail(sysErr("discovery socket: IP_MULTICAST_IF"));
    return SendTo(data, group_, port);
}

int LanSocket::LocalPort() const {
    sockaddr_in sa{};
    int len = sizeof sa;
    // After Open with port 0 this is how the chosen port is learned; 0 here means the query
    // failed.
    if (::getsockname(sock(h_), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
}

}  // namespace os
