// The only file of the request tests that includes the HTTP server library.
#include "loopback.h"

#include <httplib.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/strings.h"

namespace testnet {

// Header names are compared without regard to case. A header sent twice gives two values in the
// order received, and a missing one gives an empty vector.
std::vector<std::string> valuesOf(const os::HttpHeaders& headers, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers)
        if (base::iequals(n, name)) out.push_back(v);
    return out;
}

std::vector<std::string> SeenRequest::values(const std::string& name) const { return valuesOf(headers, name); }

// The handler runs on the library's threads while the test calls the public methods, so m guards
// seen, answers and redirects. The port needs no lock: it is set before the thread starts and does
// not change afterwards.
struct LoopbackServer::Impl {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    mutable std::mutex m;
    std::vector<SeenRequest> seen;
    std::map<std::string, std::pair<int, std::string>> answers;
    std::map<std::string, std::string> redirects;

    void handle(const httplib::Request& req, httplib::Response& res) {
        // Built before the lock is taken, to hold it for less time. The remote port is the
        // client's end of the connection, so requests sharing one connection show the same number.
        SeenRequest s{req.method, req.path, req.body, {}, req.remote_port};
        for (const auto& [n, v] : req.headers) s.headers.emplace_back(n, v);
        std::lock_guard lk(m);
        // Recorded before any answer is chosen, so a client that has its response can rely on
        // seen() containing the request, even if that response was a 404.
        seen.push_back(std::move(s));
        // Redirects are looked up first: a path that has both a redirect and an answer is
        // redirected.
        if (auto r = redirects.find(req.path); r != redirects.end()) {
            res.set_redirect(r->second);
        } else if (auto a = answers.find(req.path); a != answers.end()) {
            res.status = a->second.first;
            res.set_content(a->second.second, "text/plain");
        } else {
            res.status = 404;
            res.set_content("not found", "text/plain");
        }
    }
};

// The port is bound here, before the thread exists, so url() is valid when the constructor returns
// and a failed bind can throw with no thread to join. The same handler takes every path for GET,
// POST and PUT; a method without a registration, such as DELETE, does not reach it and is not
// recorded.
LoopbackServer::LoopbackServer() : impl_(std::make_unique<Impl>()) {
    auto h = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
    impl_->server.Get(".*", h);
    impl_->server.Post(".*", h);
    impl_->server.Put(".*", h);
    // Short, so that stopping does not wait long for a client that keeps its connection.
    impl_->server.set_keep_alive_timeout(1);
    impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
    if (impl_->port <= 0) throw std::runtime_error("loopback server: cannot bind");
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
}

LoopbackServer::~LoopbackServer() {
    // Makes listen_after_bind return, without which the join would not end.
    impl_->server.stop();
    impl_->thread.join();
}

void LoopbackServer::answer(const std::string& path, int status, const std::string& body) {
    // Answers can be added or replaced while the server is running; the latest one for a path
    // counts.
    std::lock_guard lk(impl_->m);
    impl_->answers[path] = {status, body};
}

void LoopbackServer::redirect(const std::string& path, const std::string& to) {
    std::lock_guard lk(impl_->m);
    impl_->redirects[path] = to;
}

std::string LoopbackServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + path;
}

std::vector<SeenRequest> LoopbackServer::seen() const {
    // Returns a copy, so the caller can go through it while further requests are being recorded.
    std::lock_guard lk(impl_->m);
    return impl_->seen;
}

// ---- bare socket server ----

namespace {

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
void closeSocket(Socket s) { closesocket(s); }
// Windows refuses socket calls until WSAStartup has run in the process. Each Impl that uses raw
// sockets has this as its first member, so it runs before the constructor opens a listener.
struct WinsockUp {
    WinsockUp() {
        WSADATA d;
        WSAStartup(MAKEWORD(2, 2), &d);
    }
};
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
void closeSocket(Socket s) { ::close(s); }
// Nothing to start here; the empty type lets the code below be the same on both platforms.
struct WinsockUp {};
#endif

// True when s has something to read within 20 ms.
bool readable(Socket s) {
    // Set and timeout are filled in anew on each call because select may change both. A connection
    // closed by the peer also counts as readable, and recv then returns 0. The short wait is what
    // lets the serving loops notice their stop flag.
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv{0, 20000};
    return select(int(s) + 1, &set, nullptr, nullptr, &tv) > 0;
}

// Length of a complete request at the start of data (head and Content-Length body), or 0.
std::size_t completeLength(const std::string& data) {
    // For "POST / HTTP/1.1", "Content-Length: 3" and the blank line, the head is 38 bytes. With
    // "abc" after it the result is 41; with only "ab" it is 0 and the caller keeps reading.
    // Without a Content-Length the request ends with its head.
    auto end = data.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    std::size_t len = end + 4, body = 0;
    // The two extra bytes keep the line break of the last header, as headerLines drops a line that
    // has no end.
    for (const auto& [n, v] : headerLines(data.substr(0, end + 2)))
        if (base::iequals(n, "Content-Length")) body = std::stoul(v);
    return data.size() >= len + body ? len + body : 0;
}

// A socket listening on a free loopback port, and that port; throws, naming who, when there is none.
Socket listenOnLoopback(const char* who, int& port) {
    // The address is zeroed, so bind is given port 0 and the system picks a free one. getsockname
    // reads it back, and it arrives in network byte order.
    Socket s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s == kNoSocket || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 8) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error(std::string(who) + ": cannot listen");
    port = ntohs(a.sin_port);
    return s;
}

}  // namespace

