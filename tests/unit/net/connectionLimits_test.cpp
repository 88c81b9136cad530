// The local HTTP service under clients that hold on: busy handlers, threads that cannot start,
// connections beyond the limit, requests whose headers come too slowly. Raw sockets, so the client
// can misbehave.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>

#include "base/strings.h"
#include "base/task.h"
#include "net/localServer.h"
#include "support/logCapture.h"

using namespace std::chrono_literals;

namespace {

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

// A client connection that sends what the test says, when it says.
class Raw {
public:
    explicit Raw(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ~Raw() { ::close(fd_); }
    bool send(const std::string& s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }
    // Everything until the server closes the connection, or nullopt when it has not closed it
    // within the limit.
    std::optional<std::string> untilClosed(std::chrono::milliseconds limit = 5s) {
        std::string out;
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return std::nullopt;
            char buf[4096];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return out;
            out.append(buf, size_t(n));
        }
    }
    // Reads what has arrived, without waiting.
    void drain() {
        char buf[4096];
        while (::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
    }
    // True when the server closes or answers within the limit.
    bool heardWithin(std::chrono::milliseconds limit) {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, int(limit.count())) > 0;
    }

private:
    int fd_ = -1;
};

const std::string kGet = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

void answerX(net::LocalServer& s) {
    s.Handle("/x", [](const net::LocalRequest&, net::LocalResponse& r) { r.body = "x"; });
}

}  // namespace

TEST(ConnectionLimits, BusyHandlersAnswer503AndServeTheQueuedRequestsOnceFree) {
    net::LocalServerOptions opt;
    opt.limits.handlers = {.maxWorkers = 1, .maxQueued = 1};
    net::LocalServer s(opt);
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    // Lets the held request end however the test ends, or stopping the server would wait for it.
    struct Release {
        std::promise<void>& p;
        ~Release() {
            try {
                p.set_value();
            } catch (const std::future_error&) {
            }
        }
    };
    s.Handle("/hold", [&](const net::LocalRequest&, net::LocalResponse& r) {
        entered.set_value();
        released.wait();
        r.body = "held";
    });
    answerX(s);
    Served srv(s);
    Release guard{release};

    Raw holder(srv.port());
    ASSERT_TRUE(holder.send("GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    entered.get_future().wait();
    Raw queued(srv.port());
    ASSERT_TRUE(queued.send(kGet));
    // The queued request is in the handlers' queue once a third is refused; until then, try again.
    std::optional<std::string> busy;
    for (int i = 0; i < 100 && !(busy && busy->starts_with("HTTP/1.1 503")); ++i) {
        Raw refused(srv.port());
        ASSERT_TRUE(refused.send(kGet));
        busy = refused.untilClosed(5s);
        ASSERT_TRUE(busy) << "a request beyond the handlers and their queue was kept waiting";
    }
    EXPECT_TRUE(busy->starts_with("HTTP/1.1 503")) << *busy;
    EXPECT_FALSE(queued.heardWithin(50ms));

    release.set_value();
    auto held = holder.untilClosed();
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->ends_with("held")) << *held;
    auto next = queued.untilClosed();
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->starts_with("HTTP/1.1 200")) << *next;
}

TEST(ConnectionLimits, WithoutThreadsRequestsAreAnswered503AndServedAgainOnceThreadsStart) {
    net::LocalServer s;
    answerX(s);
    Served srv(s);
    base::task::failStartsForTest(true);
    {
        Raw c(srv.port());
        ASSERT_TRUE(c.send(kGet));
        auto got = c.untilClosed();
        base::task::failStartsForTest(false);
        ASSERT_TRUE(got) << "the connection was kept open without a handler";
        EXPECT_TRUE(got->starts_with("HTTP/1.1 503")) << *got;
    }
    Raw c(srv.port());
    ASSERT_TRUE(c.send(kGet));
    auto got = c.untilClosed();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->starts_with("HTTP/1.1 200")) << *got;
}

