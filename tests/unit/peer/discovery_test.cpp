#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/strings.h"
#include "net/peerProtocol.h"
#include "peer/contentServer.h"
#include "peer/discovery.h"

using namespace std::chrono_literals;

namespace {

constexpr int kRoomPort = 26001;

// A discovery task driven by hand: its probes answer for the addresses in answering, and the
// datagrams it sends to single addresses are counted instead of sent.
struct DiscoveryTest : ::testing::Test {
    peer::PeerTable table{kRoomPort, 45s};
    std::mutex m;
    std::set<std::string> answering;
    std::vector<peer::PeerEntry> probed;
    std::map<std::string, int> sent;  // per address, since the last clear
    int introductions = 0;
    std::vector<std::string> lastIntroduction;
    std::unique_ptr<peer::Discovery> d;

    void SetUp() override { open({}); }
    void open(std::vector<std::string> hosts) {
        peer::DiscoveryOptions o;
        o.port = kRoomPort;
        o.hosts = std::move(hosts);
        o.announce = 1s;
        o.group = std::string(net::peer::kDiscoveryGroup);
        o.probe = [this](const std::string& addr, int port, std::chrono::milliseconds) {
            std::lock_guard lk(m);
            probed.push_back({addr, port});
            return answering.contains(addr);
        };
        o.sendTo = [this](std::string_view data, const std::string& addr, int) {
            std::lock_guard lk(m);
            ++sent[addr];
            auto msg = peer::parseMessage(data);
            ASSERT_TRUE(msg);
            if (msg->introduction) {
                ++introductions;
                lastIntroduction = msg->peers;
            }
        };
        // A free UDP port: the room's port is the table's; the socket only has to exist.
        o.port = 0;
        o.servePort = kRoomPort;
        d = std::make_unique<peer::Discovery>(o, table);
        auto r = d->Open();
        ASSERT_TRUE(r) << r.error().text;
    }
    void hear(const std::string& from, int port, peer::Clock::time_point now, const std::vector<std::string>* named = nullptr) {
        d->onDatagram(peer::announcement(port, named), from, now);
    }
};

TEST_F(DiscoveryTest, ADatagramsPortIsNotTakenAndNeverChangesAKnownPeer) {
    answering = {"10.0.0.6"};
    auto t0 = peer::Clock::now();
    hear("10.0.0.6", kRoomPort, t0);
    d->waitProbes();
    EXPECT_EQ(table.Peers(), (std::vector<peer::PeerEntry>{{"10.0.0.6", kRoomPort}}));
    // A spoofed datagram in its name points elsewhere; one from a newcomer names its own port.
    hear("10.0.0.6", 9, t0 + 1ms);
    hear("10.0.0.7", 9, t0 + 1ms);
    d->startProbes(t0 + 1s);
    d->waitProbes();
    EXPECT_EQ(table.Peers(), (std::vector<peer::PeerEntry>{{"10.0.0.6", kRoomPort}}));
    std::lock_guard lk(m);
    EXPECT_EQ(probed, (std::vector<peer::PeerEntry>{{"10.0.0.6", kRoomPort}, {"10.0.0.7", kRoomPort}}));
}

TEST_F(DiscoveryTest, OnlyAddressesThatAnswerOverTcpBecomePeersAndSettleThePc) {
    answering = {"10.0.0.6"};
    auto t0 = peer::Clock::now();
    EXPECT_FALSE(d->Settled(t0));
    for (const char* a : {"10.0.0.6", "10.0.0.7", "10.0.0.8"}) hear(a, kRoomPort, t0);
    d->waitProbes();
    d->startProbes(t0);  // the ones left for lack of probing threads
    d->waitProbes();
    EXPECT_EQ(table.Peers(), (std::vector<peer::PeerEntry>{{"10.0.0.6", kRoomPort}}));
    // A peer found: the room is known before the period is over.
    EXPECT_TRUE(d->Settled(t0));
    std::lock_guard lk(m);
    EXPECT_EQ(probed.size(), 3u);
}

TEST_F(DiscoveryTest, WithNoPeerTheRoomIsKnownAfterOneAnnouncePeriod) {
    auto t0 = peer::Clock::now();
    hear("10.0.0.7", kRoomPort, t0);  // heard, never answers
    d->waitProbes();
    EXPECT_FALSE(d->Settled(peer::Clock::now()));
    EXPECT_TRUE(d->Settled(peer::Clock::now() + 1s));
}

TEST_F(DiscoveryTest, ANewcomerIsIntroducedAtOnceToThePeersThatAnsweredOnly) {
    answering = {"10.0.0.6"};
    auto t0 = peer::Clock::now();
    for (const char* a : {"10.0.0.6", "10.0.0.7"}) hear(a, kRoomPort, t0);
    d->waitProbes();
    hear("10.0.0.9", kRoomPort, t0 + 1ms);
    d->waitProbes();
    std::lock_guard lk(m);
    EXPECT_EQ(sent["10.0.0.9"], 1);
    EXPECT_EQ(lastIntroduction, (std::vector<std::string>{"10.0.0.6"}));
}

// Spoofed senders cannot make a PC send thousands of datagrams: per period one announcement per
// known address at most, and at most kIntroductionsPerPeriod introductions in all.
TEST_F(DiscoveryTest, SendsAreBoundedPerPeriodWhateverTheSendersAre) {
    auto t0 = peer::Clock::now();
    std::vector<std::string> madeUp;
    for (int i = 0; i < 100; ++i) madeUp.push_back(base::cat("10.3.0.", i));
    size_t total = 0;
    for (int period = 0; period < 10; ++period) {
        const auto at = t0 + std::chrono::seconds(period);
        {
            std::lock_guard lk(m);
            sent.clear();
            introductions = 0;
        }
        d->tick(at);
        {
            std::lock_guard lk(m);
            for (const auto& [addr, n] : sent) EXPECT_LE(n, 1) << addr << " in period " << period;
        }
        // 200 spoofed senders, each twice, each introducing 100 made-up addresses.
        for (int round = 0; round < 2; ++round)
            for (int i = 0; i < 200; ++i) hear(base::cat("10.4.", i / 100, ".", i % 100), 9, at + 1ms, &madeUp);
        std::lock_guard lk(m);
        EXPECT_LE(introductions, peer::kIntroductionsPerPeriod) << "period " << period;
        for (const auto& [addr, n] : sent) total += size_t(n);
    }
    // 32 new addresses and 32 new candidates a period at most, each announced to once a period,
    // and the introductions: some 1,500 (without the limits: some 2,900).
    EXPECT_LE(total, 2000u) << total;
    d->waitProbes();
}

// The probe of a real PC: its LAN server answers; a port where nothing listens does not.
TEST(ProbeOverHttp, AnswersOnlyWhereAServerListens) {
    peer::PeerTable table(kRoomPort, 45s);
    peer::ContentOptions o;
    o.store = "/nonexistent-store";
    auto server = std::make_unique<peer::ContentServer>(o, table);
    auto port = server->Bind("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().text;
    std::thread run([&] { server->Run(); });
    EXPECT_TRUE(peer::probeOverHttp("127.0.0.1", *port, 1000ms));
    server->Stop();
    run.join();
    server.reset();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(peer::probeOverHttp("127.0.0.1", *port, 1000ms));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

}  // namespace
