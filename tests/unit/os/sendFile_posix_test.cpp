// Header lines and stretches of a file sent on a socket by the system, on an I/O context: the bytes
// that arrive, a file cut short, a peer that has gone, a peer that stops reading.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <thread>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "os/sendFile.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t kSize = 3 * os::kMapWindow + 12345;

// The file's content: bytes that differ along it, so that a piece from the wrong place shows.
const std::string& content() {
    static const std::string s = [] {
        std::string c(size_t(kSize), '\0');
        for (size_t i = 0; i < c.size(); ++i) c[i] = char(i * 131 + (i >> 9));
        return c;
    }();
    return s;
}

std::string expected(uint64_t offset, uint64_t length) { return content().substr(size_t(offset), size_t(length)); }

class SendFile : public ::testing::Test {
protected:
    void SetUp() override {
        path = fs::temp_directory_path() / ("halden-sendfile-" + std::to_string(::getpid()));
        std::ofstream(path, std::ios::binary) << content();
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    }
    void TearDown() override {
        for (int fd : ends)
            if (fd >= 0) ::close(fd);
        fs::remove(path);
    }
    // Everything the far end receives until the near end closes.
    std::future<std::string> drain() {
        return std::async(std::launch::async, [fd = ends[1]] {
            std::string got;
            char buf[65536];
            for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, size_t(n));
            return got;
        });
    }
    void closeNear() {
        ::close(ends[0]);
        ends[0] = -1;
    }

    // Sends head and the stretch from the near end, on an I/O context of this call's own.
    base::Result<> sendPart(const os::MappedFile& file, uint64_t offset, uint64_t length,
                            std::chrono::milliseconds stall = 5s, std::string head = "") {
        boost::asio::io_context ioc;
        boost::asio::ip::tcp::socket s(ioc);
        s.assign(boost::asio::ip::tcp::v4(), ::dup(ends[0]));
        base::Result<> out = base::fail("never ended");
        os::asyncSendFile(s, std::move(head), file, offset, length, stall, nullptr, [&](base::Result<> r) { out = std::move(r); });
        ioc.run();
        return out;
    }

    fs::path path;
    int ends[2] = {-1, -1};
};

}  // namespace

TEST_F(SendFile, TheStretchArrivesAsItIsInTheFile) {
    struct Case {
        const char* name;
        uint64_t offset, length;
        std::string head;
    } cases[] = {
        {"whole file", 0, kSize, ""},
        {"from the middle, across windows, after header lines", os::kMapWindow - 7, 2 * os::kMapWindow + 100,
         "HTTP/1.1 200 OK\r\nContent-Length: 2097252\r\n\r\n"},
        {"last byte", kSize - 1, 1, ""},
        {"header lines only", 500, 0, "HTTP/1.1 204 No Content\r\n\r\n"},
    };
    auto file = os::MappedFile::Open(path.string());
    ASSERT_TRUE(file) << file.error().text;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = drain();
        auto r = sendPart(*file, c.offset, c.length, 5s, c.head);
        EXPECT_TRUE(r) << r.error().text;
        ::shutdown(ends[0], SHUT_WR);
        std::string body = got.get();
        EXPECT_EQ(body.size(), c.head.size() + c.length);
        EXPECT_TRUE(body == c.head + expected(c.offset, c.length));
        ::close(ends[0]);
        ::close(ends[1]);
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    }
}

TEST_F(SendFile, AFileCutShortSinceItWasOpenedFailsAfterItsLastByte) {
    auto file = os::MappedFile::Open(path.string());
    ASSERT_TRUE(file) << file.error().text;
    fs::resize_file(path, 1000);
    auto got = drain();
    auto r = sendPart(*file, 0, kSize);
    closeNear();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find("ended"), std::string::npos) << r.error().text;
    EXPECT_TRUE(got.get() == expected(0, 1000));
}

TEST_F(SendFile, APeerThatHasGoneIsAFailureNotTheEndOfTheProcess) {
    auto file = os::MappedFile::Open(path.string());
    ASSERT_TRUE(file) << file.error().text;
    ::close(ends[1]);
    ends[1] = -1;
    // Writing to a closed socket raises SIGPIPE, whose default action would end this test program.
    auto r = sendPart(*file, 0, kSize);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find("send file"), std::string::npos) << r.error().text;
}

