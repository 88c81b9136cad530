// The local HTTP service over real connections: which handler a path reaches under every method,
// where form values come from, sniffed content types, streamed bodies and a port that is taken.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "net/localServer.h"
#include "net/mimeSniff.h"
#include "os/httpClient.h"
#include "support/logCapture.h"
#include "support/oneRequest.h"

namespace {

// A server on 127.0.0.1 and a free port, serving in a task of the fixture.
class Served {
public:
    // Port 0 lets the system pick a free port, and WaitBound hands back the one it picked, so
    // url() and port() are usable as soon as the constructor returns. The thread starts in the
    // body, after every member is initialised, because it writes result_ through this.
    explicit Served(net::LocalServer& s) : s_(s) {
        t_ = std::thread([this] { result_ = s_.ListenAndServe("127.0.0.1", 0); });
        port_ = s_.WaitBound();
    }
    // Stop must come first: the thread ends only when ListenAndServe returns, so joining before
    // that would wait forever. Leaving out the join would destroy a joinable std::thread, which
    // terminates the process.
    ~Served() {
        s_.Stop();
        t_.join();
    }
    // The target is appended as it stands, so it carries its own leading slash, query and percent
    // escapes.
    std::string url(const std::string& target) const { return base::cat("http://127.0.0.1:", port_, target); }
    int port() const { return port_; }

private:
    // Only a reference: each test declares its server before its Served, so the server is still
    // there when the destructor calls Stop.
    net::LocalServer& s_;
    std::thread t_;
    base::Result<> result_;
    int port_ = 0;
};

using testing_support::header;
using testing_support::oneRequest;

const std::string kBoundary = "XyZzy42";
// Builds a form with a single part. The blank line ends the part's headers, and the line break
// before the closing delimiter belongs to the delimiter, so multipart("a", "3") carries the value
// "3" and no line end. The boundary has to be the one named in the request's content type.
std::string multipart(const std::string& name, const std::string& value) {
    return base::cat("--", kBoundary, "\r\nContent-Disposition: form-data; name=\"", name, "\"\r\n\r\n", value, "\r\n--",
                     kBoundary, "--\r\n");
}

}  // namespace

