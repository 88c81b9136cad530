#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/strings.h"
#include "os/sendFile.h"
#include "os/tcpConnection.h"

namespace os {

namespace {

// A write to a peer that has gone raises SIGPIPE, which ends the process. send() has a flag
// against it, sendfile() has none: the signal is held back on this thread while the file goes out,
// and one that the sending raised is taken away unseen.
class PipeSignalHeld {
public:
    PipeSignalHeld() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    // A write failed with EPIPE: the signal is pending.
    void raised() { raised_ = true; }
    ~PipeSignalHeld() {
        if (raised_ && !sigismember(&old_, SIGPIPE)) {
            timespec zero{};
            while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    sigset_t pipe_{}, old_{};
    bool raised_ = false;
};

// The socket does not block while it is held, so that the stall limit is the one poll waits for;
// the connection's other reads and writes expect it to block, as it did before.
class NonBlocking {
public:
    explicit NonBlocking(int fd) : fd_(fd), flags_(::fcntl(fd, F_GETFL)) {
        if (flags_ >= 0 && !(flags_ & O_NONBLOCK)) ::fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
    }
    ~NonBlocking() {
        if (flags_ >= 0 && !(flags_ & O_NONBLOCK)) ::fcntl(fd_, F_SETFL, flags_);
    }
    bool ok() const { return flags_ >= 0; }

private:
    int fd_;
    int flags_;
};

// Only full packets leave while it is held, however little each call finds room for; the rest
// leaves when it ends.
class Corked {
public:
    explicit Corked(int fd) : fd_(fd) { set(1); }
    ~Corked() { set(0); }

private:
    void set(int on) { (void)::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on); }
    int fd_;
};

// The most one sendfile call moves on Linux.
constexpr uint64_t kMaxCall = 0x7ffff000;

}  // namespace

base::Result<> sendFilePart(std::uintptr_t socket, const MappedFile& file, uint64_t offset, uint64_t length, int stallMs) {
    const int sock = int(socket);
    const int fd = int(file.NativeHandle());
    NonBlocking nb(sock);
    if (!nb.ok()) return base::fail(base::cat("send file: socket: ", std::strerror(errno)));
    PipeSignalHeld held;
    Corked corked(sock);
    off_t at = off_t(offset);
    while (length > 0) {
        ssize_t n = ::sendfile(sock, fd, &at, size_t(std::min(length, kMaxCall)));
        if (n > 0) {
            length -= uint64_t(n);
            continue;
        }
        if (n == 0) return base::fail(base::cat("send file: the file ended at byte ", at, ", ", length, " bytes early"));
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            int rc = waitWritable(socket, stallMs);
            if (rc == 0) return base::fail(base::cat("send file: the peer took nothing for ", stallMs, " ms"));
            if (rc < 0) return base::fail("send file: the connection failed");
            continue;
        }
        if (errno == EPIPE) held.raised();
        return base::fail(base::cat("send file: ", std::strerror(errno)));
    }
    return {};
}

}  // namespace os
