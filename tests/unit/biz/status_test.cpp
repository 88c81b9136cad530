// The agent's status on GET /status of the local port: the fields move as a class starts, a
// download runs and an upload fails; no secret shows; and haldenctl prints it for people.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "biz/rcsManager/rcsManager.h"
#include "biz/status.h"
#include "biz/storage/upload.h"
#include "config/config.h"
#include "entity/commandEntity.h"
#include "loopback.h"
#include "net/httpClient.h"
#include "programRun.h"
#include "sBizMain.h"
#include "statusView.h"
#include "support/files.h"
#include "support/oneRequest.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Both strings are planted where the agent holds credentials: this one as the storage key, kToken
// in the class state and in request and download addresses. get() fails the test when a served
// document contains either.
constexpr const char* kSecret = "KEYSECRET-never-shown-0123456789";
constexpr const char* kToken = "TOKEN-never-shown-42";

// Each test reads the status through the real local route, on a port of its own. The agent behind
// status::agent() is shared by the whole program and its counters are not reset here, so tests
// read a document first and compare with it instead of expecting absolute numbers.
class Status : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep runs side by side out of each other's folders.
        base = fs::temp_directory_path() / ("halden-status-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(base);
        fs::create_directories(base / "resource");
        config::SysConf.ListenAddress = "127.0.0.1";
        config::ServerConf.Domain = business.url("");
        config::Storage.AccessKeySecret = kSecret;
        status::agent().started("student");
        // Port "0" leaves the choice to the system, so the real number is known only from
        // WaitBound().
        rcs.Start((base / "resource").string(), "0");
        port = rcs.WaitBound();
        ASSERT_GT(port, 0);
    }
    void TearDown() override {
        // The server stops first, because its resource folder is deleted below.
        rcs.Stop();
        // The limits hold for the whole process; a short stall limit left behind would cut off
        // transfers of later tests.
        net::setLimits({});
        entity::ClassCtx.Clear();
        fs::remove_all(base);
    }
    // The document as the route serves it.
    json get() {
        auto r = testing_support::oneRequest("GET", base::cat("http://127.0.0.1:", port, "/status"));
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(testing_support::header(r, "Content-Type"), "application/json");
        // Checking here rather than in one test means that every document fetched through get(),
        // including each one read while polling, is searched for the secrets.
        EXPECT_EQ(r.body.find(kSecret), std::string::npos);
        EXPECT_EQ(r.body.find(kToken), std::string::npos);
        return json::parse(r.body);
    }
    // Fetches the document again and again until cond accepts it. The assignment inside the call
    // keeps the very document that was accepted, so the checks that follow don't race with a newer
    // state; after a timeout the last one is printed.
    json waitFor(const std::function<bool(const json&)>& cond) {
        json d;
        EXPECT_TRUE(testing_support::eventually([&] { return cond(d = get()); })) << d.dump(2);
        return d;
    }

    fs::path base;
    // Declared before rcs and so destroyed after it: the business address outlives the server that
    // calls it.
    testnet::LoopbackServer business;
    rcsManager::RcsMng rcs;
    int port = 0;
};

}  // namespace

TEST_F(Status, ClassFieldsFollowLoginAndLogout) {
    // Neither Init() nor Start() is called. The test hands commands over on its own thread and
    // reads the status straight after, so command() must have changed the class state by the time
    // it returns.
    BizMng b;
    // Puts the token into the class state, so that the search in get() has something to find if
    // the state leaks.
    entity::ClassCtxVexo.Set({"L1", "C1", "CH1", "t", kToken, "v"});
    json before = get();
    EXPECT_EQ(before["role"], "student");
    EXPECT_FALSE(before["class"]["onClass"]);
    EXPECT_EQ(before["class"]["context"], "");

    auto login = std::make_shared<entity::LoginCmdEntity>();
    login->MaxClassId = "1001", login->ClassId = "2002", login->LessonNum = "3", login->Subject = "math";
    b.command({"login", login});
    json on = get();
    EXPECT_TRUE(on["class"]["onClass"]);
    EXPECT_EQ(on["class"]["context"], "1001--2002--3--math");
    // An assertion, because get<std::string>() on the next line throws when the value is null.
    ASSERT_TRUE(on["class"]["since"].is_string());
    EXPECT_TRUE(on["class"]["since"].get<std::string>().ends_with("Z"));

    b.command({"logout", login});
    json off = get();
    EXPECT_FALSE(off["class"]["onClass"]);
    EXPECT_EQ(off["class"]["context"], "");
    // UTC stamps of fixed width sort as text in time order. Equality is allowed since both
    // commands can fall within the same millisecond.
    EXPECT_GE(off["class"]["since"].get<std::string>(), on["class"]["since"].get<std::string>());
}

