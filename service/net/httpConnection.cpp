// The one translation unit of the service that includes Beast and Asio: they are large headers,
// and the rest of the service sees net/httpConnection.h only.
#include "net/httpConnection.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "base/workerPool.h"
#include "os/sendFile.h"
#include "os/socketOptions.h"

namespace net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// One read from a connection, and the most a connection buffers of what it has not parsed yet:
// a whole header block must fit.
constexpr size_t kReadPiece = 16 * 1024;
constexpr size_t kBufferMax = 64 * 1024;
static_assert(kBufferMax > kMaxHeaderBlock + kReadPiece);

// Largest piece of a body held for one write; the file bodies go out from the file instead.
constexpr size_t kPiece = 256 * 1024;

// Longest request path served; the routes and the material names in the query need far less.
constexpr size_t kMaxPath = 1024;

// What a closing connection reads and drops, at most, of what its client still sends.
constexpr size_t kLingerMax = 16 * 1024 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(2);

// Logs a line of this kind at most once a minute.
class Throttled {
public:
    void log(const std::string& line) {
        auto now = Clock::now().time_since_epoch().count();
        auto prev = last_.load();
        if (prev != 0 && Clock::duration(now - prev) < std::chrono::minutes(1)) return;
        if (last_.compare_exchange_strong(prev, now)) base::log::line(line);
    }

private:
    std::atomic<Clock::rep> last_{0};
};

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

std::string_view reason(int status) { return sv(http::obsolete_reason(http::int_to_status(unsigned(status)))); }

bool bodiless(int status) { return status < 200 || status == 204 || status == 304; }

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Errors of the connection itself (the peer went, a deadline passed): the connection just ends.
bool connectionEnded(const beast::error_code& ec) {
    return ec == beast::error::timeout || ec == http::error::end_of_stream || ec == http::error::partial_message ||
           ec.category() != http::make_error_code(http::error::header_limit).category();
}

enum class Phase { idle, receiving, handling, answering };

class Connection;

}  // namespace

struct HttpService::Impl {
    Impl(ConnectionLimits l, size_t body, Exchange e)
        : limits(l), maxBody(body), ex(std::move(e)), ioc(int(std::max<size_t>(l.ioThreads, 1))),
          acceptor(asio::make_strand(ioc)), pause(acceptor.get_executor()), handlers("local HTTP request", l.handlers) {}

    const ConnectionLimits limits;
    const size_t maxBody;
    const Exchange ex;

    // The open connections; each removes itself when it ends. Declared before the I/O context, so
    // that connections still queued there when it goes can remove themselves.
    std::mutex m;
    std::list<Connection*> open;
    std::atomic<bool> stopping{false};

    asio::io_context ioc;
    tcp::acceptor acceptor;
    asio::steady_timer pause;  // after an accept error
    tcp::endpoint bound;
    base::WorkerPool handlers;

    Throttled acceptLog, busyLog;

    base::Result<> listen(const tcp::endpoint& at);
    void accept();
    void onAccept(const beast::error_code& ec, tcp::socket s);
    void admitConnection(tcp::socket s);
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(HttpService::Impl& svc, tcp::socket s) : svc_(svc), stream_(std::move(s)) {
        std::lock_guard lk(svc_.m);
        self_ = svc_.open.insert(svc_.open.end(), this);
        mark(Phase::idle);
    }
    ~Connection() {
        std::lock_guard lk(svc_.m);
        svc_.open.erase(self_);
    }

    void start() {
        beast::error_code ec;
        stream_.socket().set_option(tcp::no_delay(true), ec);
        auto remote = stream_.socket().remote_endpoint(ec);
        if (!ec) remote_ = remote.address().to_string();
        next();
    }

