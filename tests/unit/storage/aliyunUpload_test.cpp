// Tracking reports (their query decoded back to the exact texts, the common parameters of
// "initLive", the status handling), the snapshot uploader's attempts, and the road of a science
// snapshot: store, report, removal.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <fstream>
#include <random>
#include <source_location>

#include "base/strings.h"
#include "biz/aliyunlog/aliyunUpload.h"
#include "biz/storage/upload.h"
#include "config/config.h"
#include "integration/programRun.h"
#include "os/crypto.h"
#include "support/httpStandin.h"
#include "support/logCapture.h"
#include "support/ossStandin.h"

using namespace std::chrono_literals;
using testing_support::Hit;
using testing_support::HttpStandin;
using testing_support::OssStandin;
using testing_support::Reply;
namespace fs = std::filesystem;

namespace {

using Query = std::multimap<std::string, std::string>;

// How a report names the test that made it: the qualified name of its function and the line.
std::string tag(const std::source_location& l) {
    return "[Tracking_ReportsCarryTheInitLiveParametersAndTheExactTexts_Test::TestBody][" + std::to_string(l.line()) + "]";
}

// Goes on one character after each match, so overlapping matches count too: "aa" is found twice in
// "aaa".
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// Points the process-wide tracking settings at a local server for as long as the object lives, so
// the code under test needs no address passed in.
struct TrackTarget {
    explicit TrackTarget(std::function<Reply(const Hit&)> answer = {}) : server(std::move(answer)) {
        config::TrackConf.TrackEndpoint = server.url();
        config::TrackConf.TrackLogstore = "classroom";
    }
    // The body of a destructor runs before the members go, so reports still under way find the
    // server answering and the settings in place; only then are the settings reset.
    ~TrackTarget() {
        aliyunlog::WaitReports();
        config::TrackConf = config::CloudLogConf{};
    }
    HttpStandin server;
};

}  // namespace

// One story on the process's one client: its parameters live as long as the process.
TEST(Tracking, ReportsCarryTheInitLiveParametersAndTheExactTexts) {
    TrackTarget track;
    testing_support::LogCapture log;

    // Both statements must stay on one line: the report carries the line of the PostLog call, and
    // the location taken beside it is how the test knows that number.
    aliyunlog::PostLog("abc"); const auto here = std::source_location::current();
    auto hit = track.server.next();
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->method, "GET");
    EXPECT_EQ(hit->path, "/logstores/classroom/track");
    // The whole query is compared, so a parameter sent before any was received would fail here.
    EXPECT_EQ(hit->query, (Query{{"APIVersion", "0.6.0"}, {"debug", tag(here) + "abc"}}));
    EXPECT_TRUE(log.has("[" + std::string(here.file_name()) + "]" + tag(here) + "abc\n")) << log.text();

    // The blank, "&", "=" and brackets would break a query if sent raw: "s 1&x=y" would arrive as
    // two parameters. Comparing the decoded query shows that they were escaped.
    aliyunlog::ReceiveInitParam(R"({"school":"s 1&x=y","room":"[A] 名"})");
    EXPECT_TRUE(log.has("receive init param:{\"school\""));
    aliyunlog::PostLog("a b&c=d (e)"); const auto second = std::source_location::current();
    hit = track.server.next();
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->query, (Query{{"APIVersion", "0.6.0"}, {"debug", tag(second) + "a b&c=d (e)"},
                                 {"room", "[A] 名"}, {"school", "s 1&x=y"}}));

    // Only the room is given this time. The school from the first call must still be sent, since
    // new parameters are merged into the held ones and do not replace the set.
    aliyunlog::ReceiveInitParam(R"({"room":"B"})");
    aliyunlog::PostError(base::Error("boom")); const auto third = std::source_location::current();
    hit = track.server.next();
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->query, (Query{{"APIVersion", "0.6.0"}, {"debug", tag(third) + "boom"}, {"room", "B"},
                                 {"school", "s 1&x=y"}}));
    // The log puts a blank between the tag and an error's text, while the query above has none.
    EXPECT_TRUE(log.has(tag(third) + " boom\n"));

    // Not JSON: nothing changes and an error report goes out with the parameters held.
    aliyunlog::ReceiveInitParam("room=C");
    hit = track.server.next();
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->query.count("room"), 1u);
    EXPECT_EQ(hit->query.find("room")->second, "B");
    EXPECT_NE(hit->query.find("debug")->second.find("parse error"), std::string::npos) << hit->query.find("debug")->second;
    EXPECT_EQ(aliyunlog::GetLogClient().params(), (std::map<std::string, std::string>{{"room", "B"}, {"school", "s 1&x=y"}}));

    // A member that is not a text refuses the whole object.
    EXPECT_FALSE(aliyunlog::GetLogClient().InitLogParam(R"({"room":"D","n":1})"));
    // The refusal sends a report of its own, as the text that was not JSON did.
    ASSERT_TRUE(track.server.next());
    EXPECT_EQ(aliyunlog::GetLogClient().params().at("room"), "B");
}

