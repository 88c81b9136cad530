// A stored file's body goes out from the file itself, after the header lines the library writes:
// whole and in one range, many times the size of any buffer, on one kept connection; HEAD sends
// none; a reader that stops holds no thread and is cut at the stall limit. Raw
// sockets, so the client can read exactly what comes and stop reading at will.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "base/strings.h"
#include "net/fileAnswer.h"
#include "net/localServer.h"
#include "os/mappedFile.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t kSize = 16 * os::kMapWindow + 333;

// The file's content: bytes that differ along it, so that a piece from the wrong place shows.
const std::string& content() {
    static const std::string s = [] {
        std::string c(size_t(kSize), '\0');
        for (size_t i = 0; i < c.size(); ++i) c[i] = char(i * 131 + (i >> 10));
        return c;
    }();
    return s;
}

class Served {
public:
    explicit Served(net::LocalServer& s) : s_(s) {
        t_ = std::thread([this] { (void)s_.ListenAndServe("127.0.0.1", 0); });
        port_ = s_.WaitBound();
    }
    ~Served() {
        s_.Stop();
        t_.join();
    }
    int port() const { return port_; }

private:
    net::LocalServer& s_;
    std::thread t_;
    int port_ = 0;
};

class Client {
public:
    explicit Client(int port, int receiveBuffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ~Client() { ::close(fd_); }
    bool send(const std::string& s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }

    struct Answer {
        std::string head;  // status line and header lines
        std::string body;
    };
    // One answer: the header lines, then as many body bytes as its Content-Length says (none for
    // HEAD). Bytes past them stay for the next answer.
    std::optional<Answer> answer(bool head = false) {
        Answer a;
        size_t end;
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!more()) return std::nullopt;
        a.head = buf_.substr(0, end + 2);
        buf_.erase(0, end + 4);
        std::string len = header(a.head, "Content-Length");
        uint64_t n = head || len.empty() ? 0 : std::stoull(len);
        while (buf_.size() < n)
            if (!more()) return std::nullopt;
        a.body = buf_.substr(0, size_t(n));
        buf_.erase(0, size_t(n));
        return a;
    }
    // The bytes still unread when the server closes the connection, or nullopt when it has not
    // closed it within the limit.
    std::optional<uint64_t> untilClosed(std::chrono::milliseconds limit) {
        uint64_t got = buf_.size();
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return std::nullopt;
            char buf[65536];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return got;
            got += uint64_t(n);
        }
    }
    // Reads at most max bytes, once some have come (bytes buffered by answer() first); nullopt
    // once the server has closed the connection.
    std::optional<uint64_t> take(size_t max) {
        if (!buf_.empty()) {
            size_t n = std::min(max, buf_.size());
            buf_.erase(0, n);
            return n;
        }
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return 0;
        std::string buf(max, '\0');
        ssize_t n = ::recv(fd_, buf.data(), max, 0);
        if (n <= 0) return std::nullopt;
        return uint64_t(n);
    }
    bool readable(std::chrono::milliseconds limit) {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, int(limit.count())) > 0;
    }

    static std::string header(const std::string& head, const std::string& name) {
        for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
            size_t eol = head.find("\r\n", at + 2);
            std::string line = head.substr(at + 2, eol == std::string::npos ? std::string::npos : eol - at - 2);
            size_t colon = line.find(':');
            if (colon != std::string::npos && base::iequals(line.substr(0, colon), name)) {
                size_t v = line.find_first_not_of(' ', colon + 1);
                return v == std::string::npos ? "" : line.substr(v);
            }
        }
        return {};
    }

private:
    bool more() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return false;
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        buf_.append(buf, size_t(n));
        return true;
    }
    int fd_ = -1;
    std::string buf_;
};

std::string request(const std::string& method, const std::string& extra = "") {
    return base::cat(method, " /file HTTP/1.1\r\nHost: 127.0.0.1\r\n", extra, "\r\n");
}

