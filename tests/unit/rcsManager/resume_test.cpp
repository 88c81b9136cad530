// A material download cut in the middle goes on where it stopped at the next job for the same
// file, against an origin on 127.0.0.1 that cuts its answer and records every request. Runs on
// Linux (curl) and under wine (WinHTTP).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/strings.h"
#include "biz/rcsManager/partialFile.h"
#include "biz/rcsManager/rcsManager.h"
#include "loopback.h"
#include "net/localServer.h"
#include "os/beneath.h"
#include "os/paths.h"
#include "support/files.h"
#include "support/logCapture.h"

namespace fs = std::filesystem;
using testing_support::LogCapture;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// Bytes that differ along the file, so a piece stored at the wrong place shows.
std::string content(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = char((i * 131) ^ (i >> 11) ^ (i >> 19));
    return s;
}

std::string headerOf(const std::string& raw, const std::string& name) {
    auto v = testnet::valuesOf(testnet::headerLines(raw), name);
    return v.empty() ? "<none>" : v[0];
}

// "bytes=N-" of a request, or -1.
long long rangeStart(const std::string& raw) {
    std::string r = headerOf(raw, "Range");
    if (!r.starts_with("bytes=") || !r.ends_with("-")) return -1;
    return std::stoll(r.substr(6, r.size() - 7));
}

std::vector<std::string> filesIn(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(os::fromPath(e.path().filename()));
    std::sort(out.begin(), out.end());
    return out;
}

fs::path freshRoot() {
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    fs::path root = fs::temp_directory_path() /
                    base::cat("halden-resume-", std::chrono::steady_clock::now().time_since_epoch().count(), "-", info->name());
    fs::remove_all(root);
    fs::create_directories(root);
    return root;
}

std::string validators(const std::string& etag, const std::string& lastModified) {
    std::string h;
    if (!etag.empty()) h += "ETag: " + etag + "\r\n";
    if (!lastModified.empty()) h += "Last-Modified: " + lastModified + "\r\n";
    return h;
}

testnet::ScriptedServer::Answer full(std::size_t size, const std::string& v, std::size_t send) {
    return {base::cat("HTTP/1.1 200 OK\r\nContent-Length: ", size, "\r\n", v, "Connection: close\r\n"), 0, send};
}

testnet::ScriptedServer::Answer ranged(std::size_t from, std::size_t count, std::size_t total, const std::string& v) {
    return {base::cat("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes ", from, "-", from + count - 1, "/", total,
                      "\r\nContent-Length: ", count, "\r\n", v, "Connection: close\r\n"),
            from, count};
}

// The cache root held as the service holds it; a failure ends the test.
os::BeneathRoot held(const fs::path& root) {
    auto r = os::BeneathRoot::Open(os::fromPath(root));
    if (!r) throw std::runtime_error(r.error().text);
    return std::move(*r);
}

int served(rcsManager::RcsMng& rcs, const std::string& key, const std::string& name) {
    net::LocalRequest req;
    req.query = {{"rcsKey", key}, {"rcsName", name}};
    net::LocalResponse res;
    rcs.GetResource(req, res);
    return res.status;
}

}  // namespace

