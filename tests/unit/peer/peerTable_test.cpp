#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>

#include "base/strings.h"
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

constexpr int kPort = 25507;

// Each address given answered over TCP (the others did not).
void probeAll(peer::PeerTable& t, peer::Clock::time_point now, const std::set<std::string>& answering = {}) {
    for (const auto& p : t.ProbesDue(now, 100000)) t.Probed(p.addr, answering.empty() || answering.contains(p.addr), now);
}

TEST(PeerTable, APeerIsForgottenAfterItsSilenceAndIntroductionsDoNotKeepItAlive) {
    peer::PeerTable t(kPort, 45s);
    auto t0 = peer::Clock::now();
    EXPECT_TRUE(t.Heard("10.0.0.6", t0));
    EXPECT_FALSE(t.Heard("10.0.0.6", t0 + 1s));
    probeAll(t, t0 + 1s);
    // Another PC keeps naming it after it went silent.
    t.Introduced({"10.0.0.6", "10.0.0.7"}, t0 + 40s);
    t.Expire(t0 + 47s);
    EXPECT_TRUE(t.Peers().empty());
    // It comes back as a candidate only: announced to, not yet a peer.
    t.Introduced({"10.0.0.6"}, t0 + 48s);
    EXPECT_TRUE(t.Peers().empty());
    EXPECT_EQ(t.Candidates(), (std::vector<peer::PeerEntry>{{"10.0.0.6", kPort}, {"10.0.0.7", kPort}}));
    // Its own datagram makes it an entry again, a peer once it answers; a candidate no more named
    // is dropped in time.
    EXPECT_TRUE(t.Heard("10.0.0.6", t0 + 50s));
    EXPECT_TRUE(t.Peers().empty());
    probeAll(t, t0 + 50s);
    EXPECT_EQ(t.Peers(), (std::vector<peer::PeerEntry>{{"10.0.0.6", kPort}}));
    t.Expire(t0 + 86s);
    EXPECT_TRUE(t.Candidates().empty());
    EXPECT_EQ(t.Peers().size(), 1u);
    t.Expire(t0 + 96s);
    EXPECT_TRUE(t.Peers().empty());
}

TEST(PeerTable, ExactlyTheForgetTimeStaysOneMillisecondMoreGoes) {
    peer::PeerTable t(kPort, 45s);
    auto t0 = peer::Clock::now();
    t.Heard("10.0.0.6", t0);
    probeAll(t, t0);
    t.Expire(t0 + 45s);
    EXPECT_EQ(t.Peers().size(), 1u);
    t.Expire(t0 + 45s + 1ms);
    EXPECT_TRUE(t.Peers().empty());
}

// Only an address that answered on the room's port over TCP is listed; one that did not is
// probed again once a forget time has passed, not sooner.
TEST(PeerTable, OnlyAddressesThatAnsweredOverTcpAreListedAndAFailedOneIsProbedOncePerForgetTime) {
    peer::PeerTable t(kPort, 45s);
    auto t0 = peer::Clock::now();
    t.Heard("10.0.0.6", t0);
    t.Heard("10.0.0.7", t0 + 1ms);
    t.Heard("10.0.0.8", t0 + 2ms);
    EXPECT_TRUE(t.Peers().empty());
    // A bounded number at a time, oldest first; one being probed is not handed out again.
    auto first = t.ProbesDue(t0, 2);
    EXPECT_EQ(first, (std::vector<peer::PeerEntry>{{"10.0.0.6", kPort}, {"10.0.0.7", kPort}}));
    EXPECT_EQ(t.ProbesDue(t0, 5), (std::vector<peer::PeerEntry>{{"10.0.0.8", kPort}}));
    EXPECT_TRUE(t.ProbesDue(t0, 5).empty());
    t.Probed("10.0.0.6", true, t0 + 1s);
    t.Probed("10.0.0.7", false, t0 + 1s);
    t.Probed("10.0.0.8", true, t0 + 1s);
    EXPECT_EQ(t.Peers(), (std::vector<peer::PeerEntry>{{"10.0.0.6", kPort}, {"10.0.0.8", kPort}}));
    EXPECT_EQ(t.Known(), t.Peers());  // nor is it announced to
    // Still heard, it waits for its next probe a forget time after the last.
    for (auto at : {t0 + 30s, t0 + 45s}) t.Heard("10.0.0.7", at);
    EXPECT_TRUE(t.ProbesDue(t0 + 45s + 999ms, 5).empty());
    EXPECT_EQ(t.ProbesDue(t0 + 46s, 5), (std::vector<peer::PeerEntry>{{"10.0.0.7", kPort}}));
    t.Probed("10.0.0.7", true, t0 + 46s);
    EXPECT_EQ(t.Peers().size(), 3u);
}

