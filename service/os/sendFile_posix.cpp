#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "base/strings.h"
#include "os/sendFile.h"

namespace os {

namespace {

// A write to a peer that has gone raises SIGPIPE, which ends the process. send() has a flag
// against it, sendfile() has none: the signal is held back on this thread while a call runs, and
// one that the call raised is taken away unseen. A call that moved some bytes before the peer went
// returns their count and still raises the signal, so a short count is looked at too.
class PipeSignalHeld {
public:
    PipeSignalHeld() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    // The call moved less than it was asked to: the signal may be pending.
    void mayHaveRaised() { check_ = true; }
    ~PipeSignalHeld() {
        sigset_t pending;
        if (check_ && !sigismember(&old_, SIGPIPE) && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
            timespec zero{};
            while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    sigset_t pipe_{}, old_{};
    bool check_ = false;
};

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
           std::chrono::milliseconds stall, std::function<void(base::Result<>)> done)
        : s_(s), head_(std::move(head)), file_(std::move(file)), at_(off_t(offset)), left_(length), stall_(stall),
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

    void step() {
        for (;;) {
            ssize_t n;
            int err;
            if (headSent_ < head_.size()) {
                // The header lines wait for the file's first bytes, to leave in full packets.
                n = ::send(fd(), head_.data() + headSent_, head_.size() - headSent_, MSG_NOSIGNAL | MSG_MORE);
                err = errno;
                if (n > 0) {
                    headSent_ += size_t(n);
                    continue;
                }
            } else if (left_ > 0) {
                const size_t ask = size_t(std::min(left_, kFilePiece));
                PipeSignalHeld held;
                n = ::sendfile(fd(), int(file_.NativeHandle()), &at_, ask);
                err = errno;
                if (n < ssize_t(ask)) held.mayHaveRaised();
                if (n > 0) {
                    left_ -= uint64_t(n);
                    continue;
                }
                if (n == 0)
                    return finish(base::fail(base::cat("send file: the file ended at byte ", at_, ", ", left_, " bytes early")));
            } else {
                return finish({});
            }
            if (err == EINTR) continue;
            if (err == EAGAIN || err == EWOULDBLOCK) return wait();
            return finish(base::fail(base::cat("send file: ", std::strerror(err))));
        }
    }

    // Until the socket can take bytes, or the stall limit.
    void wait() {
        auto self = shared_from_this();
        timer_.expires_after(stall_);
        timer_.async_wait([self](const boost::system::error_code& ec) {
            if (ec) return;
            self->stalled_ = true;
            boost::system::error_code ignored;
            self->s_.cancel(ignored);
        });
        s_.async_wait(boost::asio::ip::tcp::socket::wait_write, [self](const boost::system::error_code& ec) {
            self->timer_.cancel();
            if (self->stalled_)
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
    bool corked_ = false;
};

}  // namespace

void asyncSendFile(boost::asio::ip::tcp::socket& socket, std::string head, MappedFile file, uint64_t offset,
                   uint64_t length, std::chrono::milliseconds stall, std::function<void(base::Result<>)> done) {
    std::make_shared<Sender>(socket, std::move(head), std::move(file), offset, length, stall, std::move(done))->start();
}

}  // namespace os