TEST_F(Status, DownloadShowsWhileRunningAndCountsWhenDone) {
    // The first file never ends: 40 of 100 bytes, then silence until the stall limit.
    testnet::RawServer held("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(40, 'x'), true);
    business.answer("/f/done.bin", 200, std::string(1000, 'd'));
    // The list names the held file first, with the token in its query, and then a file of 1000
    // bytes that completes.
    business.answer("/classroom/v1/chapter/CH/material/img,audio,video",
                    200, base::cat(R"({"materials":[{"url":")", held.url("/v/held.mp4?auth_key=") , kToken,
                                   R"("},{"url":")", business.url("/f/done.bin"), R"("}]})"));
    // The second value is the stall limit. Two seconds leave time to observe the held download at
    // 40 bytes, yet end it while the test still waits. It has to be set before the class start
    // triggers the downloads.
    net::setLimits({std::chrono::seconds(5), std::chrono::seconds(2)});
    json before = get();
    const auto done0 = before["downloads"]["done"].get<uint64_t>();
    const auto bytes0 = before["downloads"]["bytes"].get<uint64_t>();

    testing_support::oneRequest("GET", base::cat("http://127.0.0.1:", port, "/win-server/vexo/start-class?chapterId=CH&courseId=CO&token=", kToken));
    json d = waitFor([&](const json& j) {
        const auto& cur = j["downloads"]["current"];
        // All three conditions must hold in one document: the short file is finished, one transfer
        // is left, and its 40 bytes have arrived. Without the last, the checks below could see it
        // at 0 bytes.
        return j["downloads"]["done"] == done0 + 1 && cur.size() == 1 && cur[0]["bytes"] == 40;
    });
    EXPECT_EQ(d["downloads"]["running"], 1);
    EXPECT_EQ(d["downloads"]["queued"], 0);
    // The name comes without the query, which is where the token sits.
    EXPECT_EQ(d["downloads"]["current"][0]["name"], "held.mp4");
    EXPECT_EQ(d["downloads"]["current"][0]["total"], 100);
    // Bytes count as they arrive, not when a file completes: 1000 from the finished file plus 40
    // from the held one make 1040.
    EXPECT_EQ(d["downloads"]["bytes"], bytes0 + 1040);

    // The stall limit ends the held one as a failure.
    json after = waitFor([&](const json& j) { return j["downloads"]["current"].empty(); });
    EXPECT_EQ(after["downloads"]["failed"], before["downloads"]["failed"].get<uint64_t>() + 1);
}

TEST_F(Status, FailedUploadCountsForItsFolderWithTheError) {
    fs::create_directories(base / "temp" / "stuAudios");
    testing_support::writeFile(base / "temp" / "stuAudios" / "A-B-rest.wav", std::string(3000, 'w'));
    testnet::LoopbackServer store;  // answers 404 to every store
    config::Storage.Endpoint = store.url("");
    config::Storage.Region = "cn-test";
    config::Storage.BucketName = "bucket";
    config::Storage.AccessKeyId = "id";
    json before = get();
    // The folder must be listed before this test uploads anything, as get<uint64_t>() below throws
    // on a missing count. The reference points into before, which has to stay alive.
    const json& f0 = before["uploads"]["folders"]["stuAudios"];

    // Room for one signal, sent with trySend, so the upload side need not wait for the test to
    // take it.
    base::Chan<int> done(1);
    // The period of an hour keeps the timer from adding a scan during the test, and a minimum age
    // of zero lets the file just written qualify at once.
    storage::UploadModule m({.period = std::chrono::hours(1),
                             .minAge = std::chrono::seconds(0),
                             .root = (base / "temp").string() + "/",
                             .handle = {},
                             .onScanDone = {},
                             .onFileDone = [&](const storage::fileUplaod&) { done.trySend(1); }});
    m.work();
    m.RecvScanOrder();
    ASSERT_TRUE(done.recv());
    // Stopped before the document is read, so that no upload is still changing the counters or
    // listed as current.
    m.stop();

    json d = get();
    const json& f = d["uploads"]["folders"]["stuAudios"];
    EXPECT_EQ(f["found"], f0["found"].get<uint64_t>() + 1);
    EXPECT_EQ(f["failed"], f0["failed"].get<uint64_t>() + 1);
    EXPECT_EQ(f["stored"], f0["stored"]);
    ASSERT_TRUE(f["lastError"].is_string());
    EXPECT_NE(f["lastError"].get<std::string>().find("404"), std::string::npos) << f["lastError"];
    EXPECT_TRUE(f["lastErrorAt"].is_string());
    EXPECT_TRUE(d["uploads"]["current"].empty());
    // A failed store must leave the recording on disk, or it would be lost.
    EXPECT_TRUE(fs::exists(base / "temp" / "stuAudios" / "A-B-rest.wav"));
}

