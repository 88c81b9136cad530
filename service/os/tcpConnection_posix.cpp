/*
 * Implements the connection calls on POSIX sockets. Both waits share one poll helper and both
 * address queries share another, while receives and sends are single calls repeated only when a
 * signal interrupts them. Nothing here keeps state: the caller owns the handle and must not use it
 * after closeConnection.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "os/tcpConnection.h"

namespace os {

namespace {

// A hangup fails a wait for writing but counts as ready for reading, so remaining data and the end
// can still be read.
int waitFor(std::uintptr_t socket, short events, int ms) {
    pollfd p{int(socket), events, 0};
    int rc;
    do rc = ::poll(&p, 1, ms);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) return -1;
    if (rc == 0) return 0;
    // A peer that has ended the connection reads as ready: the read then sees the end.
    if ((p.revents & (POLLERR | POLLNVAL)) || ((p.revents & POLLHUP) && !(events & POLLIN))) return -1;
    return 1;
}

void address(bool peer, std::uintptr_t socket, std::string& ip, int& port) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    int rc = peer ? ::getpeername(int(socket), reinterpret_cast<sockaddr*>(&a), &len)
                  : ::getsockname(int(socket), reinterpret_cast<sockaddr*>(&a), &len);
    // Cleared before the checks, so each failure below leaves an empty address and port 0.
    ip.clear();
    port = 0;
    if (rc != 0) return;
    char host[NI_MAXHOST], serv[NI_MAXSERV];
    // The numeric flags avoid a name lookup, which could block.
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&a), len, host, sizeof host, serv, sizeof serv,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return;
    ip = host;
    port = std::atoi(serv);
}

}  // namespace

int waitReadable(std::uintptr_t socket, int ms) { return waitFor(socket, POLLIN, ms); }
int waitWritable(std::uintptr_t socket, int ms) { return waitFor(socket, POLLOUT, ms); }

long long receiveSome(std::uintptr_t socket, char* buf, size_t n) {
    ssize_t r;
    do r = ::recv(int(socket), buf, n, 0);
    while (r < 0 && errno == EINTR);
    return r;
}

void sendAtOnce(std::uintptr_t socket) {
    int one = 1;
    (void)::setsockopt(int(socket), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

long long sendSome(std::uintptr_t socket, const char* buf, size_t n, bool more) {
    ssize_t r;
    // Without MSG_NOSIGNAL, a send to a peer that has gone raises SIGPIPE, which by default ends
    // the process. The result may be less than n; the caller sends the rest.
    do r = ::send(int(socket), buf, n, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    while (r < 0 && errno == EINTR);
    return r;
}

void peerAddress(std::uintptr_t socket, std::string& ip, int& port) { address(true, socket, ip, port); }
void localAddress(std::uintptr_t socket, std::string& ip, int& port) { address(false, socket, ip, port); }

void closeConnection(std::uintptr_t socket) {
    ::shutdown(int(socket), SHUT_RDWR);
    ::close(int(socket));
}

}  // namespace os