// Every PC of the room serves on the configured port: a datagram never says otherwise.
TEST(PeerTable, EntriesTakeTheConfiguredPort) {
    peer::PeerTable t(26000, 45s);
    auto t0 = peer::Clock::now();
    t.Heard("10.0.0.6", t0);
    t.Introduced({"10.0.0.9"}, t0);
    EXPECT_EQ(t.ProbesDue(t0, 5), (std::vector<peer::PeerEntry>{{"10.0.0.6", 26000}}));
    EXPECT_EQ(t.Candidates(), (std::vector<peer::PeerEntry>{{"10.0.0.9", 26000}}));
}

TEST(PeerTable, NewEntriesAndCandidatesAreTakenAtALimitedRate) {
    peer::PeerTable t(kPort, 45s, {.maxEntries = 1024, .newPerPeriod = 32});
    auto now = peer::Clock::now();
    std::vector<std::string> named;
    for (int i = 1; i <= 100; ++i) {
        t.Heard("10.0.0." + std::to_string(i), now);
        named.push_back("10.0.1." + std::to_string(i));
    }
    t.Introduced(named, now);
    EXPECT_EQ(t.Known().size(), 32u);
    EXPECT_EQ(t.Candidates().size(), 32u);
    // Those taken are still heard; a candidate that speaks is no new entry.
    EXPECT_FALSE(t.Heard("10.0.0.1", now));
    EXPECT_TRUE(t.Heard(t.Candidates().front().addr, now));
    t.NewPeriod();
    for (int i = 1; i <= 100; ++i) t.Heard("10.0.0." + std::to_string(i), now);
    t.Introduced(named, now);
    EXPECT_EQ(t.Known().size(), 65u);
    EXPECT_EQ(t.Candidates().size(), 31u + 32u);
}

// 1,100 made-up senders cannot keep a real new PC out of a full table: one that never answered
// over TCP gives way, one whose probe failed first; peers that answered never do.
TEST(PeerTable, AFullTableMakesRoomByDroppingAnEntryThatDidNotAnswer) {
    struct Case {
        const char* name;
        int answered, failed, unprobed;  // of the 8 places
        bool taken;
        const char* dropped;  // an address no longer in the table
    } cases[] = {
        {"a failed one goes first", 2, 3, 3, true, "10.1.0.2"},
        {"then the one heard longest ago", 5, 0, 3, true, "10.1.0.5"},
        {"never one that answered", 8, 0, 0, false, nullptr},
    };
    for (const auto& c : cases) {
        peer::PeerTable t(kPort, 45s, {.maxEntries = 8, .newPerPeriod = 1000});
        auto t0 = peer::Clock::now();
        int i = 0;
        auto add = [&](int n, std::optional<bool> answered) {
            for (int k = 0; k < n; ++k, ++i) {
                const std::string a = "10.1.0." + std::to_string(i);
                t.Heard(a, t0 + std::chrono::milliseconds(i));
                if (answered) {
                    ASSERT_EQ(t.ProbesDue(t0, 1), (std::vector<peer::PeerEntry>{{a, kPort}}));
                    t.Probed(a, *answered, t0);
                }
            }
        };
        add(c.answered, true);
        add(c.failed, false);
        add(c.unprobed, std::nullopt);
        EXPECT_EQ(t.Heard("10.9.9.9", t0 + 1s), c.taken) << c.name;
        auto known = t.Known();
        const bool listed = std::any_of(known.begin(), known.end(), [](const auto& e) { return e.addr == "10.9.9.9"; });
        EXPECT_EQ(listed, c.taken) << c.name;
        EXPECT_EQ(t.Peers().size(), size_t(c.answered)) << c.name;
        // What is left to probe (failed ones too, by then): every entry but those that answered.
        auto rest = t.ProbesDue(t0 + 45s, 100);
        EXPECT_EQ(rest.size(), size_t(c.failed + c.unprobed)) << c.name;
        if (c.dropped) {
            EXPECT_TRUE(std::none_of(rest.begin(), rest.end(), [&](const auto& e) { return e.addr == c.dropped; })) << c.name;
        }
    }

    // The scene of the review: 1,100 made-up private senders, none answering, then a real PC.
    peer::PeerTable t(kPort, 45s);
    auto t0 = peer::Clock::now();
    for (int i = 0; i < 1100; ++i) {
        if (i % 32 == 0) t.NewPeriod();
        t.Heard(base::cat("10.2.", i / 250, ".", i % 250), t0);
        if (i % 8 == 0) probeAll(t, t0, {"none"});
    }
    t.NewPeriod();
    EXPECT_TRUE(t.Heard("192.168.5.5", t0 + 1s));
    probeAll(t, t0 + 1s, {"192.168.5.5"});
    EXPECT_EQ(t.Peers(), (std::vector<peer::PeerEntry>{{"192.168.5.5", kPort}}));
}

