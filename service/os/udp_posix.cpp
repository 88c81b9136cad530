/*
 * Opens, reads and writes UDP sockets through the POSIX calls. Listen and Connect turn host and
 * port into a socket address with resolve, open a socket of that address's family and hand the
 * descriptor to a UdpSocket, whose destructor closes it. Recv and TryRecv share readOne and differ
 * only in whether they wait. Send relies on the peer that Connect fixed, while SendTo names its
 * receiver on each call. Failures come back as error values with the system's text.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/udp.h"

namespace os {

namespace {

std::string sysErr(const char* op, int e) { return std::string(op) + ": " + std::strerror(e); }

struct Resolved {
    sockaddr_storage addr{};
    socklen_t len = 0;
};

// Takes the first address getaddrinfo offers and tries no other. An empty host becomes a null name
// with AI_PASSIVE, which yields the wildcard address Listen needs to hear on every interface.
base::Result<Resolved> resolve(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV | (host.empty() ? AI_PASSIVE : 0);
    addrinfo* res = nullptr;
    std::string p = std::to_string(port);
    int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), p.c_str(), &hints, &res);
    if (rc != 0) return base::fail("resolve udp " + host + ":" + p + ": " + gai_strerror(rc));
    Resolved r;
    std::memcpy(&r.addr, res->ai_addr, res->ai_addrlen);
    r.len = res->ai_addrlen;
    freeaddrinfo(res);
    return r;
}

}  // namespace

std::expected<std::unique_ptr<UdpSocket>, UdpSocket::ListenError> UdpSocket::Listen(const std::string& host,
                                                                                  int port) {
    auto a = resolve(host, port);
    // The flag tells a host or port that did not resolve (true) from a socket or bind call that
    // failed (false).
    if (!a) return std::unexpected(ListenError{true, a.error().text});
    int fd = ::socket(a->addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(ListenError{false, sysErr("listen udp socket", errno)});
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a->addr), a->len) != 0) {
        // Kept before close, which may overwrite errno.
        int e = errno;
        ::close(fd);
        return std::unexpected(ListenError{false, sysErr(("listen udp " + host + ":" + std::to_string(port)).c_str(), e)});
    }
    // Past the system's limit only a privileged process may go (the service usually is); otherwise
    // the limit applies.
    int size = kRecvBuffer;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return std::unique_ptr<UdpSocket>(new UdpSocket(fd));
}

base::Result<std::unique_ptr<UdpSocket>> UdpSocket::Connect(const std::string& host, int port) {
    auto a = resolve(host, port);
    if (!a) return std::unexpected(a.error());
    int fd = ::socket(a->addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::fail(sysErr("dial udp", errno));
    // For a datagram socket this sends nothing: it fixes the peer for Send and limits reads to
    // that peer. Success does not show that anyone listens there.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a->addr), a->len) != 0) {
        int e = errno;
        ::close(fd);
        return base::fail(sysErr("dial udp", e));
    }
    return std::unique_ptr<UdpSocket>(new UdpSocket(fd));
}

UdpSocket::~UdpSocket() {
    if (h_ >= 0) ::close(int(h_));
}

namespace {

// The address and port of a socket address; an empty text for another family.
UdpSource sourceOf(const sockaddr_storage& a) {
    char text[INET6_ADDRSTRLEN] = "";
    UdpSource s;
    if (a.ss_family == AF_INET) {
        auto& in = reinterpret_cast<const sockaddr_in&>(a);
        ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
        s.port = ntohs(in.sin_port);
    } else if (a.ss_family == AF_INET6) {
        auto& in = reinterpret_cast<const sockaddr_in6&>(a);
        ::inet_ntop(AF_INET6, &in.sin6_addr, text, sizeof text);
        s.port = ntohs(in.sin6_port);
    }
    s.addr = text;
    return s;
}

// One read; nullopt when dontWait is set and nothing is there.
std::optional<base::Result<size_t>> readOne(int fd, char* buf, size_t cap, bool dontWait, UdpSource* from) {
    for (;;) {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        // With MSG_TRUNC Linux returns the datagram's full length even when the buffer is shorter.
        // With cap 1500 and a datagram of 2000 bytes, n is 2000 and the length check below reports
        // it; without the flag n would be 1500 and the cut would go unnoticed. The datagram is
        // consumed either way.
        ssize_t n = ::recvfrom(fd, buf, cap, MSG_TRUNC | (dontWait ? MSG_DONTWAIT : 0),
                               from ? reinterpret_cast<sockaddr*>(&a) : nullptr, from ? &len : nullptr);
        if (n < 0) {
            // A signal interrupted the wait and nothing was read, so the read starts again.
            if (errno == EINTR) continue;
            if (dontWait && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
            return base::Result<size_t>(base::fail(sysErr("read udp", errno)));
        }
        if (size_t(n) > cap)
            return base::Result<size_t>(base::fail("read udp: datagram of " + std::to_string(n) +
                                                   " bytes is longer than " + std::to_string(cap)));
        if (from) *from = sourceOf(a);
        return base::Result<size_t>(size_t(n));
    }
}
}  // namespace

base::Result<size_t> UdpSocket::Recv(char* buf, size_t cap, UdpSource* from) {
    // The dereference relies on readOne returning nullopt only when dontWait is set.
    return *readOne(int(h_), buf, cap, false, from);
}

std::optional<base::Result<size_t>> UdpSocket::TryRecv(char* buf, size_t cap, UdpSource* from) {
    return readOne(int(h_), buf, cap, true, from);
}

bool UdpSocket::Pending() {
    pollfd p{int(h_), POLLIN, 0};
    // A zero timeout makes this a look without waiting, and the datagram stays queued. poll also
    // returns for error conditions, hence the test of POLLIN itself.
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

base::Result<> UdpSocket::Send(std::string_view data) {
    if (::send(int(h_), data.data(), data.size(), MSG_NOSIGNAL) < 0) return base::fail(sysErr("write udp", errno));
    return {};
}

base::Result<> UdpSocket::SendTo(std::string_view data, const std::string& host, int port) {
    // The lookup runs on every call, so a host name may make the send wait for the resolver; a
    // numeric address does not.
    auto a = resolve(host, port);
    if (!a) return std::unexpected(a.error());
    if (::sendto(int(h_), data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a->addr), a->len) < 0)
        return base::fail(sysErr("write udp", errno));
    return {};
}

// After Listen with port 0 the system picks the port, and this is how to learn it. 0 means that
// the query failed or no port is bound yet.
int UdpSocket::LocalPort() const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(int(h_), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return sourceOf(a).port;
}

// Wakes a blocked Recv but leaves the descriptor open until the destructor, so its number cannot
// be reused under a reader still running.
void UdpSocket::Shutdown() { ::shutdown(int(h_), SHUT_RDWR); }

}  // namespace os