TEST(Tracking, RefusedReportIsLoggedWithItsCodeAndNotRepeated) {
    TrackTarget track([](const Hit&) { return Reply{403, "denied"}; });
    testing_support::LogCapture log;
    aliyunlog::LogClient client;
    EXPECT_FALSE(client.PostGet("x"));
    ASSERT_TRUE(track.server.next());
    // PostGet has already returned its result and its one request has been taken, so a repeat made
    // by it would be waiting here.
    EXPECT_EQ(track.server.waiting(), 0u);
    EXPECT_TRUE(log.has("request url: " + client.reportUrl("x") + " , response code: 403\n")) << log.text();
    auto lines = log.messages();
    // Whole messages are compared, not parts of them, and the line about the failed request with
    // code 403 is wanted exactly twice.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "网络请求错误，错误码：403"), 2) << log.text();
}

TEST(Tracking, UnreachableServiceDropsTheReport) {
    // Nothing is expected to listen on port 1, so the connection itself fails and there is no
    // status to report. No TrackTarget is used here, which is why the settings are reset by hand
    // at the end.
    config::TrackConf.TrackEndpoint = "http://127.0.0.1:1";
    testing_support::LogCapture log;
    aliyunlog::LogClient client;
    EXPECT_FALSE(client.PostGet("x"));
    EXPECT_TRUE(log.has("GET http://127.0.0.1:1/logstores/")) << log.text();
    config::TrackConf = config::CloudLogConf{};
}

// Runs the uploader against three local servers: the store that takes the pictures, the business
// server that is told of them, and the tracking service that hears of failed attempts. The
// uploader reads their addresses from process-wide settings, which SetUp fills and TearDown puts
// back to defaults.
class Snapshots : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(oss.started()) << oss.output();
        dir = oss.dir() / "local";
        fs::create_directories(dir);
        setSnapshotBucket(oss.url(), OssStandin::kSecret);
        config::Storage.SnapSendUrl = biz.url() + "/api/v1/client/snapshot";
    }
    void TearDown() override {
        // Report tasks can outlive the call that started them, so they are waited for before the
        // settings change.
        aliyunlog::WaitReports();
        config::SnapConf = config::SnapshotConf{};
        config::Storage = config::StorageConf{};
    }
    static void setSnapshotBucket(const std::string& endpoint, const std::string& secret) {
        config::SnapConf.Endpoint = endpoint;
        config::SnapConf.BucketName = "classroom-snapshots";
        config::SnapConf.AccessKeyId = OssStandin::kId;
        config::SnapConf.AccessKeySecret = secret;
        config::SnapConf.Region = OssStandin::kRegion;
        // The final slash matters: the object's key is appended directly to form the picture's
        // public address.
        config::SnapConf.PublicUrl = "https://pub.example/";
    }
    std::string write(const std::string& name, const std::string& content) {
        // The unnamed stream is closed at the end of this statement, so the content is written out
        // before the path is handed back.
        std::ofstream(dir / name, std::ios::binary) << content;
        return (dir / name).string();
    }

    TrackTarget track;
    OssStandin oss;
    // Read anew for each request, so a test can change the business server's answer between
    // uploads. It is declared before the server so that it outlives it.
    std::string reportBody = R"({"code":0})";
    HttpStandin biz{[this](const Hit&) { return Reply{200, reportBody}; }};
    fs::path dir;
};