class FileBody : public ::testing::Test {
protected:
    void SetUp() override {
        path = fs::temp_directory_path() / base::cat("halden-filebody-", ::getpid());
        std::ofstream(path, std::ios::binary) << content();
    }
    void TearDown() override { fs::remove(path); }

    // The material route's answer, except that reading through the stream gives only the bytes
    // the content type is sniffed from: a body that arrives whole came from the file itself.
    void route(net::LocalServer& s) {
        s.Handle("/file", [this](const net::LocalRequest& req, net::LocalResponse& res) {
            auto file = os::MappedFile::Open(path.string());
            ASSERT_TRUE(file) << file.error().text;
            net::BodyStream body{file->size(),
                                 [f = *file](uint64_t offset, size_t n) mutable {
                                     if (offset >= 512) return std::string_view();
                                     return f.View(offset, std::min<size_t>(n, 512 - offset));
                                 },
                                 net::FileStretch{*file, 0}};
            net::AnswerFile(req, res, net::StoredFile{file->size(), file->modifiedNs(), std::move(body)});
        });
        s.Handle("/small", [](const net::LocalRequest&, net::LocalResponse& res) { res.body = "small"; });
    }

    fs::path path;
};

}  // namespace

TEST_F(FileBody, ArrivesWholeAndInRangesOneAfterAnotherOnAKeptConnection) {
    net::LocalServer s;
    route(s);
    Served srv(s);
    Client c(srv.port());

    struct Case {
        const char* name;
        std::string request;
        int status;
        uint64_t first, length;  // of the file's bytes in the body
        bool head = false;
    } cases[] = {
        {"whole", request("GET"), 200, 0, kSize},
        {"range inside", request("GET", "Range: bytes=5000000-13000000\r\n"), 206, 5000000, 8000001},
        {"HEAD of the whole", request("HEAD"), 200, 0, kSize, true},
        {"last bytes", request("GET", "Range: bytes=-70000\r\n"), 206, kSize - 70000, 70000},
        {"HEAD of a range", request("HEAD", "Range: bytes=10-19\r\n"), 206, 10, 10, true},
        {"one byte", request("GET", "Range: bytes=0-0\r\n"), 206, 0, 1},
        {"open-ended range", request("GET", "Range: bytes=3-\r\n"), 206, 3, kSize - 3},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(c.send(k.request));
        auto a = c.answer(k.head);
        ASSERT_TRUE(a) << "no whole answer";
        EXPECT_TRUE(a->head.starts_with(base::cat("HTTP/1.1 ", k.status, " "))) << a->head;
        EXPECT_EQ(Client::header(a->head, "Content-Length"), std::to_string(k.length)) << a->head;
        EXPECT_EQ(Client::header(a->head, "Content-Type"), "application/octet-stream") << a->head;
        if (k.status == 206) {
            EXPECT_EQ(Client::header(a->head, "Content-Range"),
                      base::cat("bytes ", k.first, "-", k.first + k.length - 1, "/", kSize));
        }
        if (k.head) {
            EXPECT_EQ(a->body, "");
        } else {
            ASSERT_EQ(a->body.size(), k.length);
            EXPECT_TRUE(a->body == content().substr(size_t(k.first), size_t(k.length))) << "the body differs from the file";
        }
    }
    // Nothing came after the last answer's body: the next answer on the connection is the next
    // request's.
    ASSERT_TRUE(c.send(base::cat("GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    auto a = c.answer();
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->head.starts_with("HTTP/1.1 200 ")) << a->head;
    EXPECT_EQ(a->body, "small");
}

TEST_F(FileBody, AReaderThatStopsHoldsNoThreadAndIsCutAtTheStallLimit) {
    net::LocalServerOptions opt;
    opt.limits.ioThreads = 1;
    opt.limits.handlers = {.maxWorkers = 1, .maxQueued = 4};
    opt.limits.stall = 300ms;
    net::LocalServer s(opt);
    route(s);
    Served srv(s);

    Client stalled(srv.port(), 64 * 1024);
    ASSERT_TRUE(stalled.send(request("GET")));
    // The answer has begun; from here on the client reads nothing.
    ASSERT_TRUE(stalled.readable(10s));
    auto start = std::chrono::steady_clock::now();
    Client next(srv.port());
    ASSERT_TRUE(next.send("GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    auto a = next.answer();
    auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(a) << "the stalled reader held the service";
    EXPECT_EQ(a->body, "small");
    EXPECT_LT(waited, 2s) << "the next answer waited "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
    // The stalled client goes on reading nothing for well past the stall limit: what is measured
    // here is a time limit, so the test has to let the time pass.
    std::this_thread::sleep_for(5 * opt.limits.stall);
    // The stalled answer was cut, not finished.
    auto rest = stalled.untilClosed(5s);
    ASSERT_TRUE(rest) << "the stalled connection stayed open";
    EXPECT_LT(*rest, kSize);
}

// A reader that takes bytes, but fewer than the least rate asks, is cut after one window: from the
// file and from memory alike. It takes some bytes all along, so the stall limit never comes.
TEST_F(FileBody, AnAnswerSlowerThanTheLeastRateIsCut) {
    net::LocalServerOptions opt;
    opt.limits.stall = 60s;
    opt.limits.minRate = 8 << 20;
    opt.limits.rateWindow = 500ms;
    net::LocalServer s(opt);
    route(s);
    s.Handle("/memory", [](const net::LocalRequest&, net::LocalResponse& res) { res.body = content(); });
    Served srv(s);
    for (const char* target : {"/file", "/memory"}) {
        SCOPED_TRACE(target);
        Client slow(srv.port(), 16 * 1024);
        ASSERT_TRUE(slow.send(base::cat("GET ", target, " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
        // The reader's own pace: 64 KiB every 20 ms, about 3 MiB a second.
        const auto start = std::chrono::steady_clock::now();
        bool cut = false;
        uint64_t total = 0;
        while (!cut && total <= kSize && std::chrono::steady_clock::now() - start < 10s) {
            auto n = slow.take(64 * 1024);
            if (!n) cut = true;
            else total += *n;
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(cut) << "the slow answer was not cut";
        EXPECT_LT(total, kSize);
    }
}

// At the connection limit, with every connection answering, the slowest answer gives way to a new
// connection.
TEST_F(FileBody, AtTheConnectionLimitTheSlowestAnswerGivesWay) {
    net::LocalServerOptions opt;
    opt.limits.maxConnections = 2;
    opt.limits.stall = 60s;
    opt.limits.rateWindow = 60s;
    net::LocalServer s(opt);
    route(s);
    Served srv(s);
    // The first reads nothing after the answer has begun; the second reads 4 MiB, then pauses with
    // more of its answer to come than the buffers on the way hold.
    Client stalled(srv.port(), 16 * 1024), paused(srv.port());
    ASSERT_TRUE(stalled.send(request("GET")));
    ASSERT_TRUE(stalled.readable(10s));
    ASSERT_TRUE(paused.send(request("GET", "Connection: close\r\n")));
    uint64_t read = 0;
    while (read < 4 << 20) {
        auto n = paused.take(1 << 20);
        ASSERT_TRUE(n && *n > 0);
        read += *n;
    }
    Client newcomer(srv.port());
    ASSERT_TRUE(newcomer.send("GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    auto a = newcomer.answer();
    ASSERT_TRUE(a) << "the new connection was refused";
    EXPECT_EQ(a->body, "small");
    auto cut = stalled.untilClosed(5s);
    ASSERT_TRUE(cut) << "the slowest answer stayed";
    EXPECT_LT(*cut, kSize);
    // The faster answer goes on to its end.
    auto rest = paused.untilClosed(10s);
    ASSERT_TRUE(rest);
    EXPECT_GT(read + *rest, kSize);
}
