#pragma once
// IPv4 addresses between their dotted text and the socket structures, for both systems' sockets;
// and, on Windows, Winsock started once per process before the first socket.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include <cstdint>
#include <optional>
#include <string>

namespace os::inet4 {

inline std::string dotted(in_addr a) {
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

// addr:port as a socket address; nullopt when addr is not a dotted IPv4 address.
inline std::optional<sockaddr_in> endpoint(const std::string& addr, int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    if (::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) return std::nullopt;
    return sa;
}

#ifdef _WIN32
inline void startWinsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA d;
        WSAStartup(MAKEWORD(2, 2), &d);
    });
}
#endif

}  // namespace os::inet4
