#pragma once
// The connections of the local HTTP service, below the routes: the library's server, with each
// connection served by a bounded worker pool and refused at once when the pool is full, and with
// a time limit on receiving a request's line and headers, so that slow or idle clients hold
// neither threads nor workers for long. Included only by the service's HTTP translation units.
#include <httplib.h>

#include <atomic>

#include "net/localServer.h"

namespace net {

// From a handler or the pre-routing check: the connection ends after this answer (a refused request
// whose body was never read must not be taken for the next request).
void closeAfterAnswer(httplib::Response& res);

// From a handler: the body of a multipart request as it came (the library keeps only its parts).
const std::string& multipartBodyAsSent();

// From a handler whose answer's body is length bytes of a file: the library writes the status line
// and the header lines, which must give the length, and no body; the connection then sends the
// body from the file itself, through the system (see os/sendFile.h). Not for HEAD.
void sendFileAfterHeaders(FileStretch body, uint64_t length);

// The library answers a Range line itself, wrongly for a streamed body (a 200 with part of it) and
// with 416 for a value it cannot read, before any route sees the request. The connection hands
// such a line on under this name instead (same length, so it is renamed where it lies), and the
// routes answer ranges themselves.
inline constexpr const char* kRangeHeld = "X-Rng";

class PooledServer : public httplib::Server {
public:
    explicit PooledServer(ConnectionLimits limits);

    // After binding: lets the kernel hold kListenQueue connections that are not accepted yet. The
    // library's own queue (five) drops the handshakes of a burst of connections, and their clients
    // try again only after one second, then three.
    void widenListenQueue();
    static constexpr int kListenQueue = 128;

private:
    friend class PoolQueue;
    bool process_and_close_socket(socket_t sock) override;
    // Waits for the first byte of the next request; false at the end of the keep-alive time, when
    // the peer has gone or when the server stops.
    bool nextRequest(socket_t sock) const;

    const ConnectionLimits limits_;
    std::atomic<bool> closing_{false};
};

}  // namespace net
