// The material routes as a web server answers a video player and a client that keeps copies:
// validators, byte ranges, "not modified", HEAD, over a real socket. Also under wine (the Windows
// file times, the WinHTTP client).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "base/strings.h"
#include "biz/rcsManager/rcsManager.h"
#include "config/config.h"
#include "os/httpClient.h"

namespace fs = std::filesystem;

namespace {

// The case table and the expected Content-Range lines are written against this length:
// "bytes=-100" must give 900-999. Changing it means reworking the ranges in kCases.
constexpr uint64_t kSize = 1000;
// 2026-01-02 03:04:05.5 UTC: the date line shows the second, rounded down.
constexpr int64_t kModified = 1767323045;
// The same moment as kModified, as HTTP text. It is both the value expected in Last-Modified and
// what "$L" turns into, so the two constants must change together.
const std::string kLastModified = "Fri, 02 Jan 2026 03:04:05 GMT";

// An MP4 file's start, so that its type is video/mp4, then bytes that differ along the file.
std::string content() {
    // The length is given because the literal starts with a zero byte, where a plain C string
    // would end. The literal is split after \x18 because the "f" of "ftyp" would otherwise be read
    // as a further hex digit. The filler steps by 7 modulo 26, so a slice shifted by a few bytes
    // does not compare equal; the letters repeat after 26 bytes.
    std::string s("\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom", 24);
    while (s.size() < kSize) s.push_back(char('a' + s.size() * 7 % 26));
    return s;
}

// Whole seconds and a fraction come separately, so that a test can put the file's time between two
// values of the one-second HTTP date.
void setModified(const fs::path& p, int64_t since1970, std::chrono::milliseconds extra) {
    using namespace std::chrono;
    auto sys = sys_seconds(seconds(since1970)) + extra;
    // The file clock's epoch differs between platforms, so the Unix time is converted rather than
    // used as a raw count.
    fs::last_write_time(p, file_clock::from_sys(sys));
}

std::string header(const os::HttpResponse& r, const std::string& name) {
    for (const auto& [k, v] : r.headers)
        if (base::iequals(k, name)) return v;
    return "<none>";
}

// Only a 206 fills in the ranges; their number also decides whether the test expects a plain part
// or a multipart body.
struct Want {
    int status;
    // For 206 with one range: its first and last byte; with several, all of them in order.
    std::vector<std::pair<uint64_t, uint64_t>> ranges = {};
};

// One request and its outcome. The name is used only in the failure trace. The test runs each case
// on both routes and repeats the GET ones as HEAD.
struct Case {
    const char* name;
    const char* method;
    // "$E" stands for the file's ETag, "$L" for its Last-Modified.
    std::vector<std::pair<std::string, std::string>> headers;
    Want want;
};

// Ranges are inclusive and cut to the file: "bytes=990-5000" gives 990-999. With several, the
// order asked is kept and those past the end are dropped, so "-5, 20-29,2000-" gives 995-999, then
// 20-29. A well-formed header with no usable range is a 416, while a malformed one is ignored and
// gives 200. Three times "0-" would send 3000 bytes for a 1000-byte file, so the whole file is
// expected instead. A stale or weak If-Range also turns the range off, even one that would be a
// 416.
const std::vector<Case> kCases = {
    {"plain", "GET", {}, {200}},
    {"first to last", "GET", {{"Range", "bytes=100-199"}}, {206, {{100, 199}}}},
    {"from a byte on", "GET", {{"Range", "bytes=900-"}}, {206, {{900, 999}}}},
    {"the last bytes", "GET", {{"Range", "bytes=-100"}}, {206, {{900, 999}}}},
    {"one byte", "GET", {{"Range", "bytes=0-0"}}, {206, {{0, 0}}}},
    {"end past the file", "GET", {{"Range", "bytes=990-5000"}}, {206, {{990, 999}}}},
    {"suffix longer than the file", "GET", {{"Range", "bytes=-5000"}}, {206, {{0, 999}}}},
    {"unit in capitals, blanks", "GET", {{"Range", "Bytes= 10-19 "}}, {206, {{10, 19}}}},
    {"two ranges", "GET", {{"Range", "bytes=0-9,500-509"}}, {206, {{0, 9}, {500, 509}}}},
    {"three ranges, one past the end", "GET", {{"Range", "bytes=-5, 20-29,2000-"}}, {206, {{995, 999}, {20, 29}}}},
    {"start at the end", "GET", {{"Range", "bytes=1000-"}}, {416}},
    {"all past the end", "GET", {{"Range", "bytes=5000-6000,1000-1001"}}, {416}},
    {"empty suffix", "GET", {{"Range", "bytes=-0"}}, {416}},
    {"malformed: letters", "GET", {{"Range", "bytes=abc"}}, {200}},
    {"malformed: backwards", "GET", {{"Range", "bytes=5-2"}}, {200}},
    {"malformed: other unit", "GET", {{"Range", "items=0-5"}}, {200}},
    {"malformed: nothing", "GET", {{"Range", "bytes="}}, {200}},
    {"malformed: one bad of two", "GET", {{"Range", "bytes=0-1,x-3"}}, {200}},
    {"overlaps larger than the file", "GET", {{"Range", "bytes=0-,0-,0-"}}, {200}},
    {"POST ignores Range", "POST", {{"Range", "bytes=100-199"}}, {200}},
    {"If-None-Match current", "GET", {{"If-None-Match", "$E"}}, {304}},
    {"If-None-Match in a list", "GET", {{"If-None-Match", "\"x\", $E"}}, {304}},
    {"If-None-Match weak form", "GET", {{"If-None-Match", "W/$E"}}, {304}},
    {"If-None-Match any", "GET", {{"If-None-Match", "*"}}, {304}},
    {"If-None-Match other", "GET", {{"If-None-Match", "\"other\""}}, {200}},
    {"If-None-Match beats If-Modified-Since", "GET", {{"If-None-Match", "\"other\""}, {"If-Modified-Since", "$L"}}, {200}},
    {"If-Modified-Since same", "GET", {{"If-Modified-Since", "$L"}}, {304}},
    {"If-Modified-Since later", "GET", {{"If-Modified-Since", "Sat, 03 Jan 2026 00:00:00 GMT"}}, {304}},
    {"If-Modified-Since old form", "GET", {{"If-Modified-Since", "Friday, 02-Jan-26 03:04:05 GMT"}}, {304}},
    {"If-Modified-Since asctime form", "GET", {{"If-Modified-Since", "Fri Jan  2 03:04:05 2026"}}, {304}},
    {"If-Modified-Since earlier", "GET", {{"If-Modified-Since", "Fri, 02 Jan 2026 03:04:04 GMT"}}, {200}},
    {"If-Modified-Since not a date", "GET", {{"If-Modified-Since", "yesterday"}}, {200}},
    {"If-Range current tag", "GET", {{"Range", "bytes=100-199"}, {"If-Range", "$E"}}, {206, {{100, 199}}}},
    {"If-Range current date", "GET", {{"Range", "bytes=100-199"}, {"If-Range", "$L"}}, {206, {{100, 199}}}},
    {"If-Range stale tag", "GET", {{"Range", "bytes=100-199"}, {"If-Range", "\"stale\""}}, {200}},
    {"If-Range weak tag", "GET", {{"Range", "bytes=100-199"}, {"If-Range", "W/$E"}}, {200}},
    {"If-Range older date", "GET", {{"Range", "bytes=100-199"}, {"If-Range", "Thu, 01 Jan 2026 00:00:00 GMT"}}, {200}},
    {"If-Range stale, range past the end", "GET", {{"Range", "bytes=5000-"}, {"If-Range", "\"stale\""}}, {200}},
};

// Each test gets its own directory and server. The file has to be complete and dated before the
// first request, because the tag kept in etag is read from a live answer.
class Ranges : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's name is part of the path, so that different tests running at once do not
        // share files.
        base = fs::temp_directory_path() / base::cat("halden-ranges-", ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an interrupted earlier run may have left behind.
        fs::remove_all(base);
        fs::create_directories(base / "resource" / "k1");
        file = base / "resource" / "k1" / "clip.mp4";
        // The temporary stream closes at the end of this statement. The order matters: a write
        // flushed after setModified() would replace the chosen time.
        std::ofstream(file, std::ios::binary) << body;
        // The half second makes the rounding visible: the file is slightly newer than its own
        // Last-Modified text, yet sending that text back must still give 304.
        setModified(file, kModified, std::chrono::milliseconds(500));
        config::SysConf.ListenAddress = "127.0.0.1";
        start();
        // The tag is taken as the server gives it, so the tests do not depend on how it is
        // computed.
        etag = header(get("GET", kPaths[0], {}), "ETag");
    }
    // The server goes first, since Windows may refuse to delete files that are still open or
    // mapped.
    void TearDown() override {
        rcs.reset();
        fs::remove_all(base);
    }
    // Also called in the middle of a test, after rcs.reset(), to serve a changed file. It renews
    // port but leaves etag alone, so the tag of the first version stays at hand for comparison.
    void start() {
        rcs.emplace();
        // Port "0" lets the system choose a free one; WaitBound() then tells which, and get()
        // builds its URLs from it.
        rcs->Start((base / "resource").string(), "0");
        port = rcs->WaitBound();
        ASSERT_GT(port, 0);
    }

