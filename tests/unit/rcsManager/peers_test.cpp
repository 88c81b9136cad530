// Materials taken from the classroom's other PCs: real HTTP servers on loopback addresses stand in
// for the origin, for the LAN program's list of peers and for the peers themselves (each on an
// address of its own in 127/8, as PCs of a room have), honest, lying, stalled or gone.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "biz/rcsManager/partialFile.h"
#include "biz/rcsManager/peers/contentId.h"
#include "biz/rcsManager/peers/peerBans.h"
#include "biz/rcsManager/peers/peerClient.h"
#include "biz/rcsManager/peers/peerStore.h"
#include "biz/rcsManager/peers/rendezvous.h"
#include "biz/rcsManager/rcsManager.h"
#include "net/peerProtocol.h"
#include "os/beneath.h"
#include "os/crypto.h"
#include "os/paths.h"
#include "support/files.h"
#include "support/logCapture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace rcsManager::peers;
using testing_support::LogCapture;
using testing_support::readFile;

namespace {

std::string content(size_t size, int seed = 0) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = char((i * 131 + size_t(seed)) ^ (i >> 11));
    return s;
}

std::string md5Hex(const std::string& s) { return os::hex(os::md5(s)); }

ContentId idOf(const std::string& body) { return ContentId{md5Hex(body), body.size(), "\"" + md5Hex(body) + "\""}; }

// Serves body from a content provider of known length (ranges as the library gives them), counts
// the body bytes it sends, and can stop sending after stallAfter bytes until released.
struct Body {
    std::string bytes;
    std::atomic<uint64_t> sent{0};
    size_t stallAfter = SIZE_MAX;
    bool trickle = false;  // two bytes at a time, half a second apart, as a slow device sends
    bool hangUp = false;   // at stallAfter the connection is closed instead
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    void release() {
        std::lock_guard lk(m);
        released = true;
        cv.notify_all();
    }
    // counted: whether the bytes count as sent (a probe of the first byte does not).
    void serve(httplib::Response& res, bool counted = true) {
        res.set_content_provider(bytes.size(), "application/octet-stream", [this, counted](size_t off, size_t len, httplib::DataSink& sink) {
            if (off >= stallAfter) {
                if (hangUp) return false;
                std::unique_lock lk(m);
                cv.wait(lk, [&] { return released; });
                return false;
            }
            size_t n = std::min({len, size_t(trickle ? 2 : 64 * 1024), stallAfter - off});
            if (trickle) {
                std::unique_lock lk(m);
                if (cv.wait_for(lk, 500ms, [&] { return released; })) return false;
            }
            if (!sink.write(bytes.data() + off, n)) return false;
            if (counted) sent += n;
            return true;
        });
    }
};

class Server {
public:
    explicit Server(const std::string& addr) : addr_(addr) {}
    ~Server() { stop(); }
    void start() {
        port_ = srv_.bind_to_any_port(addr_);
        if (port_ <= 0) throw std::runtime_error("cannot bind " + addr_);
        th_ = std::thread([this] { srv_.listen_after_bind(); });
        // A stop before the accept loop runs would not end it.
        while (!srv_.is_running()) std::this_thread::yield();
    }
    void stop() {
        srv_.stop();
        if (th_.joinable()) th_.join();
    }
    httplib::Server& srv() { return srv_; }
    uint16_t port() const { return uint16_t(port_); }
    const std::string& addr() const { return addr_; }

private:
    std::string addr_;
    httplib::Server srv_;
    std::thread th_;
    int port_ = 0;
};

// The origin: one material with a tag of its own choosing.
struct Origin {
    Body body;
    std::string etag;
    Server s{"127.0.0.1"};
    std::atomic<int> rangeFrom{-1};
    bool refuseHead = false;  // as an address signed for GET alone
    Origin(std::string bytes, std::optional<std::string> tag = std::nullopt) {
        body.bytes = std::move(bytes);
        etag = tag ? *tag : "\"" + md5Hex(body.bytes) + "\"";
        s.srv().Get("/m/clip.mp4", [this](const httplib::Request& req, httplib::Response& res) {
            if (req.method == "HEAD" && refuseHead) {
                res.status = 403;
                return;
            }
            if (!etag.empty()) res.set_header("ETag", etag);
            auto r = req.get_header_value("Range");
            if (r.starts_with("bytes=") && r != "bytes=0-0") rangeFrom = std::stoi(r.substr(6));
            body.serve(res, r != "bytes=0-0");
        });
        s.start();
    }
    std::string url() const { return base::cat("http://127.0.0.1:", s.port(), "/m/clip.mp4"); }
};

