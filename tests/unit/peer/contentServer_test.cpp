#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <filesystem>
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

std::string idOf(const std::string& body) { return base::cat(os::hex(os::md5(body)), "-", body.size()); }

std::string bytes(size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = char(g());
    return s;
}

std::string upper(std::string s) {
    for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string readAll(const net::LocalResponse& r) {
    if (!r.stream) return r.body;
    std::string out;
    while (out.size() < r.stream->size) {
        auto piece = r.stream->read(out.size(), size_t(r.stream->size - out.size()));
        if (piece.empty()) break;
        out.append(piece);
    }
    return out;
}

net::LocalRequest get(const std::string& path, const std::string& from = "10.0.0.9") {
    net::LocalRequest q;
    q.method = "GET";
    q.path = path;
    q.remoteAddr = from;
    return q;
}

struct ContentServerTest : ::testing::Test {
    fs::path store = fs::temp_directory_path() / ("halden-peerstore-" + std::to_string(std::random_device{}()));
    peer::PeerTable table{45s};
    std::atomic<bool> battery{false};
    std::string material = bytes(300 * 1024, 1);
    std::string id = idOf(material);
    std::unique_ptr<peer::ContentServer> server;

    void SetUp() override {
        testing_support::writeFile(store / id, material);
        peer::ContentOptions o;
        o.store = store.string();
        o.maxServed = net::peer::kMaxServed;
        o.onBattery = [this] { return battery.load(); };
        o.self = [] { return std::string("10.0.0.5"); };
        server = std::make_unique<peer::ContentServer>(o, table);
    }
    void TearDown() override {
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

    auto q = get(content(id));
    q.headers.emplace_back("Range", "bytes=1000-1999");
    auto part = server->Answer(q);
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(readAll(part), material.substr(1000, 1000));

    q = get(content(id));
    q.method = "HEAD";
    auto head = server->Answer(q);
    EXPECT_EQ(head.status, 200);
    ASSERT_TRUE(head.stream);
    EXPECT_EQ(head.stream->size, material.size());
}

TEST_F(ContentServerTest, AnswersNothingButGetAndHeadOfAnIdentity) {
    // A working file, a copy whose length is not its name's, and names that are not identities.
    const std::string shortId = idOf("other material");
    testing_support::writeFile(store / shortId, "other materia");
    testing_support::writeFile(store / (idOf("x") + ".part"), "x");
    testing_support::writeFile(store.parent_path() / "outside-the-store", "secret");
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
        EXPECT_EQ(readAll(r).find("secret"), std::string::npos);
    }
    fs::remove(store.parent_path() / "outside-the-store");
}

TEST_F(ContentServerTest, AbsentCopyTellsTheProgressOfItsFetch) {
    const std::string fetching = idOf(bytes(5000, 2));
    auto r = server->Answer(get(content(fetching)));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(header(os::HttpResponse{r.status, r.headers, {}}, std::string(net::peer::kProgressHeader)), "");

    testing_support::writeFile(store / (fetching + ".part"), std::string(1234, 'a'));
    r = server->Answer(get(content(fetching)));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(header(os::HttpResponse{r.status, r.headers, {}}, std::string(net::peer::kProgressHeader)), "1234");
}

TEST_F(ContentServerTest, ThePeerTableIsForThisPcOnly) {
    auto t0 = peer::Clock::now();
    table.Heard("10.0.0.7", 25507, t0);
    table.Heard("10.0.0.6", 25508, t0);
    for (const char* local : {"127.0.0.1", "::1", "::ffff:127.0.0.1"}) {
        auto r = server->Answer(get(std::string(net::peer::kPeersPath), local));
        EXPECT_EQ(r.status, 200) << local;
        EXPECT_EQ(r.body, R"({"self":"10.0.0.5","peers":[{"addr":"10.0.0.6","port":25508},{"addr":"10.0.0.7","port":25507}]})");
    }
    for (const char* lan : {"10.0.0.6", "192.168.1.2", "::ffff:10.0.0.6", ""}) {
        auto r = server->Answer(get(std::string(net::peer::kPeersPath), lan));
        EXPECT_EQ(r.status, 403) << lan;
        EXPECT_EQ(r.body.find("10.0.0.7"), std::string::npos);
    }
}

TEST_F(ContentServerTest, NoServingOnBattery) {
    battery = true;
    EXPECT_EQ(server->Answer(get(content(id))).status, 503);
    battery = false;
    EXPECT_EQ(server->Answer(get(content(id))).status, 200);
}

// An answer holds its peer's place while it lives (the connection drops it when sent or cut).
TEST_F(ContentServerTest, ServesAtMostFourPeersAtOnce) {
    std::vector<net::LocalResponse> held;
    for (int i = 1; i <= net::peer::kMaxServed; ++i) {
        held.push_back(server->Answer(get(content(id), "10.0.0." + std::to_string(i))));
        ASSERT_EQ(held.back().status, 200);
    }
    EXPECT_EQ(server->Answer(get(content(id), "10.0.0.50")).status, 503);
    // A peer being served may ask for more (another range of the same copy).
    auto again = server->Answer(get(content(id), "10.0.0.1"));
    EXPECT_EQ(again.status, 200);
    held.erase(held.begin());
    // Still held by its second answer.
    EXPECT_EQ(server->Answer(get(content(id), "10.0.0.50")).status, 503);
    again = {};
    EXPECT_EQ(server->Answer(get(content(id), "10.0.0.50")).status, 200);
    // Answers without a body hold no place.
    held.clear();
    auto q = get(content(id), "10.0.0.60");
    q.headers.emplace_back("Range", "bytes=999999999-");
    for (int i = 0; i < 10; ++i) {
        q.remoteAddr = "10.0.0." + std::to_string(60 + i);
        held.push_back(server->Answer(q));
        EXPECT_EQ(held.back().status, 416);
    }
    EXPECT_EQ(server->Answer(get(content(id), "10.0.0.99")).status, 200);
}

TEST_F(ContentServerTest, OverTheNetworkARangeAndThePeers) {
    auto port = server->Bind("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().text;
    std::thread run([this] { server->Run(); });
    os::HttpRequest r;
    r.url = base::cat("http://127.0.0.1:", *port, content(id));
    r.addHeader("Range", "bytes=-4096");
    auto got = os::httpSend(r);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->status, 206);
    EXPECT_EQ(got->body, material.substr(material.size() - 4096));

    r.headers.clear();
    auto whole = os::httpSend(r);
    ASSERT_TRUE(whole);
    EXPECT_EQ(os::hex(os::md5(whole->body)), id.substr(0, 32));

    auto peers = testing_support::oneRequest("GET", base::cat("http://127.0.0.1:", *port, net::peer::kPeersPath));
    EXPECT_EQ(peers.status, 200);
    EXPECT_EQ(nlohmann::json::parse(peers.body)["self"], "10.0.0.5");
    server->Stop();
    run.join();
}

}  // namespace