TEST_F(Status, TheTeacherRoleShowsRelaysInsteadOfTheStudentsJobs) {
    status::agent().started("teacher");
    json d = get();
    // Set back before the checks, since the role belongs to the shared agent.
    status::agent().started("student");
    EXPECT_TRUE(d.contains("relays"));
    // The keys must be absent altogether; contains() would also accept one that is present with a
    // null value.
    for (const char* k : {"downloads", "uploads", "answerTool", "receiver"}) EXPECT_FALSE(d.contains(k)) << k;
    for (const char* k : {"role", "version", "startedAt", "class", "datagrams", "logBatch", "updater", "tracking"})
        EXPECT_TRUE(d.contains(k)) << k;
}

TEST_F(Status, HaldenctlPrintsTheTableAndTheJson) {
    auto table = testing_support::run(HALDENCTL_BIN, {"status", "--port", std::to_string(port)});
    EXPECT_EQ(table.exitCode, 0) << table.err;
    // Labels are padded to 13 columns. Several rows stop before their numbers because the counters
    // carry over from other tests in the same process.
    for (const char* row : {"agent        student", "class        off", "datagrams    taken ", "downloads    queued ",
                            "uploads      stuAudios", "updater      ", "tracking     "})
        EXPECT_NE(table.out.find(row), std::string::npos) << row << "\n" << table.out;

    auto raw = testing_support::run(HALDENCTL_BIN, {"status", "--json", "--port", std::to_string(port)});
    EXPECT_EQ(raw.exitCode, 0) << raw.err;
    // Parsing throws on any text around the document, so the output must be JSON and nothing else.
    json d = json::parse(raw.out);
    EXPECT_EQ(d["role"], "student");
}

