// The OS HTTP client against loopback servers: the exchange itself, the header lines as sent,
// streaming of the body, and everything that ends a request with an error.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "loopback.h"
#include "os/httpClient.h"

using namespace testnet;

namespace {

// Runs os::httpSend over real sockets and judges it from both ends: the response or error it
// returns, and the request the server recorded. LoopbackServer serves where parsed requests are
// enough, RawServer where the request line, or the order and repeats of header lines, must be seen
// as sent. A test builds a request, changes the limit, header or switch it is about, sends it, and
// waits for the raw server to have the request before reading it back. The reply here announces
// two bytes, the length of "ok", so the exchange is complete.
const std::string kRawOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

// The lines of the given names (compared without case), in the order sent, names as sent.
os::HttpHeaders only(const os::HttpHeaders& lines, const std::vector<std::string>& names) {
    os::HttpHeaders out;
    // The lines drive the outer loop, so order and repeats come from the request and the order of
    // names has no effect.
    for (const auto& l : lines)
        if (std::any_of(names.begin(), names.end(), [&](const std::string& n) { return base::iequals(n, l.first); }))
            out.push_back(l);
    return out;
}

// Fields not set here keep their defaults, so a test changes just the one it is about.
os::HttpRequest request(std::string method, std::string url, std::string body = "") {
    os::HttpRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.body = std::move(body);
    return r;
}

// One row serves both sides: status and resBody set up the server's answer and are then expected
// from the client, while reqBody is sent and then expected at the server.
struct Exchange {
    std::string method, path;
    int status;
    std::string reqBody, resBody;
};

}  // namespace

TEST(OsHttpClient, AnyStatusIsAResponseWithItsBody) {
    const Exchange cases[] = {
        {"GET", "/ok", 200, "", "hello"},
        {"POST", "/created", 201, "{\"a\":1}", ""},
        {"PUT", "/put", 200, "data", "stored"},
        {"GET", "/missing", 404, "", "not found"},
        {"POST", "/boom", 500, "{}", "oops"},
    };
    LoopbackServer server;
    // /missing is left unregistered, so its 404 and "not found" come from the server's fallback.
    for (const auto& c : cases)
        if (c.path != "/missing") server.answer(c.path, c.status, c.resBody);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        os::HttpRequest req;
        req.method = c.method;
        req.url = server.url(c.path);
        req.body = c.reqBody;
        auto res = os::httpSend(req);
        // A 404 or 500 must arrive here as a value too; the error side is for exchanges that
        // failed.
        ASSERT_TRUE(res) << res.error().text;
        EXPECT_EQ(res->status, c.status);
        EXPECT_EQ(res->body, c.resBody);
        auto lengths = valuesOf(res->headers, "Content-Length");
        // Comparing the whole list also demands exactly one such line; the empty body of /created
        // must still give "0".
        EXPECT_EQ(lengths, std::vector<std::string>{std::to_string(c.resBody.size())});
        auto seen = server.seen();
        ASSERT_FALSE(seen.empty());
        // Requests go out one after another to one server, so the last one seen belongs to this
        // row.
        EXPECT_EQ(seen.back().method, c.method);
        EXPECT_EQ(seen.back().path, c.path);
        EXPECT_EQ(seen.back().body, c.reqBody);
    }
}

TEST(OsHttpClient, RedirectsAreFollowed) {
    LoopbackServer server;
    server.redirect("/old", server.url("/new"));
    server.answer("/new", 200, "moved here");
    auto res = os::httpSend(request("GET", server.url("/old")));
    ASSERT_TRUE(res) << res.error().text;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "moved here");
}

TEST(OsHttpClient, ARequestThatFollowsNoRedirectGetsTheRedirectItself) {
    LoopbackServer server;
    server.redirect("/old", server.url("/new"));
    server.answer("/new", 200, "moved here");
    auto req = request("PUT", server.url("/old"), "body");
    req.followRedirects = false;
    auto res = os::httpSend(req);
    ASSERT_TRUE(res) << res.error().text;
    EXPECT_EQ(res->status, 302);
    EXPECT_EQ(valuesOf(res->headers, "Location"), std::vector<std::string>{server.url("/new")});
    auto seen = server.seen();
    // One recorded request proves that /new was never fetched, which the 302 alone would not show.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/old");
}