// The peer goes while a call is moving bytes: the call returns what it moved and the system still
// raises the signal, which must not end the process either.
TEST_F(SendFile, APeerThatGoesMidwayIsAFailureNotTheEndOfTheProcess) {
    auto file = os::MappedFile::Open(path.string());
    ASSERT_TRUE(file) << file.error().text;
    // Over TCP, where a send that meets a reset part-way returns its count.
    auto tcpPair = [this] {
        int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(l, 1), 0);
        ASSERT_EQ(::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
        for (int fd : ends)
            if (fd >= 0) ::close(fd);
        ends[1] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::connect(ends[1], reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ends[0] = ::accept(l, nullptr, nullptr);
        ::close(l);
        ASSERT_GE(ends[0], 0);
        int small = 64 * 1024;
        ::setsockopt(ends[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    };
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        tcpPair();
        auto reader = std::async(std::launch::async, [fd = ends[1]] {
            char buf[65536];
            for (size_t got = 0; got < 256 * 1024;) {
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                got += size_t(n);
            }
            ::close(fd);
        });
        auto r = sendPart(*file, 0, kSize);
        reader.get();
        ends[1] = -1;
        EXPECT_FALSE(r);
    }
}

TEST_F(SendFile, APeerThatStopsReadingIsGivenUpAtTheStallLimit) {
    auto file = os::MappedFile::Open(path.string());
    ASSERT_TRUE(file) << file.error().text;
    int small = 16 * 1024;
    ::setsockopt(ends[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    auto start = std::chrono::steady_clock::now();
    auto r = sendPart(*file, 0, kSize, 200ms);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find("took nothing"), std::string::npos) << r.error().text;
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 2s);
}

// The stall limit passes while the I/O thread is busy elsewhere, and meanwhile the peer reads: the
// socket's readiness and the timer's expiry come due together. The timer's late handler must not
// cut a send that is moving, nor touch the socket once the answer is done and the socket gone.
TEST_F(SendFile, AStallLimitThatFiresLateLeavesAMovingSendAndAClosedSocketAlone) {
    auto file = os::MappedFile::Open(path.string());
    ASSERT_TRUE(file) << file.error().text;
    int small = 16 * 1024;
    ::setsockopt(ends[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // Long enough that the later waits, with the peer reading all along, never reach it.
    constexpr auto stall = 500ms;

    std::mutex m;
    std::condition_variable cv;
    bool drained = false;
    std::string got;
    // Reads all that is queued, says so, then reads on until the near end closes.
    auto reader = [&, fd = ends[1]] {
        char buf[65536];
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                got.append(buf, size_t(n));
                continue;
            }
            if (n < 0 && errno == EAGAIN && !got.empty()) break;
            if (n == 0) break;
        }
        {
            std::lock_guard lk(m);
            drained = true;
        }
        cv.notify_all();
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, size_t(n));
    };

    boost::asio::io_context ioc;
    auto s = std::make_unique<boost::asio::ip::tcp::socket>(ioc);
    s->assign(boost::asio::ip::tcp::v4(), ::dup(ends[0]));
    base::Result<> out = base::fail("never ended");
    auto owner = std::make_shared<int>(0);
    std::weak_ptr<int> ownerGone = owner;
    os::asyncSendFile(*s, "", *file, 0, kSize, stall, owner, [&](base::Result<> r) {
        out = std::move(r);
        s.reset();  // as a connection that ends with its answer
        ::close(ends[0]);
        ends[0] = -1;
    });
    owner.reset();
    const auto armed = std::chrono::steady_clock::now();
    std::thread readerThread;
    // Holds the I/O thread until the peer has emptied the socket and the stall limit has passed.
    boost::asio::post(ioc, [&] {
        readerThread = std::thread(reader);
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return drained; });
        std::this_thread::sleep_until(armed + stall + 5ms);
    });
    ioc.run();
    readerThread.join();
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_TRUE(got == expected(0, kSize));
    // The connection the sender was given was held until its last handler had run, and not longer.
    EXPECT_TRUE(ownerGone.expired());
}
