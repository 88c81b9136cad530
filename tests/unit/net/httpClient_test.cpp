// The business request layer against loopback servers: class headers, status handling and its log
// lines, closing of post connections, and failures that never get an answer.
#include "net/httpClient.h"
#include "support/logCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <regex>

#include "base/log.h"
#include "entity/commandEntity.h"
#include "loopback.h"

using namespace testnet;

using testing_support::LogCapture;

namespace {

// Content-Length counts the two bytes of "ok", so the client can tell that the answer is complete,
// and Connection: close says that no second answer follows.
const std::string kRawOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

// Puts the process-wide class context into a class, as a login command would. The context stays
// that way until Clear or another login. Subject is fixed because no test here looks at it.
void login(const std::string& maxClassId, const std::string& classId, const std::string& lessonNum) {
    entity::LoginCmdEntity l;
    l.MaxClassId = maxClassId;
    l.ClassId = classId;
    l.LessonNum = lessonNum;
    l.Subject = "english";
    entity::ClassCtx.FromLoginCmdEntity(l);
}


// The class context and the request limits outlive a test. The context is cleared on both sides,
// so a class left on elsewhere cannot add headers here and none leaks out.
class HttpClient : public ::testing::Test {
protected:
    void SetUp() override { entity::ClassCtx.Clear(); }
    void TearDown() override {
        entity::ClassCtx.Clear();
        // Puts back default-constructed limits, or the short stall limit of one test would apply
        // to those that run after it.
        net::setLimits({});
    }
};

// The lines that the layer or the caller put there, in the order sent, names as sent.
const std::vector<std::string> kOwnNames = {"Content-Type", "Maxclassid", "Classid", "Lessonnum", "Client", "X-Trace"};

// Keeps order, spelling and repeated names, so a test sees a header that is sent twice. Lines
// outside kOwnNames, such as Host, are dropped. A header newly added by the layer has to be listed
// there, or these comparisons pass without noticing it.
os::HttpHeaders ownLines(const std::string& raw) {
    os::HttpHeaders out;
    for (const auto& l : headerLines(raw))
        if (std::any_of(kOwnNames.begin(), kOwnNames.end(), [&](const std::string& n) { return base::iequals(n, l.first); }))
            out.push_back(l);
    return out;
}

struct HeaderCase {
    std::string name;
    bool post;
    // A flat list read in threes: empty means no login, six strings mean two logins in a row.
    std::vector<std::string> login;  // maxClassId, classId, lessonNum; a second login for partial ids
    // Used for posts only; GetByte is called without headers.
    net::Headers head;
    os::HttpHeaders expected;
};

}  // namespace