    // Sends one request to the current server. A failed transfer is recorded as a test failure and
    // gives a default response, so the caller's own checks still run.
    os::HttpResponse get(const std::string& method, const std::string& target,
                         const std::vector<std::pair<std::string, std::string>>& headers) {
        os::HttpRequest r;
        r.method = method;
        r.url = base::cat("http://127.0.0.1:", port, target);
        // The pair is copied because the placeholders are replaced in it; the case table stays
        // unchanged for the next route and for HEAD.
        for (auto [k, v] : headers) {
            // "$E" may stand inside a value, as in "W/$E" or a list, and its first occurrence is
            // replaced. "$L" has to be the whole value.
            if (v.find("$E") != std::string::npos) v.replace(v.find("$E"), 2, etag);
            if (v == "$L") v = kLastModified;
            r.addHeader(k, v);
        }
        r.closeConnection = true;
        auto res = os::httpSend(r);
        // The text after << is evaluated only when the check fails, so error() is not asked of a
        // successful result.
        EXPECT_TRUE(res) << res.error().text;
        return res ? *res : os::HttpResponse{};
    }

    // Two routes to the same file, which must answer alike.
    static constexpr const char* kPaths[] = {"/win-server/vexo/getResource?rcsKey=k1&rcsName=clip.mp4",
                                             "/material/k1/clip.mp4?rcsKey=k1&rcsName=clip.mp4"};
    const std::string body = content();
    // This member does not get in the way of base::cat: before "::" the compiler looks only for
    // namespaces and types.
    fs::path base, file;
    // Optional, so that a test can end the server and start another while the fixture lives on.
    std::optional<rcsManager::RcsMng> rcs;
    int port = 0;
    std::string etag;
};

