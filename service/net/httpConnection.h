#pragma once
// The connections of the local HTTP service, below the routes: one I/O context on a few threads,
// where a slow or idle connection costs a socket and a timer, never a thread. Every limit holds by
// construction: header lines and time, the whole request's time, the body's size whatever its
// framing, the number of open connections. Route work that may block runs on a bounded pool of
// handler threads once the whole request is in; quick routes run where the request was read. Only this header's .cpp includes Beast and Asio.
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "net/localServer.h"

namespace net {

// Longest request line plus header lines (431 above, or 414 when the request line alone is longer).
inline constexpr size_t kMaxHeaderBlock = 8 * 1024;

// Connections the system holds for the service before it accepts them: a burst (a page loading its
// pictures) waits instead of having its handshakes dropped.
inline constexpr int kListenQueue = 128;

// What the connections ask of the routes.
struct Exchange {
    // With a request's line and header lines, before its body is read (req.body is empty): true
    // when res is the answer and the body is not to be read; else res may hold header lines for
    // the answer to come. On an I/O thread: must not block.
    std::function<bool(const LocalRequest& req, LocalResponse& res)> admit;
    // With the whole request: the answer, its content type named. On a handler thread, or on the
    // I/O thread when quick says so.
    std::function<void(LocalRequest& req, LocalResponse& res)> serve;
    // Whether serving this request is short enough for the I/O thread (no thread hand-off).
    std::function<bool(const LocalRequest& req)> quick;
};

class HttpService {
public:
    HttpService(ConnectionLimits limits, size_t maxBody, Exchange exchange);
    ~HttpService();
    HttpService(const HttpService&) = delete;
    HttpService& operator=(const HttpService&) = delete;

    // Opens the listening socket on address:port (0 picks a free port); the port bound.
    base::Result<int> Bind(const std::string& address, int port);
    // Serves until Stop, on the calling thread and limits.ioThreads - 1 more.
    void Run();
    // Ends Run; safe before Bind and from any thread.
    void Stop();

    // Closes the listening socket under the service, as a failing system might (tests): the service
    // must open it again and go on.
    void BreakListener();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace net