    // From any thread: ends the connection to make room for another.
    void kick() {
        kicked_ = true;
        asio::post(stream_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
    }
    // On the connection's executor, or after the I/O threads have ended. From here on it no longer
    // counts among the open connections.
    void closeNow() {
        kicked_ = true;
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.close();
    }

    // Read under the service's lock, to choose which connection gives way.
    std::atomic<Phase> phase{Phase::idle};
    std::atomic<Clock::rep> since{0};
    bool kicked() const { return kicked_; }

private:
    void mark(Phase p) {
        since = Clock::now().time_since_epoch().count();
        phase = p;
    }
    const ConnectionLimits& limits() const { return svc_.limits; }

    // Waits for the first byte of the next request, as long as a kept connection may stay idle.
    void next() {
        if (served_ >= limits().keepAliveMax) return closeNow();
        mark(Phase::idle);
        parser_.emplace();
        parser_->header_limit(std::uint32_t(kMaxHeaderBlock));
        parser_->body_limit(std::uint64_t(svc_.maxBody));
        req_ = {};
        res_ = {};
        if (buffer_.size() > 0) return begin();
        stream_.expires_after(limits().keepAlive);
        stream_.async_read_some(buffer_.prepare(kReadPiece), [self = shared_from_this()](beast::error_code ec, size_t n) {
            if (ec) return self->closeNow();
            self->buffer_.commit(n);
            self->begin();
        });
    }

    // The request has begun: its line and headers, then its body, each within its time.
    void begin() {
        mark(Phase::receiving);
        first_ = Clock::now();
        stream_.expires_at(first_ + std::min(limits().headerTime, limits().requestTime));
        readRequestLine();
    }

    // The request line whole first, so that one too long for the header block is told apart
    // (414) from header lines that are (431): the parser takes lines as they come.
    void readRequestLine() {
        std::string_view got(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        const size_t eol = got.find('\n');
        if (eol >= kMaxHeaderBlock && got.size() >= kMaxHeaderBlock) return refuse(414);
        if (eol == std::string_view::npos) {
            stream_.async_read_some(buffer_.prepare(kReadPiece), [self = shared_from_this()](beast::error_code ec, size_t n) {
                if (ec) return self->closeNow();
                self->buffer_.commit(n);
                self->readRequestLine();
            });
            return;
        }
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
    }

    void onHeader(beast::error_code ec) {
        if (ec == http::error::header_limit) return refuse(431);
        if (ec == http::error::body_limit) return refuse(413);
        if (ec) return connectionEnded(ec) ? closeNow() : refuse(400);

        const auto& h = parser_->get();
        req_.method = std::string(sv(h.method_string()));
        req_.version = h.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
        std::string_view target = sv(h.target());
        size_t q = target.find('?');
        req_.path = DecodePath(target.substr(0, q));
        if (q != std::string_view::npos) req_.query = ParseForm(std::string(target.substr(q + 1)));
        for (const auto& f : h) req_.headers.emplace_back(std::string(sv(f.name_string())), std::string(sv(f.value())));
        req_.contentType = std::string(sv(h[http::field::content_type]));
        req_.remoteAddr = remote_;
        close_ = !h.keep_alive() || served_ + 1 >= limits().keepAliveMax;

        // A path longer than any route needs is answered before routing.
        if (req_.path.size() > kMaxPath) return refuse(414);
        if (svc_.ex.admit(req_, res_)) {
            close_ = true;  // the body, if any, was never read
            return answer();
        }
        std::string_view coding = sv(h[http::field::content_encoding]);
        if (!coding.empty() && !base::iequals(coding, "identity")) return refuse(415);
        readBody();
    }

    void readBody() {
        if (parser_->is_done()) return handle();
        stream_.expires_at(first_ + limits().requestTime);
        auto self = shared_from_this();
        auto read = [self] {
            http::async_read(self->stream_, self->buffer_, *self->parser_,
                             [self](beast::error_code ec, size_t) { self->onBody(ec); });
        };
        if (!base::iequals(sv(parser_->get()[http::field::expect]), "100-continue")) return read();
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        asio::async_write(stream_, asio::buffer(kContinue), [self, read](beast::error_code ec, size_t) {
            if (ec) return self->closeNow();
            read();
        });
    }

    void onBody(beast::error_code ec) {
        if (ec == http::error::body_limit) return refuse(413);
        if (ec) return connectionEnded(ec) ? closeNow() : refuse(400);
        handle();
    }

    // The whole request is in: the routes answer it, here when the route is quick, else on a
    // handler thread.
    void handle() {
        mark(Phase::handling);
        stream_.expires_never();
        req_.body = std::move(parser_->get().body());
        if (svc_.ex.quick(req_)) {
            res_ = serve(std::move(res_));
            return answer();
        }
        auto self = shared_from_this();
        bool taken = svc_.handlers.Submit([self] {
            LocalResponse res = self->serve(std::move(self->res_));
            asio::post(self->stream_.get_executor(), [self, res = std::move(res)]() mutable {
                self->res_ = std::move(res);
                self->answer();
            });
        });
        if (!taken) {
            svc_.busyLog.log("local HTTP service busy: requests are answered 503");
            refuse(503);
        }
    }

    // early: what the admission put in the answer already.
    LocalResponse serve(LocalResponse early) {
        try {
            svc_.ex.serve(req_, early);
            return early;
        } catch (const std::exception& e) {
            base::log::println("local HTTP service:", req_.path, "failed:", e.what());
        } catch (...) {
        }
        LocalResponse failed;
        failed.status = 500;
        return failed;
    }

    // An answer of the service's own, after which the connection ends.
    void refuse(int status) {
        res_.status = status;
        res_.body = base::cat(reason(status), "\n");
        res_.contentType = "text/plain; charset=utf-8";
        res_.stream.reset();
        close_ = true;
        answer();
    }

    std::string headLines(uint64_t length) const {
        const int status = res_.status;
        std::string head = base::cat("HTTP/1.1 ", status, " ", reason(status), "\r\n");
        for (const auto& [k, v] : res_.headers)
            if (!hasLineBreak(k) && !hasLineBreak(v)) head += base::cat(k, ": ", v, "\r\n");
        if (!bodiless(status)) {
            if (!res_.contentType.empty()) head += base::cat("Content-Type: ", res_.contentType, "\r\n");
            head += base::cat("Content-Length: ", length, "\r\n");
        }
        if (close_)
            head += "Connection: close\r\n";
        else if (req_.version == "HTTP/1.0")
            head += "Connection: keep-alive\r\n";
        head += "\r\n";
        return head;
    }

    void answer() {
        mark(Phase::answering);
        const uint64_t length = res_.stream ? res_.stream->size : res_.body.size();
        std::string head = headLines(length);
        pos_ = 0;
        if (req_.method == "HEAD" || bodiless(res_.status)) {
            size_ = 0;
        } else {
            size_ = length;
        }
        if (size_ > 0 && res_.stream && res_.stream->file) {
            stream_.expires_never();
            FileStretch& f = *res_.stream->file;
            os::asyncSendFile(stream_.socket(), std::move(head), f.file, f.offset, size_, limits().stall,
                              [self = shared_from_this()](base::Result<> r) { self->after(r.has_value()); });
            return;
        }
        piece_ = std::move(head);
        writePiece();
    }

    // The body in pieces, the header lines in front of the first.
    void writePiece() {
        const uint64_t n = std::min<uint64_t>(size_ - pos_, kPiece);
        if (n > 0) {
            if (res_.stream) {
                std::string_view got = res_.stream->read(pos_, size_t(n));
                if (got.empty()) return closeNow();  // the body ended early: the client sees a cut
                piece_.append(got);
                pos_ += got.size();
            } else {
                piece_.append(res_.body, size_t(pos_), size_t(n));
                pos_ += n;
            }
        }
        stream_.expires_after(limits().stall);
        asio::async_write(stream_, asio::buffer(piece_), [self = shared_from_this()](beast::error_code ec, size_t) {
            self->piece_.clear();
            if (ec) return self->closeNow();
            if (self->pos_ < self->size_) return self->writePiece();
            self->after(true);
        });
    }

    void after(bool ok) {
        ++served_;
        res_ = {};
        if (!ok || kicked_) return closeNow();
        if (close_) return lingerClose();
        next();
    }

    // After the last answer: the sending side ends, and what the client still sends (the body of a
    // refused request) is read and dropped for a moment before the connection closes. Closing on
    // unread bytes would reset the connection, and a client still sending its body would lose the
    // answer with it.
    void lingerClose() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        if (ec) return closeNow();
        mark(Phase::idle);  // the first to give way to a new connection
        lingerLeft_ = kLingerMax;
        stream_.expires_after(kLingerTime);
        drain();
    }
    void drain() {
        buffer_.consume(buffer_.size());
        stream_.async_read_some(buffer_.prepare(kReadPiece), [self = shared_from_this()](beast::error_code ec, size_t n) {
            if (ec || n >= self->lingerLeft_) return self->closeNow();
            self->lingerLeft_ -= n;
            self->drain();
        });
    }

    HttpService::Impl& svc_;
    std::list<Connection*>::iterator self_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_{kBufferMax};
    std::optional<http::request_parser<http::string_body>> parser_;
    Clock::time_point first_;
    size_t served_ = 0;
    bool close_ = false;
    std::atomic<bool> kicked_{false};
    std::string remote_;
    LocalRequest req_;
    LocalResponse res_;
    std::string piece_;
    uint64_t pos_ = 0, size_ = 0;
    size_t lingerLeft_ = 0;
};

}  // namespace