// Builds the exact multipart body. The line break before a boundary belongs to the boundary, so
// the first part has none. Both ends are inclusive, hence b - a + 1: 500-509 is 10 bytes.
std::string expectedMultipart(const std::string& boundary, const std::string& body,
                              const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
    std::string out;
    for (auto [a, b] : ranges)
        out += base::cat(out.empty() ? "" : "\r\n", "--", boundary, "\r\nContent-Type: video/mp4\r\nContent-Range: bytes ",
                         a, "-", b, "/", kSize, "\r\n\r\n", body.substr(a, b - a + 1));
    return out + base::cat("\r\n--", boundary, "--\r\n");
}

}  // namespace

TEST_F(Ranges, AnswersLikeAWebServer) {
    // A weak tag would start with W/ and fail on the first quote. This stops the test early,
    // because the cases with "$E" mean nothing without a usable tag.
    ASSERT_TRUE(etag.size() > 2 && etag.front() == '"' && etag.back() == '"') << "not a strong entity tag: " << etag;
    for (const char* path : kPaths) {
        for (const auto& c : kCases) {
            SCOPED_TRACE(base::cat(path, " / ", c.name));
            auto res = get(c.method, path, c.headers);
            ASSERT_EQ(res.status, c.want.status);
            EXPECT_EQ(header(res, "Accept-Ranges"), "bytes");
            EXPECT_EQ(header(res, "X-Content-Type-Options"), "nosniff");
            EXPECT_EQ(header(res, "Content-Security-Policy"), "sandbox");
            EXPECT_EQ(header(res, "ETag"), etag);
            EXPECT_EQ(header(res, "Last-Modified"), kLastModified);
            // Stays empty for 304 and 416, so the body check below also proves that those answers
            // carry no content.
            std::string expected;
            switch (c.want.status) {
            case 200:
                expected = body;
                EXPECT_EQ(header(res, "Content-Type"), "video/mp4");
                EXPECT_EQ(header(res, "Content-Range"), "<none>");
                break;
            case 304:
                EXPECT_EQ(header(res, "Content-Type"), "<none>");
                break;
            case 416:
                EXPECT_EQ(header(res, "Content-Range"), base::cat("bytes */", kSize));
                break;
            case 206:
                if (c.want.ranges.size() == 1) {
                    auto [a, b] = c.want.ranges[0];
                    expected = body.substr(a, b - a + 1);
                    EXPECT_EQ(header(res, "Content-Range"), base::cat("bytes ", a, "-", b, "/", kSize));
                    EXPECT_EQ(header(res, "Content-Type"), "video/mp4");
                } else {
                    // The server chooses the boundary, so it is read from the answer before the
                    // expected body can be built.
                    std::string type = header(res, "Content-Type");
                    const std::string prefix = "multipart/byteranges; boundary=";
                    ASSERT_TRUE(type.starts_with(prefix)) << type;
                    expected = expectedMultipart(type.substr(prefix.size()), body, c.want.ranges);
                    EXPECT_EQ(header(res, "Content-Range"), "<none>");
                }
                break;
            }
            EXPECT_EQ(res.body, expected);
            // A 304 has no body of its own, so its length line is left unchecked here; the HEAD
            // comparison below still covers it.
            if (c.want.status != 304) {
                EXPECT_EQ(header(res, "Content-Length"), std::to_string(expected.size()));
            }

            // HEAD: the same status and header lines, no body.
            if (std::string(c.method) != "GET") continue;
            auto head = get("HEAD", path, c.headers);
            EXPECT_EQ(head.status, res.status);
            EXPECT_EQ(head.body, "");
            // Content-Length is among them: HEAD must announce the size GET would send, although
            // its own body is empty.
            for (const char* h : {"Accept-Ranges", "ETag", "Last-Modified", "Content-Range", "Content-Length",
                                  "X-Content-Type-Options", "Content-Security-Policy"})
                EXPECT_EQ(header(head, h), header(res, h)) << h;
            // With several ranges the type holds a boundary, which may differ between two answers,
            // so it is compared only for the other cases.
            if (c.want.ranges.size() < 2) {
                EXPECT_EQ(header(head, "Content-Type"), header(res, "Content-Type"));
            }
        }
    }
}