TEST_F(Snapshots, FirstAttemptSucceeds) {
    auto file = write("a.png", "png");
    // Retry lines go to standard output and not to the log, so that is where their absence is
    // checked.
    testing::internal::CaptureStdout();
    auto start = std::chrono::steady_clock::now();
    auto r = aliyunlog::OssUploader().PostSnapShot("online/x/a.png", file, 3);
    auto took = std::chrono::steady_clock::now() - start;
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(r.ok);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(out.find("retry"), std::string::npos);
    // A retry waits at least 500 ms, as the next test shows, so a shorter run means there was no
    // pause either.
    EXPECT_LT(took, 500ms);
    EXPECT_EQ(testing_support::readFile(oss.object("classroom-snapshots", "online/x/a.png")), "png");
    // A first attempt that succeeds reports nothing: once every report task has ended, the
    // tracking stand-in has seen no request.
    aliyunlog::WaitReports();
    EXPECT_EQ(track.server.waiting(), 0u);
}

TEST_F(Snapshots, SecondAttemptSucceedsAfterOneRetryLine) {
    int puts = 0;
    HttpStandin flaky([&](const Hit&) {
        // The second answer is the store's: it confirms the body with its MD5.
        return ++puts == 1 ? Reply{500, "<Error><Code>InternalError</Code><Message>try later</Message></Error>"}
                           : Reply{200, "", {{"ETag", "\"" + os::hex(os::md5("png")) + "\""}}};
    });
    // Replaces the store that SetUp chose with the server that fails once.
    setSnapshotBucket(flaky.url(), OssStandin::kSecret);
    auto file = write("b.png", "png");
    testing::internal::CaptureStdout();
    auto start = std::chrono::steady_clock::now();
    auto r = aliyunlog::OssUploader().PostSnapShot("online/x/b.png", file, 3);
    auto took = std::chrono::steady_clock::now() - start;
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(puts, 2);
    // The pause between the failed attempt and the second one is part of the behaviour, not just
    // the number of requests.
    EXPECT_GE(took, 500ms);
    EXPECT_EQ(count(out, "retry "), 1u) << out;
    // The figure counts down from the attempts allowed: the first failure out of 3 prints 3, and a
    // third one would print 1. The line also names the object, the bucket and the store's own code
    // and message.
    EXPECT_NE(out.find("retry  3   put object \"online/x/b.png\" of bucket classroom-snapshots: status 500, InternalError: try later"),
              std::string::npos) << out;
    // The failed attempt is reported to the tracking service even though the upload succeeds in
    // the end.
    auto report = track.server.next();
    ASSERT_TRUE(report);
    EXPECT_NE(report->query.find("debug")->second.find("InternalError"), std::string::npos);
}

TEST_F(Snapshots, MissingFileFailsThreeTimes) {
    testing::internal::CaptureStdout();
    auto r = aliyunlog::OssUploader().PostSnapShot("online/x/c.png", (dir / "c.png").string(), 3);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(r.ok);
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err->text.find("c.png"), std::string::npos);
    // A missing file is not treated as final: it uses up every attempt, with one line and one
    // report for each.
    for (const char* n : {"retry  3 ", "retry  2 ", "retry  1 "}) EXPECT_EQ(count(out, n), 1u) << out;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(track.server.next()) << i;

    // With no attempts allowed nothing is tried, so there is neither success nor an error. A
    // caller therefore has to look at ok and cannot take an absent err for success.
    auto none = aliyunlog::OssUploader().PostSnapShot("k", (dir / "c.png").string(), 0);
    EXPECT_FALSE(none.ok);
    EXPECT_FALSE(none.err);
}

