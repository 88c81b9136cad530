// The limit of four peers over real connections: a peer holds its place for as long as its answer
// is being sent, up to the time the floor rate allows, and gives it up when it goes. Clients on
// 127.0.0.x are distinct peers (Linux routes all of 127/8 to the loopback).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "net/peerProtocol.h"
#include "peer/contentServer.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A connection from addr that asks for path and reads only the status line and a little more.
struct SlowPeer {
    int fd = -1;
    SlowPeer(const std::string& addr, int port, const std::string& path) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in me{};
        me.sin_family = AF_INET;
        ::inet_pton(AF_INET, addr.c_str(), &me.sin_addr);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me), 0) << addr;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(port));
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
        EXPECT_EQ(::send(fd, req.data(), req.size(), 0), ssize_t(req.size()));
    }
    ~SlowPeer() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // The status code of the answer (its first line).
    int status() {
        std::string got;
        char buf[512];
        while (got.find("\r\n") == std::string::npos) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return -1;
            got.append(buf, size_t(n));
        }
        return std::stoi(got.substr(9, 3));
    }
};

TEST(ServedLimit, APeerHoldsItsPlaceWhileItsAnswerIsSentAndGivesItUpWhenItGoes) {
    fs::path store = fs::temp_directory_path() / ("halden-peerlimit-" + std::to_string(std::random_device{}()));
    fs::create_directories(store);
    // The server trusts the agent for the content and checks only the length: a sparse file will do.
    const uint64_t size = 256ull << 20;
    const std::string id = std::string(32, 'a') + "-" + std::to_string(size);
    std::ofstream(store / id).close();
    fs::resize_file(store / id, size);

    peer::PeerTable table(net::peer::kDefaultPort, 45s);
    peer::ContentOptions o;
    o.store = store.string();
    o.maxServed = net::peer::kMaxServed;
    o.limits.stall = 60s;
    peer::ContentServer server(o, table);
    auto port = server.Bind("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().text;
    std::thread run([&] { server.Run(); });
    const std::string path = std::string(net::peer::kContentPrefix) + id;

    std::vector<std::unique_ptr<SlowPeer>> slow;
    for (int i = 2; i < 2 + net::peer::kMaxServed; ++i) {
        slow.push_back(std::make_unique<SlowPeer>("127.0.0." + std::to_string(i), *port, path));
        EXPECT_EQ(slow.back()->status(), 200);
    }
    SlowPeer fifth("127.0.0.20", *port, path);
    EXPECT_EQ(fifth.status(), 503);

    // One goes away: its place is free once the server has seen it go.
    slow.front()->close();
    int got = 0;
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
        SlowPeer again("127.0.0.20", *port, path);
        got = again.status();
        if (got == 200) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(got, 200);

    server.Stop();
    run.join();
    fs::remove_all(store);
}

// A fixture of one server on a sparse copy of 256 MiB, whose places last 0.5 s (or longer).
struct PlaceTime : ::testing::Test {
    fs::path store = fs::temp_directory_path() / ("halden-peerplace-" + std::to_string(std::random_device{}()));
    const uint64_t size = 256ull << 20;
    const std::string id = std::string(32, 'b') + "-" + std::to_string(size);
    const std::string path = std::string(net::peer::kContentPrefix) + id;
    peer::PeerTable table{net::peer::kDefaultPort, 45s};
    std::unique_ptr<peer::ContentServer> server;
    std::thread run;
    int port = 0;

    void start(std::chrono::milliseconds grace) {
        fs::create_directories(store);
        std::ofstream(store / id).close();
        fs::resize_file(store / id, size);
        peer::ContentOptions o;
        o.store = store.string();
        o.maxServed = net::peer::kMaxServed;
        o.limits.stall = 60s;  // only the place's time cuts a slow reader here
        o.floorRate = 1ull << 40;  // the length adds nothing worth counting
        o.placeGrace = grace;
        server = std::make_unique<peer::ContentServer>(o, table);
        auto p = server->Bind("127.0.0.1", 0);
        ASSERT_TRUE(p) << p.error().text;
        port = *p;
        run = std::thread([this] { server->Run(); });
    }
    void TearDown() override {
        if (server) server->Stop();
        if (run.joinable()) run.join();
        fs::remove_all(store);
    }
};

TEST_F(PlaceTime, OneAddressHoldsOnePlace) {
    start(60s);
    SlowPeer first("127.0.0.2", port, path);
    ASSERT_EQ(first.status(), 200);
    SlowPeer second("127.0.0.2", port, path);
    EXPECT_EQ(second.status(), 503);
    SlowPeer other("127.0.0.3", port, path);
    EXPECT_EQ(other.status(), 200);
}

// Four addresses of one device that never read on hold the places no longer than their time:
// then a waiting PC is served, and a peer that reads slowly sees its answer cut.
TEST_F(PlaceTime, AReaderTooSlowForTheFloorRateLosesItsPlace) {
    start(500ms);
    std::vector<std::unique_ptr<SlowPeer>> holders;
    for (int i = 2; i < 2 + net::peer::kMaxServed; ++i) {
        holders.push_back(std::make_unique<SlowPeer>("127.0.0." + std::to_string(i), port, path));
        ASSERT_EQ(holders.back()->status(), 200);
    }
    const auto held = std::chrono::steady_clock::now();
    SlowPeer waiting("127.0.0.20", port, path);
    EXPECT_EQ(waiting.status(), 503);
    int got = 0;
    // As a PC told "Retry-After: 1" would, a little more often.
    for (auto until = held + 20s; std::chrono::steady_clock::now() < until;) {
        SlowPeer again("127.0.0.20", port, path);
        got = again.status();
        if (got == 200) {
            // Served as soon as the first place's time was up, not before.
            EXPECT_GE(std::chrono::steady_clock::now() - held, 400ms);
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(got, 200);
}

}  // namespace
