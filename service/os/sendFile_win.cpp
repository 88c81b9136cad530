#include <winsock2.h>
#include <mswsock.h>
#include <windows.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/windows/overlapped_ptr.hpp>

#include <algorithm>
#include <memory>

#include "base/strings.h"
#include "os/sendFile.h"
#include "os/winText.h"

namespace os {

namespace {

// Client editions of Windows run two TransmitFile operations at a time and queue the rest, so a
// piece handed to a peer that has stopped reading (a paused player) would hold one of the two for
// the stall limit and hold back every other answer. A piece is therefore handed over only once
// the socket can take bytes, and pieces are small enough that a socket that can take bytes
// usually takes the whole piece at once.
//
// Each piece is an overlapped operation whose end comes through the connection's completion
// port; a piece that is not taken in time is cancelled. The header lines go with the first piece
// (TransmitFile's head buffer). The piece's place in the file is the OVERLAPPED offset; the file
// position is set too, for a system that reads from there.
class Sender : public std::enable_shared_from_this<Sender> {
public:
    Sender(boost::asio::ip::tcp::socket& s, std::string head, MappedFile file, uint64_t offset, uint64_t length,
           std::chrono::milliseconds stall, std::shared_ptr<void> owner, std::function<void(base::Result<>)> done,
           std::function<void(uint64_t)> moved)
        : owner_(std::move(owner)), moved_(std::move(moved)), s_(s), head_(std::move(head)), file_(std::move(file)), at_(offset), left_(length), stall_(stall),
          done_(std::move(done)), timer_(s.get_executor()) {}

    void step() {
        auto self = shared_from_this();
        if (left_ == 0) {
            // TransmitFile takes a length of 0 for the whole file: header lines alone go as a write.
            if (headSent_) return finish({});
            headSent_ = true;
            return boost::asio::async_write(s_, boost::asio::buffer(head_), [self](const boost::system::error_code& ec, std::size_t) {
                self->finish(ec ? base::fail("send file: " + ec.message()) : base::Result<>{});
            });
        }
        armStall();
        s_.async_wait(boost::asio::ip::tcp::socket::wait_write, [self](const boost::system::error_code& ec) {
            self->disarmStall();
            if (ec && self->stalled_)
                return self->finish(base::fail(base::cat("send file: the peer took nothing in ", self->stall_.count(), " ms")));
            if (ec) return self->finish(base::fail("send file: " + ec.message()));
            self->transmit();
        });
    }

private:
    // Set for one wait or one piece; ended by its completion, which may come after the limit fell
    // due with the timer's handler already queued: that handler then finds a later count and leaves
    // the socket alone (it would cancel the next piece, or the next request's read).
    void armStall() {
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
    }

    void disarmStall() {
        ++wait_;
        timer_.cancel();
    }

    void transmit() {
        const HANDLE h = reinterpret_cast<HANDLE>(file_.NativeHandle());
        const DWORD piece = DWORD(std::min(left_, kFilePiece));
        const DWORD headBytes = headSent_ ? 0 : DWORD(head_.size());
        auto self = shared_from_this();
        boost::asio::windows::overlapped_ptr op(
            s_.get_executor(), [self, piece, headBytes](const boost::system::error_code& ec, std::size_t n) {
                self->timer_.cancel();
                if (self->stalled_)
                    return self->finish(base::fail(base::cat("send file: the peer took less than ", piece, " bytes in ",
                                                             self->stall_.count(), " ms")));
                if (ec) return self->finish(base::fail("send file: " + ec.message()));
                if (self->moved_) self->moved_(uint64_t(n));
                self->headSent_ = true;
                uint64_t fileBytes = n > headBytes ? uint64_t(n - headBytes) : 0;
                if (fileBytes == 0 && piece > 0)
                    return self->finish(base::fail(base::cat("send file: the file ended at byte ", self->at_, ", ",
                                                             self->left_, " bytes early")));
                self->at_ += fileBytes;
                self->left_ -= fileBytes;
                self->step();
            });
        OVERLAPPED* ov = op.get();
        ov->Offset = DWORD(at_ & 0xFFFFFFFFu);
        ov->OffsetHigh = DWORD(at_ >> 32);
        LARGE_INTEGER at;
        at.QuadPart = LONGLONG(at_);
        if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN)) {
            op.complete(boost::system::error_code(int(GetLastError()), boost::system::system_category()), 0);
            return;
        }
        TRANSMIT_FILE_BUFFERS buffers{};
        buffers.Head = head_.data();
        buffers.HeadLength = headBytes;
        armStall();
        BOOL ok = TransmitFile(s_.native_handle(), h, piece, 0, ov, headBytes ? &buffers : nullptr, 0);
        int err = WSAGetLastError();
        if (!ok && err != WSA_IO_PENDING && err != ERROR_IO_PENDING)
            op.complete(boost::system::error_code(err, boost::system::system_category()), 0);
        else
            op.release();
    }

    void finish(base::Result<> r) {
        auto done = std::move(done_);
        done(std::move(r));
    }

    std::shared_ptr<void> owner_;  // before s_: the socket lives in it
    std::function<void(uint64_t)> moved_;
    boost::asio::ip::tcp::socket& s_;
    std::string head_;
    bool headSent_ = false;
    MappedFile file_;
    uint64_t at_;
    uint64_t left_;
    std::chrono::milliseconds stall_;
    std::function<void(base::Result<>)> done_;
    boost::asio::steady_timer timer_;
    bool stalled_ = false;
    // Counts the waits for the peer. A timer handler already queued cannot be cancelled: it acts
    // only if the wait it was set for is still the one outstanding.
    uint64_t wait_ = 0;
};

}  // namespace

void asyncSendFile(boost::asio::ip::tcp::socket& socket, std::string head, MappedFile file, uint64_t offset,
                   uint64_t length, std::chrono::milliseconds stall, std::shared_ptr<void> owner,
                   std::function<void(base::Result<>)> done, std::function<void(uint64_t)> moved) {
    std::make_shared<Sender>(socket, std::move(head), std::move(file), offset, length, stall, std::move(owner),
                             std::move(done), std::move(moved))->step();
}

}  // namespace os