base::Result<> HttpService::Impl::listen(const tcp::endpoint& at) {
    beast::error_code ec;
    // The error names the step that failed, with the system's own text ("bind: ...").
    const char* step = "socket";
    acceptor.open(at.protocol(), ec);
    if (!ec) {
        // A second service on the port must fail instead of sharing it.
        os::setExclusiveListen(std::uintptr_t(acceptor.native_handle()));
        step = "bind";
        acceptor.bind(at, ec);
    }
    // A burst of connections (a page loading its pictures) waits in the system's queue instead of
    // having its handshakes dropped.
    if (!ec) {
        step = "listen";
        acceptor.listen(kListenQueue, ec);
    }
    if (!ec) {
        step = "getsockname";
        bound = acceptor.local_endpoint(ec);
    }
    if (ec) {
        beast::error_code ignored;
        acceptor.close(ignored);
        return base::fail(base::cat(step, ": ", ec.message()));
    }
    return {};
}

void HttpService::Impl::accept() {
    acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket s) { onAccept(ec, std::move(s)); });
}

// An accept that fails is logged and tried again after a pause, on a socket opened again if it was
// closed: the routes never go away while the process lives.
void HttpService::Impl::onAccept(const beast::error_code& ec, tcp::socket s) {
    if (stopping) return;
    if (!ec) {
        admitConnection(std::move(s));
        return accept();
    }
    acceptLog.log(base::cat("local HTTP service: accepting a connection failed: ", ec.message(), "; trying again"));
    pause.expires_after(limits.acceptPause);
    pause.async_wait([this](const beast::error_code& waited) {
        if (waited || stopping) return;
        if (!acceptor.is_open()) {
            if (auto r = listen(bound); !r) {
                acceptLog.log(base::cat("local HTTP service: opening the port again failed: ", r.error()));
                onAccept(asio::error::not_socket, tcp::socket(ioc));
                return;
            }
            base::log::line(base::cat("local HTTP service: listening again on port ", bound.port()));
        }
        accept();
    });
}