TEST_F(Snapshots, WrongSecretIsRefusedAtEveryAttempt) {
    setSnapshotBucket(oss.url(), "WrongSecretWrongSecretWrong123");
    testing::internal::CaptureStdout();
    auto r = aliyunlog::OssUploader().PostSnapShot("online/x/d.png", write("d.png", "d"), 2);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(r.ok);
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err->text.find("SignatureDoesNotMatch"), std::string::npos);
    // The store's output may arrive later than its answer, so the test first waits for two
    // refusals; the exact count after it then shows that there was no third.
    EXPECT_TRUE(oss.waitOutput([](const std::string& out) { return count(out, "refused 403 SignatureDoesNotMatch") >= 2; }));
    EXPECT_EQ(count(oss.output(), "refused 403 SignatureDoesNotMatch"), 2u);
    // The secret must not leak into the retry lines, which do quote the store's error.
    EXPECT_EQ(out.find("WrongSecret"), std::string::npos);
}

TEST_F(Snapshots, ScienceSnapshotIsStoredReportedAndRemovedOnlyAfterAConfirmedReport) {
    // The name is cut at "_": in s_C1_N2_L3_I4_7 the pieces after the first are cid, cnum, lnum,
    // interaction and picture type. A type that is no number, as "x", counts as 0, and pieces
    // after it are ignored. Without a type piece the picture is stored but not reported. Endings
    // are matched with their case, so .PNG is passed over. The third row is reported but gets no
    // confirming answer, so its local file stays.
    struct Case {
        const char* name;
        std::string reportBody;
        bool stored, reported, removed;
        int imgType;
    } cases[] = {
        {"s_C1_N2_L3_I4_7.png", R"({"code":0})", true, true, true, 7},
        {"s_C1_N2_L3_I4_x.jpg", R"({"code":0})", true, true, true, 0},
        {"s_C1_N2_L3_I4_7_extra.png", "", true, true, false, 7},
        {"s_C1_N2_L3_I4.png", R"({"code":0})", true, false, false, 0},
        {"s_C1_N2_L3_I4_7.PNG", R"({"code":0})", false, false, false, 0},
        {"s_C1_N2_L3_I4_7.gif", R"({"code":0})", false, false, false, 0},
    };
    const std::string day = storage::sciDayPrefix();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reportBody = c.reportBody;
        // Three bytes, which is the size the output line below has to show.
        write(c.name, "img");
        testing_support::LogCapture log;
        testing::internal::CaptureStdout();
        storage::upload(storage::fileUplaod{c.name, "sciimgs", dir.string()}, 0);
        const std::string out = testing::internal::GetCapturedStdout();
        // A file of another type is passed over before anything is said of it.
        EXPECT_EQ(out, c.stored ? base::cat("upload img size : 3\n上传阿里云文件： ", c.name, " ", day, "\n") : "");
        EXPECT_EQ(log.has(base::cat("]send to aliyun oss success. |", c.name, "\n")), c.stored) << log.text();
        const std::string url = "https://pub.example/" + day + c.name;
        EXPECT_EQ(log.has("]" + url + "\n"), c.reported) << log.text();
        EXPECT_EQ(fs::exists(oss.object("classroom-snapshots", day + c.name)), c.stored);
        EXPECT_EQ(fs::exists(dir / c.name), !c.removed);
        EXPECT_EQ(biz.waiting(), c.reported ? 1u : 0u);
        // The request is taken only where one is due; for the other rows the check above has
        // already shown that none came.
        if (auto hit = c.reported ? biz.next() : std::nullopt) {
            std::string s = c.name;
            // Gives piece i of the name without its ending, counted from 0. For s_C1_N2_L3_I4_7
            // and i = 4, p moves to 2, 5, 8 and 11, and the text from 11 up to the next "_" is
            // "I4".
            auto f = [&](int i) {
                std::string base = s.substr(0, s.find('.'));
                size_t p = 0;
                for (int k = 0; k < i; ++k) p = base.find('_', p) + 1;
                return base.substr(p, base.find('_', p) - p);
            };
            // Compared as text, so the order of the members counts, with lnum before cnum although
            // the name has them the other way round, and imgType has to be a bare number among
            // quoted texts.
            EXPECT_EQ(hit->body, "{\"interactionId\":\"" + f(4) + "\",\"cid\":\"" + f(1) + "\",\"lnum\":\"" + f(3) +
                                     "\",\"cnum\":\"" + f(2) + "\",\"imgUrl\":\"https://pub.example/" + day + s +
                                     "\",\"imgType\":" + std::to_string(c.imgType) + "}");
            // The report as sent, then the business server's answer as it came.
            EXPECT_TRUE(log.has("]" + hit->body + "\n")) << log.text();
            EXPECT_TRUE(log.has("]" + c.reportBody + "\n")) << log.text();
        }
    }
}

