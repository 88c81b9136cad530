#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/strings.h"
#include "os/sendFile.h"

namespace os {

namespace {

// A write to a peer that has gone raises SIGPIPE, which ends the process. send() has a flag
// against it, sendfile() has none: the signal is held back for good on each thread that sends
// files, the first time it does. One raised there then stays pending, unseen; the programs this
// process starts are given a clean signal mask of their own. Held once, not around each call, which
// cost two more system calls for every piece of every answer.
void holdPipeSignal() {
    thread_local const bool held = [] {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        return pthread_sigmask(SIG_BLOCK, &pipe, nullptr) == 0;
    }();
    (void)held;
}

// A long stretch goes out corked: only full packets leave, however little each call finds room for
// once the socket's buffer is full, and the rest when it is uncorked. A short one does without:
// MSG_MORE on the header lines is enough for it, and the two calls more cost more than they save.
constexpr uint64_t kCorkFrom = 8 << 20;

void cork(int fd, int on) { (void)::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on); }

// One answer's header lines and file stretch, sent as far as the socket takes them, then again
// each time it can take more.
class Sender : public std::enable_shared_from_this<Sender> {
public:
    Sender(boost::asio::ip::tcp::socket& s, std::string head, MappedFile file, uint64_t offset, uint64_t length,
           std::chrono::milliseconds stall, std::shared_ptr<void> owner, std::function<void(base::Result<>)> done,
           std::function<void(uint64_t)> moved)
        : owner_(std::move(owner)), moved_(std::move(moved)), s_(s), head_(std::move(head)), file_(std::move(file)), at_(off_t(offset)), left_(length), stall_(stall),
          done_(std::move(done)), timer_(s.get_executor()) {}

    void start() {
        boost::system::error_code ec;
        if (!s_.non_blocking()) s_.non_blocking(true, ec);
        if (ec) return finish(base::fail("send file: socket: " + ec.message()));
        corked_ = left_ >= kCorkFrom;
        if (corked_) cork(fd(), 1);
        step();
    }

private:
    int fd() { return int(s_.native_handle()); }

    // Sends until the socket is full, the stretch is out, or kFilePiece bytes have gone: then the
    // other connections on this thread get their turn before the next step.
    void step() {
        uint64_t budget = kFilePiece;
        auto tell = [this, &budget] {
            if (moved_ && budget < kFilePiece) moved_(kFilePiece - budget);
        };
        for (;;) {
            ssize_t n;
            int err;
            if (headSent_ < head_.size()) {
                // The header lines wait for the file's first bytes, to leave in full packets.
                n = ::send(fd(), head_.data() + headSent_, head_.size() - headSent_, MSG_NOSIGNAL | MSG_MORE);
                err = errno;
                if (n > 0) {
                    headSent_ += size_t(n);
                    budget -= std::min(budget, uint64_t(n));
                    continue;
                }
            } else if (left_ > 0 && budget == 0) {
                tell();
                boost::asio::post(s_.get_executor(), [self = shared_from_this()] { self->step(); });
                return;
            } else if (left_ > 0) {
                const size_t ask = size_t(std::min(left_, budget));
                holdPipeSignal();
                n = ::sendfile(fd(), int(file_.NativeHandle()), &at_, ask);
                err = errno;
                if (n > 0) {
                    left_ -= uint64_t(n);
                    budget -= uint64_t(n);
                    continue;
                }
                if (n == 0) {
                    tell();
                    return finish(base::fail(base::cat("send file: the file ended at byte ", at_, ", ", left_, " bytes early")));
                }
            } else {
                tell();
                return finish({});
            }
            if (err == EINTR) continue;
            tell();
            if (err == EAGAIN || err == EWOULDBLOCK) return wait();
            return finish(base::fail(base::cat("send file: ", std::strerror(err))));
        }
    }

    // Until the socket can take bytes, or the stall limit. A wait that ends well goes on sending
    // even when the limit fell due meanwhile: the peer has taken bytes.
    void wait() {
        auto self = shared_from_this();
        const uint64_t wait = ++wait_;
        stalled_ = false;
        timer_.expires_after(stall_);
        timer_.async_wait([self, wait](const boost::system::error_code& ec) {
            if (ec || wait != self->wait_) return;
            self->stalled_ = true;
            boost::system::error_code ignored;
            self->s_.cancel(ignored);
        });
        s_.async_wait(boost::asio::ip::tcp::socket::wait_write, [self](const boost::system::error_code& ec) {
            ++self->wait_;
            self->timer_.cancel();
            if (ec && self->stalled_)
                return self->finish(base::fail(base::cat("send file: the peer took nothing for ", self->stall_.count(), " ms")));
            if (ec) return self->finish(base::fail("send file: " + ec.message()));
            self->step();
        });
    }

    void finish(base::Result<> r) {
        if (corked_) cork(fd(), 0);
        auto done = std::move(done_);
        done(std::move(r));
    }

    std::shared_ptr<void> owner_;  // before s_: the socket lives in it
    std::function<void(uint64_t)> moved_;
    boost::asio::ip::tcp::socket& s_;
    std::string head_;
    size_t headSent_ = 0;
    MappedFile file_;
    off_t at_;
    uint64_t left_;
    std::chrono::milliseconds stall_;
    std::function<void(base::Result<>)> done_;
    boost::asio::steady_timer timer_;
    bool stalled_ = false;
    // Counts the waits for the peer. A timer handler already queued cannot be cancelled: it acts
    // only if the wait it was set for is still the one outstanding.
    uint64_t wait_ = 0;
    bool corked_ = false;
};

}  // namespace

void asyncSendFile(boost::asio::ip::tcp::socket& socket, std::string head, MappedFile file, uint64_t offset,
                   uint64_t length, std::chrono::milliseconds stall, std::shared_ptr<void> owner,
                   std::function<void(base::Result<>)> done, std::function<void(uint64_t)> moved) {
    std::make_shared<Sender>(socket, std::move(head), std::move(file), offset, length, stall, std::move(owner),
                             std::move(done), std::move(moved))->start();
}

}  // namespace os