// One PC of the room as its LAN program shows it to the others.
struct FakePeer {
    // Growing: a 404 whose progress grows by growBy at every request, past any length.
    enum class Mode { Holds, Fetching, NotStarted, Busy, Growing };
    Server s;
    Body body;
    std::atomic<Mode> mode{Mode::Holds};
    std::atomic<uint64_t> progress{0};
    uint64_t growBy = 100000;
    std::atomic<int> asked{0};
    std::function<void()> onAsked;  // set before the first request
    explicit FakePeer(const std::string& addr, Mode m = Mode::Holds, std::string bytes = {}) : s(addr), mode(m) {
        body.bytes = std::move(bytes);
        s.srv().Get(R"(/content/(.+))", [this](const httplib::Request&, httplib::Response& res) {
            ++asked;
            if (onAsked) onAsked();
            switch (mode.load()) {
                case Mode::Holds: return body.serve(res);
                case Mode::Growing: progress += growBy; [[fallthrough]];
                case Mode::Fetching:
                    res.status = 404;
                    res.set_header(std::string(net::peer::kProgressHeader), std::to_string(progress.load()));
                    return;
                case Mode::NotStarted: res.status = 404; return;
                case Mode::Busy: res.status = 503; return;
            }
        });
        s.start();
    }
};

// The LAN program's loopback list.
// With a secret it proves itself as the agent's own LAN program does; without one it is any
// program that holds the port.
struct PeerList {
    Server s{"127.0.0.1"};
    std::mutex m;
    nlohmann::json doc = {{"self", "127.0.0.1"}, {"peers", nlohmann::json::array()}};
    std::string secret;
    std::atomic<int> asked{0};
    PeerList() {
        s.srv().Get(std::string(net::peer::kPeersPath), [this](const httplib::Request& req, httplib::Response& res) {
            ++asked;
            std::lock_guard lk(m);
            const std::string body = doc.dump();
            if (!secret.empty())
                res.set_header(std::string(net::peer::kProofHeader),
                               net::peer::peersProof(secret, req.get_header_value(std::string(net::peer::kNonceHeader)), body));
            res.set_content(body, "application/json");
        });
        s.start();
    }
    void add(const std::string& addr, uint16_t port) {
        std::lock_guard lk(m);
        doc["peers"].push_back({{"addr", addr}, {"port", port}});
    }
    void set(const std::string& key, nlohmann::json value) {
        std::lock_guard lk(m);
        doc[key] = std::move(value);
    }
    PeerOptions options() const {
        PeerOptions o;
        o.port = s.port();
        o.firstByte = 300ms;
        o.progress = 300ms;
        o.connect = 500ms;
        o.poll = 20ms;
        o.loopbackPeers = true;
        return o;
    }
};

fs::path freshRoot() {
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    fs::path root = fs::temp_directory_path() /
                    base::cat("halden-peers-", std::chrono::steady_clock::now().time_since_epoch().count(), "-", info->name());
    fs::remove_all(root);
    return root;
}

os::BeneathRoot held(const fs::path& root) {
    auto r = os::BeneathRoot::Open(os::fromPath(root));
    if (!r) throw std::runtime_error(r.error().text);
    (void)os::makeFolderBeneath(*r, kStoreFolder);
    return std::move(*r);
}

// An address in 127/8 that ranks above or below this PC ("127.0.0.1") for id, from 127.0.0.2 on.
std::string addrRanked(const ContentId& id, bool aboveSelf, int skip = 0) {
    for (int i = 2; i < 250; ++i) {
        std::string a = base::cat("127.0.0.", i);
        auto r = rankForContent(id.text(), {"127.0.0.1", a});
        if ((r.front() == a) == aboveSelf && skip-- == 0) return a;
    }
    throw std::runtime_error("no address ranks so");
}

}  // namespace