struct RawServer::Impl {
    WinsockUp up;
    std::string reply;
    bool keepOpen = false;
    Socket listener = kNoSocket;
    int port = 0;
    std::atomic<bool> stop{false};
    std::thread thread;
    std::vector<Socket> held;  // connections never answered, closed at the end
    mutable std::mutex m;
    mutable std::condition_variable cv;
    std::vector<std::string> requests;

    // Serves one connection at a time and records at most one request from each. Every wait goes
    // through readable, so no accept or recv blocks for long and stop is seen soon.
    void serve() {
        while (!stop) {
            if (!readable(listener)) continue;
            Socket c = accept(listener, nullptr, nullptr);
            if (c == kNoSocket) continue;
            std::string data;
            char buf[4096];
            while (!stop) {
                if (!readable(c)) continue;
                int n = int(recv(c, buf, sizeof buf, 0));
                if (n <= 0) break;
                data.append(buf, std::size_t(n));
                if (std::size_t len = completeLength(data)) {
                    {
                        std::lock_guard lk(m);
                        // Only the request itself is stored, without bytes that came after it.
                        requests.push_back(data.substr(0, len));
                    }
                    cv.notify_all();
                    break;
                }
            }
            // With no reply set, the connection stays open in silence, so the client has to run
            // into its own timeout instead of seeing a close.
            if (reply.empty()) {
                held.push_back(c);
            } else {
                send(c, reply.data(), int(reply.size()), 0);
                // With keepOpen the client gets no close to mark the end of the reply and must
                // find the end from the reply itself.
                if (keepOpen) held.push_back(c);
                else closeSocket(c);
            }
        }
        for (Socket c : held) closeSocket(c);
    }
};

RawServer::RawServer(std::string reply, bool keepOpen) : impl_(std::make_unique<Impl>()) {
    impl_->reply = std::move(reply);
    impl_->keepOpen = keepOpen;
    impl_->listener = listenOnLoopback("raw server", impl_->port);
    // Started last, since serve reads reply, keepOpen and listener without a lock.
    impl_->thread = std::thread([this] { impl_->serve(); });
}

RawServer::~RawServer() {
    // The order matters: the thread uses the listener until it has been joined, so the socket is
    // closed only after that.
    impl_->stop = true;
    impl_->thread.join();
    closeSocket(impl_->listener);
}

std::string RawServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + path;
}

bool RawServer::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(impl_->m);
    // The condition is checked before waiting as well, so requests that arrived before the call
    // count. Returns false if fewer than n are there when the time is up.
    return impl_->cv.wait_for(lk, timeout, [&] { return impl_->requests.size() >= n; });
}

std::vector<std::string> RawServer::requests() const {
    std::lock_guard lk(impl_->m);
    return impl_->requests;
}

struct ScriptedServer::Impl {
    WinsockUp up;
    std::string body;
    Script script;
    Socket listener = kNoSocket;
    int port = 0;
    std::atomic<bool> stop{false};
    // Atomic because a test may read it while the server thread is still sending.
    std::atomic<std::uint64_t> sent{0};
    std::thread thread;
    mutable std::mutex m;
    std::vector<std::string> requests;

    // send may take fewer bytes than offered, so this goes on from where it stopped. Pieces of at
    // most 256 KiB fit the int length and let the body count grow during a transfer. Returns false
    // once the peer can no longer be sent to.
    bool sendAll(Socket c, const char* p, std::size_t n, bool isBody) {
        while (n > 0) {
            int chunk = int(std::min<std::size_t>(n, 256 * 1024));
            int k = int(::send(c, p, chunk, 0));
            if (k <= 0) return false;
            if (isBody) sent += std::uint64_t(k);
            p += k;
            n -= std::size_t(k);
        }
        return true;
    }