// At the limit of open connections, the one idle for longest gives way, else the one whose request
// has been coming in for longest; when every connection is busy answering, the new one is closed.
void HttpService::Impl::admitConnection(tcp::socket s) {
    std::shared_ptr<Connection> victim;
    {
        std::lock_guard lk(m);
        size_t live = 0;
        Connection* best = nullptr;
        auto rank = [](const Connection* c) { return c->phase == Phase::idle ? 0 : c->phase == Phase::receiving ? 1 : 2; };
        for (Connection* c : open) {
            if (c->kicked()) continue;
            ++live;
            if (rank(c) < 2 && (!best || rank(c) < rank(best) || (rank(c) == rank(best) && c->since < best->since))) best = c;
        }
        if (live >= limits.maxConnections) {
            if (best) victim = best->weak_from_this().lock();
            if (!victim) {
                busyLog.log("local HTTP service busy: connections are closed unserved");
                beast::error_code ignored;
                s.close(ignored);
                return;
            }
        }
    }
    if (victim) victim->kick();
    std::make_shared<Connection>(*this, std::move(s))->start();
}

HttpService::HttpService(ConnectionLimits limits, size_t maxBody, Exchange exchange)
    : impl_(std::make_shared<Impl>(limits, maxBody, std::move(exchange))) {}

HttpService::~HttpService() { Stop(); }

base::Result<int> HttpService::Bind(const std::string& address, int port) {
    beast::error_code ec;
    auto addr = asio::ip::make_address(address, ec);
    if (ec) return base::fail(base::cat("listen tcp ", address, ":", port, ": not an address"));
    if (auto r = impl_->listen(tcp::endpoint(addr, uint16_t(port))); !r)
        return base::fail(base::cat("listen tcp ", address, ":", port, ": ", r.error()));
    return int(impl_->bound.port());
}

void HttpService::Run() {
    auto& im = *impl_;
    im.accept();
    std::vector<std::thread> more;
    for (size_t i = 1; i < im.limits.ioThreads; ++i) more.emplace_back([&im] { im.ioc.run(); });
    im.ioc.run();
    im.ioc.stop();
    for (auto& t : more) t.join();
    // No I/O thread runs now: the sockets are closed here, so that clients see the end at once.
    beast::error_code ignored;
    im.acceptor.close(ignored);
    std::lock_guard lk(im.m);
    for (Connection* c : im.open) c->closeNow();
}

void HttpService::Stop() {
    impl_->stopping = true;
    impl_->ioc.stop();
}

void HttpService::BreakListener() {
    asio::post(impl_->acceptor.get_executor(), [im = impl_] {
        beast::error_code ignored;
        im->acceptor.close(ignored);
    });
}

}  // namespace net
