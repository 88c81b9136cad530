#include <winsock2.h>
#include <mswsock.h>
#include <windows.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/windows/overlapped_ptr.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <versionhelpers.h>

#include "base/strings.h"
#include "os/sendFile.h"
#include "os/winText.h"

namespace os {

namespace {

// Through TransmitFile (server editions). A piece is handed over only once the socket can take
// bytes, and pieces are small enough that a socket that can take bytes usually takes the whole
// piece at once.
//
// Each piece is an overlapped operation whose end comes through the connection's completion
// port; a piece that is not taken in time is cancelled. The header lines go with the first piece
// (TransmitFile's head buffer). The piece's place in the file is the OVERLAPPED offset; the file
// position is set too, for a system that reads from there.
class TransmitSender : public std::enable_shared_from_this<TransmitSender> {
public:
    TransmitSender(boost::asio::ip::tcp::socket& s, std::string head, MappedFile file, uint64_t offset, uint64_t length,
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
                // The piece's end ends its wait, as a wait's end does: a limit handler already queued
                // then leaves the socket alone, and a piece that went whole is not taken for a stall.
                self->disarmStall();
                if (ec && self->stalled_)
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

// Through positioned reads and sends of what the socket takes at once (client editions). A turn
// reads at most kFilePiece bytes into the I/O thread's buffer and offers them, behind what is left
// of the header lines, to the socket without blocking; what the socket did not take is read again
// on the next turn, so nothing is held between turns and a thousand slow readers cost their
// sockets' buffers, not this process's memory. A turn that was taken whole is followed by the next
// once the other handlers on the thread have had theirs; one that was not waits until the socket
// can take bytes, for at most the stall limit.
class ReadSender : public std::enable_shared_from_this<ReadSender> {
public:
    ReadSender(boost::asio::ip::tcp::socket& s, std::string head, MappedFile file, uint64_t offset, uint64_t length,
               std::chrono::milliseconds stall, std::shared_ptr<void> owner, std::function<void(base::Result<>)> done,
               std::function<void(uint64_t)> moved)
        : owner_(std::move(owner)), moved_(std::move(moved)), s_(s), head_(std::move(head)), file_(std::move(file)),
          at_(offset), left_(length), stall_(stall), done_(std::move(done)), timer_(s.get_executor()) {}

    void start() {
        boost::system::error_code ec;
        s_.non_blocking(true, ec);
        if (ec) return finish(base::fail("send file: " + ec.message()));
        turn();
    }

private:
    void turn() {
        if (headAt_ == head_.size() && left_ == 0) return finish({});
        // The thread's one buffer: every answer on it reads into the same memory, one turn at a time.
        thread_local std::unique_ptr<char[]> buffer(new char[kFilePiece]);
        const size_t headLeft = head_.size() - headAt_;
        const DWORD want = DWORD(std::min<uint64_t>(left_, kFilePiece - std::min<uint64_t>(headLeft, kFilePiece)));
        DWORD got = 0;
        if (want > 0) {
            OVERLAPPED at{};
            at.Offset = DWORD(at_ & 0xFFFFFFFFu);
            at.OffsetHigh = DWORD(at_ >> 32);
            if (!ReadFile(reinterpret_cast<HANDLE>(file_.NativeHandle()), buffer.get(), want, &got, &at) &&
                GetLastError() != ERROR_HANDLE_EOF)
                return finish(base::fail("send file: " + win::errorText(GetLastError())));
            if (got == 0)
                return finish(base::fail(base::cat("send file: the file ended at byte ", at_, ", ", left_, " bytes early")));
        }
        const std::array<boost::asio::const_buffer, 2> offer{boost::asio::buffer(head_.data() + headAt_, headLeft),
                                                            boost::asio::buffer(buffer.get(), got)};
        boost::system::error_code ec;
        const size_t n = s_.send(offer, 0, ec);
        if (ec && ec != boost::asio::error::would_block) return finish(base::fail("send file: " + ec.message()));
        if (n > 0 && moved_) moved_(uint64_t(n));
        const size_t fromHead = std::min(n, headLeft);
        headAt_ += fromHead;
        at_ += n - fromHead;
        left_ -= n - fromHead;
        auto self = shared_from_this();
        if (n == headLeft + got) return boost::asio::post(s_.get_executor(), [self] { self->turn(); });
        armStall();
        s_.async_wait(boost::asio::ip::tcp::socket::wait_write, [self](const boost::system::error_code& ec) {
            ++self->wait_;
            self->timer_.cancel();
            if (ec && self->stalled_)
                return self->finish(base::fail(base::cat("send file: the peer took nothing in ", self->stall_.count(), " ms")));
            if (ec) return self->finish(base::fail("send file: " + ec.message()));
            self->turn();
        });
    }

    // Set for one wait; a handler already queued when the wait ended finds a later count and
    // leaves the socket alone.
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

    void finish(base::Result<> r) {
        boost::system::error_code ignored;
        s_.non_blocking(false, ignored);
        auto done = std::move(done_);
        done(std::move(r));
    }

    std::shared_ptr<void> owner_;  // before s_: the socket lives in it
    std::function<void(uint64_t)> moved_;
    boost::asio::ip::tcp::socket& s_;
    std::string head_;
    size_t headAt_ = 0;
    MappedFile file_;
    uint64_t at_;
    uint64_t left_;
    std::chrono::milliseconds stall_;
    std::function<void(base::Result<>)> done_;
    boost::asio::steady_timer timer_;
    bool stalled_ = false;
    uint64_t wait_ = 0;
};

}  // namespace

FileSendPath fileSendPathOfThisSystem() {
    static const FileSendPath path = IsWindowsServer() ? FileSendPath::transmitFile : FileSendPath::readAndSend;
    return path;
}

void asyncSendFile(FileSendPath path, boost::asio::ip::tcp::socket& socket, std::string head, MappedFile file,
                   uint64_t offset, uint64_t length, std::chrono::milliseconds stall, std::shared_ptr<void> owner,
                   std::function<void(base::Result<>)> done, std::function<void(uint64_t)> moved) {
    if (path == FileSendPath::transmitFile)
        return std::make_shared<TransmitSender>(socket, std::move(head), std::move(file), offset, length, stall,
                                                std::move(owner), std::move(done), std::move(moved))->step();
    std::make_shared<ReadSender>(socket, std::move(head), std::move(file), offset, length, stall, std::move(owner),
                                 std::move(done), std::move(moved))->start();
}

void asyncSendFile(boost::asio::ip::tcp::socket& socket, std::string head, MappedFile file, uint64_t offset,
                   uint64_t length, std::chrono::milliseconds stall, std::shared_ptr<void> owner,
                   std::function<void(base::Result<>)> done, std::function<void(uint64_t)> moved) {
    asyncSendFile(fileSendPathOfThisSystem(), socket, std::move(head), std::move(file), offset, length, stall,
                  std::move(owner), std::move(done), std::move(moved));
}

}  // namespace os