    void serve() {
        while (!stop) {
            if (!readable(listener)) continue;
            Socket c = accept(listener, nullptr, nullptr);
            if (c == kNoSocket) continue;
            std::string data;
            char buf[4096];
            std::size_t len = 0;
            while (!stop && !len) {
                if (!readable(c)) continue;
                int n = int(recv(c, buf, sizeof buf, 0));
                // Leaves len at 0, so a connection that ends before its request is complete is
                // neither recorded nor passed to the script.
                if (n <= 0) break;
                data.append(buf, std::size_t(n));
                len = completeLength(data);
            }
            if (len) {
                std::size_t index;
                {
                    std::lock_guard lk(m);
                    // Counts from 0 over all connections and matches the request's position in
                    // requests(). The lock is released before the script is called.
                    index = requests.size();
                    requests.push_back(data.substr(0, len));
                }
                Answer a = script(index, data.substr(0, len));
                // The script's head must end its last line with a line break; the one added here
                // makes the blank line before the body.
                std::string head = a.head + "\r\n";
                // Both values are cut to what exists, and from is cut first so that the
                // subtraction cannot wrap. With a body of 100 bytes, from 90 and count 50 send 10
                // bytes, while from 200 sends none.
                std::size_t from = std::min(a.from, body.size());
                std::size_t count = std::min(a.count, body.size() - from);
                if (sendAll(c, head.data(), head.size(), false)) sendAll(c, body.data() + from, count, true);
            }
#ifdef _WIN32
            shutdown(c, SD_SEND);
#else
            // Ends only the sending direction: the client sees the end of the data while this side
            // can still read.
            shutdown(c, SHUT_WR);
#endif
            // The peer reads to the end before it sees the connection close.
            for (int i = 0; i < 250 && readable(c) && recv(c, buf, sizeof buf, 0) > 0; ++i) {
            }
            // Closing a socket that has unread input can reset the connection and cost the client
            // the end of the response, hence the reading above. It stops after 20 ms of silence,
            // at the client's close, or after 250 reads.
            closeSocket(c);
        }
    }
};

ScriptedServer::ScriptedServer(std::string body, Script script) : impl_(std::make_unique<Impl>()) {
    impl_->body = std::move(body);
    impl_->script = std::move(script);
    impl_->listener = listenOnLoopback("scripted server", impl_->port);
    impl_->thread = std::thread([this] { impl_->serve(); });
}

ScriptedServer::~ScriptedServer() {
    impl_->stop = true;
    impl_->thread.join();
    closeSocket(impl_->listener);
}

std::string ScriptedServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + path;
}

std::vector<std::string> ScriptedServer::requests() const {
    std::lock_guard lk(impl_->m);
    return impl_->requests;
}

// Counts body bytes the system has accepted over all requests, without heads; the client may have
// read fewer.
std::uint64_t ScriptedServer::bodyBytesSent() const { return impl_->sent.load(); }

struct FullListener::Impl {
    WinsockUp up;
    Socket listener = kNoSocket;
    std::vector<Socket> fillers;
    int port = 0;
};

FullListener::FullListener() : impl_(std::make_unique<Impl>()) {
    Socket s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // A backlog of 0 asks for the shortest queue the system offers, so that a few connections are
    // enough to fill it.
    if (s == kNoSocket || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 0) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("full listener: cannot listen");
    impl_->listener = s;
    impl_->port = ntohs(a.sin_port);
    // Never accepted: the first connections fill the queue, later ones wait for a place.
    for (int i = 0; i < 4; ++i) {
        Socket c = socket(AF_INET, SOCK_STREAM, 0);
#ifdef _WIN32
        u_long nonBlocking = 1;
        ioctlsocket(c, FIONBIO, &nonBlocking);
#else
        // A blocking connect would hang here as soon as the queue is full. For the same reason the
        // result of connect is not checked: not being finished is expected.
        fcntl(c, F_SETFL, fcntl(c, F_GETFL) | O_NONBLOCK);
#endif
        connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // Kept open until the destructor, because closing them could give up the places they hold.
        impl_->fillers.push_back(c);
    }
}

FullListener::~FullListener() {
    for (Socket c : impl_->fillers) closeSocket(c);
    closeSocket(impl_->listener);
}

std::string FullListener::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + path;
}

os::HttpHeaders headerLines(const std::string& raw) {
    os::HttpHeaders out;
    std::size_t pos = raw.find("\r\n");
    while (pos != std::string::npos) {
        std::size_t start = pos + 2;
        pos = raw.find("\r\n", start);
        if (pos == std::string::npos || pos == start) break;
        std::string_view line(raw.data() + start, pos - start);
        if (auto colon = line.find(':'); colon != std::string_view::npos)
            out.emplace_back(std::string(line.substr(0, colon)), std::string(base::trim(line.substr(colon + 1))));
    }
    return out;
}

std::string refusedUrl() {
    // A port that was just free: bind it, note it, let it go.
    [[maybe_unused]] WinsockUp up;
    Socket s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The port has to be read while the socket is still open. The socket never listens, and after
    // the close a connection to that port finds nobody there and is refused.
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    closeSocket(s);
    return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/refused";
}

}  // namespace testnet