// A new version of the file, same size, gets a new tag: a client holding the old one gets the whole
// new file, and a range asked against the old one gives the whole new file too.
TEST_F(Ranges, ANewVersionIsNotTheOldOne) {
    std::string next = body;
    // One byte differs, inside the range 400-599 asked for below, so an answer from old content
    // would show.
    next[500] = '#';
    // Windows does not let a file be cut short while a view of it is mapped: the served answers
    // must be over first.
    rcs.reset();
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(out << next);
    // Closed before the time is set, for otherwise the last flush would date the file anew.
    out.close();
    // A minute later, so the old Last-Modified is now too early to earn a 304.
    setModified(file, kModified + 60, std::chrono::milliseconds(0));
    start();
    for (const char* path : kPaths) {
        SCOPED_TRACE(path);
        auto fresh = get("GET", path, {{"If-None-Match", etag}});
        EXPECT_EQ(fresh.status, 200);
        EXPECT_EQ(fresh.body, next);
        EXPECT_NE(header(fresh, "ETag"), etag);
        // A 206 here would let a client join new bytes to its old copy; the stale tag must turn
        // the range off.
        auto whole = get("GET", path, {{"Range", "bytes=400-599"}, {"If-Range", etag}});
        EXPECT_EQ(whole.status, 200);
        EXPECT_EQ(whole.body, next);
        auto since = get("GET", path, {{"If-Modified-Since", kLastModified}});
        EXPECT_EQ(since.status, 200);
    }
}

