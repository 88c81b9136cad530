#include "net/httpConnection.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "base/log.h"
#include "base/strings.h"
#include "os/sendFile.h"
#include "os/tcpConnection.h"

namespace net {

namespace {

using Clock = std::chrono::steady_clock;

// The library serves one request on a stream through Server::process_request, which it keeps
// private; its own per-connection loop has no limit on the time a request's headers take, and it
// offers no way to close a connection unserved. The pointer is taken through an explicit
// instantiation, where access rules do not apply, and the loop below calls it.
using ProcessRequest = bool (httplib::Server::*)(httplib::Stream&, bool, bool&,
                                                  const std::function<void(httplib::Request&)>&);
struct ProcessRequestTag {};
ProcessRequest member(ProcessRequestTag);
template <ProcessRequest M>
struct Reach {
    friend ProcessRequest member(ProcessRequestTag) { return M; }
};
template struct Reach<&httplib::Server::process_request>;

// The listening socket, kept private by the library in the same way.
using ListeningSocket = std::atomic<socket_t> httplib::Server::*;
struct ListeningSocketTag {};
ListeningSocket member(ListeningSocketTag);
template <ListeningSocket M>
struct ReachSocket {
    friend ListeningSocket member(ListeningSocketTag) { return M; }
};
template struct ReachSocket<&httplib::Server::svr_sock_>;

// Set while a refused connection passes through the library's task, which then closes it unserved.
thread_local bool refusing = false;
// Set by closeAfterAnswer during a request on this thread.
thread_local bool closeAfter = false;
// The body of the request being served on this thread, as it came, where the library splits it.
thread_local std::string bodyAsSent;
// Set by sendFileAfterHeaders during a request on this thread.
struct PendingFile {
    FileStretch body;
    uint64_t length = 0;
};
thread_local std::optional<PendingFile> pendingFile;

int millis(Clock::duration d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return int(std::clamp<long long>(ms, 0, 1000 * 1000));
}

// One request's reads and writes. Until its headers are in, a read waits no longer than the
// request's header time allows; a read that runs out of time ends the connection.
class ConnectionStream : public httplib::Stream {
public:
    ConnectionStream(socket_t sock, const ConnectionLimits& limits)
        : sock_(sock), limits_(limits), headerDeadline_(Clock::now() + limits.headerTime) {}

    void headersRead() { inHeaders_ = false; }
    // From here on, the bytes read are appended to into as well.
    void copyBodyTo(std::string* into) { bodyCopy_ = into; }
    bool timedOut() const { return timedOut_; }

    bool is_readable() const override {
        int ms = millis(limits_.readWrite);
        if (inHeaders_) {
            ms = std::min(ms, millis(headerDeadline_ - Clock::now()));
            if (ms == 0) {
                timedOut_ = true;
                return false;
            }
        }
        int rc = os::waitReadable(std::uintptr_t(sock_), ms);
        if (rc == 0) timedOut_ = true;
        return rc > 0;
    }

    bool is_writable() const override { return os::waitWritable(std::uintptr_t(sock_), millis(limits_.readWrite)) > 0; }

    ssize_t read(char* ptr, size_t size) override {
        if (inHeaders_ && lineStart_) holdRange();
        if (off_ < len_) {
            size_t n = std::min(size, len_ - off_);
            // Header lines are handed out one at a time, so the start of each is seen.
            if (inHeaders_) {
                const char* nl = static_cast<const char*>(std::memchr(buf_.data() + off_, '\n', n));
                if (nl) n = size_t(nl - (buf_.data() + off_)) + 1;
                lineStart_ = nl != nullptr;
            }
            std::memcpy(ptr, buf_.data() + off_, n);
            off_ += n;
            return copied(ptr, ssize_t(n));
        }
        if (!is_readable()) return -1;
        if (size >= buf_.size()) return copied(ptr, ssize_t(os::receiveSome(std::uintptr_t(sock_), ptr, size)));
        // The library reads headers a byte at a time: one receive fills the buffer for many.
        long long got = os::receiveSome(std::uintptr_t(sock_), buf_.data(), buf_.size());
        if (got <= 0) return ssize_t(got);
        off_ = 0;
        len_ = size_t(got);
        return read(ptr, size);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        // Header lines that a file body follows leave with its first bytes.
        return ssize_t(os::sendSome(std::uintptr_t(sock_), ptr, size, pendingFile.has_value()));
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        os::peerAddress(std::uintptr_t(sock_), ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        os::localAddress(std::uintptr_t(sock_), ip, port);
    }
    socket_t socket() const override { return sock_; }

private:
    static constexpr std::string_view kRangeLine = "range:";

    ssize_t copied(const char* ptr, ssize_t n) {
        if (bodyCopy_ && !inHeaders_ && n > 0) bodyCopy_->append(ptr, size_t(n));
        return n;
    }

    // At the start of a header line: once enough of it is here to tell, a Range line gets its
    // held name.
    void holdRange() {
        auto buffered = [&] { return std::string_view(buf_.data() + off_, len_ - off_); };
        while (buffered().size() < kRangeLine.size() && buffered().find('\n') == std::string_view::npos) {
            if (off_ > 0) {
                std::memmove(buf_.data(), buf_.data() + off_, len_ - off_);
                len_ -= off_;
                off_ = 0;
            }
            if (!is_readable()) return;
            long long got = os::receiveSome(std::uintptr_t(sock_), buf_.data() + len_, buf_.size() - len_);
            if (got <= 0) return;
            len_ += size_t(got);
        }
        if (base::iequals(buffered().substr(0, kRangeLine.size()), kRangeLine))
            std::memcpy(buf_.data() + off_, kRangeHeld, kRangeLine.size() - 1);
        lineStart_ = false;
    }

    socket_t sock_;
    const ConnectionLimits& limits_;
    Clock::time_point headerDeadline_;
    bool inHeaders_ = true;
    bool lineStart_ = false;  // the request line comes first
    std::string* bodyCopy_ = nullptr;
    mutable bool timedOut_ = false;
    std::array<char, 4096> buf_{};
    size_t off_ = 0, len_ = 0;
};

}  // namespace

// The library's task queue for accepted connections, on a bounded pool. A connection that the
// pool cannot take is closed at once on the accepting thread.
class PoolQueue : public httplib::TaskQueue {
public:
    explicit PoolQueue(PooledServer& server) : server_(server), pool_("local HTTP connection", server.limits_.workers) {}

