#pragma once
// Who owns a local UDP port: the process whose socket a datagram came from, and its program.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "os/udp.h"

namespace os {

// The owner of a sender's socket as the system tells it.
struct UdpOwner {
    int64_t pid = 0;
    // The final path of the process's program file (links and ".." resolved).
    std::string program;
    // When the socket was bound and when the process was created, on the clock of ownerClock();
    // 0 where the system does not say (Linux says neither: the socket and the process are held
    // by identity instead).
    int64_t boundAt = 0;
    int64_t createdAt = 0;
    // The system keeps those times (Windows): an answer without them proves nothing.
    bool timed = false;
};

// The clock of the owners' times, now: 100 ns units since 1601 UTC on Windows; 0 elsewhere.
int64_t ownerClock();

// Looks up the owners of the sockets that send to this service, with a cache: on Windows per
// (port, bind time), on Linux per (port, socket inode). Each cached answer holds the process (a
// handle or a pidfd), so a process number that the system hands out again cannot inherit it; an
// answer leaves when its process ends. Used by one task.
class UdpOwners {
public:
    static constexpr size_t kCacheMax = 256;

    UdpOwners();
    ~UdpOwners();
    UdpOwners(const UdpOwners&) = delete;
    UdpOwners& operator=(const UdpOwners&) = delete;

    // The owner of the UDP socket bound to from (a local address and port). An error says why
    // none can be named: no socket on that port (its sender closed it), several, or a process
    // that cannot be looked at.
    base::Result<UdpOwner> Find(const UdpSource& from);
    // Answers cached now.
    size_t cached() const;

private:
    struct Cache;
    std::unique_ptr<Cache> c_;
};

}  // namespace os