// The origin cuts its first answer after 5 of 8 MiB. The next job asks only for the rest, under
// the validator of the first answer, and the file comes out whole.
TEST(ResumeDownload, CutDownloadGoesOnWhereItStopped) {
    const std::size_t size = 8 * kMiB, cut = 5 * kMiB;
    const std::string body = content(size), etag = "\"v1-8m\"";
    testnet::ScriptedServer origin(body, [&](std::size_t i, const std::string& raw) {
        if (i == 0) return full(size, validators(etag, ""), cut);
        long long from = rangeStart(raw);
        if (from >= 0 && headerOf(raw, "If-Range") == etag) return ranged(std::size_t(from), size - std::size_t(from), size, validators(etag, ""));
        return full(size, validators(etag, ""), size);
    });
    fs::path root = freshRoot();
    writeFile(root / "ch-co" / "clip.mp4", "old copy");
    rcsManager::DataEntity job{origin.url("/v/clip.mp4"), "ch-co"};
    std::optional<rcsManager::RcsMng> rcs(std::in_place);
    ASSERT_TRUE(rcs->OpenRoot(os::fromPath(root)));

    LogCapture log;
    EXPECT_FALSE(rcsManager::saveFile(job, held(root)));
    EXPECT_TRUE(log.has("下载资源失败:")) << log.text();
    EXPECT_EQ(readFile(root / "ch-co" / "clip.mp4"), "old copy");
    ASSERT_TRUE(fs::exists(root / "ch-co" / "clip.mp4.part")) << filesIn(root / "ch-co").size();
    EXPECT_EQ(fs::file_size(root / "ch-co" / "clip.mp4.part"), cut);
    // Neither the partial nor its side file is a material.
    EXPECT_EQ(served(*rcs, "ch-co", "clip.mp4"), 200);
    for (const char* name : {"clip.mp4.part", "clip.mp4.part.meta", "CLIP.MP4.PART", "clip.mp4.part."})
        EXPECT_EQ(served(*rcs, "ch-co", name), 404) << name;

    ASSERT_TRUE(rcsManager::saveFile(job, held(root)));
    auto seen = origin.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(headerOf(seen[0], "Range"), "<none>");
    EXPECT_EQ(headerOf(seen[1], "Range"), base::cat("bytes=", cut, "-"));
    EXPECT_EQ(headerOf(seen[1], "If-Range"), etag);
    EXPECT_TRUE(readFile(root / "ch-co" / "clip.mp4") == body) << "the stored file differs from the origin's";
    EXPECT_EQ(filesIn(root / "ch-co"), std::vector<std::string>{"clip.mp4"});
    std::uint64_t fetched = origin.bodyBytesSent();
    std::printf("bytes fetched in all: %llu for a file of %zu\n", (unsigned long long)fetched, size);
    EXPECT_LE(fetched, size + kMiB);
    rcs.reset();
    fs::remove_all(root);
}

