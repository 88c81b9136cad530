/*
 * Puts requests to a content server over a temporary store folder, mostly by calling Answer
 * directly and once through a real loopback port. Each test starts with one stored copy, named by
 * the MD5 and length of its bytes. The fixture hands the server callbacks that read its own
 * fields, so a test changes the battery state, the settled flag or the time without building a new
 * server. An answer with a body occupies a place for its address while the answer object lives, so
 * tests drop an answer before they ask again from the same address.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <optional>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "net/peerProtocol.h"
#include "os/crypto.h"
#include "peer/contentServer.h"
#include "support/files.h"
#include "support/oneRequest.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::header;

namespace {

// An identity is 32 hex digits, a dash and the length in decimal; the fixture's 300 KiB copy ends
// in "-307200".
std::string idOf(const std::string& body) { return base::cat(os::hex(os::md5(body)), "-", body.size()); }

std::string bytes(size_t n, unsigned seed) {
    // A fixed seed gives the same bytes, and so the same identity, on every run.
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = char(g());
    return s;
}

std::string upper(std::string s) {
    for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Collects a body whichever way it is carried: short answers have it in place, copies come through
// the stream piece by piece. The result is shorter than the declared size if the stream stops
// early, which is how a body cut off by its time limit would show.
std::string readAll(const net::LocalResponse& r) {
    if (!r.stream) return r.body;
    std::string out;
    while (out.size() < r.stream->size) {
        // The bytes gathered so far are also the offset of the next read. A piece may be smaller
        // than asked for, but an empty one has to end the loop or it would spin forever.
        auto piece = r.stream->read(out.size(), size_t(r.stream->size - out.size()));
        if (piece.empty()) break;
        out.append(piece);
    }
    return out;
}

// The sender's address matters as much as the path: it decides whether the peer table may be seen
// and whose place an answer takes. Requests that leave it at the default compete for the same
// place.
net::LocalRequest get(const std::string& path, const std::string& from = "10.0.0.9") {
    net::LocalRequest q;
    q.method = "GET";
    q.path = path;
    q.remoteAddr = from;
    return q;
}

struct ContentServerTest : ::testing::Test {
    // The random number keeps runs at the same time out of each other's folder.
    fs::path store = fs::temp_directory_path() / ("halden-peerstore-" + std::to_string(std::random_device{}()));
    peer::PeerTable table{25507, 45s};
    // Atomic because the server also runs on a thread of its own in the network test and reads
    // these through its callbacks.
    std::atomic<bool> battery{false};
    std::atomic<bool> settled{false};
    std::atomic<int64_t> clockMs{0};  // the server's clock, moved by hand
    // The server's time is this fixed point plus clockMs, so for the server no time passes until a
    // test moves it.
    peer::Clock::time_point clock0 = peer::Clock::now();
    std::string material = bytes(300 * 1024, 1);
    // Computed from material, which must stay declared above it, since members are initialised in
    // that order.
    std::string id = idOf(material);
    std::unique_ptr<peer::ContentServer> server;

    void SetUp() override {
        testing_support::writeFile(store / id, material);
        start({});
    }
    // Can be called again within a test: the new server takes the old one's place and works on the
    // same store and peer table.
    void start(std::string secret) {
        peer::ContentOptions o;
        o.store = store.string();
        o.maxServed = net::peer::kMaxServed;
        o.onBattery = [this] { return battery.load(); };
        o.self = [] { return std::string("10.0.0.5"); };
        o.settled = [this] { return settled.load(); };
        o.secret = std::move(secret);
        o.now = [this] { return clock0 + std::chrono::milliseconds(clockMs.load()); };
        server = std::make_unique<peer::ContentServer>(o, table);
    }
    void TearDown() override {
        // The server goes first, so that nothing serves from the folder while it is being removed.
        server.reset();
        fs::remove_all(store);
    }
    std::string content(const std::string& i) { return std::string(net::peer::kContentPrefix) + i; }
};

TEST_F(ContentServerTest, ServesAVerifiedCopyWholeInRangesAndByHead) {
    auto whole = server->Answer(get(content(id)));
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(readAll(whole), material);
    EXPECT_EQ(whole.contentType, "application/octet-stream");
    // Without this the next request, from the same address, would find its place taken and get
    // 503.
    whole = {};  // sent: the address may ask again

    auto q = get(content(id));
    // Both ends of a range count, so 1000-1999 is 1000 bytes.
    q.headers.emplace_back("Range", "bytes=1000-1999");
    auto part = server->Answer(q);
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(readAll(part), material.substr(1000, 1000));
    part = {};

    // A fresh request, so the Range header of the one before is not carried over.
    q = get(content(id));
    q.method = "HEAD";
    auto head = server->Answer(q);
    EXPECT_EQ(head.status, 200);
    ASSERT_TRUE(head.stream);
    // A HEAD answer still has its stream, whose size tells the full length of the copy.
    EXPECT_EQ(head.stream->size, material.size());
}

TEST_F(ContentServerTest, AnswersNothingButGetAndHeadOfAnIdentity) {
    // A working file, a copy whose length is not its name's, and names that are not identities.
    const std::string shortId = idOf("other material");
    // The name promises 14 bytes and the file holds 13, so the copy must not be served.
    testing_support::writeFile(store / shortId, "other materia");
    testing_support::writeFile(store / (idOf("x") + ".part"), "x");
    // Lies one level above the store, exactly where the "../" path below would lead if it were
    // followed.
    testing_support::writeFile(store.parent_path() / "outside-the-store", "secret");
    // The fourth path puts a zero after the dash, making "-0307200": the same number but not the
    // same name. The rows with other methods use a valid identity, so the method alone decides
    // their 405.
    struct Case {
        std::string method, path;
        int status;
    } cases[] = {
        {"GET", content(shortId), 404},
        {"GET", content(idOf("x") + ".part"), 404},
        {"GET", content("../outside-the-store"), 404},
        {"GET", content(id.substr(0, 33) + "0" + id.substr(33)), 404},  // a leading zero
        {"GET", content(upper(id.substr(0, 32)) + id.substr(32)), 404},
        {"GET", content(id + "/"), 404},
        {"GET", "/" + id, 404},
        {"GET", "/material/" + id, 404},
        {"POST", content(id), 405},
        {"PUT", content(id), 405},
        {"DELETE", content(id), 405},
        {"OPTIONS", content(id), 405},
    };
    for (const auto& c : cases) {
        auto q = get(c.path);
        q.method = c.method;
        auto r = server->Answer(q);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
        // Whatever the status, no answer may carry text from the file outside the store.
        EXPECT_EQ(readAll(r).find("secret"), std::string::npos);
    }
    fs::remove(store.parent_path() / "outside-the-store");
}

TEST_F(ContentServerTest, AbsentCopyTellsTheProgressOfItsFetch) {
    const std::string fetching = idOf(bytes(5000, 2));
    auto r = server->Answer(get(content(fetching)));
    EXPECT_EQ(r.status, 404);
    // The header helper takes an os::HttpResponse, so status and headers are wrapped in one with
    // an empty body. An absent header reads as an empty string.
    EXPECT_EQ(header(os::HttpResponse{r.status, r.headers, {}}, std::string(net::peer::kProgressHeader)), "");

    // The progress told is the size of the ".part" file beside the missing copy, here 1234 bytes.
    testing_support::writeFile(store / (fetching + ".part"), std::string(1234, 'a'));
    r = server->Answer(get(content(fetching)));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(header(os::HttpResponse{r.status, r.headers, {}}, std::string(net::peer::kProgressHeader)), "1234");
}

TEST_F(ContentServerTest, ThePeerTableIsForThisPcOnly) {
    auto t0 = peer::Clock::now();
    // Heard in the order 7, 6, 8, while the answer below lists 6 before 7, so the order of hearing
    // does not show.
    for (const char* a : {"10.0.0.7", "10.0.0.6", "10.0.0.8"}) table.Heard(a, t0);
    for (const auto& p : table.ProbesDue(t0, 10)) table.Probed(p.addr, p.addr != "10.0.0.8", t0);
    settled = true;
    // The last form is an IPv4 loopback address written as IPv6, as a socket serving both families
    // reports it.
    for (const char* local : {"127.0.0.1", "::1", "::ffff:127.0.0.1"}) {
        auto r = server->Answer(get(std::string(net::peer::kPeersPath), local));
        EXPECT_EQ(r.status, 200) << local;
        // 10.0.0.8 did not answer over TCP.
        EXPECT_EQ(r.body, R"({"self":"10.0.0.5","settled":true,"peers":[{"addr":"10.0.0.6","port":25507},{"addr":"10.0.0.7","port":25507}]})");
        EXPECT_EQ(header(os::HttpResponse{r.status, r.headers, {}}, std::string(net::peer::kProofHeader)), "");
    }
    // The same server must give the new value, so the flag is asked for at each request and not
    // kept.
    settled = false;
    EXPECT_EQ(nlohmann::json::parse(server->Answer(get(std::string(net::peer::kPeersPath), "127.0.0.1")).body)["settled"], false);
    // The mapped form of a LAN address is still a LAN address, and an empty address counts as not
    // local.
    for (const char* lan : {"10.0.0.6", "192.168.1.2", "::ffff:10.0.0.6", ""}) {
        auto r = server->Answer(get(std::string(net::peer::kPeersPath), lan));
        EXPECT_EQ(r.status, 403) << lan;
        EXPECT_EQ(r.body.find("10.0.0.7"), std::string::npos);
    }
}

// With a secret, the answer proves it came from this PC's own LAN program, for the nonce asked.
TEST_F(ContentServerTest, ThePeerTableProvesItselfForTheNonceAsked) {
    const std::string secret = "a secret of the agent";
    // Replaces the server SetUp made; the peers recorded next go into the same table.
    start(secret);
    auto t0 = peer::Clock::now();
    table.Heard("10.0.0.6", t0);
    for (const auto& p : table.ProbesDue(t0, 10)) table.Probed(p.addr, true, t0);
    // A nonce has 16 to 128 characters, with 15 and 129 just outside. The rows with a space and a
    // control character have 16 and 17, so there it is the character that is refused, not the
    // length.
    struct Case {
        std::optional<std::string> nonce;
        int status;
    } cases[] = {
        {std::nullopt, 400},
        {std::string(15, 'n'), 400},
        {std::string(16, 'n'), 200},
        {std::string(128, 'n'), 200},
        {std::string(129, 'n'), 400},
        {std::string(15, 'n') + " ", 400},
        {std::string(16, 'n') + "\x01", 400},
        {"0123456789abcdef-XYZ~!", 200},
    };
    for (const auto& c : cases) {
        auto q = get(std::string(net::peer::kPeersPath), "127.0.0.1");
        // The first case sends no nonce header at all, which is refused like a bad one.
        if (c.nonce) q.headers.emplace_back(std::string(net::peer::kNonceHeader), *c.nonce);
        auto r = server->Answer(q);
        EXPECT_EQ(r.status, c.status) << c.nonce.value_or("(none)");
        const std::string proof = header(os::HttpResponse{r.status, r.headers, {}}, std::string(net::peer::kProofHeader));
        // A refusal gives away neither a proof nor a peer's address.
        if (c.status != 200) {
            EXPECT_EQ(proof, "");
            EXPECT_EQ(r.body.find("10.0.0.6"), std::string::npos);
            continue;
        }
        // HMAC-SHA256 of nonce, a line break and the body, made here by hand.
        EXPECT_EQ(proof, os::hex(os::hmacSha256(secret, *c.nonce + "\n" + r.body))) << *c.nonce;
        EXPECT_NE(proof, os::hex(os::hmacSha256("another secret", *c.nonce + "\n" + r.body)));
    }
}

TEST_F(ContentServerTest, NoServingOnBattery) {
    battery = true;
    // The battery is asked about at each request. This refusal takes no place, or the next request
    // from the same address would fail as well.
    EXPECT_EQ(server->Answer(get(content(id))).status, 503);
    battery = false;
    EXPECT_EQ(server->Answer(get(content(id))).status, 200);
}

// An answer holds its peer's place while it lives (the connection drops it when sent or cut), and
// one address holds one place at most.
TEST_F(ContentServerTest, ServesAtMostFourPeersAtOnceOneAnswerPerAddress) {
    // Keeping the answers here is what keeps the places taken.
    std::vector<net::LocalResponse> held;
    for (int i = 1; i <= net::peer::kMaxServed; ++i) {
        held.push_back(server->Answer(get(content(id), "10.0.0." + std::to_string(i))));
        ASSERT_EQ(held.back().status, 200);
    }
    auto busy = server->Answer(get(content(id), "10.0.0.50"));
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(header(os::HttpResponse{busy.status, busy.headers, {}}, "Retry-After"), "1");
    // A second answer at once to an address being served: it waits like the others.
    auto again = server->Answer(get(content(id), "10.0.0.1"));
    EXPECT_EQ(again.status, 503);
    EXPECT_EQ(header(os::HttpResponse{again.status, again.headers, {}}, "Retry-After"), "1");
    held.erase(held.begin());
    EXPECT_EQ(server->Answer(get(content(id), "10.0.0.50")).status, 200);  // the answer is dropped at once
    // Once its answer is gone, an address may ask again.
    held.push_back(server->Answer(get(content(id), "10.0.0.50")));
    EXPECT_EQ(held.back().status, 200);
    EXPECT_EQ(server->Answer(get(content(id), "10.0.0.1")).status, 503);  // the places are all held again
    // Answers without a body hold no place.
    held.clear();
    auto q = get(content(id), "10.0.0.60");
    // Starts far beyond the copy's 307200 bytes, so no part of it can be served and the status is
    // 416.
    q.headers.emplace_back("Range", "bytes=999999999-");
    // All ten refusals are kept alive; if they held places, the later ones and the request after
    // the loop would get 503.
    for (int i = 0; i < 10; ++i) {
        q.remoteAddr = "10.0.0." + std::to_string(60 + i);
        held.push_back(server->Answer(q));
        EXPECT_EQ(held.back().status, 416);
    }
    EXPECT_EQ(server->Answer(get(content(id), "10.0.0.99")).status, 200);
}

// A place is held for the answer's length at 1 MiB/s plus 15 s; then the body ends where it is and
// the place is free, however slowly the peer reads.
TEST_F(ContentServerTest, APlaceIsHeldNoLongerThanTheFloorRateAllows) {
    struct Case {
        const char* range;  // empty: the whole copy
        uint64_t length;
    } cases[] = {{"", material.size()}, {"bytes=0-99999", 100000}, {"bytes=0-0,200000-200009", 0}};
    for (const auto& c : cases) {
        // The answers of the previous case went with its held list, so each case starts with all
        // places free and the time back at zero.
        clockMs = 0;
        std::vector<net::LocalResponse> held;
        for (int i = 1; i <= net::peer::kMaxServed; ++i) {
            auto q = get(content(id), "10.0.0." + std::to_string(i));
            if (*c.range) q.headers.emplace_back("Range", c.range);
            held.push_back(server->Answer(q));
            ASSERT_TRUE(held.back().stream) << c.range;
        }
        // With several ranges the body also has the headers between its parts, so it is longer
        // than the 11 bytes asked for and the length is taken from the stream.
        const uint64_t length = c.length ? c.length : held.front().stream->size;  // several ranges: the parts' size
        // The division rounds down: for the whole copy 307200 * 1000 / 1048576 is 292, so the
        // limit is 15292 ms; for 100000 bytes it is 15095 ms.
        const int64_t limitMs = int64_t(length * 1000 / (1 << 20)) + 15000;
        // Just before: still held, and the body still comes.
        clockMs = limitMs - 1;
        EXPECT_EQ(server->Answer(get(content(id), "10.0.0.50")).status, 503) << c.range;
        // Reading a body to its end does not give the place back; that takes dropping the answer
        // or reaching the limit.
        EXPECT_EQ(readAll(held[1]).size(), length) << c.range;
        // At the limit: the places are free while the answers still live.
        clockMs = limitMs;
        // These answers are dropped at once, but those in held still live, so a 200 here means the
        // time limit alone freed the places.
        for (int i = 50; i < 50 + net::peer::kMaxServed; ++i)
            EXPECT_EQ(server->Answer(get(content(id), "10.0.0." + std::to_string(i))).status, 200) << c.range;
        // Taken again at once by a new answer to the same address, with a time of its own.
        auto next = server->Answer(get(content(id), "10.0.0.1"));
        EXPECT_EQ(next.status, 200) << c.range;
        EXPECT_EQ(readAll(next), material) << c.range;
    }
}

#ifndef _WIN32
// The store holds the agent's files only: a link there is never followed, not even to a copy.
TEST_F(ContentServerTest, ALinkInTheStoreIsNotFollowed) {
    const std::string other = bytes(4000, 3);
    // The linked bytes match this name in both MD5 and length, so being a link is the only reason
    // left to refuse it.
    const std::string linked = idOf(other);
    const fs::path outside = store.parent_path() / ("halden-outside-" + std::to_string(std::random_device{}()));
    testing_support::writeFile(outside, other);
    fs::create_symlink(outside, store / linked);
    // If this link were followed, the progress header would say 4000, the size of the file
    // outside.
    fs::create_symlink(outside, store / (idOf("y") + std::string(net::peer::kPartSuffix)));
    auto r = server->Answer(get(content(linked)));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(readAll(r).find(other.substr(0, 64)), std::string::npos);
    r = server->Answer(get(content(idOf("y"))));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(header(os::HttpResponse{r.status, r.headers, {}}, std::string(net::peer::kProgressHeader)), "");
    // The plain copy beside them is served.
    EXPECT_EQ(server->Answer(get(content(id))).status, 200);
    fs::remove(outside);
}
#endif

TEST_F(ContentServerTest, OverTheNetworkARangeAndThePeers) {
    // Port 0 asks for any free port, and Bind returns the one it got, which the addresses below
    // need.
    auto port = server->Bind("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().text;
    // Run keeps its thread until Stop is called, so the requests are made from this one.
    std::thread run([this] { server->Run(); });
    os::HttpRequest r;
    r.url = base::cat("http://127.0.0.1:", *port, content(id));
    // A range without a start counts from the end: the last 4096 bytes, 303104 to 307199.
    r.addHeader("Range", "bytes=-4096");
    auto got = os::httpSend(r);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->status, 206);
    EXPECT_EQ(got->body, material.substr(material.size() - 4096));

    // Without the Range header the same address gives the whole copy. Both requests come from
    // loopback, so the first answer's place must be free again by now.
    r.headers.clear();
    auto whole = os::httpSend(r);
    ASSERT_TRUE(whole);
    EXPECT_EQ(os::hex(os::md5(whole->body)), id.substr(0, 32));

    // The sender's address now comes from the real connection, and as it is loopback the table is
    // given out.
    auto peers = testing_support::oneRequest("GET", base::cat("http://127.0.0.1:", *port, net::peer::kPeersPath));
    EXPECT_EQ(peers.status, 200);
    EXPECT_EQ(nlohmann::json::parse(peers.body)["self"], "10.0.0.5");
    // Has to come before the join, which otherwise waits for a Run that does not end.
    server->Stop();
    run.join();
}

}  // namespace