TEST(PeerContentId, OnlyAStrongMd5TagWithTheLengthIsShared) {
    const std::string md5 = "0123456789abcdef0123456789ABCDEF";
    struct Case {
        int status;
        os::HttpHeaders headers;
        std::optional<std::string> want;
    } cases[] = {
        {206, {{"ETag", "\"" + md5 + "\""}, {"Content-Range", "bytes 0-0/1000"}}, "0123456789abcdef0123456789abcdef-1000"},
        {206, {{"etag", md5}, {"Content-Range", "bytes 0-0/7"}}, "0123456789abcdef0123456789abcdef-7"},
        {200, {{"ETag", "\"" + md5 + "\""}, {"Content-Length", "12"}}, "0123456789abcdef0123456789abcdef-12"},
        {206, {{"ETag", "W/\"" + md5 + "\""}, {"Content-Range", "bytes 0-0/1000"}}, std::nullopt},
        {206, {{"ETag", "\"" + md5 + "-3\""}, {"Content-Range", "bytes 0-0/1000"}}, std::nullopt},
        {206, {{"ETag", "\"" + md5.substr(1) + "\""}, {"Content-Range", "bytes 0-0/1000"}}, std::nullopt},
        {206, {{"ETag", "\"" + md5.substr(1) + "g\""}, {"Content-Range", "bytes 0-0/1000"}}, std::nullopt},
        {206, {{"ETag", "\"" + md5}, {"Content-Range", "bytes 0-0/1000"}}, std::nullopt},
        {206, {{"Content-Range", "bytes 0-0/1000"}}, std::nullopt},
        {206, {{"ETag", md5}, {"Content-Range", "bytes 0-0/*"}}, std::nullopt},
        {200, {{"ETag", md5}}, std::nullopt},
        {404, {{"ETag", md5}, {"Content-Length", "12"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto id = shareableId(c.status, c.headers);
        std::string shown = c.headers.empty() ? "" : c.headers[0].second;
        ASSERT_EQ(id.has_value(), c.want.has_value()) << c.status << " " << shown;
        if (id) {
            EXPECT_EQ(id->text(), *c.want);
            EXPECT_TRUE(isContentIdText(id->text()));
        }
    }
    for (const char* bad : {"", "0123-5", "0123456789abcdef0123456789ABCDEF-5", "0123456789abcdef0123456789abcdef-05",
                            "0123456789abcdef0123456789abcdef-", "0123456789abcdef0123456789abcdef-5/..", "../x"})
        EXPECT_FALSE(isContentIdText(bad)) << bad;
}

// The origin's validator comes from a HEAD, or from the first byte where HEAD is refused.
TEST(PeerContentId, TheProbeTakesTheFirstByteWhereHeadIsRefused) {
    const std::string bytes = content(4096);
    for (bool refuse : {false, true}) {
        Origin origin(bytes);
        origin.refuseHead = refuse;
        auto id = probeOrigin(origin.url());
        ASSERT_TRUE(id) << id.error().text;
        ASSERT_TRUE(*id) << refuse;
        EXPECT_EQ((*id)->text(), idOf(bytes).text()) << refuse;
    }
    Origin weak(bytes, "W/\"" + md5Hex(bytes) + "\"");
    auto none = probeOrigin(weak.url());
    ASSERT_TRUE(none) << none.error().text;
    EXPECT_FALSE(*none);
}

TEST(PeerRendezvous, EveryPcPicksTheSameFetcherAndALeavingPcMovesOnlyItsOwn) {
    std::vector<std::string> room;
    for (int i = 1; i <= 40; ++i) room.push_back(base::cat("10.0.0.", i));
    std::map<std::string, int> wins;
    for (int n = 0; n < 400; ++n) {
        std::string id = base::cat(md5Hex(std::to_string(n)), "-", n);
        auto ranked = rankForContent(id, room);
        std::vector<std::string> reversed(room.rbegin(), room.rend());
        ASSERT_EQ(rankForContent(id, reversed), ranked);
        ++wins[ranked.front()];
        // Another PC leaving does not move the fetcher; the fetcher leaving hands over to the next.
        auto without = room;
        std::erase(without, ranked.back());
        EXPECT_EQ(rankForContent(id, without).front(), ranked.front());
        without = room;
        std::erase(without, ranked.front());
        EXPECT_EQ(rankForContent(id, without).front(), ranked[1]);
    }
    // The materials spread over the room rather than fall on one PC.
    EXPECT_GT(wins.size(), 30u);
    for (const auto& [addr, n] : wins) EXPECT_LT(n, 40) << addr;
}

TEST(PeerBans, ARefusedPeerIsAskedAgainAfterTheBan) {
    auto t = PeerBans::Clock::now();
    PeerBans bans(10min, [&] { return t; });
    bans.ban("10.0.0.7");
    EXPECT_TRUE(bans.banned("10.0.0.7"));
    EXPECT_FALSE(bans.banned("10.0.0.8"));
    t += 9min + 59s;
    EXPECT_EQ(bans.list(), std::vector<std::string>{"10.0.0.7"});
    t += 1s;
    EXPECT_FALSE(bans.banned("10.0.0.7"));
    EXPECT_TRUE(bans.list().empty());
}

// A peer that holds a verified copy gives it; the origin sends no body at all.
TEST(PeerFetch, APeerWithTheCopyGivesItAndTheOriginSendsNothing) {
    const std::string bytes = content(3 * 1024 * 1024 + 17);
    Origin origin(bytes);
    PeerList list;
    ContentId id = idOf(bytes);
    FakePeer holder(addrRanked(id, false), FakePeer::Mode::Holds, bytes);
    list.add(holder.s.addr(), holder.s.port());
    fs::path root = freshRoot();
    auto r = held(root);
    PeerClient pc(list.options());
    auto got = pc.Obtain(id, origin.url(), r);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->fromPeers, bytes.size());
    EXPECT_EQ(got->fromOrigin, 0u);
    EXPECT_EQ(origin.body.sent.load(), 0u);
    EXPECT_TRUE(readFile(root / kStoreFolder / id.text()) == bytes);
    EXPECT_FALSE(fs::exists(root / kStoreFolder / (id.text() + ".part")));
}

// Lying peers: bytes that differ, more bytes than the material has, a range that is not the one
// asked for. Each is refused for ten minutes, no altered byte takes the copy's name, and the
// material comes from the origin.
TEST(PeerFetch, APeerWhoseBytesFailIsRefusedAndTheOriginGivesTheMaterial) {
    const std::string bytes = content(1024 * 1024 + 3);
    auto altered = bytes;
    altered[altered.size() / 2] ^= 1;
    struct Case {
        const char* what;
        std::string served;
        uint64_t fromOrigin;  // the last byte of the short copy comes from the origin before the check
    } cases[] = {
        {"one byte altered", altered, bytes.size()},
        {"longer", bytes + "tail", bytes.size()},
        {"altered and one byte short", altered.substr(0, bytes.size() - 1), bytes.size() + 1},
    };
    for (const auto& c : cases) {
        Origin origin(bytes);
        PeerList list;
        ContentId id = idOf(bytes);
        FakePeer liar(addrRanked(id, false), FakePeer::Mode::Holds, c.served);
        list.add(liar.s.addr(), liar.s.port());
        fs::path root = freshRoot();
        auto r = held(root);
        LogCapture log;
        PeerClient pc(list.options());
        auto got = pc.Obtain(id, origin.url(), r);
        ASSERT_TRUE(got) << c.what << ": " << got.error().text;
        EXPECT_TRUE(readFile(root / kStoreFolder / id.text()) == bytes) << c.what;
        EXPECT_EQ(got->fromOrigin, c.fromOrigin) << c.what;
        EXPECT_EQ(origin.body.sent.load(), c.fromOrigin) << c.what;
        EXPECT_TRUE(pc.bans().banned(liar.s.addr())) << c.what;
        EXPECT_TRUE(log.has("peer " + liar.s.addr() + " refused for 10 minutes:")) << c.what << log.text();
    }
}

// This PC waits while the fetcher the room agreed on downloads, then takes the copy from it: the
// origin is asked by nobody here.
TEST(PeerFetch, ThePcsWaitForTheFetcherAndTakeItsCopy) {
    const std::string bytes = content(512 * 1024);
    Origin origin(bytes);
    PeerList list;
    ContentId id = idOf(bytes);
    FakePeer fetcher(addrRanked(id, true), FakePeer::Mode::NotStarted, bytes);
    list.add(fetcher.s.addr(), fetcher.s.port());
    fs::path root = freshRoot();
    auto r = held(root);
    // Deadlines far beyond the steps of the fetcher, which follow this PC's requests.
    PeerOptions opt = list.options();
    opt.firstByte = opt.progress = 10s;
    PeerClient pc(opt);
    std::thread fetching([&] {
        // The fetcher starts, moves on, and has its copy: each step once this PC has seen the last.
        auto waitAsked = [&](int n) {
            while (fetcher.asked.load() < n) std::this_thread::yield();
        };
        waitAsked(2);
        fetcher.progress = 1000;
        fetcher.mode = FakePeer::Mode::Fetching;
        int seen = fetcher.asked.load();
        waitAsked(seen + 2);
        fetcher.progress = 200000;
        seen = fetcher.asked.load();
        waitAsked(seen + 2);
        fetcher.mode = FakePeer::Mode::Holds;
    });
    auto got = pc.Obtain(id, origin.url(), r);
    fetching.join();
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->fromPeers, bytes.size());
    EXPECT_EQ(origin.body.sent.load(), 0u);
    EXPECT_TRUE(readFile(root / kStoreFolder / id.text()) == bytes);
}

// A fetcher that never starts, stops making progress, is gone, or stops sending half-way is passed
// over after its deadline; the bytes already taken stay and only the rest comes from the origin.
TEST(PeerFetch, AStalledOrVanishedFetcherIsPassedOverAndThePartIsKept) {
    const std::string bytes = content(2 * 1024 * 1024);
    const size_t half = bytes.size() / 2;
    struct Case {
        const char* what;
        FakePeer::Mode mode;
        size_t stallAfter;  // Holds: bytes sent before the stall
        bool gone;
    } cases[] = {
        {"never starts", FakePeer::Mode::NotStarted, 0, false},
        {"no progress", FakePeer::Mode::Fetching, 0, false},
        {"gone", FakePeer::Mode::Holds, 0, true},
        {"stops half-way", FakePeer::Mode::Holds, half, false},
    };
    for (const auto& c : cases) {
        Origin origin(bytes);
        PeerList list;
        ContentId id = idOf(bytes);
        auto fetcher = std::make_unique<FakePeer>(addrRanked(id, true), c.mode, bytes);
        fetcher->progress = 4096;
        fetcher->body.stallAfter = c.stallAfter ? c.stallAfter : SIZE_MAX;
        list.add(fetcher->s.addr(), fetcher->s.port());
        if (c.gone) fetcher->s.stop();
        fs::path root = freshRoot();
        auto r = held(root);
        LogCapture log;
        PeerClient pc(list.options());
        auto got = pc.Obtain(id, origin.url(), r);
        fetcher->body.release();
        ASSERT_TRUE(got) << c.what << ": " << got.error().text;
        EXPECT_TRUE(readFile(root / kStoreFolder / id.text()) == bytes) << c.what;
        EXPECT_TRUE(log.has("peer " + fetcher->s.addr() + " passed over for " + id.text())) << c.what << log.text();
        EXPECT_EQ(got->fromPeers, c.stallAfter) << c.what;
        EXPECT_EQ(got->fromOrigin, bytes.size() - c.stallAfter) << c.what;
        EXPECT_EQ(origin.body.sent.load(), bytes.size() - c.stallAfter) << c.what;
        if (c.stallAfter) {
            EXPECT_EQ(origin.rangeFrom.load(), int(c.stallAfter)) << c.what;
        }
        EXPECT_FALSE(pc.bans().banned(fetcher->s.addr())) << c.what;
    }
}

// The fetcher stops half-way and the next in rank takes over, but that one is still waiting out the
// first itself: its progress stands still for longer than the progress deadline. It gets the
// start's deadline of its own, so the room's copy still comes from it and the origin is not asked
// by a second PC.
TEST(PeerFetch, AFetcherTakingOverFromOneThatStoppedHasTheStartsTimeOfItsOwn) {
    const std::string bytes = content(2 * 1024 * 1024);
    const size_t half = bytes.size() / 2;
    Origin origin(bytes);
    PeerList list;
    ContentId id = idOf(bytes);
    std::string firstAddr = addrRanked(id, true, 0), secondAddr = addrRanked(id, true, 1);
    if (rankForContent(id.text(), {firstAddr, secondAddr}).front() != firstAddr) std::swap(firstAddr, secondAddr);
    FakePeer first(firstAddr, FakePeer::Mode::Holds, bytes);
    first.body.stallAfter = half;
    FakePeer second(secondAddr, FakePeer::Mode::Fetching, bytes);
    second.progress = half;
    list.add(first.s.addr(), first.s.port());
    list.add(second.s.addr(), second.s.port());
    fs::path root = freshRoot();
    auto r = held(root);
    PeerOptions opt = list.options();  // progress: 300 ms
    opt.firstByte = 20s;
    LogCapture log;
    PeerClient pc(opt);
    std::atomic<bool> obtained{false};
    std::thread takingOver([&] {
        // The second is asked at most once before this PC passes over the first (in the first
        // look round the room); from its third request on it is the fetcher waited on. It stands
        // still for 30 of this PC's polls (600 ms at least), then moves on and has its copy.
        auto waitAsked = [&](int n) {
            while (second.asked.load() < n && !obtained) std::this_thread::yield();
        };
        waitAsked(3);
        waitAsked(second.asked.load() + 30);
        second.progress = half + 4096;
        waitAsked(second.asked.load() + 2);
        second.mode = FakePeer::Mode::Holds;
    });
    auto got = pc.Obtain(id, origin.url(), r);
    obtained = true;
    first.body.release();
    takingOver.join();
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_TRUE(readFile(root / kStoreFolder / id.text()) == bytes);
    EXPECT_FALSE(log.has("peer " + second.s.addr() + " passed over")) << log.text();
    EXPECT_EQ(origin.body.sent.load(), 0u);
    EXPECT_EQ(got->fromPeers, bytes.size());
}

// Through the download of a job: a shared material lands in its key folder and in the store; the
// next job of the same content takes the verified copy, and a copy altered on the disk is found
// out and fetched again. A material whose origin does not vouch for it, or whose tag is not the
// MD5 of its bytes, is downloaded as before and never enters the store.
TEST(PeerFetch, JobsStoreSharedMaterialsAndOthersAsBefore) {
    const std::string bytes = content(700 * 1024);
    PeerList list;
    {
        Origin origin(bytes);
        fs::path root = freshRoot();
        auto r = held(root);
        PeerClient pc(list.options());
        LogCapture log;
        ASSERT_TRUE(rcsManager::saveFile({origin.url(), "ch-co"}, r, nullptr, &pc));
        EXPECT_TRUE(readFile(root / "ch-co" / "clip.mp4") == bytes);
        EXPECT_FALSE(fs::exists(root / "ch-co" / rcsManager::partName("clip.mp4")));
        ContentId id = idOf(bytes);
        EXPECT_TRUE(readFile(root / kStoreFolder / id.text()) == bytes);
        EXPECT_TRUE(log.has("material clip.mp4 from the origin: " + std::to_string(bytes.size()) + " bytes")) << log.text();

        ASSERT_TRUE(rcsManager::saveFile({origin.url(), "ch2-co"}, r, nullptr, &pc));
        EXPECT_TRUE(readFile(root / "ch2-co" / "clip.mp4") == bytes);
        EXPECT_EQ(origin.body.sent.load(), bytes.size());

        auto altered = bytes;
        altered[10] ^= 0x20;
        testing_support::writeFile(root / kStoreFolder / id.text(), altered);
        ASSERT_TRUE(rcsManager::saveFile({origin.url(), "ch3-co"}, r, nullptr, &pc));
        EXPECT_TRUE(readFile(root / "ch3-co" / "clip.mp4") == bytes);
        EXPECT_TRUE(readFile(root / kStoreFolder / id.text()) == bytes);
        EXPECT_TRUE(log.has("verified copy " + id.text() + " removed:")) << log.text();
        auto report = pc.Report();
        ASSERT_EQ(report["materials"].size(), 3u) << report.dump();
        EXPECT_EQ(report["materials"][0]["source"], "origin");
        EXPECT_EQ(report["materials"][1]["source"], "store");
        EXPECT_EQ(report["materials"][2]["fromOrigin"], bytes.size());
    }
    for (const char* tag : {"W/\"0123456789abcdef0123456789abcdef\"", "\"0123456789abcdef0123456789abcdef\"", "\"abc-2\"", ""}) {
        Origin origin(bytes, tag);
        fs::path root = freshRoot();
        auto r = held(root);
        PeerClient pc(list.options());
        ASSERT_TRUE(rcsManager::saveFile({origin.url(), "ch-co"}, r, nullptr, &pc)) << tag;
        EXPECT_TRUE(readFile(root / "ch-co" / "clip.mp4") == bytes) << tag;
        EXPECT_TRUE(fs::is_empty(root / kStoreFolder)) << tag;
        EXPECT_TRUE(pc.Report()["materials"].empty()) << tag;
    }
}

namespace {

// Ends a fetch that would otherwise wait for ever, so that a fault fails the test instead of
// hanging it.
class Watchdog {
public:
    Watchdog(PeerClient& pc, std::chrono::seconds limit)
        : th_([&pc, limit, this] {
              std::unique_lock lk(m_);
              if (!cv_.wait_for(lk, limit, [this] { return done_; })) pc.Stop();
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lk(m_);
            done_ = true;
        }
        cv_.notify_all();
        th_.join();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread th_;
};

}  // namespace

// Hostile devices of the room cost a bounded time, never the material: each row ends with the
// checked copy within the room's time (the start's wait plus the length at the floor rate) and a
// little more, and with at most the WAN bytes the row allows.
TEST(PeerHostile, EveryRowEndsWithTheMaterialWithinTheBound) {
    const std::string bytes = content(1024 * 1024 + 5);
    const ContentId id = idOf(bytes);
    auto altered = bytes;
    altered[bytes.size() / 3] ^= 4;
    struct Row {
        const char* what;
        // Makes the room's peers (kept alive by the row) and lists them.
        std::function<std::vector<std::unique_ptr<FakePeer>>(PeerList&)> room;
        uint64_t maxFromOrigin;
        std::vector<int> refused;      // indexes of the peers that must be refused
        std::vector<int> notRefused;  // and of those that must not be
    };
    auto fetcherThat = [&](FakePeer::Mode mode, std::string served = {}) {
        return [=, &id, &bytes](PeerList& list) {
            std::vector<std::unique_ptr<FakePeer>> peers;
            peers.push_back(std::make_unique<FakePeer>(addrRanked(id, true), mode, served.empty() ? bytes : served));
            list.add(peers[0]->s.addr(), peers[0]->s.port());
            return peers;
        };
    };
    Row rows[] = {
        {"a fetcher whose progress grows past the length", fetcherThat(FakePeer::Mode::Growing), bytes.size(), {}, {0}},
        {"a fetcher that is always busy", fetcherThat(FakePeer::Mode::Busy), bytes.size(), {}, {0}},
        {"a holder that trickles two bytes a second",
         [&](PeerList& list) {
             auto peers = fetcherThat(FakePeer::Mode::Holds)(list);
             peers[0]->body.trickle = true;
             return peers;
         },
         bytes.size(), {}, {0}},
        {"wrong bytes from three addresses",
         [&](PeerList& list) {
             std::vector<std::unique_ptr<FakePeer>> peers;
             for (int i = 0; i < 3; ++i) {
                 peers.push_back(std::make_unique<FakePeer>(addrRanked(id, false, i), FakePeer::Mode::Holds, altered));
                 list.add(peers.back()->s.addr(), peers.back()->s.port());
             }
             return peers;
         },
         bytes.size(), {0, 1, 2}, {}},
        // The liar gives the first half and stops; an honest holder, listed only then, gives the
        // rest with a range. Either may be at fault: neither is refused, and the next copy comes
        // whole from one source, the honest holder.
        {"half a copy of wrong bytes before the honest holder",
         [&](PeerList& list) {
             std::vector<std::unique_ptr<FakePeer>> peers;
             peers.push_back(std::make_unique<FakePeer>(addrRanked(id, false, 0), FakePeer::Mode::Holds, altered));
             peers.push_back(std::make_unique<FakePeer>(addrRanked(id, false, 1), FakePeer::Mode::Holds, bytes));
             peers[0]->body.stallAfter = bytes.size() / 2;
             peers[0]->body.hangUp = true;
             peers[0]->onAsked = [&list, honest = peers[1].get()] { list.add(honest->s.addr(), honest->s.port()); };
             list.add(peers[0]->s.addr(), peers[0]->s.port());
             return peers;
         },
         0, {}, {0, 1}},
    };
    for (auto& row : rows) {
        Origin origin(bytes);
        PeerList list;
        auto peers = row.room(list);
        fs::path root = freshRoot();
        auto r = held(root);
        PeerOptions opt = list.options();
        opt.rateWindow = 1s;
        LogCapture log;
        PeerClient pc(opt);
        const auto bound = opt.firstByte + std::chrono::milliseconds(bytes.size() * 1000 / opt.floorRate) + opt.rateWindow + 3s;
        const auto t0 = std::chrono::steady_clock::now();
        base::Result<Sources> got = base::fail("not run");
        {
            Watchdog dog(pc, 30s);
            got = pc.Obtain(id, origin.url(), r);
        }
        const auto took = std::chrono::steady_clock::now() - t0;
        for (auto& p : peers) p->body.release();
        EXPECT_TRUE(got) << row.what << ": " << (got ? "" : got.error().text) << log.text();
        if (!got) continue;
        EXPECT_TRUE(readFile(root / kStoreFolder / id.text()) == bytes) << row.what;
        EXPECT_LE(took, bound) << row.what << ": took "
                               << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        EXPECT_LE(origin.body.sent.load(), row.maxFromOrigin) << row.what;
        for (int i : row.refused) EXPECT_TRUE(pc.bans().banned(peers[size_t(i)]->s.addr())) << row.what << " " << i;
        for (int i : row.notRefused) EXPECT_FALSE(pc.bans().banned(peers[size_t(i)]->s.addr())) << row.what << " " << i;
    }
}

// The copy that passed names its own sources: a peer whose bytes were thrown away is not among
// them, and the bytes said to come from peers are those of the copy, not of every try.
TEST(PeerHostile, TheLogNamesThePeersOfTheCopyThatPassed) {
    const std::string bytes = content(600 * 1024);
    const ContentId id = idOf(bytes);
    auto altered = bytes;
    altered[100] ^= 1;
    Origin origin(bytes);
    PeerList list;
    FakePeer liar(addrRanked(id, false, 0), FakePeer::Mode::Holds, altered);
    FakePeer honest(addrRanked(id, false, 1), FakePeer::Mode::Holds, bytes);
    list.add(liar.s.addr(), liar.s.port());
    // The honest holder is listed once the liar has been asked, so the liar's copy comes first.
    liar.onAsked = [&] {
        if (liar.asked == 1) list.add(honest.s.addr(), honest.s.port());
    };
    fs::path root = freshRoot();
    auto r = held(root);
    LogCapture log;
    PeerClient pc(list.options());
    ASSERT_TRUE(rcsManager::saveFile({origin.url(), "ch-co"}, r, nullptr, &pc)) << log.text();
    EXPECT_TRUE(readFile(root / "ch-co" / "clip.mp4") == bytes);
    EXPECT_TRUE(log.has("material clip.mp4 from peer " + honest.s.addr() + ": " + std::to_string(bytes.size()) + " bytes\n"))
        << log.text();
    auto m = pc.Report()["materials"].back();
    EXPECT_EQ(m["peers"], nlohmann::json::array({honest.s.addr()})) << m.dump();
}

// Who answers on the LAN program's port is heard only when it proves the agent's secret, and only
// the room's own addresses are taken from it, each on the configured port. A program of another
// local user that holds the port, or a list that names addresses outside the room, costs nothing:
// the material comes from the origin and no named peer is asked.
TEST(PeerHostile, TheListIsTakenOnlyFromTheAgentsOwnLanProgramAndOnlyForTheRoom) {
    const std::string bytes = content(300 * 1024);
    const ContentId id = idOf(bytes);
    struct Case {
        const char* what;
        std::string listSecret;  // what the listener on the port knows
        bool loopbackPeers;      // the test switch that takes loopback peers with ports of their own
        bool fromPeer;
        bool squatter;  // logged as not this PC's LAN program
    } cases[] = {
        {"the agent's own program", "s3cret", true, true, false},
        {"a squatter without the secret", "", true, false, true},
        {"a squatter with another secret", "guess", true, false, true},
        {"loopback and other ports are not the room", "s3cret", false, false, false},
    };
    for (const auto& c : cases) {
        Origin origin(bytes);
        PeerList list;
        list.secret = c.listSecret;
        FakePeer holder(addrRanked(id, false), FakePeer::Mode::Holds, bytes);
        list.add(holder.s.addr(), holder.s.port());
        list.add("8.8.8.8", holder.s.port());
        fs::path root = freshRoot();
        auto r = held(root);
        PeerOptions opt = list.options();
        opt.secret = "s3cret";
        opt.loopbackPeers = c.loopbackPeers;
        LogCapture log;
        PeerClient pc(opt);
        auto got = pc.Obtain(id, origin.url(), r);
        ASSERT_TRUE(got) << c.what << ": " << got.error().text;
        EXPECT_TRUE(readFile(root / kStoreFolder / id.text()) == bytes) << c.what;
        EXPECT_EQ(holder.asked.load() > 0, c.fromPeer) << c.what;
        EXPECT_EQ(origin.body.sent.load(), c.fromPeer ? 0u : bytes.size()) << c.what;
        EXPECT_EQ(log.has("is not this PC's halden-peer"), c.squatter) << c.what << log.text();
    }
}

// A LAN program that has not listened to the room for a period yet may know no peer: this PC,
// alone in its list and so first in rank, waits for the room instead of fetching; the fetcher
// the room agrees on then gives the copy.
TEST(PeerHostile, APcThatHasNotHeardTheRoomYetWaitsBeforeItFetches) {
    const std::string bytes = content(200 * 1024);
    const ContentId id = idOf(bytes);
    Origin origin(bytes);
    PeerList list;
    list.set("settled", false);
    FakePeer holder(addrRanked(id, true), FakePeer::Mode::Holds, bytes);
    fs::path root = freshRoot();
    auto r = held(root);
    PeerOptions opt = list.options();
    opt.firstByte = 10s;
    PeerClient pc(opt);
    std::atomic<bool> obtained{false};
    std::thread room([&] {
        // The room is heard after a few of this PC's looks.
        while (list.asked.load() < 5 && !obtained) std::this_thread::yield();
        list.add(holder.s.addr(), holder.s.port());
        list.set("settled", true);
    });
    base::Result<Sources> got = base::fail("not run");
    {
        Watchdog dog(pc, 30s);
        got = pc.Obtain(id, origin.url(), r);
    }
    obtained = true;
    room.join();
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(origin.body.sent.load(), 0u);
    EXPECT_EQ(got->fromPeers, bytes.size());
}

// An origin whose tags of 32 hex digits are not the MD5s of its materials is found out once; its
// next materials are not shared meanwhile, and cost one download each rather than two.
TEST(PeerHostile, AnOriginWhoseTagsAreNotMd5sIsRemembered) {
    const std::string bytes = content(100 * 1024);
    Origin origin(bytes, "\"0123456789abcdef0123456789abcdef\"");
    PeerList list;
    fs::path root = freshRoot();
    auto r = held(root);
    PeerClient pc(list.options());
    LogCapture log;
    ASSERT_TRUE(rcsManager::saveFile({origin.url(), "ch-co"}, r, nullptr, &pc));
    const uint64_t first = origin.body.sent.load();
    EXPECT_EQ(first, 2 * bytes.size());
    EXPECT_TRUE(log.has("not shared:")) << log.text();
    ASSERT_TRUE(rcsManager::saveFile({origin.url(), "ch2-co"}, r, nullptr, &pc));
    EXPECT_TRUE(readFile(root / "ch2-co" / "clip.mp4") == bytes);
    EXPECT_EQ(origin.body.sent.load() - first, bytes.size());
}