// How the answer to the second request is taken. The first answer is always cut after 100 of
// 256 KiB; the last answer of every case is honest, so the file must always end whole. A refused
// 206 is dropped after its head, but the origin may have pushed some of its body already.
TEST(ResumeDownload, AnswersToTheRangeRequest) {
    const std::size_t size = 256 * 1024, cut = 100 * 1024;
    const std::string body = content(size);
    const std::string tag = "\"t1\"", date = "Wed, 01 Jul 2026 10:00:00 GMT";
    enum class Second { Honest, Whole, Refused, WrongStart, NewTag, ShortTotal, OtherFile };
    struct Case {
        const char* name;
        std::string etag, lastModified;
        Second second;
        std::string wantIfRange;  // "" when the second request must not ask for a range
        std::size_t wantRequests;
        std::uint64_t maxFetched;  // body bytes the origin sent in all
    } cases[] = {
        {"entity tag", tag, date, Second::Honest, tag, 2, size},
        {"date alone", "", date, Second::Honest, date, 2, size},
        {"no validator", "", "", Second::Honest, "", 2, cut + size},
        {"weak entity tag", "W/\"t1\"", date, Second::Honest, "", 2, cut + size},
        {"200 to the range", tag, "", Second::Whole, tag, 2, cut + size},
        {"416", tag, "", Second::Refused, tag, 3, cut + 2 * size},
        {"206 at another start", tag, "", Second::WrongStart, tag, 3, cut + 2 * size},
        {"206 of a new version", tag, "", Second::NewTag, tag, 3, cut + 2 * size},
        {"206 with a short total", tag, "", Second::ShortTotal, tag, 3, cut + 2 * size},
        {"same name at another address", tag, "", Second::OtherFile, "", 2, cut + size},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string v = validators(c.etag, c.lastModified);
        testnet::ScriptedServer origin(body, [&](std::size_t i, const std::string& raw) -> testnet::ScriptedServer::Answer {
            if (i == 0) return full(size, v, cut);
            long long from = rangeStart(raw);
            if (i > 1 || from < 0) return full(size, v, size);
            switch (c.second) {
                case Second::Whole: return full(size, v, size);
                case Second::Refused:
                    return {base::cat("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */", size,
                                      "\r\nContent-Length: 0\r\nConnection: close\r\n"), 0, 0};
                case Second::WrongStart: return ranged(std::size_t(from) - 10, size - std::size_t(from) + 10, size, v);
                case Second::NewTag: return ranged(std::size_t(from), size - std::size_t(from), size, validators("\"t2\"", ""));
                case Second::ShortTotal: return ranged(std::size_t(from), 1000, std::size_t(from) + 1000, v);
                default: return ranged(std::size_t(from), size - std::size_t(from), size, v);
            }
        });
        fs::path root = freshRoot();
        LogCapture log;
        EXPECT_FALSE(rcsManager::saveFile({origin.url("/a/f.bin"), "k-c"}, held(root)));
        std::string second = c.second == Second::OtherFile ? "/b/f.bin" : "/a/f.bin";
        ASSERT_TRUE(rcsManager::saveFile({origin.url(second), "k-c"}, held(root))) << log.text();
        auto seen = origin.requests();
        ASSERT_EQ(seen.size(), c.wantRequests);
        if (c.wantIfRange.empty()) {
            EXPECT_EQ(headerOf(seen[1], "Range"), "<none>");
            EXPECT_EQ(headerOf(seen[1], "If-Range"), "<none>");
        } else {
            EXPECT_EQ(headerOf(seen[1], "Range"), base::cat("bytes=", cut, "-"));
            EXPECT_EQ(headerOf(seen[1], "If-Range"), c.wantIfRange);
        }
        if (c.wantRequests == 3) {
            EXPECT_EQ(headerOf(seen[2], "Range"), "<none>");
        }
        EXPECT_TRUE(readFile(root / "k-c" / "f.bin") == body) << "the stored file differs from the origin's";
        EXPECT_EQ(filesIn(root / "k-c"), std::vector<std::string>{"f.bin"});
        EXPECT_LE(origin.bodyBytesSent(), c.maxFetched);
        fs::remove_all(root);
    }
}

// A partial that cannot serve the next job goes when that job starts, even if the job then fails;
// one that can stays while its server cannot be reached.
TEST(ResumeDownload, StalePartialsGoWithTheNextJob) {
    const std::size_t size = 64 * 1024;
    const std::string body = content(size), tag = "\"s\"";
    fs::path root = freshRoot();
    std::optional<os::BeneathRoot> r = held(root);
    writeFile(root / "k-c" / "f.bin", "old copy");
    std::string url;
    {
        testnet::ScriptedServer origin(body, [&](std::size_t, const std::string&) { return full(size, validators(tag, ""), 1000); });
        url = origin.url("/a/f.bin");
        EXPECT_FALSE(rcsManager::saveFile({url, "k-c"}, *r));
        EXPECT_EQ(filesIn(root / "k-c"), (std::vector<std::string>{"f.bin", "f.bin.part", "f.bin.part.meta"}));
    }
    // The same address, unreachable now: the partial waits for a later job.
    EXPECT_FALSE(rcsManager::saveFile({url, "k-c"}, *r));
    EXPECT_EQ(filesIn(root / "k-c"), (std::vector<std::string>{"f.bin", "f.bin.part", "f.bin.part.meta"}));
    EXPECT_EQ(readFile(root / "k-c" / "f.bin"), "old copy");
    std::string deadBase = url.substr(0, url.find("/a/"));

    // A side file without its partial, and a partial without a side file, are left by a stop in
    // the middle; neither can be resumed.
    writeFile(root / "k-c" / "g.bin.part.meta", "{}");
    writeFile(root / "k-c" / "h.bin.part", "half");
    EXPECT_FALSE(rcsManager::saveFile({deadBase + "/a/g.bin", "k-c"}, *r));
    EXPECT_FALSE(rcsManager::saveFile({deadBase + "/a/h.bin", "k-c"}, *r));
    EXPECT_EQ(filesIn(root / "k-c"), (std::vector<std::string>{"f.bin", "f.bin.part", "f.bin.part.meta"}));
    r.reset();
    fs::remove_all(root);
}