TEST(LocalServer, RoutesAndFormValues) {
    net::LocalServer s;
    // Makes a handler that reports what it was given as route|method|path|form value|query value,
    // so one string shows both the routing and the source of each value. The route is captured as
    // a pointer, which is fine for the string literals passed here.
    auto echo = [](const char* route) {
        return [route](const net::LocalRequest& q, net::LocalResponse& r) {
            r.body = base::cat(route, "|", q.method, "|", q.path, "|", q.FormValue("a"), "|", q.QueryValue("a"));
        };
    };
    // The path /pre/exact fits two of these routes. It is registered after the wildcard, and the
    // table expects the exact route to answer it.
    s.Handle("/exact", echo("exact"));
    s.Handle("/pre/*", echo("pre"));
    s.Handle("/pre/exact", echo("pre-exact"));
    Served srv(s);

    const std::string form = "application/x-www-form-urlencoded";
    const std::string mp = "multipart/form-data; boundary=" + kBoundary;
    // FormValue prefers the body and falls back to the query, while QueryValue sees the query
    // alone. POST /exact?a=1 with the body a=2 therefore ends in "2|1", and with the body b=2 it
    // ends in "1|1". When a name is repeated in the query, the first value is the one returned.
    struct Case {
        std::string method, target, body, type;
        int status;
        std::string answer;  // empty: not checked (404)
    } cases[] = {
        {"GET", "/exact?a=1", "", "", 200, "exact|GET|/exact|1|1"},
        {"GET", "/exact?a=x%20y+z&a=second", "", "", 200, "exact|GET|/exact|x y z|x y z"},
        {"POST", "/exact", "a=2", form, 200, "exact|POST|/exact|2|"},
        {"POST", "/exact?a=1", "a=2", form, 200, "exact|POST|/exact|2|1"},
        {"POST", "/exact?a=1", "b=2", form, 200, "exact|POST|/exact|1|1"},
        {"POST", "/exact?a=1", multipart("a", "3"), mp, 200, "exact|POST|/exact|3|1"},
        {"POST", "/exact?a=1", "a=9", "text/plain", 200, "exact|POST|/exact|1|1"},
        {"PUT", "/exact?a=1", "a=5", form, 200, "exact|PUT|/exact|5|1"},
        {"PATCH", "/exact", "a=6", form, 200, "exact|PATCH|/exact|6|"},
        {"DELETE", "/exact?a=7", "", "", 200, "exact|DELETE|/exact|7|7"},
        {"OPTIONS", "/exact?a=8", "", "", 200, "exact|OPTIONS|/exact|8|8"},
        // Only POST, PUT and PATCH bodies are forms.
        {"DELETE", "/exact?a=7", "a=9", form, 200, "exact|DELETE|/exact|7|7"},
        {"DELETE", "/exact", multipart("a", "9"), mp, 200, "exact|DELETE|/exact||"},
        // A body that cannot be split has no fields: the query's values stand and the route answers.
        {"GET", "/exact?a=1", "", mp, 200, "exact|GET|/exact|1|1"},
        {"DELETE", "/exact?a=7", "not parts", mp, 200, "exact|DELETE|/exact|7|7"},
        {"POST", "/exact?a=1", "not parts", mp, 200, "exact|POST|/exact|1|1"},
        {"POST", "/exact?a=1", multipart("a", "3"), "multipart/form-data", 200, "exact|POST|/exact|1|1"},
        {"OPTIONS", "/exact?a=8", "a=9", form, 200, "exact|OPTIONS|/exact|8|8"},
        {"GET", "/pre/x/y?a=1", "", "", 200, "pre|GET|/pre/x/y|1|1"},
        {"POST", "/pre/", "a=4", form, 200, "pre|POST|/pre/|4|"},
        {"GET", "/pre/exact", "", "", 200, "pre-exact|GET|/pre/exact||"},
        {"GET", "/exact/below", "", "", 404, ""},
        {"GET", "/pre", "", "", 404, ""},
        {"GET", "/", "", "", 404, ""},
        {"POST", "/other?a=1", "a=2", form, 404, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
        auto res = oneRequest(c.method, srv.url(c.target), c.body, c.type);
        EXPECT_EQ(res.status, c.status);
        if (!c.answer.empty()) {
            EXPECT_EQ(res.body, c.answer);
        }
    }
}

TEST(LocalServer, APathLongerThanAnyRouteNeedsIsAnswered414BeforeRouting) {
    net::LocalServer s;
    // Answers with the length of the path it was given, which shows that a path at the limit
    // arrives uncut and without its query.
    s.Handle("/pre/*", [](const net::LocalRequest& q, net::LocalResponse& r) { r.body = std::to_string(q.path.size()); });
    Served srv(s);
    // The first two lengths sit on either side of the limit: 1024 bytes are still routed, 1025 are
    // not.
    const struct {
        size_t length;
        int status;
    } cases[] = {{1024, 200}, {1025, 414}, {8000, 414}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        // "/pre/" is 5 characters long, so 1019 letters follow it to make a path of exactly 1024.
        std::string path = "/pre/" + std::string(c.length - 5, 'a');
        // The query adds over 4000 bytes to each request, yet the 1024-byte path is still answered
        // with 200: only the path counts towards the limit.
        auto res = oneRequest("GET", srv.url(path + "?rcsKey=k&rcsName=" + std::string(4000, 'n')));
        EXPECT_EQ(res.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(res.body, std::to_string(c.length));
        }
    }
}

TEST(LocalServer, HeadAnswersWithoutBody) {
    net::LocalServer s;
    // No separate registration is needed for HEAD: the route's handler runs and sets its body as
    // usual.
    s.Handle("/x", [](const net::LocalRequest&, net::LocalResponse& r) { r.body = "hello"; });
    Served srv(s);
    auto res = oneRequest("HEAD", srv.url("/x"));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "");
    // The length still describes the five bytes of "hello" that a GET would have brought.
    EXPECT_EQ(header(res, "Content-Length"), "5");
}

