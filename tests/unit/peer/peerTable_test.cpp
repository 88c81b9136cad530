#include <gtest/gtest.h>

#include "peer/discovery.h"
#include "peer/options.h"
#include "peer/peerTable.h"

using namespace std::chrono_literals;

namespace {

TEST(LanAddress, OnlyPrivateAndLinkLocalIPv4) {
    struct Case {
        const char* addr;
        bool heard;
    } cases[] = {
        {"10.0.0.5", true},        {"10.255.255.255", true}, {"172.16.0.1", true},     {"172.31.255.1", true},
        {"172.15.255.1", false},   {"172.32.0.1", false},    {"192.168.1.20", true},   {"192.169.1.20", false},
        {"169.254.3.4", true},     {"127.0.0.1", false},     {"8.8.8.8", false},       {"100.64.0.5", false},
        {"224.0.0.1", false},      {"10.0.0", false},        {"10.0.0.5.1", false},    {"10.0.0.256", false},
        {"010.0.0.5", false},      {" 10.0.0.5", false},     {"10.0.0.5 ", false},     {"", false},
        {"::ffff:10.0.0.5", false}, {"10.0.0.-1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(peer::lanAddress(c.addr), c.heard) << c.addr;
}

TEST(PeerTable, APeerIsForgottenAfterItsSilenceAndIntroductionsDoNotKeepItAlive) {
    peer::PeerTable t(45s);
    auto t0 = peer::Clock::now();
    EXPECT_TRUE(t.Heard("10.0.0.6", 25507, t0));
    EXPECT_FALSE(t.Heard("10.0.0.6", 25507, t0 + 1s));
    // Another PC keeps naming it after it went silent.
    t.Introduced({"10.0.0.6", "10.0.0.7"}, 25507, t0 + 40s);
    t.Expire(t0 + 47s);
    EXPECT_TRUE(t.Peers().empty());
    // It comes back as a candidate only: announced to, not yet a peer.
    t.Introduced({"10.0.0.6"}, 25507, t0 + 48s);
    EXPECT_TRUE(t.Peers().empty());
    EXPECT_EQ(t.Candidates(), (std::vector<peer::PeerEntry>{{"10.0.0.6", 25507}, {"10.0.0.7", 25507}}));
    // Its own datagram makes it a peer again; a candidate no more named is dropped in time.
    EXPECT_TRUE(t.Heard("10.0.0.6", 25508, t0 + 50s));
    EXPECT_EQ(t.Peers(), (std::vector<peer::PeerEntry>{{"10.0.0.6", 25508}}));
    t.Expire(t0 + 86s);
    EXPECT_TRUE(t.Candidates().empty());
    EXPECT_EQ(t.Peers().size(), 1u);
    t.Expire(t0 + 96s);
    EXPECT_TRUE(t.Peers().empty());
}

TEST(PeerTable, ExactlyTheForgetTimeStaysOneMillisecondMoreGoes) {
    peer::PeerTable t(45s);
    auto t0 = peer::Clock::now();
    t.Heard("10.0.0.6", 1, t0);
    t.Expire(t0 + 45s);
    EXPECT_EQ(t.Peers().size(), 1u);
    t.Expire(t0 + 45s + 1ms);
    EXPECT_TRUE(t.Peers().empty());
}

TEST(PeerTable, MadeUpSendersCannotGrowItPastItsSize) {
    peer::PeerTable t(45s, 3);
    auto now = peer::Clock::now();
    for (int i = 1; i <= 10; ++i) t.Heard("10.0.0." + std::to_string(i), 1, now);
    std::vector<std::string> many;
    for (int i = 1; i <= 10; ++i) many.push_back("10.0.1." + std::to_string(i));
    t.Introduced(many, 1, now);
    EXPECT_EQ(t.Peers().size(), 3u);
    EXPECT_EQ(t.Candidates().size(), 3u);
}

TEST(PeerTable, IntroductionIsDueAtFirstThenOncePerPeriod) {
    peer::PeerTable t(45s);
    auto t0 = peer::Clock::now();
    EXPECT_FALSE(t.IntroductionDue("10.0.0.6", t0, 60s));  // not a peer
    t.Heard("10.0.0.6", 1, t0);
    EXPECT_TRUE(t.IntroductionDue("10.0.0.6", t0, 60s));
    EXPECT_FALSE(t.IntroductionDue("10.0.0.6", t0 + 59s, 60s));
    EXPECT_TRUE(t.IntroductionDue("10.0.0.6", t0 + 60s, 60s));
}

TEST(DiscoveryMessage, ReadsAnnouncementsAndIntroductions) {
    auto a = peer::parseMessage(R"({"halden-peer":1,"port":25507})");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->port, 25507);
    EXPECT_FALSE(a->introduction);
    // Addresses that may not be heard are never taken from an introduction.
    auto i = peer::parseMessage(R"({"halden-peer":1,"port":9,"peers":["10.0.0.6","8.8.8.8",7,"127.0.0.1","169.254.1.1"]})");
    ASSERT_TRUE(i);
    EXPECT_TRUE(i->introduction);
    EXPECT_EQ(i->peers, (std::vector<std::string>{"10.0.0.6", "169.254.1.1"}));
    // What we send reads back the same.
    std::vector<std::string> named{"10.0.0.7"};
    auto back = peer::parseMessage(peer::announcement(25507, &named));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->peers, named);
    EXPECT_EQ(peer::announcement(25507), R"({"halden-peer":1,"port":25507})");

    for (const char* bad : {"", "{", "[]", R"({"port":25507})", R"({"halden-peer":2,"port":25507})",
                            R"({"halden-peer":1})", R"({"halden-peer":1,"port":0})", R"({"halden-peer":1,"port":65536})",
                            R"({"halden-peer":1,"port":"25507"})", R"({"halden-peer":1,"port":25507,"peers":"10.0.0.6"})",
                            R"({"halden-peer":"1","port":25507})"})
        EXPECT_FALSE(peer::parseMessage(bad)) << bad;
}

TEST(DiscoveryMessage, AnIntroductionOfThousandsOfAddressesIsCut) {
    std::vector<std::string> many(5000, "10.0.0.9");
    auto m = peer::parseMessage(peer::announcement(1, &many));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->peers.size(), 200u);
}