// A resumed answer that runs past the total its Content-Range announced fails the job: nothing
// past the total is kept, the partial goes, and the next job fetches the file whole.
TEST(ResumeDownload, BytesPastTheAnnouncedTotalFailTheJob) {
    const std::size_t size = 100000, cut = 1000, flood = 300000;
    const std::string body = content(cut + flood), tag = "\"o\"";
    testnet::ScriptedServer origin(body, [&](std::size_t i, const std::string& raw) -> testnet::ScriptedServer::Answer {
        if (i == 0) return full(size, validators(tag, ""), cut);
        if (i == 1) {
            // No Content-Length: the body runs until the connection closes.
            std::size_t from = std::size_t(rangeStart(raw));
            return {base::cat("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes ", from, "-", size - 1, "/", size,
                              "\r\n", validators(tag, ""), "Connection: close\r\n"),
                    from, flood};
        }
        return full(size, validators(tag, ""), size);
    });
    fs::path root = freshRoot();
    writeFile(root / "k-c" / "f.bin", "old copy");
    std::optional<os::BeneathRoot> r = held(root);
    LogCapture log;
    EXPECT_FALSE(rcsManager::saveFile({origin.url("/a/f.bin"), "k-c"}, *r));
    ASSERT_EQ(fs::file_size(root / "k-c" / "f.bin.part"), cut);

    EXPECT_FALSE(rcsManager::saveFile({origin.url("/a/f.bin"), "k-c"}, *r));
    EXPECT_EQ(headerOf(origin.requests().at(1), "Range"), base::cat("bytes=", cut, "-"));
    EXPECT_TRUE(log.has(base::cat("下载资源失败: GET ", origin.url("/a/f.bin"), ": more than the announced ", size, " bytes\n")))
        << log.text();
    EXPECT_FALSE(log.has(base::cat("kept ", cut + flood))) << log.text();
    EXPECT_EQ(filesIn(root / "k-c"), std::vector<std::string>{"f.bin"});
    EXPECT_EQ(readFile(root / "k-c" / "f.bin"), "old copy");

    ASSERT_TRUE(rcsManager::saveFile({origin.url("/a/f.bin"), "k-c"}, *r)) << log.text();
    EXPECT_EQ(headerOf(origin.requests().at(2), "Range"), "<none>");
    EXPECT_TRUE(readFile(root / "k-c" / "f.bin") == body.substr(0, size)) << "the stored file differs from the origin's";
    r.reset();
    fs::remove_all(root);
}