// The error answers keep their texts and statuses, whatever the request asks of a file.
TEST_F(Ranges, ErrorsStayAsTheyAre) {
    struct Err {
        const char* target;
        const char* text;
    } errs[] = {
        {"/win-server/vexo/getResource?rcsKey=none&rcsName=clip.mp4", "资源路径不存在"},
        {"/material/x?rcsKey=k1&rcsName=absent.mp4", "资源未下载或不存在"},
        {"/material/x?rcsKey=k1&rcsName=..", "资源未下载或不存在"},
    };
    // On the existing clip.mp4 these would give 206, 304, 416 and 304. For a missing file the 404
    // has to win over each of them.
    std::vector<std::pair<std::string, std::string>> asks[] = {
        {{"Range", "bytes=0-9"}}, {{"If-None-Match", "*"}}, {{"Range", "bytes=5000-"}}, {{"If-Modified-Since", kLastModified}}};
    for (const auto& e : errs) {
        for (const auto& h : asks) {
            SCOPED_TRACE(base::cat(e.target, " ", h[0].first, ": ", h[0].second));
            auto res = get("GET", e.target, h);
            EXPECT_EQ(res.status, 404);
            EXPECT_EQ(res.body, e.text);
            EXPECT_EQ(header(res, "ETag"), "<none>");
            EXPECT_EQ(header(res, "Content-Range"), "<none>");
            auto head = get("HEAD", e.target, h);
            EXPECT_EQ(head.status, 404);
            EXPECT_EQ(head.body, "");
            // The length counts bytes, not characters, so the Chinese text is measured as a
            // std::string.
            EXPECT_EQ(header(head, "Content-Length"), std::to_string(std::string(e.text).size()));
        }
    }
}

// A material comes from a material server, and this origin is one that the routes which change
// state trust. Pictures, sound and video keep the type sniffed from their first bytes; whatever a
// file is, the browser neither sniffs it into a script nor runs it as a page of this origin.
TEST_F(Ranges, MaterialsRunNoScriptInThisOrigin) {
    // The expected type follows from the bytes: the SVG starts as XML and is therefore expected as
    // text/xml, not as an image.
    struct Kind {
        const char* name;
        std::string bytes;
        const char* type;
    } kinds[] = {
        {"a.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "image/png"},
        {"b.mp3", "ID3\x03\0\0\0\0\0\0 sound", "audio/mpeg"},
        {"clip.mp4", body, "video/mp4"},
        {"page.html", "<!DOCTYPE html><script>fetch('/status')</script>", "text/html; charset=utf-8"},
        {"c.svg", "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\"><script/></svg>", "text/xml; charset=utf-8"},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.name);
        // SetUp() has already written clip.mp4. The others are added while the server runs, and
        // each stream is closed before the request goes out.
        if (std::string(k.name) != "clip.mp4") std::ofstream(base / "resource" / "k1" / k.name, std::ios::binary) << k.bytes;
        for (const char* method : {"GET", "HEAD"}) {
            // The path stops at the directory here; the query names the file.
            auto res = get(method, base::cat("/material/k1?rcsKey=k1&rcsName=", k.name), {});
            EXPECT_EQ(res.status, 200);
            EXPECT_EQ(header(res, "Content-Type"), k.type);
            EXPECT_EQ(header(res, "X-Content-Type-Options"), "nosniff");
            EXPECT_EQ(header(res, "Content-Security-Policy"), "sandbox");
        }
    }
}
