/*
 * Implements the connection calls on Winsock, with select for the waits and SOCKET_ERROR turned
 * into -1. The handle is cast back to SOCKET at each call and no state is kept, so the caller must
 * not use it after closeConnection. Winsock must already be started in the process.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "os/tcpConnection.h"

namespace os {

namespace {

int waitFor(std::uintptr_t socket, bool write, int ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(SOCKET(socket), &set);
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    // Winsock ignores the first argument, so 0 will do.
    int rc = write ? ::select(0, nullptr, &set, nullptr, &tv) : ::select(0, &set, nullptr, nullptr, &tv);
    if (rc == SOCKET_ERROR) return -1;
    return rc > 0 ? 1 : 0;
}

void address(bool peer, std::uintptr_t socket, std::string& ip, int& port) {
    sockaddr_storage a{};
    int len = sizeof a;
    int rc = peer ? ::getpeername(SOCKET(socket), reinterpret_cast<sockaddr*>(&a), &len)
                  : ::getsockname(SOCKET(socket), reinterpret_cast<sockaddr*>(&a), &len);
    // Cleared first, so a failed query leaves an empty address and port 0.
    ip.clear();
    port = 0;
    if (rc != 0) return;
    char host[NI_MAXHOST], serv[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&a), len, host, sizeof host, serv, sizeof serv,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return;
    ip = host;
    port = std::atoi(serv);
}

}  // namespace

int waitReadable(std::uintptr_t socket, int ms) { return waitFor(socket, false, ms); }
int waitWritable(std::uintptr_t socket, int ms) { return waitFor(socket, true, ms); }

long long receiveSome(std::uintptr_t socket, char* buf, size_t n) {
    // Winsock takes an int length, so a larger n is capped instead of turning negative.
    int r = ::recv(SOCKET(socket), buf, int(std::min<size_t>(n, INT_MAX)), 0);
    return r == SOCKET_ERROR ? -1 : r;
}

void sendAtOnce(std::uintptr_t socket) {
    BOOL one = TRUE;
    (void)::setsockopt(SOCKET(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

long long sendSome(std::uintptr_t socket, const char* buf, size_t n, bool) {
    // Capped like the receive, and it may send less than asked: the caller must go on from the
    // returned count.
    int r = ::send(SOCKET(socket), buf, int(std::min<size_t>(n, INT_MAX)), 0);
    return r == SOCKET_ERROR ? -1 : r;
}

void peerAddress(std::uintptr_t socket, std::string& ip, int& port) { address(true, socket, ip, port); }
void localAddress(std::uintptr_t socket, std::string& ip, int& port) { address(false, socket, ip, port); }

void closeConnection(std::uintptr_t socket) {
    ::shutdown(SOCKET(socket), SD_BOTH);
    ::closesocket(SOCKET(socket));
}

}  // namespace os