// At the limit of open connections a new one still gets in: the connection idle for longest gives
// way, then the one whose request has been coming in for longest.
TEST(ConnectionLimits, AtTheConnectionLimitTheLongestIdleGivesWay) {
    net::LocalServerOptions opt;
    opt.limits.maxConnections = 3;
    net::LocalServer s(opt);
    answerX(s);
    Served srv(s);

    // Two kept connections, idle after one answer each, the first for longest, and one whose
    // request is still coming in.
    Raw idleOld(srv.port()), idleNew(srv.port());
    for (Raw* c : {&idleOld, &idleNew}) {
        ASSERT_TRUE(c->send("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        ASSERT_TRUE(c->heardWithin(5s));
        c->drain();
    }
    const std::string partial = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    Raw slowOld(srv.port());
    ASSERT_TRUE(slowOld.send(partial));

    // Each newcomer is served whole; before the next, one more slow request fills its place.
    std::vector<std::unique_ptr<Raw>> slow;
    for (Raw* givesWay : {&idleOld, &idleNew, &slowOld}) {
        Raw newcomer(srv.port());
        ASSERT_TRUE(newcomer.send(kGet));
        auto answer = newcomer.untilClosed();
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->starts_with("HTTP/1.1 200")) << *answer;
        auto cut = givesWay->untilClosed(5s);
        ASSERT_TRUE(cut) << "the connection that should give way is still open";
        EXPECT_EQ(*cut, "");
        slow.push_back(std::make_unique<Raw>(srv.port()));
        ASSERT_TRUE(slow.back()->send(partial));
    }
    // The newer slow requests were left alone.
    for (auto& c : slow) EXPECT_FALSE(c->heardWithin(20ms));
}

TEST(ConnectionLimits, HeadersThatComeTooSlowlyEndTheConnection) {
    net::LocalServerOptions opt;
    opt.limits.headerTime = 300ms;
    net::LocalServer s(opt);
    answerX(s);
    Served srv(s);

    struct Case {
        const char* name;
        std::chrono::milliseconds every;  // one more header byte this often; 0: nothing more
    } cases[] = {{"stalled", 0ms}, {"dripping", 50ms}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Raw slow(srv.port());
        ASSERT_TRUE(slow.send("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
        auto start = std::chrono::steady_clock::now();
        bool closed = false;
        // Each byte comes well within the time of one read; only the limit on the whole ends it.
        while (!closed && std::chrono::steady_clock::now() - start < 3s) {
            if (c.every.count() == 0) {
                closed = slow.heardWithin(3s);
            } else {
                closed = slow.heardWithin(c.every);
                if (!closed && !slow.send("a")) closed = true;
            }
        }
        ASSERT_TRUE(closed) << "headers were still awaited after 3 s";
        auto rest = slow.untilClosed();
        ASSERT_TRUE(rest);
        EXPECT_EQ(rest->find("HTTP/1.1 200"), std::string::npos) << *rest;
        // The service still answers.
        Raw next(srv.port());
        ASSERT_TRUE(next.send(kGet));
        auto got = next.untilClosed();
        ASSERT_TRUE(got);
        EXPECT_TRUE(got->starts_with("HTTP/1.1 200")) << *got;
    }
}

// A real accept error: the process has no descriptor left for the accepted connection. It is
// logged, and once descriptors are free again the waiting client is served.
TEST(ConnectionLimits, AnAcceptThatFailsIsLoggedAndTheServiceGoesOn) {
    testing_support::LogCapture log;
    net::LocalServer s;
    answerX(s);
    Served srv(s);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 512);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
    ASSERT_FALSE(filler.empty());
    // One descriptor left, for the client's socket.
    ::close(filler.back());
    filler.pop_back();
    {
        Raw c(srv.port());
        ASSERT_TRUE(c.send(kGet));
        bool logged = log.waitFor("local HTTP service: accepting a connection failed: Too many open files");
        for (int fd : filler) ::close(fd);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
        ASSERT_TRUE(logged) << log.text();
        auto got = c.untilClosed();
        ASSERT_TRUE(got) << "the waiting client was not served";
        EXPECT_TRUE(got->starts_with("HTTP/1.1 200")) << *got;
    }
}

TEST(ConnectionLimits, ARefusedRequestsUnreadBodyIsNeverTakenForTheNextRequest) {
    net::LocalServer s;
    answerX(s);
    Served srv(s);
    const std::string inner = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    Raw c(srv.port());
    ASSERT_TRUE(c.send(base::cat("POST /x HTTP/1.1\r\nHost: rebind.attacker.example\r\nContent-Length: ", inner.size(),
                                 "\r\n\r\n", inner)));
    auto got = c.untilClosed();
    ASSERT_TRUE(got) << "the connection stayed open after the refusal";
    EXPECT_TRUE(got->starts_with("HTTP/1.1 403")) << *got;
    EXPECT_EQ(got->find("HTTP/1.1 200"), std::string::npos) << *got;
}

// A body whose end the connection cannot find is refused, and what follows it is never served as
// a request of its own; an HTTP/1.0 client gets no interim answer it would take for the answer.
TEST(ConnectionLimits, FramingThatHidesABodyIsRefusedAndClosed) {
    net::LocalServer s;
    answerX(s);
    s.Handle("/echo", [](const net::LocalRequest& q, net::LocalResponse& r) { r.body = "got:" + q.body; });
    Served srv(s);
    const std::string inner = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    char size[16];
    std::snprintf(size, sizeof size, "%zx", inner.size());
    const std::string chunked = base::cat(size, "\r\n", inner, "\r\n0\r\n\r\n");
    const std::string post = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    struct Case {
        const char* name;
        std::string request;
        std::string answer;  // the first answer's status line
        std::string ends;    // the last bytes received
        bool continues;      // "100 Continue" sent first
    } cases[] = {
        {"a coding other than chunked", post + "Transfer-Encoding: gzip\r\n\r\n" + inner, "HTTP/1.1 400", "Bad Request\n", false},
        {"chunked, then another coding", post + "Transfer-Encoding: chunked, identity\r\n\r\n" + chunked, "HTTP/1.1 400",
         "Bad Request\n", false},
        {"chunked, then another in a line of its own", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n" + chunked,
         "HTTP/1.1 400", "Bad Request\n", false},
        {"chunked on HTTP/1.0", "POST /echo HTTP/1.0\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked,
         "HTTP/1.1 400", "Bad Request\n", false},
        {"chunked on HTTP/1.1", post + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + chunked, "HTTP/1.1 200",
         "got:" + inner, false},
        {"Expect on HTTP/1.0", "POST /echo HTTP/1.0\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nab",
         "HTTP/1.1 200", "got:ab", false},
        {"Expect on HTTP/1.1", post + "Expect: 100-continue\r\nConnection: close\r\nContent-Length: 2\r\n\r\nab",
         "HTTP/1.1 100", "got:ab", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Raw conn(srv.port());
        ASSERT_TRUE(conn.send(c.request));
        auto got = conn.untilClosed();
        ASSERT_TRUE(got) << "the connection stayed open";
        EXPECT_TRUE(got->starts_with(c.answer)) << *got;
        EXPECT_TRUE(got->ends_with(c.ends)) << *got;
        EXPECT_EQ(got->find("100 Continue") != std::string::npos, c.continues) << *got;
    }
}

// Whether a body is wanted is decided from the header lines: a path without a route, or a body
// announced above the limit, is answered before a byte of the body has come.
TEST(ConnectionLimits, ABodyNobodyWantsIsAnsweredBeforeItComes) {
    net::LocalServer s;
    answerX(s);
    Served srv(s);
    struct Case {
        const char* name;
        std::string head;
        std::string answer;
    } cases[] = {
        {"no route", "POST /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                     "Content-Length: 16000\r\n\r\n", "HTTP/1.1 404"},
        {"no route, chunked", "POST /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 404"},
        {"above the limit", "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 16385\r\n\r\n", "HTTP/1.1 413"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Raw conn(srv.port());
        ASSERT_TRUE(conn.send(c.head));
        // The body never comes; the answer does, and the connection ends after it.
        auto got = conn.untilClosed(5s);
        ASSERT_TRUE(got) << "the answer waited for the body";
        EXPECT_TRUE(got->starts_with(c.answer)) << *got;
    }
    // A request without a body to a path without a route keeps its connection.
    Raw kept(srv.port());
    ASSERT_TRUE(kept.send("GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + kGet));
    auto got = kept.untilClosed();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->starts_with("HTTP/1.1 404")) << *got;
    EXPECT_TRUE(got->ends_with("\r\n\r\nx")) << *got;
}

// The listening socket of this process on a port, found among its descriptors.
int listenerOn(int port) {
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::atoi(e.path().filename().c_str());
        int listening = 0;
        socklen_t len = sizeof listening;
        sockaddr_in a{};
        socklen_t alen = sizeof a;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) == 0 && a.sin_family == AF_INET &&
            ntohs(a.sin_port) == port)
            return fd;
    }
    return -1;
}

// A page that loads its pictures, or a burst of clients, connects faster than one thread accepts.
// A connection that finds the listen queue full has its handshake dropped, and the client's next
// try comes only after a second, then three.
TEST(ConnectionLimits, TheListenQueueHoldsABurstOfConnections) {
    net::LocalServer s;
    answerX(s);
    Served srv(s);
    int fd = listenerOn(srv.port());
    ASSERT_GE(fd, 0);
    tcp_info info{};
    socklen_t len = sizeof info;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len), 0);
    // On a listening socket the kernel reports its queue's length in this field.
    EXPECT_GE(info.tcpi_sacked, 128u);
}
