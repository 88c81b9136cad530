#pragma once
// UDP datagram sockets: the command listener and the notification sender.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace os {

// Where a datagram came from: the sender's address as text and its port.
struct UdpSource {
    std::string addr;
    int port = 0;
};

class UdpSocket {
public:
    static constexpr int kRecvBuffer = 4 << 20;
    // Binds host:port (host an IPv4/IPv6 address or a name; port 0 picks a free one). The error
    // text tells a name that cannot be resolved ("resolve ...") from a socket that cannot be opened.
    // The socket asks for a receive buffer of kRecvBuffer bytes (the system may grant less): the
    // reader waits while its consumer is busy, and datagrams that arrive meanwhile wait there.
    struct ListenError {
        bool resolve;
        std::string text;
    };
    static std::expected<std::unique_ptr<UdpSocket>, ListenError> Listen(const std::string& host, int port);
    // A socket connected to host:port; sends go there. Connecting sends nothing.
    static base::Result<std::unique_ptr<UdpSocket>> Connect(const std::string& host, int port);

    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Reads one datagram into buf; from, when given, gets its sender. A datagram longer than cap is
    // an error and is discarded whole.
    base::Result<size_t> Recv(char* buf, size_t cap, UdpSource* from = nullptr);
    // Recv without waiting: nullopt when no datagram is there.
    std::optional<base::Result<size_t>> TryRecv(char* buf, size_t cap, UdpSource* from = nullptr);
    // True when a datagram can be read without waiting.
    bool Pending();
    base::Result<> Send(std::string_view data);
    // Sends to host:port from this socket.
    base::Result<> SendTo(std::string_view data, const std::string& host, int port);
    int LocalPort() const;
    // Ends a Recv that is waiting in another task; later calls fail.
    void Shutdown();

private:
    explicit UdpSocket(intptr_t handle) : h_(handle) {}
    intptr_t h_;
};

}  // namespace os
