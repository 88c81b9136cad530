// The Range line of a request reaches the routes as it was sent, and only that line: the library
// underneath never answers a range itself. Raw sockets, so the exact request bytes are sent.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "net/localServer.h"

namespace {

// Sends the pieces one after the other on one connection and reads until the server closes it.
std::string exchange(int port, const std::vector<std::string>& pieces) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    for (const auto& p : pieces) EXPECT_EQ(::send(fd, p.data(), p.size(), MSG_NOSIGNAL), ssize_t(p.size()));
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, size_t(n));
    ::close(fd);
    return out;
}

}  // namespace

TEST(HeldRange, RoutesSeeTheRangeLineAndTheLibraryLeavesTheBodyAlone) {
    net::LocalServer s;
    // The body names what the route saw; a library that applied the range would cut it.
    s.Handle("/x", [](const net::LocalRequest& req, net::LocalResponse& res) {
        res.body = "range=[" + req.Header("Range") + "] note=[" + req.Header("X-Note") + "]";
    });
    std::thread t([&] { (void)s.ListenAndServe("127.0.0.1", 0); });
    int port = s.WaitBound();
    ASSERT_GT(port, 0);

    const std::string line = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        const char* seen;
    } cases[] = {
        {"usual", {line + "Range: bytes=0-3\r\n\r\n"}, "range=[bytes=0-3] note=[]"},
        {"other case, no blank", {line + "rANGE:bytes=0-3\r\n\r\n"}, "range=[bytes=0-3] note=[]"},
        {"past the end", {line + "Range: bytes=900-\r\n\r\n"}, "range=[bytes=900-] note=[]"},
        {"malformed", {line + "Range: bytes=abc\r\n\r\n"}, "range=[bytes=abc] note=[]"},
        {"first header line", {"GET /x HTTP/1.1\r\nRange: bytes=1-2\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"}, "range=[bytes=1-2] note=[]"},
        {"inside another line", {line + "X-Note: Range: bytes=0-3\r\n\r\n"}, "range=[] note=[Range: bytes=0-3]"},
        {"longer name", {line + "Ranges: bytes=0-3\r\n\r\n"}, "range=[] note=[]"},
        {"split in the name", {line + "Ran", "ge: bytes=0-3\r\n\r\n"}, "range=[bytes=0-3] note=[]"},
        {"split before the name", {line, "Range: bytes=0-3\r\n\r\n"}, "range=[bytes=0-3] note=[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string got = exchange(port, c.pieces);
        EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
        EXPECT_TRUE(got.ends_with(std::string("\r\n\r\n") + c.seen)) << got;
        EXPECT_EQ(got.find("Content-Range"), std::string::npos) << got;
    }
    s.Stop();
    t.join();
}
