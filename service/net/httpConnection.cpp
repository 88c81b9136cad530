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
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <array>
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

// Largest piece of a body in one write; the file bodies go out from the file instead.
constexpr size_t kPiece = 256 * 1024;
// A body read piece by piece (several ranges of a file) holds its piece in memory while a slow
// client takes it: small, so that every connection of the limit can hold one.
constexpr size_t kStreamPiece = 32 * 1024;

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

// A request body that takes memory as its bytes arrive: what a client announces reserves nothing.
struct GrowingBody {
    using value_type = std::string;
    static std::uint64_t size(const value_type& v) { return v.size(); }
    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
        void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
        template <class Buffers>
        size_t put(const Buffers& buffers, beast::error_code& ec) {
            size_t n = 0;
            for (auto b : beast::buffers_range_ref(buffers)) {
                body_.append(static_cast<const char*>(b.data()), b.size());
                n += b.size();
            }
            ec = {};
            return n;
        }
        void finish(beast::error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
};

using RequestParser = http::request_parser<GrowingBody>;

// Whether the request's body has an end the connection can find. A Transfer-Encoding whose last
// coding is not chunked leaves the end to the connection's close, which a request cannot use:
// the rest would be read as the next request. HTTP/1.0 has no Transfer-Encoding at all.
bool framingRefused(const RequestParser::value_type& h) {
    bool coded = false;
    std::string_view last;
    for (const auto& f : h) {
        if (f.name() != http::field::transfer_encoding) continue;
        coded = true;
        std::string_view v = sv(f.value());
        for (size_t at = 0; at <= v.size();) {
            size_t comma = std::min(v.find(',', at), v.size());
            std::string_view token = base::trim(v.substr(at, comma - at));
            if (!token.empty()) last = token;
            at = comma + 1;
        }
    }
    return coded && (h.version() < 11 || !base::iequals(last, "chunked"));
}

// closing: the answer is out and what the client still sends is read and dropped.
enum class Phase { closing, idle, receiving, handling, answering };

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

    Throttled acceptLog, busyLog, slowLog;

    base::Result<> listen(const tcp::endpoint& at);
    void accept();
    void onAccept(const beast::error_code& ec, tcp::socket s);
    void admitConnection(tcp::socket s);
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(HttpService::Impl& svc, tcp::socket s) : svc_(svc), stream_(std::move(s)), pace_(stream_.get_executor()) {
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
        pace_.cancel();
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.close();
    }

    // Read under the service's lock, to choose which connection gives way.
    std::atomic<Phase> phase{Phase::idle};
    std::atomic<Clock::rep> since{0};
    // Bytes of the answer in progress handed to the system.
    std::atomic<uint64_t> moved{0};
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
        if (framingRefused(h)) return refuse(400);
        req_.method = std::string(sv(h.method_string()));
        req_.version = h.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
        std::string_view target = sv(h.target());
        size_t q = target.find('?');
        req_.path = DecodePath(target.substr(0, q));
        if (q != std::string_view::npos) {
            if (FormPairs(target.substr(q + 1)) > kMaxFormPairs) return refuse(400);
            req_.query = ParseForm(std::string(target.substr(q + 1)));
        }
        for (const auto& f : h) req_.headers.emplace_back(std::string(sv(f.name_string())), std::string(sv(f.value())));
        req_.contentType = std::string(sv(h[http::field::content_type]));
        req_.remoteAddr = remote_;
        close_ = !h.keep_alive() || served_ + 1 >= limits().keepAliveMax;