// Storing succeeds here and only the report fails. The local file must stay, because removing it
// depends on the business server's confirmation and not on the upload.
TEST_F(Snapshots, ReportRefusedKeepsTheSnapshot) {
    HttpStandin refusing([](const Hit&) { return Reply{500, "no"}; });
    config::Storage.SnapSendUrl = refusing.url() + "/api/v1/client/snapshot";
    testing_support::LogCapture log;
    write("s_C1_N2_L3_I4_1.png", "img");
    storage::upload(storage::fileUplaod{"s_C1_N2_L3_I4_1.png", "sciimgs", dir.string()}, 0);
    EXPECT_TRUE(refusing.next());
    EXPECT_TRUE(fs::exists(dir / "s_C1_N2_L3_I4_1.png"));
    EXPECT_TRUE(log.has("[storage::uploadSciImg][")) << log.text();
    EXPECT_TRUE(log.has("发送截图到服务端失败 :")) << log.text();
}

// Two quick scans while the first worker still waits for the business server's answer: the
// snapshot stays with that worker, and the server records it once.
TEST_F(Snapshots, ASnapshotInFlightIsReportedOnce) {
    // Holds back the business server's first answer until the test has run its second scan.
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    std::atomic<int> reports{0};
    base::Chan<int> firstReport(1);
    HttpStandin holding([&](const Hit&) {
        // fetch_add returns the count before this request, so only the first one blocks. A second
        // would be counted and answered at once, and the test would then fail on its count instead
        // of hanging.
        if (reports.fetch_add(1) == 0) {
            firstReport.send(1);
            open.wait();
        }
        return Reply{200, R"({"code":0})"};
    });
    config::Storage.SnapSendUrl = holding.url() + "/api/v1/client/snapshot";
    fs::create_directories(dir / "sciScreenShot");
    const fs::path snap = dir / "sciScreenShot" / "s_C1_N2_L3_I4_1.png";
    std::ofstream(snap, std::ios::binary) << "img";

    // Every hand-over to a worker; a scan's hand-over completes before the scan goes on.
    std::atomic<int> handed{0};
    // The hand-over is wrapped to be counted and still calls the real upload, so the snapshot goes
    // the whole way through store, report and removal.
    storage::UploadModule m(storage::UploadOptions{1h, 600s, 1ms, dir.string() + "/", [&](const storage::fileUplaod& f, int i) {
                                                       ++handed;
                                                       storage::upload(f, i);
                                                   }});
    m.work();
    m.execScanDirectory();
    // Waits until the first report has reached the server. Without this the second scan might run
    // before the worker had got that far, and the test would not cover the time in flight.
    ASSERT_TRUE(firstReport.recv());
    m.execScanDirectory();
    // The gate has to open before stop(): the worker is still waiting for this answer, and a stop
    // that waits for its workers would never return.
    gate.set_value();
    m.stop();
    // One hand-over shows that the second scan passed the file over altogether, not merely that a
    // second worker kept from reporting it.
    EXPECT_EQ(handed.load(), 1);
    EXPECT_EQ(reports.load(), 1);
    EXPECT_FALSE(fs::exists(snap));
}
