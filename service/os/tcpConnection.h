#pragma once
// One accepted TCP connection of the local HTTP service, used through its native socket handle:
// waits with a time limit, single reads and writes, the two ends' addresses, closing.
#include <cstddef>
#include <cstdint>
#include <string>

namespace os {

// Waits up to ms milliseconds. 1: the socket is ready (readable includes the peer's end),
// 0: time is up, -1: the socket failed.
int waitReadable(std::uintptr_t socket, int ms);
int waitWritable(std::uintptr_t socket, int ms);

// Sends each write as it comes instead of holding a short one back until the peer has
// acknowledged what is in flight: answers are written in a few pieces (header lines, then the
// body), and a held piece waits for the peer's delayed acknowledgement.
void sendAtOnce(std::uintptr_t socket);

// One receive or send: the byte count, 0 when the peer has ended (receive), -1 on failure.
// A send to a peer that has gone is a failure, never a signal.
long long receiveSome(std::uintptr_t socket, char* buf, size_t n);
// more: further bytes follow at once (a file body after its header lines), so a short piece may
// wait to share a packet with them; where the system has no such hint it is ignored.
long long sendSome(std::uintptr_t socket, const char* buf, size_t n, bool more = false);

// The numeric address and port of the far and of the near end; empty and 0 when unknown.
void peerAddress(std::uintptr_t socket, std::string& ip, int& port);
void localAddress(std::uintptr_t socket, std::string& ip, int& port);

// Shuts the connection down both ways and closes the socket.
void closeConnection(std::uintptr_t socket);

}  // namespace os