TEST_F(Status, HaldenctlWatchRefreshesWithTheRunningDownloadsProgress) {
    // 40 of 100 bytes, then silence for longer than the test runs.
    testnet::RawServer held("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(40, 'x'), true);
    business.answer("/classroom/v1/chapter/CH/material/img,audio,video", 200,
                    base::cat(R"({"materials":[{"url":")", held.url("/v/held.mp4"), R"("}]})"));
    net::setLimits({std::chrono::seconds(5), std::chrono::seconds(60)});
    testing_support::oneRequest("GET", base::cat("http://127.0.0.1:", port, "/win-server/vexo/start-class?chapterId=CH&courseId=CO"));
    waitFor([](const json& j) {
        const auto& cur = j["downloads"]["current"];
        return cur.size() == 1 && cur[0]["bytes"] == 40;
    });

    testing_support::Process watch(HALDENCTL_BIN, {"status", "--watch", "--port", std::to_string(port)});
    // The terminal sequence for cursor home and clear screen; each one marks the start of a frame.
    const std::string clear = "\033[H\033[2J";
    // The bar has 20 cells: 40 of 100 bytes fill 8 and leave 12 dots.
    const std::string bar = "held.mp4  [########............]  40% 40 B / 100 B";
    auto frames = [&](const std::string& out) {
        size_t n = 0;
        for (size_t at = out.find(clear); at != std::string::npos; at = out.find(clear, at + 1)) ++n;
        return n;
    };
    // Two frames, each a whole table with the bar: the view refreshes on its own.
    std::string seen;
    EXPECT_TRUE(watch.waitForOut([&](const std::string& out) {
        seen = out;
        // The third clear proves that the second frame is complete; with only two, its table could
        // still be half written.
        return frames(out) >= 3;
    })) << seen;
    // Cuts out the text from the second clear up to the third. The first frame would not show that
    // a refresh keeps the progress.
    const size_t second = seen.find(clear, seen.find(clear) + 1);
    const std::string frame = seen.substr(second, seen.find(clear, second + 1) - second);
    EXPECT_NE(frame.find("downloads    queued 0  running 1"), std::string::npos) << frame;
    EXPECT_NE(frame.find(bar), std::string::npos) << frame;
    EXPECT_NE(frame.find("tracking     "), std::string::npos) << frame;
    watch.signal(SIGTERM);
    EXPECT_EQ(watch.wait().exitCode, -1);  // it runs until stopped
}

// The progress line of a running transfer: the share done, and from the second look on the rate
// and the time left.
TEST(StatusView, ProgressShowsRateAndTimeLeftFromTheSecondLook) {
    // The download has a total of 40 MiB and gets a bar. The upload's total is null, so only its
    // bytes and rate can be shown.
    auto doc = [](long long downloaded, long long uploaded) {
        return nlohmann::ordered_json::parse(base::cat(
            R"({"role":"student","downloads":{"queued":0,"running":1,"done":0,"failed":0,"bytes":0,)",
            R"("current":[{"name":"lesson.mp4","bytes":)", downloaded, R"(,"total":41943040}]},)",
            R"("uploads":{"folders":{},"current":[{"folder":"stuAudios","name":"a.wav","bytes":)", uploaded,
            R"(,"total":null}]}})"));
    };
    // Rates are taken against the look just before. At 1 s, 2 MiB more in one second gives 2.0
    // MiB/s, and the remaining 28 MiB take 14 s. At 3 s nothing has moved, so rate and time left
    // vanish. At 4 s, 28 MiB in one second gives 28.0 MiB/s; measured from the look at 1 s it
    // would be about 9.3.
    struct Look {
        double now;
        long long downloaded, uploaded;
        const char* download;
        const char* upload;
    } looks[] = {
        {0, 10485760, 1048576, "lesson.mp4  [#####...............]  25% 10.0 MiB / 40.0 MiB\n", "stuAudios/a.wav  1.0 MiB\n"},
        {1, 12582912, 1572864, "lesson.mp4  [######..............]  30% 12.0 MiB / 40.0 MiB  2.0 MiB/s  14s left\n",
         "stuAudios/a.wav  1.5 MiB  512.0 KiB/s\n"},
        {3, 12582912, 1572864, "lesson.mp4  [######..............]  30% 12.0 MiB / 40.0 MiB\n", "stuAudios/a.wav  1.5 MiB\n"},
        {4, 41943040, 2097152, "lesson.mp4  [####################] 100% 40.0 MiB / 40.0 MiB  28.0 MiB/s  0s left\n",
         "stuAudios/a.wav  2.0 MiB  512.0 KiB/s\n"},
    };
    // Carries the previous look from one call to the next, so the same map must serve the whole
    // loop.
    std::map<std::string, haldenctl::Sample> samples;
    for (const auto& l : looks) {
        std::string table = haldenctl::renderTable(doc(l.downloaded, l.uploaded), &samples, l.now);
        // The expected lines end in a newline, which also proves that no rate follows where none
        // is listed.
        EXPECT_NE(table.find(l.download), std::string::npos) << l.now << "\n" << table;
        EXPECT_NE(table.find(l.upload), std::string::npos) << l.now << "\n" << table;
    }
    // Without samples (a single look) there is never a rate.
    std::string once = haldenctl::renderTable(doc(12582912, 1572864));
    // "/s" occurs only in a rate as long as no name after a folder's slash begins with s.
    EXPECT_EQ(once.find("/s"), std::string::npos) << once;
}

// The classroom sharing: off, or the peers and where each material came from, as the agent's
// record of its sharing reports them.
TEST(StatusView, PeersShowWhereEachMaterialCameFrom) {
    status::Agent& a = status::agent();
    {
        // This test has no fixture to set the role, so it writes the field itself, under the mutex
        // that goes with it.
        std::lock_guard lk(a.roleMu);
        a.role = "student";
    }
    // An empty function means that sharing is off.
    a.setPeers({});
    std::string off = haldenctl::renderTable(status::Document());
    EXPECT_NE(off.find("peers        sharing off\n"), std::string::npos) << off;
    a.setPeers([] {
        return nlohmann::ordered_json::parse(
            R"({"self":"10.0.0.5","known":["10.0.0.6","10.0.0.7"],"refused":["10.0.0.9"],)"
            R"("materials":[{"name":"v.mp4","id":"x-1","source":"peer+origin","fromPeers":3145728,"fromOrigin":1048576,"peers":["10.0.0.6"]}]})");
    });
    json doc = status::Document();
    // Removed once the document is built, so that later tests find sharing off whatever the checks
    // below do.
    a.setPeers({});
    // The function's JSON has no "share" field; Document() adds it.
    EXPECT_EQ(doc["peers"]["share"], true);
    EXPECT_EQ(doc["peers"]["materials"][0]["source"], "peer+origin");
    std::string on = haldenctl::renderTable(doc);
    EXPECT_NE(on.find("peers        self 10.0.0.5  known 10.0.0.6 10.0.0.7  refused 10.0.0.9\n"), std::string::npos) << on;
    // 3145728 bytes are 3.0 MiB and 1048576 are 1.0 MiB.
    EXPECT_NE(on.find("v.mp4  peer+origin  from peers 3.0 MiB  from origin 1.0 MiB\n"), std::string::npos) << on;
}

TEST(StatusCli, NoAgentIsOneClearLineAndExitOne) {
    // A port that was free a moment ago and that nobody listens on: bound, never listened, closed.
    int closed = 0;
    {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // The port was bound as 0, so the number the system chose has to be read back from the
        // socket.
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
        closed = ntohs(a.sin_port);
        ::close(fd);
    }
    auto r = testing_support::run(HALDENCTL_BIN, {"status", "--port", std::to_string(closed)});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, base::cat("no agent answers on 127.0.0.1:", closed, ": is the service running?\n"));
    // The complaint goes to the error stream alone, so a script reading the output gets nothing to
    // mistake for a status.
    EXPECT_EQ(r.out, "");
}