// The caller's names go out in canonical case, x-trace as X-Trace. A caller's Content-Type takes
// the place of the default one, but a caller's Client stays and the class's own Client line
// follows it, so both are sent.
TEST_F(HttpClient, ClassHeadersAreAddedOnlyInClassAfterTheCallersOwn) {
    const os::HttpHeaders inClass = {{"Maxclassid", "M1"}, {"Classid", "C1"}, {"Lessonnum", "7"}, {"Client", "warden"}};
    const HeaderCase cases[] = {
        {"post out of class", true, {}, {{"client", "mine"}, {"x-trace", "t1"}},
         {{"Content-Type", "application/json"}, {"Client", "mine"}, {"X-Trace", "t1"}}},
        {"post in class", true, {"M1", "C1", "7"}, {{"client", "mine"}, {"x-trace", "t1"}},
         {{"Content-Type", "application/json"}, {"Client", "mine"}, {"X-Trace", "t1"},
          {"Maxclassid", "M1"}, {"Classid", "C1"}, {"Lessonnum", "7"}, {"Client", "warden"}}},
        {"head replaces the content type", true, {}, {{"content-type", "text/plain"}, {"Content-Type", "text/csv"}},
         {{"Content-Type", "text/csv"}}},
        {"get out of class", false, {}, {}, {}},
        {"get in class", false, {"M1", "C1", "7"}, {}, inClass},
        // A login with an empty class id during a class keeps the class on with that id.
        {"post in class with an empty id", true, {"M1", "C1", "7", "M2", "", "8"}, {},
         {{"Content-Type", "application/json"}, {"Maxclassid", "M2"}, {"Classid", ""}, {"Lessonnum", "8"},
          {"Client", "warden"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        entity::ClassCtx.Clear();
        // Writing i + 2 < size keeps the unsigned arithmetic from wrapping on an empty list, which
        // then runs no login. Six strings give i = 0 and i = 3, and the second login overwrites
        // the first.
        for (size_t i = 0; i + 2 < c.login.size(); i += 3) login(c.login[i], c.login[i + 1], c.login[i + 2]);
        RawServer raw(kRawOk);
        auto res = c.post ? net::PostJson(raw.url("/api/v1/client/log"), "[]", c.head) : net::GetByte(raw.url("/m"));
        ASSERT_TRUE(res) << res.error().text;
        EXPECT_EQ(*res, "ok");
        // Guards the index below: requests()[0] is valid only once the server has recorded a
        // request.
        ASSERT_TRUE(raw.waitForRequests(1));
        EXPECT_EQ(ownLines(raw.requests()[0]), c.expected);
    }
}

// 201 and 204 count as failures too, although HTTP calls them successes: a caller gets a body only
// with 200.
TEST_F(HttpClient, PostSucceedsOnlyOn200AndLogsTheStatus) {
    struct Case {
        int status;
        std::string body;
    };
    const Case cases[] = {{200, "accepted"}, {201, "made"}, {204, ""}, {404, "nothing here"}, {500, "oops"}};
    LoopbackServer server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        std::string path = "/s" + std::to_string(c.status);
        server.answer(path, c.status, c.body);
        std::string url = server.url(path);
        LogCapture log;
        auto res = net::PostJson(url, "{\"a\":1}");
        // The status line is logged for every status and comes first; a status other than 200 adds
        // the error text, the same text that the caller gets back.
        std::vector<std::string> expectedLog = {"request url: " + url + " , response code: " + std::to_string(c.status)};
        if (c.status == 200) {
            ASSERT_TRUE(res) << res.error().text;
            EXPECT_EQ(*res, c.body);
        } else {
            std::string text = "网络请求错误，错误码：" + std::to_string(c.status);
            ASSERT_FALSE(res);
            EXPECT_EQ(res.error().text, text);
            expectedLog.push_back(text);
        }
        EXPECT_EQ(log.messages(), expectedLog);
        EXPECT_EQ(server.seen().back().body, "{\"a\":1}");
    }
}

// A caller cannot tell an error page from real content by the result: the 500 page and the "not
// found" of an unregistered path both come back as success. The log shows only the URL, not the
// status.
TEST_F(HttpClient, GetReturnsTheBodyWhateverTheStatus) {
    LoopbackServer server;
    server.answer("/ok", 200, "{\"materials\":[]}");
    server.answer("/gone", 500, "server error page");
    const std::pair<std::string, std::string> cases[] = {
        {"/ok", "{\"materials\":[]}"}, {"/gone", "server error page"}, {"/missing", "not found"}};
    for (const auto& [path, body] : cases) {
        SCOPED_TRACE(path);
        LogCapture log;
        auto res = net::GetByte(server.url(path));
        ASSERT_TRUE(res) << res.error().text;
        EXPECT_EQ(*res, body);
        EXPECT_EQ(log.messages(), std::vector<std::string>{"get url: " + server.url(path)});
    }
}

TEST_F(HttpClient, PostClosesItsConnectionEvenWhenTheHeadAsksToKeepIt) {
    LoopbackServer server;
    server.answer("/api/v1/client/log", 200, "{}");
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(net::PostJson(server.url("/api/v1/client/log"), "[]", {{"Connection", "Keep-Alive"}}));
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    // Exactly one value is expected, so the layer's close must replace the caller's Keep-Alive,
    // not stand beside it.
    for (const auto& s : seen) EXPECT_EQ(s.values("Connection"), std::vector<std::string>{"close"});
    EXPECT_NE(seen[0].remotePort, seen[1].remotePort);  // a new connection for each
}

// Covers an empty URL, one without scheme and host, text that is no URL, and an address that
// refuses the connection. A post leaves the logging to its caller, while a get logs its URL and
// then the error itself.
TEST_F(HttpClient, RequestsThatGetNoAnswerAreErrors) {
    const std::string cases[] = {"", "/api/v1/client/log", "not a url", refusedUrl()};
    for (const auto& url : cases) {
        SCOPED_TRACE(url);
        {
            // This capture ends with the block, before the one for the get begins, so each sees
            // only its own call.
            LogCapture log;
            auto res = net::PostJson(url, "[]");
            ASSERT_FALSE(res);
            EXPECT_FALSE(res.error().text.empty());
            EXPECT_TRUE(log.messages().empty());  // the callers log post failures
        }
        LogCapture log;
        auto res = net::GetByte(url);
        ASSERT_FALSE(res);
        EXPECT_EQ(log.messages(), (std::vector<std::string>{"get url: " + url, res.error().text}));
    }
}

// The bad value fails the whole request; it is neither cleaned up nor left out. The error names
// the header, which leads back to the login field.
TEST_F(HttpClient, ClassIdWithALineBreakCannotAddHeaderLines) {
    login("M1", "C1\r\nX-Injected: 1", "7");
    RawServer raw(kRawOk);
    LogCapture log;
    auto posted = net::PostJson(raw.url("/api/v1/client/log"), "[]");
    ASSERT_FALSE(posted);
    EXPECT_NE(posted.error().text.find("invalid header field value for \"Classid\""), std::string::npos)
        << posted.error().text;
    auto got = net::GetByte(raw.url("/m"));
    ASSERT_FALSE(got);
    // The capture covers the post as well, so these two lines also show that the failed post
    // logged nothing.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"get url: " + raw.url("/m"), got.error().text}));
    EXPECT_TRUE(raw.requests().empty());  // refused before connecting
}

TEST_F(HttpClient, StalledServerCannotHoldACaller) {
    // Connecting and stalling together may take about 3 seconds. The 15 seconds allowed below
    // leave room for a slow machine and still catch a call that hangs.
    net::setLimits({.connect = std::chrono::seconds(2), .stall = std::chrono::seconds(1)});
    RawServer silent("");
    const bool post[] = {true, false};
    for (bool p : post) {
        SCOPED_TRACE(p ? "post" : "get");
        LogCapture log;
        auto start = std::chrono::steady_clock::now();
        auto res = p ? net::PostJson(silent.url("/hang"), "[]") : net::GetByte(silent.url("/hang"));
        auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(res);
        EXPECT_LT(took, std::chrono::seconds(15));
    }
    // Shows that both calls failed while waiting for an answer, not while connecting. No waiting
    // time is needed, since both calls have already returned.
    EXPECT_TRUE(silent.waitForRequests(2, std::chrono::milliseconds(0)));
}

// Only a 200 answer's body is read. Any other status is known from the head, whatever its body
// does; a 200 body that is cut short is still refused, with its status line logged.
TEST_F(HttpClient, PostStatusComesFromTheHead) {
    // The stall limit lies above the 20 seconds checked below on purpose: a post that waited for
    // the missing body would break the time check instead of passing through an early stall error.
    net::setLimits({.connect = std::chrono::seconds(2), .stall = std::chrono::seconds(30)});
    struct Case {
        const char* name;
        std::string reply;
        bool keepOpen;
        int status;
    };
    // Each reply promises 100 body bytes and sends five or none, so reading the body would end in
    // an error or a wait, and the status text would be lost.
    const Case cases[] = {
        {"cut short", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\nshort", false, 500},
        {"never ends", "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 100\r\n\r\nshort", true, 502},
        {"head only, body never comes", "HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\n", true, 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawServer raw(c.reply, c.keepOpen);
        std::string url = raw.url("/api/v1/client/log");
        LogCapture log;
        auto start = std::chrono::steady_clock::now();
        auto res = net::PostJson(url, "[]");
        // Well inside the stall limit: nothing waited for the body.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        std::string text = "网络请求错误，错误码：" + std::to_string(c.status);
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error().text, text);
        EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                      "request url: " + url + " , response code: " + std::to_string(c.status), text}));
    }
    // Here the status is 200, so the body is read, and five bytes of the promised 100 make the
    // post fail.
    RawServer cut("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
    std::string url = cut.url("/api/v1/client/log");
    LogCapture log;
    auto res = net::PostJson(url, "[]");
    ASSERT_FALSE(res);
    // No error text follows the status line: as with the other failed posts that have no error
    // status, reporting it is left to the caller.
    EXPECT_EQ(log.messages(), std::vector<std::string>{"request url: " + url + " , response code: 200"});
}
