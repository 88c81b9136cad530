#pragma once
// Servers on 127.0.0.1 for the request tests: a real HTTP server that records what it receives, and
// a bare socket server that keeps each request's bytes exactly as they came (order and case of the
// header lines) and may never answer.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "os/httpClient.h"

namespace testnet {

using namespace std::chrono_literals;

struct SeenRequest {
    std::string method, path, body;
    // Grouped by name (the HTTP server keeps no order between names); values of one name in order.
    os::HttpHeaders headers;
    int remotePort = -1;
    std::vector<std::string> values(const std::string& name) const;
};

// The values of the lines of that name (compared without case), in order.
std::vector<std::string> valuesOf(const os::HttpHeaders& headers, const std::string& name);

class LoopbackServer {
public:
    LoopbackServer();
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // The answer to GET, POST and PUT of path; other paths get 404 "not found".
    void answer(const std::string& path, int status, const std::string& body);
    void redirect(const std::string& path, const std::string& to);
    std::string url(const std::string& path) const;
    std::vector<SeenRequest> seen() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class RawServer {
public:
    // reply is sent whole after each request and the connection closed; empty: never answers.
    // With keepOpen the connection stays open after the reply, as if more were still to come.
    explicit RawServer(std::string reply, bool keepOpen = false);
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    std::string url(const std::string& path) const;
    // Waits until n requests (head and body) have arrived.
    bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout = 20s) const;
    std::vector<std::string> requests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A server that answers each request as the test's script says: the head the script writes, then
// a slice of a body that the server holds. A slice shorter than the head announces is a connection
// cut in the middle of the body. Every connection carries one exchange and is then closed. It
// keeps each request's head and counts the body bytes it has sent.
class ScriptedServer {
public:
    struct Answer {
        std::string head;  // status line and header lines, each ending in CRLF, without the blank line
        std::size_t from = 0, count = 0;
    };
    using Script = std::function<Answer(std::size_t index, const std::string& rawRequest)>;
    ScriptedServer(std::string body, Script script);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::string url(const std::string& path) const;
    std::vector<std::string> requests() const;
    std::uint64_t bodyBytesSent() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A listener whose queue of waiting connections is full, so a new connection is never set up:
// what a client sees of a host that does not answer.
class FullListener {
public:
    FullListener();
    ~FullListener();
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;
    std::string url(const std::string& path) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The header lines of a raw request in the order sent.
os::HttpHeaders headerLines(const std::string& rawRequest);

// An address on 127.0.0.1 where nothing listens.
std::string refusedUrl();

}  // namespace testnet