    void enqueue(std::function<void()> fn) override {
        if (pool_.Submit(fn)) return;
        logRefused();
        refusing = true;
        fn();
        refusing = false;
    }

    void shutdown() override {
        server_.closing_ = true;
        pool_.Shutdown();
    }

private:
    static void logRefused() {
        static std::atomic<Clock::rep> last{0};
        auto now = Clock::now().time_since_epoch().count();
        auto prev = last.load();
        if (prev != 0 && Clock::duration(now - prev) < std::chrono::minutes(1)) return;
        if (last.compare_exchange_strong(prev, now))
            base::log::line("local HTTP service busy: connections are closed unserved");
    }

    PooledServer& server_;
    base::WorkerPool pool_;
};

const std::string& multipartBodyAsSent() { return bodyAsSent; }

void closeAfterAnswer(httplib::Response& res) {
    closeAfter = true;
    res.set_header("Connection", "close");
}

void sendFileAfterHeaders(FileStretch body, uint64_t length) { pendingFile = PendingFile{std::move(body), length}; }

PooledServer::PooledServer(ConnectionLimits limits) : limits_(limits) {
    new_task_queue = [this] { return new PoolQueue(*this); };
}

// Listening again on a listening socket sets its queue's length on Linux. Winsock keeps the first
// length, so the Windows build compiles the library with this length instead.
void PooledServer::widenListenQueue() {
    socket_t sock = (this->*member(ListeningSocketTag{})).load();
    if (sock != INVALID_SOCKET) (void)::listen(sock, kListenQueue);
}

bool PooledServer::nextRequest(socket_t sock) const {
    const auto end = Clock::now() + limits_.keepAlive;
    // Short waits, so that a stopping server ends its kept connections at once.
    constexpr auto slice = std::chrono::milliseconds(50);
    for (;;) {
        if (closing_) return false;
        auto left = end - Clock::now();
        if (left <= Clock::duration::zero()) return false;
        int rc = os::waitReadable(std::uintptr_t(sock), millis(std::min<Clock::duration>(left, slice)));
        if (rc != 0) return rc > 0;
    }
}

bool PooledServer::process_and_close_socket(socket_t sock) {
    struct Closer {
        socket_t s;
        ~Closer() { os::closeConnection(std::uintptr_t(s)); }
    } closer{sock};
    if (refusing) return false;
    os::sendAtOnce(std::uintptr_t(sock));
    bool ret = false;
    for (size_t left = limits_.keepAliveMax; left > 0 && nextRequest(sock); --left) {
        ConnectionStream strm(sock, limits_);
        bool closed = false;
        closeAfter = false;
        bodyAsSent.clear();
        pendingFile.reset();
        ret = (this->*member(ProcessRequestTag{}))(strm, left == 1, closed, [&strm](httplib::Request& req) {
            strm.headersRead();
            if (req.is_multipart_form_data()) strm.copyBodyTo(&bodyAsSent);
        });
        if (ret && pendingFile) {
            // The header lines are out; the body follows them from the file. A body cut short
            // leaves the connection unusable.
            ret = os::sendFilePart(std::uintptr_t(sock), pendingFile->body.file, pendingFile->body.offset,
                                   pendingFile->length, millis(limits_.readWrite))
                      .has_value();
        }
        pendingFile.reset();
        if (!ret || closed || closeAfter || strm.timedOut()) break;
    }
    return ret;
}

}  // namespace net
