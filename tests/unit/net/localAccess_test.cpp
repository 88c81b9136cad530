// Who may call the local HTTP service: the Host and Origin rules on their own, then over real
// connections with the headers that a rebound page, a page of another site, a preflight and a
// native client send.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/strings.h"
#include "net/localAccess.h"
#include "net/localServer.h"
#include "os/httpClient.h"
#include "support/logCapture.h"
#include "support/oneRequest.h"

using testing_support::header;

TEST(LocalAccess, HostNamesTheLoopbackOrTheListenAddress) {
    struct Case {
        std::string host, listen;
        bool allowed;
    } cases[] = {
        {"127.0.0.1:10101", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.1", true},
        {"LocalHost:10101", "127.0.0.1", true},
        {"[::1]:10101", "127.0.0.1", true},
        {"[::1]", "127.0.0.1", true},
        {"192.168.1.5:10101", "192.168.1.5", true},
        {"192.168.1.5", "127.0.0.1", false},
        {"rebind.attacker.example:10101", "127.0.0.1", false},
        {"127.0.0.1.attacker.example", "127.0.0.1", false},
        {"localhost.:10101", "127.0.0.1", false},
        {"127.0.0.1:8080", "127.0.0.1", false},
        {"127.0.0.1:", "127.0.0.1", false},
        {"127.0.0.1:10101x", "127.0.0.1", false},
        {"[::1", "127.0.0.1", false},
        {"::1", "127.0.0.1", false},
        {"", "127.0.0.1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(net::HostAllowed(c.host, c.listen, 10101), c.allowed) << c.host << " on " << c.listen;
}

TEST(LocalAccess, CallersOfStateChangingRoutes) {
    const std::vector<std::string> none;
    const std::vector<std::string> listed{"https://class.example", "null"};
    const std::vector<std::string> every{"*"};
    struct Case {
        // Kept apart from origin because an empty header is not a missing one: the first row,
        // without Origin, passes, and the last, with an empty one, is refused.
        bool hasOrigin;
        std::string origin, site;
        // Points to one of the three lists above, so rows share them without copies.
        const std::vector<std::string>* allowed;
        bool ok;
    } cases[] = {
        {false, "", "", &none, true},                      // native client, curl
        {false, "", "none", &none, true},                  // typed into the address bar
        {false, "", "same-origin", &none, true},
        {false, "", "cross-site", &none, false},
        {false, "", "same-site", &none, false},
        {false, "", "cross-site", &every, false},          // a site must say who it is
        {true, "http://127.0.0.1:10101", "", &none, true},
        {true, "http://localhost:3000", "cross-site", &none, true},
        {true, "https://[::1]", "", &none, true},
        {true, "http://127.0.0.1.attacker.example", "", &none, false},
        {true, "file://127.0.0.1", "", &none, false},
        {true, "https://attacker.example", "cross-site", &none, false},
        {true, "https://class.example", "cross-site", &listed, true},
        {true, "https://class.example:8443", "cross-site", &listed, false},
        {true, "http://class.example", "cross-site", &listed, false},
        {true, "null", "cross-site", &none, false},
        {true, "null", "cross-site", &every, false},
        {true, "null", "cross-site", &listed, true},
        {true, "https://anyone.example", "cross-site", &every, true},
        {true, "", "", &none, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(net::CallerAllowed(c.hasOrigin, c.origin, c.site, *c.allowed), c.ok)
            << (c.hasOrigin ? c.origin : "(no Origin)") << " " << c.site;
}

TEST(LocalAccess, AllowedOriginsSetting) {
    using V = std::vector<std::string>;
    EXPECT_EQ(net::ParseOrigins(""), V{});
    EXPECT_EQ(net::ParseOrigins(" https://a.example/ , ,null,* "), (V{"https://a.example", "null", "*"}));
}

namespace {

// A service with a state-changing and a read-only route, counting the handler calls.
class Service {
public:
    // The handlers and the thread capture this, so the object must stay where it is built. Routes
    // are registered before the thread starts to serve.
    explicit Service(std::vector<std::string> allowed = {}) : s_(options(std::move(allowed))) {
        s_.Handle("/state", [this](const net::LocalRequest&, net::LocalResponse&) { ++calls; },
                  net::LocalServer::Access::changesState);
        s_.Handle("/read/*", [this](const net::LocalRequest&, net::LocalResponse& r) {
            ++calls;
            r.body = "picture";
        });
        t_ = std::thread([this] { (void)s_.ListenAndServe("127.0.0.1", 0); });
        // Port 0 lets the system choose a free port; WaitBound returns it once the server is
        // bound, so requests can follow at once.
        port = s_.WaitBound();
    }
    // Stop has to come first: join waits for ListenAndServe to return. Without the join,
    // destroying the running thread object would end the process.
    ~Service() {
        s_.Stop();
        t_.join();
    }
    // Sends one request on a connection of its own. A Host among the headers goes out in place of
    // the URL's, which is how a test connects to the loopback under another name. A failed send is
    // recorded and gives an empty response, so the remaining cases still run.
    os::HttpResponse send(const std::string& method, const std::string& path, const os::HttpHeaders& headers) {
        os::HttpRequest r;
        r.method = method;
        r.url = base::cat("http://127.0.0.1:", port, path);
        for (const auto& [n, v] : headers) r.addHeader(n, v);
        r.closeConnection = true;
        auto res = os::httpSend(r);
        EXPECT_TRUE(res) << res.error().text;
        return res ? *res : os::HttpResponse{};
    }

    // Atomic because handlers count on the server's threads while the test reads it.
    std::atomic<int> calls{0};
    int port = 0;

private:
    // Static because it runs in the initializer list, before s_ exists.
    static net::LocalServerOptions options(std::vector<std::string> allowed) {
        net::LocalServerOptions o;
        o.allowedOrigins = std::move(allowed);
        return o;
    }
    net::LocalServer s_;
    std::thread t_;
};

}  // namespace

// The Host rule comes before routing, so a wrong name gets 403 even where no route exists. The
// Origin rules then guard only /state. A foreign page may load /read/x, but the answer carries no
// Access-Control-Allow-Origin, so a browser keeps the content from its script.
TEST(LocalAccess, RequestsOverTheNetwork) {
    // Declared before the service, so it is destroyed after the server thread has been joined and
    // covers everything that thread logs.
    testing_support::LogCapture log;
    Service svc({"https://class.example"});
    const std::string self = base::cat("127.0.0.1:", svc.port);
    struct Case {
        std::string name, method, path;
        os::HttpHeaders headers;
        int status;
        // Whether the route's handler ran. A listed preflight is answered with 204 without it,
        // while a preflight to the read-only route reaches it like any other request.
        bool handled;
        std::string allowOrigin;  // Access-Control-Allow-Origin of the answer
    } cases[] = {
        {"native client", "POST", "/state", {}, 200, true, ""},
        {"rebound host", "GET", "/read/x", {{"Host", "rebind.attacker.example:" + std::to_string(svc.port)}}, 403, false, ""},
        {"rebound host, state", "POST", "/state", {{"Host", "rebind.attacker.example"}}, 403, false, ""},
        {"rebound host, no route", "GET", "/nothing", {{"Host", "rebind.attacker.example"}}, 403, false, ""},
        {"foreign origin", "POST", "/state", {{"Origin", "https://attacker.example"}}, 403, false, ""},
        {"cross-site without origin", "GET", "/state", {{"Sec-Fetch-Site", "cross-site"}}, 403, false, ""},
        {"foreign picture load", "GET", "/read/x", {{"Sec-Fetch-Site", "cross-site"}}, 200, true, ""},
        {"foreign fetch of a picture", "GET", "/read/x", {{"Origin", "https://attacker.example"}}, 200, true, ""},
        {"listed origin", "POST", "/state", {{"Origin", "https://class.example"}}, 200, true, "https://class.example"},
        {"loopback page", "POST", "/state", {{"Origin", "http://localhost:3000"}}, 200, true, "http://localhost:3000"},
        {"preflight, listed", "OPTIONS", "/state",
         {{"Origin", "https://class.example"}, {"Access-Control-Request-Method", "POST"}}, 204, false, "https://class.example"},
        {"preflight, foreign", "OPTIONS", "/state",
         {{"Origin", "https://attacker.example"}, {"Access-Control-Request-Method", "POST"}}, 403, false, ""},
        {"preflight, foreign, read-only", "OPTIONS", "/read/x",
         {{"Origin", "https://attacker.example"}, {"Access-Control-Request-Method", "GET"}}, 200, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int before = svc.calls;
        auto res = svc.send(c.method, c.path, c.headers);
        EXPECT_EQ(res.status, c.status);
        // The difference is taken per case because the counter runs on through the whole table.
        EXPECT_EQ(svc.calls - before, c.handled ? 1 : 0);
        EXPECT_EQ(header(res, "Access-Control-Allow-Origin"), c.allowOrigin);
        // Only an accepted preflight carries this header; the plain requests that follow it do
        // not.
        EXPECT_EQ(header(res, "Access-Control-Allow-Private-Network"), c.status == 204 ? "true" : "");
        if (c.status == 403) {
            EXPECT_TRUE(res.body.starts_with("forbidden: ")) << res.body;
        }
    }
    // One line per refused value, naming it.
    EXPECT_TRUE(log.has("local HTTP service refused Host \"rebind.attacker.example:" + std::to_string(svc.port) + "\""))
        << log.text();
    EXPECT_TRUE(log.has("local HTTP service refused /state to Origin \"https://attacker.example\"")) << log.text();
    // A missing Origin is logged as (none), which keeps it apart from an empty value in quotes.
    EXPECT_TRUE(log.has("Origin (none) Sec-Fetch-Site \"cross-site\"")) << log.text();
}