        // A path longer than any route needs is answered before routing.
        if (req_.path.size() > kMaxPath) return refuse(414);
        if (svc_.ex.admit(req_, res_)) {
            if (!parser_->is_done()) close_ = true;  // the body was never read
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
        // An HTTP/1.0 client knows no interim answers: it would take this one for the answer.
        const auto& h = parser_->get();
        if (h.version() < 11 || !base::iequals(sv(h[http::field::expect]), "100-continue")) return read();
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
        // A body is parsed on a handler thread, whatever the route.
        if (req_.body.empty() && svc_.ex.quick(req_)) {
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
        moved = 0;
        const uint64_t length = res_.stream ? res_.stream->size : res_.body.size();
        std::string head = headLines(length);
        pos_ = 0;
        if (req_.method == "HEAD" || bodiless(res_.status)) {
            size_ = 0;
        } else {
            size_ = length;
        }
        // An answer of one piece is held to the stall limit of its one write.
        if (size_ > kPiece) keepPace(0);
        if (size_ > 0 && res_.stream && res_.stream->fileParts) {
            stream_.expires_never();
            return sendFilePart(std::move(head), 0);
        }
        if (size_ > 0 && res_.stream && res_.stream->file) {
            stream_.expires_never();
            FileStretch& f = *res_.stream->file;
            os::asyncSendFile(
                stream_.socket(), std::move(head), f.file, f.offset, size_, limits().stall, shared_from_this(),
                [this](base::Result<> r) { after(r.has_value()); }, [this](uint64_t n) { moved += n; });
            return;
        }
        piece_ = std::move(head);
        writePiece();
    }

    // Part i of a body of file stretches, head in front of its text.
    void sendFilePart(std::string head, size_t i) {
        const auto& fp = *res_.stream->fileParts;
        const auto& part = fp.parts[i];
        os::asyncSendFile(
            stream_.socket(), std::move(head) + part.text, fp.file, part.offset, part.length, limits().stall,
            shared_from_this(),
            [this, i](base::Result<> r) {
                if (!r || i + 1 == res_.stream->fileParts->parts.size()) return after(r.has_value());
                sendFilePart({}, i + 1);
            },
            [this](uint64_t n) { moved += n; });
    }

    // The body in pieces, the header lines in front of the first. A piece is written from where it
    // lies (the body, or the stream's own buffer until its next read), never copied.
    void writePiece() {
        std::string_view body;
        const uint64_t n = std::min<uint64_t>(size_ - pos_, res_.stream ? kStreamPiece : kPiece);
        if (n > 0) {
            body = res_.stream ? res_.stream->read(pos_, size_t(n)) : std::string_view(res_.body).substr(size_t(pos_), size_t(n));
            if (body.empty()) return closeNow();  // the body ended early: the client sees a cut
            pos_ += body.size();
        }
        stream_.expires_after(limits().stall);
        const std::array<asio::const_buffer, 2> out{asio::buffer(piece_), asio::buffer(body.data(), body.size())};
        asio::async_write(stream_, out, [self = shared_from_this()](beast::error_code ec, size_t n) {
            self->moved += n;
            self->piece_.clear();
            if (ec) return self->closeNow();
            if (self->pos_ < self->size_) return self->writePiece();
            self->after(true);
        });
    }

    // Cuts the answer when it moved fewer bytes over the last window than the least rate asks.
    // The answer's number tells a check that fell due after its answer ended from a current one.
    void keepPace(uint64_t movedBefore) {
        pace_.expires_after(limits().rateWindow);
        pace_.async_wait([self = shared_from_this(), answer = served_, movedBefore](beast::error_code ec) {
            if (ec || answer != self->served_ || self->phase != Phase::answering) return;
            const uint64_t now = self->moved;
            const auto windowMs = uint64_t(self->limits().rateWindow.count());
            if (now - movedBefore < self->limits().minRate * windowMs / 1000) {
                self->svc_.slowLog.log(base::cat("local HTTP service: an answer moving slower than ", self->limits().minRate,
                                                 " bytes a second was cut"));
                return self->closeNow();
            }
            self->keepPace(now);
        });
    }

    void after(bool ok) {
        pace_.cancel();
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
        mark(Phase::closing);  // the first to give way to a new connection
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
    asio::steady_timer pace_;
    beast::flat_buffer buffer_{kBufferMax};
    std::optional<RequestParser> parser_;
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

// At the limit of open connections a closing connection gives way, else the one idle for longest,
// else the one whose request has been coming in for longest, else the slowest answer. Only when
// every connection is running its route is the new one closed.
void HttpService::Impl::admitConnection(tcp::socket s) {
    std::shared_ptr<Connection> victim;
    {
        std::lock_guard lk(m);
        size_t live = 0;
        Connection* best = nullptr;
        Connection* slowest = nullptr;
        double slowestRate = 0;
        const auto now = Clock::now().time_since_epoch().count();
        for (Connection* c : open) {
            if (c->kicked()) continue;
            ++live;
            const Phase p = c->phase;
            if (p == Phase::answering) {
                // Bytes a second since the answer began, a second added so a new answer is not taken for a slow one.
                const double seconds = std::chrono::duration<double>(Clock::duration(now - c->since)).count() + 1;
                const double rate = double(c->moved.load()) / seconds;
                if (!slowest || rate < slowestRate) slowest = c, slowestRate = rate;
                continue;
            }
            if (p == Phase::handling) continue;
            if (!best || p < best->phase || (p == best->phase && c->since < best->since)) best = c;
        }
        if (live >= limits.maxConnections) {
            if (!best) best = slowest;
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