TEST(LocalServer, ContentTypeIsSniffedWhenTheHandlerSetsNone) {
    net::LocalServer s;
    s.Handle("/msg", [](const net::LocalRequest&, net::LocalResponse& r) {
        // An error status set by the handler must not switch the sniffing off.
        r.status = 404;
        r.body = "资源路径不存在";
    });
    s.Handle("/png", [](const net::LocalRequest&, net::LocalResponse& r) {
        // The length is passed because the data holds zero bytes: without it the string would end
        // at the first of them, after 8 bytes instead of 16.
        r.body = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    });
    s.Handle("/typed", [](const net::LocalRequest&, net::LocalResponse& r) {
        r.body = "{}";
        r.contentType = "application/json";
    });
    Served srv(s);
    struct Case {
        const char* path;
        int status;
        const char* type;
    } cases[] = {
        {"/msg", 404, "text/plain; charset=utf-8"},
        {"/png", 200, "image/png"},
        {"/typed", 200, "application/json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto res = oneRequest("GET", srv.url(c.path));
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(header(res, "Content-Type"), c.type);
    }
}

TEST(LocalServer, StreamedBodyArrivesWholeAndIsReadInChunks) {
    // The odd 17 bytes make the last read a short one if the server asks for chunks of a round
    // size.
    const size_t size = 8 * 1024 * 1024 + 17;
    // The first term alone repeats every 256 bytes, so a chunk sent twice or out of place could go
    // unnoticed. The shift adds one for every 2048 bytes: offset 0 gives 0, while offset 2048
    // gives 1.
    auto byteAt = [](uint64_t i) { return char(i * 7 + (i >> 11)); };
    std::atomic<size_t> largestRead{0};
    net::LocalServer s;
    s.Handle("/big", [&](const net::LocalRequest&, net::LocalResponse& r) {
        // The view returned by the callback points into this buffer, and the stream is read after
        // the handler has returned. The callback's copy of the shared pointer keeps the buffer
        // alive until then. Each call overwrites what the previous view showed.
        auto buf = std::make_shared<std::string>();
        r.stream = net::BodyStream{size, [&, buf](uint64_t off, size_t n) {
                                       // The server may ask for more than is left: at offset 8 MiB
                                       // only 17 bytes remain, whatever n is.
                                       n = std::min<uint64_t>(n, size - off);
                                       buf->resize(n);
                                       for (size_t i = 0; i < n; ++i) (*buf)[i] = byteAt(off + i);
                                       largestRead = std::max(largestRead.load(), n);
                                       return std::string_view(*buf);
                                   }};
    });
    Served srv(s);
    auto res = oneRequest("GET", srv.url("/big"));
    // Must be an ASSERT, since the loop below indexes the body up to size.
    ASSERT_EQ(res.body.size(), size);
    // Compared byte by byte to name the first difference; comparing two strings would print
    // megabytes on a failure.
    for (size_t i = 0; i < size; ++i)
        if (res.body[i] != byteAt(i)) {
            FAIL() << "byte " << i << " differs";
        }
    EXPECT_EQ(header(res, "Content-Type"), "application/octet-stream");
    // Had the server asked for the body in one piece, the largest read would equal size.
    EXPECT_LT(largestRead.load(), size / 4);
}

// The routes take a few form values: a body above 16 KiB is refused before it is read, and so is a
// form of more than 64 values, whichever way it comes.
TEST(LocalServer, BodiesAbove16KiBAndFormsAbove64ValuesAreRefused) {
    net::LocalServer s;
    s.Handle("/form", [](const net::LocalRequest& q, net::LocalResponse& r) {
        // Reports body bytes|length of the value of a|number of form and query values together.
        // The body "a=xyz" gives "5|3|1".
        r.body = base::cat(q.body.size(), "|", q.FormValue("a").size(), "|", q.bodyForm.size() + q.query.size());
    });
    Served srv(s);
    const size_t limit = 16 * 1024;
    // Makes exactly n values, the first of them a: pairs(3) is "a=xyz&k1=v&k2=v".
    auto pairs = [](int n) {
        std::string f = "a=xyz";
        for (int i = 1; i < n; ++i) f += base::cat("&k", i, "=v");
        return f;
    };
    // The multipart counterpart, with parts named k0 to k(n-1). Each part ends in the line break
    // that the next delimiter needs.
    auto parts = [](int n) {
        std::string m;
        for (int i = 0; i < n; ++i) m += base::cat("--", kBoundary, "\r\nContent-Disposition: form-data; name=\"k", i, "\"\r\n\r\nv\r\n");
        return m + base::cat("--", kBoundary, "--\r\n");
    };
    const std::string form = "application/x-www-form-urlencoded", multi = "multipart/form-data; boundary=" + kBoundary;
    // The limits are tested at both edges. In "multipart above" the value alone fills the 16384
    // bytes and the framing takes it over. Empty pieces between separators are not counted: 8192
    // of "&" and one "a" are 8193 bytes but a single value. Query and body are counted apart, so
    // 64 in each are accepted and add up to 128.
    struct Case {
        std::string name, target, body, type;
        int status;
        std::string answer;
    } cases[] = {
        {"plain at the limit", "/form", std::string(limit, 'p'), "text/plain", 200, base::cat(limit, "|0|0")},
        {"plain above", "/form", std::string(limit + 1, 'p'), "text/plain", 413, ""},
        {"untyped above", "/form", std::string(limit + 1, 'p'), "", 413, ""},
        {"multipart above", "/form", multipart("a", std::string(limit, 'm')), multi, 413, ""},
        {"small form", "/form", "a=xyz", form, 200, "5|3|1"},
        {"64 values", "/form", pairs(64), form, 200, base::cat(pairs(64).size(), "|3|64")},
        {"65 values", "/form", pairs(65), form, 400, ""},
        {"a million empty values", "/form", std::string(limit / 2, '&') + "a", form, 200, base::cat(limit / 2 + 1, "|0|1")},
        {"65 parts", "/form", parts(65), multi, 400, ""},
        {"65 values in the query", "/form?" + pairs(65), "", "", 400, ""},
        {"64 in the query and 64 in the body", "/form?" + pairs(64), pairs(64), form, 200,
         base::cat(pairs(64).size(), "|3|128")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = oneRequest("POST", srv.url(c.target), c.body, c.type);
        EXPECT_EQ(res.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(res.body, c.answer);
        }
    }
}

// A quick route runs where its request was read, unless the request brought a body to parse.
TEST(LocalServer, AQuickRouteWithABodyRunsOffTheConnectionsThread) {
    net::LocalServer s;
    std::thread::id ioThread;
    std::mutex m;
    std::vector<std::thread::id> ranOn;
    s.Handle("/quick", [&](const net::LocalRequest&, net::LocalResponse& r) {
        // The two requests are expected to run this handler on different threads, so the vector
        // needs a lock.
        std::lock_guard lk(m);
        ranOn.push_back(std::this_thread::get_id());
        r.body = "q";
    }, net::LocalServer::Access::readOnly, net::LocalServer::Work::quick);
    // Started by hand instead of through Served, because the test needs the id of the thread that
    // calls ListenAndServe.
    std::thread t([&] {
        ioThread = std::this_thread::get_id();
        (void)s.ListenAndServe("127.0.0.1", 0);
    });
    const int port = s.WaitBound();
    const std::string url = base::cat("http://127.0.0.1:", port, "/quick");
    EXPECT_EQ(oneRequest("GET", url + "?a=1").status, 200);
    EXPECT_EQ(oneRequest("POST", url, "a=1", "application/x-www-form-urlencoded").status, 200);
    s.Stop();
    // After the join, ioThread and ranOn can be read without a lock. Each request was answered
    // before the next was sent, so index 0 is the GET and index 1 the POST with a body.
    t.join();
    ASSERT_EQ(ranOn.size(), 2u);
    EXPECT_EQ(ranOn[0], ioThread);
    EXPECT_NE(ranOn[1], ioThread);
}

// The listening socket fails under the service (here: it is closed): the failure is logged and the
// port is opened again, so the routes never go away while the process lives.
TEST(LocalServer, AListeningSocketThatFailsIsOpenedAgain) {
    testing_support::LogCapture log;
    net::LocalServer s;
    s.Handle("/x", [](const net::LocalRequest&, net::LocalResponse& r) { r.body = "x"; });
    Served srv(s);
    ASSERT_EQ(oneRequest("GET", srv.url("/x")).status, 200);
    s.BreakListener();
    // The recovery happens on the service's side, so the test waits for each log line instead of
    // assuming that it is already written.
    ASSERT_TRUE(log.waitFor("local HTTP service: accepting a connection failed:")) << log.text();
    // The same port must come back, otherwise the URL made by srv would no longer reach the
    // service.
    ASSERT_TRUE(log.waitFor(base::cat("local HTTP service: listening again on port ", srv.port()))) << log.text();
    auto res = oneRequest("GET", srv.url("/x"));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "x");
}

TEST(LocalServer, PortTakenIsLoggedAfterTheStartLine) {
    net::LocalServer first;
    Served srv(first);
    // Starts only now, when the first server is already bound, so that the two lines counted below
    // belong to the second one.
    testing_support::LogCapture log;
    net::LocalServer second;
    // The join returns because serving ends at once when the port cannot be bound. WaitBound then
    // reports 0 instead of waiting for a port.
    net::ServeInTask(second, std::to_string(srv.port())).join();
    EXPECT_EQ(second.WaitBound(), 0);
    auto lines = log.messages();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "http server start");
    // The system's own reason, after the step that failed.
    const std::string held = base::cat("ListenAndServe: listen tcp 127.0.0.1:", srv.port(), ": bind: ");
    EXPECT_TRUE(lines[1].starts_with(held)) << lines[1];
    EXPECT_GT(lines[1].size(), held.size()) << lines[1];
}