TEST(OsHttpClient, HeaderLinesGoOutInOrderWithRepeatsAndEmptyValues) {
    RawServer raw(kRawOk);
    auto req = request("POST", raw.url("/h"), "x");
    req.addHeader("X-A", "1");
    req.addHeader("X-B", "2");
    req.addHeader("X-A", "3");
    req.addHeader("X-Empty", "");
    auto res = os::httpSend(req);
    ASSERT_TRUE(res) << res.error().text;
    ASSERT_TRUE(raw.waitForRequests(1));
    // The filter drops the lines a client adds by itself, such as Host, so the comparison covers
    // just those set above.
    auto lines = only(headerLines(raw.requests()[0]), {"X-A", "X-B", "X-Empty"});
    // The second X-A stays behind X-B, neither merged nor grouped with the first, and the empty
    // value still gets its line.
    EXPECT_EQ(lines, (os::HttpHeaders{{"X-A", "1"}, {"X-B", "2"}, {"X-A", "3"}, {"X-Empty", ""}}));
}

TEST(OsHttpClient, SetHeaderReplacesEveryLineOfTheNameAtTheFirstPlace) {
    os::HttpRequest req;
    req.addHeader("content-type", "text/plain");
    req.addHeader("X-A", "1");
    req.addHeader("Content-Type", "again");
    req.setHeader("Content-Type", "application/json");
    req.setHeader("X-New", "n");
    // The new line takes place 0 with the new spelling, the third line goes, and X-New, which had
    // no line before, is appended.
    EXPECT_EQ(req.headers, (os::HttpHeaders{{"Content-Type", "application/json"}, {"X-A", "1"}, {"X-New", "n"}}));
}

TEST(OsHttpClient, CloseConnectionSendsOnlyConnectionClose) {
    RawServer raw(kRawOk);
    auto req = request("POST", raw.url("/c"), "{}");
    req.closeConnection = true;
    // Both lines conflict with the switch and differ in case; neither may survive beside the
    // single "close".
    req.addHeader("Connection", "Keep-Alive");
    req.addHeader("connection", "upgrade");
    ASSERT_TRUE(os::httpSend(req));
    ASSERT_TRUE(raw.waitForRequests(1));
    EXPECT_EQ(only(headerLines(raw.requests()[0]), {"Connection"}), (os::HttpHeaders{{"Connection", "close"}}));
}

TEST(OsHttpClient, SinkReceivesTheBodyInPiecesAndCanStopIt) {
    LoopbackServer server;
    // 3 << 20 is 3145728 bytes, enough that the body is expected in more than one chunk.
    const std::string big(3 << 20, 'z');
    server.answer("/big", 200, big);

    size_t total = 0, pieces = 0;
    bool allZ = true;
    auto res = os::httpSend(request("GET", server.url("/big")), [&](std::string_view chunk) {
        total += chunk.size();
        ++pieces;
        allZ = allZ && chunk.find_first_not_of('z') == std::string_view::npos;
        return true;
    });
    ASSERT_TRUE(res) << res.error().text;
    EXPECT_EQ(res->status, 200);
    // With a sink the body goes there alone; the response keeps just the status and headers.
    EXPECT_TRUE(res->body.empty());
    EXPECT_EQ(total, big.size());
    EXPECT_GT(pieces, 1u);
    EXPECT_TRUE(allZ);

    size_t before = 0;
    auto stopped = os::httpSend(request("GET", server.url("/big")), [&](std::string_view chunk) {
        before += chunk.size();
        // Refusing the first chunk must turn the whole request into an error, not into a short but
        // successful response.
        return false;
    });
    ASSERT_FALSE(stopped);
    EXPECT_NE(stopped.error().text.find("stopped"), std::string::npos) << stopped.error().text;
    EXPECT_LT(before, big.size());
}

TEST(OsHttpClient, UnusableAddressesAreErrorsNamingTheRequest) {
    const std::string cases[] = {
        "", "not a url", "/api/v1/client/log", "127.0.0.1:9/x", "ftp://127.0.0.1/x", "file:///etc/hosts",
        "http://", "http://[::1/x", "http://127.0.0.1:99999/x",
    };
    for (const auto& url : cases) {
        SCOPED_TRACE(url);
        auto res = os::httpSend(request("POST", url, "{}"));
        ASSERT_FALSE(res);
        // rfind with position 0 matches only at the start, so this is a prefix test. For the empty
        // address the expected prefix is "POST : ".
        EXPECT_EQ(res.error().text.rfind("POST " + url + ": ", 0), 0u) << res.error().text;
    }
}

TEST(OsHttpClient, RefusedConnectionIsAnError) {
    auto res = os::httpSend(request("GET", refusedUrl()));
    ASSERT_FALSE(res);
    EXPECT_FALSE(res.error().text.empty());
}