// Only the bytes the side file counts are resumed from. After a power cut the partial can be
// longer than that (blocks the system never wrote read back as zeros) or, were the record ahead of
// the data, shorter; a side file of the form without a count tells nothing of the data at all.
TEST(ResumeDownload, ResumeGoesOnFromTheRecordedLength) {
    const std::size_t size = 256 * 1024, cut = 100 * 1024;
    const std::string body = content(size), tag = "\"p\"";
    enum class Change { None, ZeroTail, Shorter, NoCount };
    struct Case {
        const char* name;
        Change change;
        long long wantFrom;  // the second request's range start, -1 for none
        const char* line;    // what the log says of the partial
    } cases[] = {
        {"as recorded", Change::None, cut, ""},
        {"zero-filled tail", Change::ZeroTail, cut, "cut from 153600 to the 102400 bytes recorded"},
        {"shorter than recorded", Change::Shorter, -1, ""},
        {"side file without a count", Change::NoCount, -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testnet::ScriptedServer origin(body, [&](std::size_t i, const std::string& raw) {
            if (i == 0) return full(size, validators(tag, ""), cut);
            long long from = rangeStart(raw);
            if (from >= 0) return ranged(std::size_t(from), size - std::size_t(from), size, validators(tag, ""));
            return full(size, validators(tag, ""), size);
        });
        fs::path root = freshRoot();
        std::optional<os::BeneathRoot> r = held(root);
        const fs::path part = root / "k-c" / "f.bin.part", side = root / "k-c" / "f.bin.part.meta";
        LogCapture log;
        EXPECT_FALSE(rcsManager::saveFile({origin.url("/a/f.bin"), "k-c"}, *r));
        ASSERT_EQ(fs::file_size(part), cut);
        auto recorded = rcsManager::decodeKept(readFile(side));
        ASSERT_TRUE(recorded);
        EXPECT_EQ(recorded->have, int64_t(cut));
        EXPECT_EQ(recorded->length, int64_t(size));
        switch (c.change) {
            case Change::None: break;
            case Change::ZeroTail: writeFile(part, readFile(part) + std::string(50 * 1024, '\0')); break;
            case Change::Shorter: fs::resize_file(part, cut / 2); break;
            case Change::NoCount: {
                rcsManager::Kept k = *recorded;
                k.have = -1;
                std::string text = rcsManager::encodeKept(k);
                ASSERT_NE(text.find("\"have\":-1"), std::string::npos) << text;
                text.replace(text.find(",\"have\":-1"), 10, "");
                writeFile(side, text);
                break;
            }
        }
        ASSERT_TRUE(rcsManager::saveFile({origin.url("/a/f.bin"), "k-c"}, *r)) << log.text();
        auto seen = origin.requests();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(rangeStart(seen[1]), c.wantFrom);
        if (*c.line) EXPECT_TRUE(log.has(c.line)) << log.text();
        EXPECT_TRUE(readFile(root / "k-c" / "f.bin") == body) << "the stored file differs from the origin's";
        EXPECT_EQ(filesIn(root / "k-c"), std::vector<std::string>{"f.bin"});
        r.reset();
    fs::remove_all(root);
    }
}

// Names of the working files are never taken for materials: a material of such a name is refused.
TEST(ResumeDownload, WorkingFileNamesAreNoMaterials) {
    testnet::ScriptedServer origin("x", [](std::size_t, const std::string&) { return full(1, "", 1); });
    fs::path root = freshRoot();
    for (const char* name : {"a.part", "a.PART.meta", "a.part.meta"}) {
        LogCapture log;
        EXPECT_FALSE(rcsManager::saveFile({origin.url(std::string("/f/") + name), "k-c"}, held(root))) << name;
        EXPECT_TRUE(log.has("refused material name")) << log.text();
    }
    EXPECT_TRUE(origin.requests().empty());
    fs::remove_all(root);
}

TEST(ResumeDownload, ContentRangeValues) {
    struct Case {
        const char* value;
        bool ok;
        uint64_t first = 0, last = 0;
        int64_t total = 0;
    } cases[] = {
        {"bytes 0-9/10", true, 0, 9, 10},
        {"bytes 5242880-8388607/8388608", true, 5242880, 8388607, 8388608},
        {" Bytes 3-4/* ", true, 3, 4, -1},
        {"bytes 5-4/10", false},
        {"bytes 0-9/9", false},
        {"bytes */10", false},
        {"items 0-9/10", false},
        {"bytes 0-9", false},
        {"bytes -1-9/10", false},
        {"bytes 0-9/1x", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto r = rcsManager::parseContentRange(c.value);
        ASSERT_EQ(r.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(r->first, c.first);
        EXPECT_EQ(r->last, c.last);
        EXPECT_EQ(r->total, c.total);
    }
}