TEST(MimeSniff, Table) {
    using namespace std::string_literals;
    // The heads with zero bytes carry the s suffix, which keeps the whole literal; without it the
    // string would end at the first zero. Some literals are split before "ftyp" because f is a hex
    // digit and would be read as part of the escape in front of it.
    struct Case {
        std::string head;
        const char* type;
    } cases[] = {
        {"资源路径不存在", "text/plain; charset=utf-8"},
        {"资源未下载或不存在", "text/plain; charset=utf-8"},
        {"", "text/plain; charset=utf-8"},
        {"<!DOCTYPE html>\n<html>", "text/html; charset=utf-8"},
        {" \n\t<HTML><body>x", "text/html; charset=utf-8"},
        {"<p>hi", "text/html; charset=utf-8"},
        {"<pre>", "text/plain; charset=utf-8"},  // a tag must end in a blank or ">"
        {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        {"%PDF-1.4", "application/pdf"},
        {"\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
        {"\xFF\xFEh\0i\0"s, "text/plain; charset=utf-16le"},
        {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
        {"\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
        {"GIF89a\x01\0"s, "image/gif"},
        {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
        {"RIFF\x10\0\0\0WAVEfmt "s, "audio/wave"},
        {"ID3\x03\0\0\0"s, "audio/mpeg"},
        {"OggS\0\x02"s, "application/ogg"},
        {"\0\0\0\x18" "ftypmp42\0\0\0\0isommp42"s, "video/mp4"},
        {"\0\0\0\x18" "ftypisom\0\0\0\0isommp41"s, "video/mp4"},
        {"\0\0\0\x14" "ftypqt  \0\0\0\0qt  "s, "application/octet-stream"},
        {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm\x42\x87"s, "video/webm"},
        {"PK\x03\x04\x14\0"s, "application/zip"},
        {"\x1F\x8B\x08\0"s, "application/x-gzip"},
        {"\0\x01\x02\x03binary"s, "application/octet-stream"},
        {"text then \x1B escape is still text", "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) {
        // Quoted because many heads hold control bytes that would garble the trace.
        SCOPED_TRACE(base::quote(c.head));
        EXPECT_EQ(net::DetectContentType(c.head), c.type);
    }
    // Only the first 512 bytes count.
    EXPECT_EQ(net::DetectContentType(std::string(512, 'a') + '\0'), "text/plain; charset=utf-8");
}