TEST(PeerOptions, CommandLine) {
    auto o = peer::parseOptions({"--store", "/s", "--port", "26000", "--hosts", " 10.0.0.2, ,192.168.1.3 ", "--announce-ms",
                                 "200", "--forget-ms", "900", "--user", "nobody"});
    ASSERT_TRUE(o) << o.error().text;
    EXPECT_EQ(o->store, "/s");
    EXPECT_EQ(o->port, 26000);
    EXPECT_EQ(o->hosts, (std::vector<std::string>{"10.0.0.2", "192.168.1.3"}));
    EXPECT_EQ(o->announce, 200ms);
    EXPECT_EQ(o->forget, 900ms);
    EXPECT_EQ(o->user, "nobody");

    auto d = peer::parseOptions({"--store", "/s"});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->port, 25507);
    EXPECT_EQ(d->announce, 10s);
    EXPECT_EQ(d->forget, 45s);

    struct Bad {
        std::vector<std::string> args;
        const char* says;
    } bad[] = {
        {{}, "--store"},
        {{"--store"}, "value missing"},
        {{"--store", "/s", "--port", "0"}, "outside"},
        {{"--store", "/s", "--port", "65536"}, "outside"},
        {{"--store", "/s", "--port", "-1"}, "not a number"},
        {{"--store", "/s", "--announce-ms", "1e3"}, "not a number"},
        {{"--store", "/s", "--hosts", "10.0.0.2,8.8.8.8"}, "8.8.8.8"},
        {{"--store", "/s", "--hosts", "pc12"}, "pc12"},
        {{"--store", "/s", "--verbose", "1"}, "unknown"},
    };
    for (const auto& b : bad) {
        auto r = peer::parseOptions(b.args);
        ASSERT_FALSE(r) << b.says;
        EXPECT_NE(r.error().text.find(b.says), std::string::npos) << r.error().text;
    }
}

}  // namespace