TEST(PeerTable, MadeUpSendersCannotGrowItPastItsSize) {
    peer::PeerTable t(kPort, 45s, {.maxEntries = 3, .newPerPeriod = 1000});
    auto now = peer::Clock::now();
    for (int i = 1; i <= 10; ++i) {
        t.Heard("10.0.0." + std::to_string(i), now);
        probeAll(t, now);  // all answer: none gives way
    }
    std::vector<std::string> many;
    for (int i = 1; i <= 10; ++i) many.push_back("10.0.1." + std::to_string(i));
    t.Introduced(many, now);
    EXPECT_EQ(t.Peers().size(), 3u);
    EXPECT_EQ(t.Candidates().size(), 3u);
}

TEST(PeerTable, IntroductionIsDueAtFirstThenOncePerPeriod) {
    peer::PeerTable t(kPort, 45s);
    auto t0 = peer::Clock::now();
    EXPECT_FALSE(t.IntroductionDue("10.0.0.6", t0, 60s));  // not heard
    t.Heard("10.0.0.6", t0);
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
        {{"--store", "/s", "--verbose", "1"}, "unknown"},
    };
    for (const auto& b : bad) {
        auto r = peer::parseOptions(b.args);
        ASSERT_FALSE(r) << b.says;
        EXPECT_NE(r.error().text.find(b.says), std::string::npos) << r.error().text;
    }
}

// A host outside the private and link-local ranges is left out and logged; the rest is kept.
TEST(PeerOptions, AHostThatCannotBeHeardIsLeftOutNotTheCommandLine) {
    struct Case {
        const char* hosts;
        std::vector<std::string> kept, leftOut;
    } cases[] = {
        {"10.0.0.2,8.8.8.8", {"10.0.0.2"}, {"8.8.8.8"}},
        {"pc12, 192.168.1.3", {"192.168.1.3"}, {"pc12"}},
        {"127.0.0.1,100.64.0.1", {}, {"127.0.0.1", "100.64.0.1"}},
        {"10.0.0.2\r\n2026/01/01 00:00:00 forged", {}, {"10.0.0.2\r\n2026/01/01 00:00:00 forged"}},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        auto o = peer::parseOptions({"--store", "/s", "--hosts", c.hosts});
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(o) << c.hosts << ": " << o.error().text;
        EXPECT_EQ(o->hosts, c.kept) << c.hosts;
        EXPECT_EQ(o->leftOut, c.leftOut) << c.hosts;
        for (const auto& h : c.leftOut)
            EXPECT_NE(err.find(base::cat("halden-peer: host ", base::loggable(h, 64),
                                         " left out: not a private or link-local IPv4 address")),
                      std::string::npos)
                << err;
        // One line per host left out: nothing from outside breaks a line.
        EXPECT_EQ(size_t(std::count(err.begin(), err.end(), '\n')), c.leftOut.size()) << err;
    }
}

}  // namespace