TEST(OsHttpClient, ServerThatNeverAnswersEndsAtTheStallLimit) {
    RawServer silent("");
    auto req = request("POST", silent.url("/hang"), "{}");
    // The server accepts and reads but stays silent, so the stall limit is what has to end this
    // request.
    req.limits.stall = std::chrono::seconds(1);
    auto start = std::chrono::steady_clock::now();
    auto res = os::httpSend(req);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(res);
    // A zero timeout only asks whether the request is already there, which shows that the wait was
    // for the answer and not for the connection.
    EXPECT_TRUE(silent.waitForRequests(1, std::chrono::milliseconds(0)));  // it got that far
    // The lower bound allows 100 ms of timer slack under the one second limit; the wide upper
    // bound leaves room for a busy machine.
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(15));
}

TEST(OsHttpClient, HostThatNeverTakesTheConnectionEndsAtTheConnectLimit) {
    FullListener full;
    auto req = request("GET", full.url("/x"));
    // Only the connect limit is shortened: no connection is set up, so the request must end near
    // 500 ms, with 400 ms as the tolerated minimum.
    req.limits.connect = std::chrono::milliseconds(500);
    auto start = std::chrono::steady_clock::now();
    auto res = os::httpSend(req);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(res);
    EXPECT_GE(took, std::chrono::milliseconds(400));
    EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(OsHttpClient, HeaderThatWouldBreakTheRequestIsRefusedBeforeSending) {
    // The explicit length 8 keeps the NUL inside the value; built from the bare literal, the
    // string would end at "nul".
    const os::HttpHeaders cases[] = {
        {{"X-A", "1\r\nX-Injected: 2"}}, {{"X-A", "line\nbreak"}}, {{"X-A", std::string("nul\0byte", 8)}},
        {{"X-A\r\nX-Injected", "1"}},    {{"Bad Name", "1"}},       {{"", "1"}},
        {{"X:A", "1"}},
    };
    RawServer raw(kRawOk);
    for (const auto& headers : cases) {
        SCOPED_TRACE(headers[0].first);
        auto req = request("POST", raw.url("/h"), "{}");
        // The list is assigned directly, without addHeader, so the refusal has to come from
        // httpSend itself.
        req.headers = headers;
        auto res = os::httpSend(req);
        ASSERT_FALSE(res);
        EXPECT_NE(res.error().text.find("invalid header field"), std::string::npos) << res.error().text;
    }
    // Tabs and other printable texts are fine, and nothing of the refused ones reached the server.
    auto ok = request("POST", raw.url("/h"), "{}");
    ok.addHeader("X-A", "tab\tand ünïcode");
    ASSERT_TRUE(os::httpSend(ok));
    ASSERT_TRUE(raw.waitForRequests(1));
    // The refused requests were aimed at this same server, so a count of one means that only the
    // valid request arrived.
    EXPECT_EQ(raw.requests().size(), 1u);
    EXPECT_EQ(valuesOf(headerLines(raw.requests()[0]), "X-A"), std::vector<std::string>{"tab\tand ünïcode"});
}

// Both sides send the same request target: characters that may not stand in an address are
// percent-encoded, escapes already there are kept. The same table runs on the WinHTTP side.
TEST(OsHttpClient, UnsafeCharactersInPathAndQueryGoOutEscaped) {
    // A percent sign counts as an escape only with two hex digits behind it: "%2F" stays as it is,
    // while the bare one in "50%" becomes "%25". The question mark that starts the query is kept.
    const std::pair<std::string, std::string> cases[] = {
        {"/material/chapter 1/a b.mp4", "/material/chapter%201/a%20b.mp4"},
        {"/m/\xe8\xaf\xbe\xe4\xbb\xb6.pdf?name=\xe8\xaf\xbe", "/m/%E8%AF%BE%E4%BB%B6.pdf?name=%E8%AF%BE"},
        {"/m/a|b{c}?q=x|y", "/m/a%7Cb%7Bc%7D?q=x%7Cy"},
        {"/m/already%20escaped?q=%2F", "/m/already%20escaped?q=%2F"},
        {"/m/100%?q=50%", "/m/100%25?q=50%25"},
        {"/m/plain-name_1.png?a=1&b=2", "/m/plain-name_1.png?a=1&b=2"},
    };
    RawServer raw(kRawOk);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& [path, sent] = cases[i];
        SCOPED_TRACE(path);
        auto res = os::httpSend(request("GET", raw.url(path)));
        ASSERT_TRUE(res) << res.error().text;
        // The server keeps the requests of all rows, so row i needs i + 1 arrivals and is then
        // found at index i.
        ASSERT_TRUE(raw.waitForRequests(i + 1));
        // The text up to the first CRLF is the request line, which holds the target exactly as
        // sent.
        std::string first = raw.requests()[i].substr(0, raw.requests()[i].find("\r\n"));
        EXPECT_EQ(first, "GET " + sent + " HTTP/1.1");
    }
}
