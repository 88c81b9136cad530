/*
 * Opens, reads and writes UDP sockets through Winsock. Listen and Connect both begin with resolve,
 * which also starts Winsock, so the library is up before the first socket call. The handle is kept
 * in h_ as an intptr_t and turned back by sock for each call. TryRecv is built from Pending and
 * Recv. Shutdown closes the handle itself and marks h_ invalid, which the destructor depends on.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <mutex>

#include "os/inet4.h"
#include "os/udp.h"
#include "os/winText.h"

namespace os {

namespace {

void startup() { inet4::startWinsock(); }

std::string sysErr(const char* op, int e) { return std::string(op) + ": " + win::errorText(DWORD(e)); }

struct Resolved {
    sockaddr_storage addr{};
    int len = 0;
};

// Uses only the first address found. An empty host asks for the wildcard address through
// AI_PASSIVE and a null name.
base::Result<Resolved> resolve(const std::string& host, int port) {
    startup();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV | (host.empty() ? AI_PASSIVE : 0);
    addrinfo* res = nullptr;
    std::string p = std::to_string(port);
    int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), p.c_str(), &hints, &res);
    // On Windows getaddrinfo returns Winsock error codes, so the system's own error text fits
    // them.
    if (rc != 0) return base::fail("resolve udp " + host + ":" + p + ": " + win::errorText(DWORD(rc)));
    Resolved r;
    std::memcpy(&r.addr, res->ai_addr, res->ai_addrlen);
    r.len = int(res->ai_addrlen);
    freeaddrinfo(res);
    return r;
}

SOCKET sock(intptr_t h) { return SOCKET(h); }

}  // namespace

std::expected<std::unique_ptr<UdpSocket>, UdpSocket::ListenError> UdpSocket::Listen(const std::string& host,
                                                                                  int port) {
    auto a = resolve(host, port);
    // True marks a failed lookup; the socket and bind failures below carry false.
    if (!a) return std::unexpected(ListenError{true, a.error().text});
    SOCKET s = ::socket(a->addr.ss_family, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET) return std::unexpected(ListenError{false, sysErr("listen udp socket", WSAGetLastError())});
    // A port in use by another program must fail here, not be shared.
    BOOL excl = TRUE;
    // Has to come before bind, since the option governs how bind claims the port.
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&excl), sizeof excl);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a->addr), a->len) != 0) {
        // Read before closesocket, which may replace the thread's last error.
        int e = WSAGetLastError();
        closesocket(s);
        return std::unexpected(ListenError{false, sysErr(("listen udp " + host + ":" + std::to_string(port)).c_str(), e)});
    }
    // Windows reports an ICMP "port unreachable" for an earlier send as a failed read; turn that off.
    BOOL off = FALSE;
    // Not used afterwards, but WSAIoctl requires a place for the byte count when no OVERLAPPED
    // structure is given.
    DWORD ret = 0;
    WSAIoctl(s, _WSAIOW(IOC_VENDOR, 12), &off, sizeof off, nullptr, 0, &ret, nullptr, nullptr);
    int size = kRecvBuffer;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
    return std::unique_ptr<UdpSocket>(new UdpSocket(intptr_t(s)));
}

base::Result<std::unique_ptr<UdpSocket>> UdpSocket::Connect(const std::string& host, int port) {
    auto a = resolve(host, port);
    if (!a) return std::unexpected(a.error());
    SOCKET s = ::socket(a->addr.ss_family, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET) return base::fail(sysErr("dial udp", WSAGetLastError()));
    // Sends nothing; it sets the receiver for Send and keeps out datagrams from other addresses.
    if (::connect(s, reinterpret_cast<sockaddr*>(&a->addr), a->len) != 0) {
        int e = WSAGetLastError();
        closesocket(s);
        return base::fail(sysErr("dial udp", e));
    }
    return std::unique_ptr<UdpSocket>(new UdpSocket(intptr_t(s)));
}

UdpSocket::~UdpSocket() { closesocket(sock(h_)); }

base::Result<size_t> UdpSocket::Recv(char* buf, size_t cap) {
    int n = ::recv(sock(h_), buf, int(cap), 0);
    if (n == SOCKET_ERROR) {
        int e = WSAGetLastError();
        // Winsock fills the buffer, drops the rest of the datagram and fails with this code. With
        // cap 1500, a datagram of 2000 bytes ends here and cannot be read again.
        if (e == WSAEMSGSIZE)
            return base::fail("read udp: datagram is longer than " + std::to_string(cap) + " bytes");
        return base::fail(sysErr("read udp", e));
    }
    return size_t(n);
}

// Looks first and then makes an ordinary blocking read, so keep to one reader per socket: if
// another thread took the datagram between the two steps, Recv would wait for the next one.
std::optional<base::Result<size_t>> UdpSocket::TryRecv(char* buf, size_t cap) {
    if (!Pending()) return std::nullopt;
    return Recv(buf, cap);
}

// Asks for the number of readable bytes without taking any. A failed query counts as nothing
// pending.
bool UdpSocket::Pending() {
    u_long n = 0;
    return ioctlsocket(sock(h_), FIONREAD, &n) == 0 && n > 0;
}

base::Result<> UdpSocket::Send(std::string_view data) {
    if (::send(sock(h_), data.data(), int(data.size()), 0) == SOCKET_ERROR)
        return base::fail(sysErr("write udp", WSAGetLastError()));
    return {};
}

base::Result<> UdpSocket::SendTo(std::string_view data, const std::string& host, int port) {
    // Resolved anew on every call, so a host name can delay the send while it is looked up.
    auto a = resolve(host, port);
    if (!a) return std::unexpected(a.error());
    if (::sendto(sock(h_), data.data(), int(data.size()), 0, reinterpret_cast<sockaddr*>(&a->addr), a->len) ==
        SOCKET_ERROR)
        return base::fail(sysErr("write udp", WSAGetLastError()));
    return {};
}

// Gives the port the system chose when Listen was asked for port 0; 0 stands for a failed query or
// another address family.
int UdpSocket::LocalPort() const {
    sockaddr_storage a{};
    int len = sizeof a;
    if (::getsockname(sock(h_), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    return 0;
}

void UdpSocket::Shutdown() {
    ::shutdown(sock(h_), SD_BOTH);
    // Closing the handle makes a Recv blocked on it return with an error.
    closesocket(sock(h_));
    // The destructor calls closesocket again. With the invalid value that call merely fails; with
    // the old one it could close a socket that has since been given the same handle.
    h_ = intptr_t(INVALID_SOCKET);
}

}  // namespace os
