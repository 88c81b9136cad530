// The datagram listener against a real socket and a real HTTP server standing in for the
// business server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "biz/monitor/monitorRecv.h"
#include "config/config.h"
#include "net/httpClient.h"
#include "os/paths.h"
#include "os/udp.h"
#include "unit/net/loopback.h"
#include "support/logCapture.h"
#include "support/recordingServer.h"

using namespace testing_support;
using monitor::UdpMonitor;
using json = nlohmann::json;
namespace fs = std::filesystem;
using TickChan = base::Chan<base::Ticker::Clock::time_point>;

namespace {

// Drives UdpMonitor through a real socket and watches where each datagram ends up: as a command on
// MasterOrder, as an entry in the batch posted at a tick, as an entry posted at once, or only in
// the log. The fixture owns the tick channel, so a batch goes out only when a test sends a tick.
// The parse task waits until its command is taken from MasterOrder, so tests must read that
// channel; handle() and idle() do so up to a sentinel, which proves that earlier datagrams are
// done. The tests outside the fixture build their own monitor to check listening and the start of
// webInfo.log.
const std::string kLogin =
    R"({"cmd":"login","data":{"maxClassId":"1001","classId":"2002","lessonNum":"3","subject":"math"}})";
// No other datagram here carries these args, so handle() can tell the marker from an initLive
// command under test.
const std::string kSentinel = R"({"cmd":"initLive","data":{"args":"sentinel"}})";

class Monitor : public ::testing::Test {
protected:
    void SetUp() override {
        // webInfo.log is written to this folder and read back, so a folder shared with another
        // test would mix their datagrams. The seed and the fixture's address go into the name to
        // keep them apart.
        dir = fs::temp_directory_path() / ("halden-mon-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                           std::to_string(reinterpret_cast<uintptr_t>(this)));
        fs::create_directories(dir);
        config::ServerConf.Domain = server.url();
        config::SysConf.ListenAddress = "127.0.0.1";
        // The test program sends the privileged commands itself.
        config::SysConf.TrustedSenderFolders = {os::fromPath(os::toPath(os::executablePath().value()).parent_path())};
        entity::ClassCtx.Clear();
        // The monitor gets the address of ticks in place of a timer of its own. ticks is declared
        // before mon and so is destroyed after it.
        mon = std::make_unique<UdpMonitor>(monitor::MonitorOptions{.folder = dir.string(), .ticks = &ticks});
        ASSERT_TRUE(mon->Init(0));
        mon->Start();
        // The port is asked for after Start(), because that is when the socket is opened; Init(0)
        // leaves the number to the system.
        auto s = os::UdpSocket::Connect("127.0.0.1", mon->BoundPort());
        ASSERT_TRUE(s);
        client = std::move(*s);
    }
    void TearDown() override {
        // The monitor must stop before its folder is removed, since it writes webInfo.log there.
        mon->Stop();
        config::SysConf.TrustedSenderFolders.clear();
        entity::ClassCtx.Clear();
        fs::remove_all(dir);
    }

    void send(const std::string& d) { ASSERT_TRUE(client->Send(d)); }

    // Sends d and then a sentinel command; once the sentinel arrives, d has been handled whole.
    // Returns the commands that d itself produced.
    std::vector<entity::CmdEntity> handle(const std::string& d) {
        // An empty d sends the sentinel alone, which is how idle() uses this.
        if (!d.empty()) send(d);
        send(kSentinel);
        std::vector<entity::CmdEntity> got;
        for (;;) {
            auto c = mon->MasterOrder.recv();
            // An empty result means that no more commands will come, so the loop ends instead of
            // waiting for the sentinel.
            if (!c) break;
            // The cast gives null for other kinds of command, and those are collected. An initLive
            // with different args is collected too.
            auto* live = dynamic_cast<entity::InitLiveCmdEntity*>(c->Data.get());
            if (live && live->Args == "sentinel") break;
            got.push_back(*c);
        }
        return got;
    }

    // Returns once the parse task has handled everything sent before.
    void idle() { handle(""); }

    // Fires an upload tick once the queued entries have reached the batch.
    std::string flushRaw() {
        while (mon->queuedEntries() > 0) std::this_thread::yield();
        // An empty queue only shows that the parse task has taken the last entry, not that the
        // entry is in the batch yet. A sentinel through the same task settles that before the tick
        // is sent.
        idle();
        ticks.send({});
        auto r = server.next();
        // "[]" keeps json::parse from throwing when no post arrived; the caller's size check then
        // fails with a readable message.
        return r ? r->body : "[]";
    }
    json flush() { return json::parse(flushRaw()); }

    // Puts a class in session with the values of kLogin, without sending a datagram. Batch entries
    // then carry the context "1001--2002--3--math".
    void onClass() {
        entity::LoginCmdEntity l;
        l.MaxClassId = "1001", l.ClassId = "2002", l.LessonNum = "3", l.Subject = "math";
        entity::ClassCtx.FromLoginCmdEntity(l);
    }

    LogCapture log;
    RecordingServer server;
    TickChan ticks{1};
    fs::path dir;
    std::unique_ptr<UdpMonitor> mon;
    std::unique_ptr<os::UdpSocket> client;
};

}  // namespace

TEST_F(Monitor, DatagramsAndTheirOutcomes) {
    // The rows cover three depths of failure. Text that is not JSON, or an array, fails in
    // parsing; null, or a cmd that is missing or not a string, is "not define json"; a good cmd
    // with data of the wrong shape ends in "parseData pance:". Names are case-sensitive: "LOGIN"
    // is passed over in silence, and "Args" does not count as "args".
    struct Case {
        std::string datagram;
        // Matters for client log lines: out of class a complete one leaves no trace, while in
        // class one without data is reported in the service log.
        bool inClass;
        std::string cmd;         // command handed to the business manager, or empty
        std::string logLine;     // expected in the service log, or empty
        std::string immediate;   // info of a warning posted at once, or empty
    } cases[] = {
        {kLogin, false, "login", "", ""},
        {R"({"cmd":"logout","data":{"maxClassId":"1","classId":"2","lessonNum":"3","subject":"s"}})", true, "logout", "", ""},
        {R"({"cmd":"updateSoftware","data":{"args":"-silent"}})", false, "updateSoftware", "", ""},
        {R"({"cmd":"sciSnapshot","data":{"args":""},"extra":1})", false, "sciSnapshot", "", ""},
        {R"({"cmd":"LOGIN","data":{}})", false, "", "", ""},
        {R"({"cmd":"log","data":{"level":"info","info":"x"}})", false, "", "", ""},
        {R"({"cmd":5})", false, "", "udp parseData, data is not define json", ""},
        {"null", false, "", "udp parseData, data is not define json", ""},
        {R"({"data":{}})", false, "", "udp parseData, data is not define json", ""},
        {"[1,2]", false, "", "udp parseData error:", ""},
        {"not json", false, "", "udp parseData error:", ""},
        {R"({"cmd":"log"})", true, "", "日志通知没有数据体", ""},
        {R"({"cmd":"login"})", false, "", "登录通知没有数据体", "登录通知没有数据体"},
        {R"({"cmd":"login","data":null})", false, "", "登录通知没有数据体", "登录通知没有数据体"},
        {R"({"cmd":"updateSoftware"})", false, "", "升级通知没有数据体", "升级通知没有数据体"},
        {R"({"cmd":"sciSnapshot"})", false, "", "理科截图指令错误", "理科截图指令错误"},
        {R"({"cmd":"initLive"})", false, "", "初始化live参数错误", "初始化live参数错误"},
        {R"({"cmd":"login","data":{"maxClassId":1}})", false, "", "parseData pance:", ""},
        {R"({"cmd":"updateSoftware","data":{"Args":"x"}})", false, "", "parseData pance:", ""},
        {R"({"cmd":"login","data":[]})", false, "", "parseData pance:", ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.datagram);
        entity::ClassCtx.Clear();
        if (c.inClass) onClass();
        // The capture grows over all rows and several expect the same line, so only the text added
        // after this point may count.
        size_t logBefore = log.text().size();
        auto cmds = handle(c.datagram);
        if (c.cmd.empty()) {
            EXPECT_TRUE(cmds.empty());
        } else {
            ASSERT_EQ(cmds.size(), 1u);
            EXPECT_EQ(cmds[0].Cmd, c.cmd);
        }
        std::string newLog = log.text().substr(logBefore);
        if (!c.logLine.empty()) {
            EXPECT_NE(newLog.find(c.logLine), std::string::npos) << newLog;
        }
        if (c.immediate.empty()) {
            // The decoding faults do produce a warning, but it sits in the batch. No tick is sent
            // here, so nothing may have reached the server.
            EXPECT_EQ(server.waiting(), 0u);
        } else {
            auto r = server.next();
            ASSERT_TRUE(r);
            auto body = json::parse(r->body);
            // An entry posted at once travels in an array too, with itself as the only element.
            ASSERT_EQ(body.size(), 1u);
            EXPECT_EQ(body[0]["level"], "warning");
            EXPECT_EQ(body[0]["info"], c.immediate);
        }
    }
}

TEST_F(Monitor, LoginRecordCarriesItsFields) {
    // A null version is accepted and read as an empty string, whereas a number in a string field,
    // as in the table above, is a fault.
    auto cmds = handle(R"({"cmd":"login","data":{"maxClassId":"M1","classId":"C1","lessonNum":"3","subject":"math","version":null}})");
    ASSERT_EQ(cmds.size(), 1u);
    auto* l = dynamic_cast<entity::LoginCmdEntity*>(cmds[0].Data.get());
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->MaxClassId, "M1");
    EXPECT_EQ(l->Subject, "math");
    EXPECT_EQ(l->Version, "");
}

TEST_F(Monitor, ClientLogLinesJoinTheBatchOnlyInClass) {
    // Sent before the class begins, so it must be missing from the batch: three lines go in and
    // two come out.
    handle(R"({"cmd":"log","data":{"level":"ERROR","info":"out of class"}})");
    onClass();
    handle(R"({"cmd":"log","data":{"level":"ERROR","info":"camera lost"}})");
    handle(R"({"cmd":"log","data":{"level":"Info","info":"中文 ok"}})");
    // The raw text is kept because nlohmann::json sorts the keys of an object, which would hide
    // the order in which they were sent.
    std::string raw = flushRaw();
    auto batch = json::parse(raw);
    ASSERT_EQ(batch.size(), 2u) << raw;
    // The level is lowered on the way, from "ERROR" to "error".
    EXPECT_EQ(batch[0]["level"], "error");
    EXPECT_EQ(batch[0]["info"], "camera lost");
    EXPECT_EQ(batch[0]["context"], "1001--2002--3--math");
    // Client lines have month and day without leading zeros, as in "3-5 09:05:03.042". Entries
    // from the Post methods use two digits for both, which BatchAndImmediateEntries checks.
    EXPECT_TRUE(std::regex_match(batch[0]["time"].get<std::string>(),
                                 std::regex(R"([1-9]\d?-[1-9]\d? \d\d:\d\d:\d\d\.\d\d\d)")))
        << batch[0]["time"];
    EXPECT_EQ(batch[1]["info"], "中文 ok");
    // Member order is part of the body.
    std::string body = raw.substr(0, raw.find('}'));
    // body ends at the first closing brace, so these positions compare members of one entry and
    // not of two.
    EXPECT_LT(body.find("\"time\""), body.find("\"level\""));
    EXPECT_LT(body.find("\"level\""), body.find("\"context\""));
    EXPECT_LT(body.find("\"context\""), body.find("\"info\""));
}

TEST_F(Monitor, DecodingFaultBecomesABatchedWarningAndTheNextDatagramWorks) {
    // maxClassId is a number where a string is needed. The command is dropped whole, not handed
    // over half filled.
    EXPECT_TRUE(handle(R"({"cmd":"login","data":{"maxClassId":1}})").empty());
    EXPECT_EQ(handle(kLogin).size(), 1u);
    // The warning waited for a tick and needed no onClass(), unlike the log lines of clients.
    auto batch = flush();
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0]["level"], "warning");
    EXPECT_TRUE(batch[0]["info"].get<std::string>().starts_with("parseData pance:"));
}

TEST_F(Monitor, WebInfoLogKeepsEveryDatagramReadByteForByte) {
    // The escape puts a real tab inside a JSON string, which JSON forbids. The datagram must be
    // kept although it cannot be parsed, and its tab must not be confused with the one that
    // separates time and payload.
    std::string odd = "{\"cmd\":\"x\",\"data\":\"tab\there\"}";
    handle(odd);
    handle("null");
    // The reading task writes the file out when it runs out of datagrams to read.
    std::string all;
    // Two calls of handle() send two datagrams each, hence the four lines to wait for. After the
    // deadline the loop gives up and the comparison below fails instead of the test hanging.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
        std::ifstream in(dir / "webInfo.log", std::ios::binary);
        all.assign(std::istreambuf_iterator<char>(in), {});
    } while (std::count(all.begin(), all.end(), '\n') < 4 && std::chrono::steady_clock::now() < deadline);
    // The group takes whatever follows the space, tab and space after the time: "2026 03-05
    // 09:05:03.042 \t null" yields "null".
    std::regex line(R"(\d{4} \d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \t (.*))");
    std::vector<std::string> payloads;
    std::istringstream ss(all);
    for (std::string l; std::getline(ss, l);) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        payloads.push_back(m[1]);
    }
    EXPECT_EQ(payloads, (std::vector<std::string>{odd, kSentinel, "null", kSentinel}));
}

TEST_F(Monitor, OversizedDatagramIsAnErrorAndIsNotQueued) {
    // The args alone fill the limit, so the JSON around them puts the datagram 37 bytes over it.
    std::string big = R"({"cmd":"initLive","data":{"args":")" + std::string(monitor::kDatagramMax, 'a') + "\"}}";
    std::string exact = R"({"cmd":"initLive","data":{"args":")";
    // The 3 leaves room for the closing quote and two braces, which makes the whole datagram
    // exactly as long as the limit.
    exact += std::string(monitor::kDatagramMax - exact.size() - 3, 'b') + "\"}}";
    ASSERT_EQ(exact.size(), monitor::kDatagramMax);
    auto cmds = handle(big);
    EXPECT_TRUE(cmds.empty());
    EXPECT_TRUE(log.has("udpCnn.ReadFromUDP, error:"));
    // The limit itself is still allowed, and the listener goes on working after the error.
    cmds = handle(exact);
    ASSERT_EQ(cmds.size(), 1u);
    // 34 characters stand before the args and 3 after them, which leaves the limit less 37.
    EXPECT_EQ(dynamic_cast<entity::InitLiveCmdEntity*>(cmds[0].Data.get())->Args.size(), monitor::kDatagramMax - 37);
    std::ifstream in(dir / "webInfo.log", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    // Not even a shortened piece of the big datagram may be in the copy. The accepted one is
    // filled with b, so it cannot be mistaken for it.
    EXPECT_EQ(all.find("aaaa"), std::string::npos);
}

TEST_F(Monitor, BatchAndImmediateEntries) {
    mon->PostError("", "first", false);
    mon->PostWarning("ctx", "second", false);
    mon->PostInfo("ctx", "now", true);  // at once, on its own
    // The last of the three posts arrives first and alone, because the other two wait for a tick.
    auto now = server.next();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->path, monitor::kLogPath);
    auto one = json::parse(now->body);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0]["info"], "now");
    EXPECT_EQ(now->header("Connection"), std::vector<std::string>{"close"});

    mon->PostInfo("ctx", "third", false);
    auto batch = flush();
    // The immediate post did not empty the batch: "first" and "second" are still there and keep
    // their order ahead of "third".
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_EQ(batch[0]["info"], "first");
    EXPECT_EQ(batch[0]["level"], "error");
    EXPECT_EQ(batch[0]["context"], "");
    EXPECT_EQ(batch[1]["info"], "second");
    EXPECT_EQ(batch[2]["info"], "third");
    EXPECT_TRUE(std::regex_match(batch[0]["time"].get<std::string>(),
                                 std::regex(R"(\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d)")));

    // An empty batch posts nothing at a tick.
    idle();
    // flush() has just emptied the batch. The idle() that follows gives the monitor time to act on
    // this tick before the server is looked at.
    ticks.send({});
    idle();
    EXPECT_EQ(server.waiting(), 0u);
}

TEST_F(Monitor, FailedBatchIsDroppedAndNotSentAgain) {
    server.setStatus(500);
    mon->PostInfo("", "lost", false);
    // The server records the request even though it answers 500, so the lost batch can still be
    // read here.
    auto failed = flush();
    ASSERT_EQ(failed.size(), 1u);
    // The error is logged only after the answer has come back to the monitor, which may be later
    // than flush() returning, so the test has to wait for it.
    EXPECT_TRUE(log.waitFor("发送客户端监控信息异常 : 网络请求错误，错误码：500\n"));
    EXPECT_TRUE(log.has("网络请求错误，错误码：500\n"));
    server.setStatus(200);
    mon->PostInfo("", "newer", false);
    auto next = flush();
    // One entry and not two: "lost" was not put back into the batch.
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0]["info"], "newer");
}

TEST_F(Monitor, BatchLostToAFailingServerIsDroppedAndTheNextGoesOut) {
    using namespace std::chrono_literals;
    // Announces 100 bytes of body and sends 4, so the answer breaks off in the middle.
    testnet::RawServer cut("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"co");
    // Has no answer to give, so the upload has to end through the stall limit.
    testnet::RawServer silent("");
    std::string refused = testnet::refusedUrl();
    // Short limits let each failure show well within the 20 seconds allowed below. They apply
    // beyond this monitor, so the last line of the test puts the defaults back.
    net::setLimits({.connect = 1s, .stall = 1s});
    struct Case {
        const char* name;
        // Domain is the part before the path, so the last slash of the refused URL and what
        // follows it are cut off.
        std::string domain;
    } cases[] = {{"refused", refused.substr(0, refused.rfind('/'))}, {"cut", cut.url("")}, {"silent", silent.url("")}};
    // Running total, since the log is never emptied: after the third case three failures must be
    // found.
    int failures = 0;
    for (auto& c : cases) {
        config::ServerConf.Domain = c.domain;
        mon->PostInfo("", std::string("lost ") + c.name, false);
        while (mon->queuedEntries() > 0) std::this_thread::yield();
        idle();
        ticks.send({});
        ++failures;
        // Counts the failure lines in the log so far. Requiring an exact number also shows that a
        // failed batch is not tried a second time.
        auto seen = [&] {
            std::string t = log.text();
            int n = 0;
            for (size_t p = t.find("发送客户端监控信息异常 :"); p != std::string::npos; p = t.find("发送客户端监控信息异常 :", p + 1)) ++n;
            return n;
        };
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (seen() < failures && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
        EXPECT_EQ(seen(), failures) << c.name;
        idle();  // the failed upload has ended
        config::ServerConf.Domain = server.url();
        mon->PostInfo("", "newer", false);
        auto next = flush();
        ASSERT_EQ(next.size(), 1u) << c.name;
        EXPECT_EQ(next[0]["info"], "newer") << c.name;
    }
    net::setLimits({});
}

TEST_F(Monitor, ParseTaskKeepsTakingEntriesWhileACommandWaits) {
    // Nobody takes the command yet; meanwhile another task fills luC past its capacity. Without the
    // parse task draining luC during the hand-over, the poster would wait for good.
    send(kLogin);
    std::thread poster([&] {
        for (int i = 0; i < 25; ++i) mon->PostWarning("", "entry " + std::to_string(i), false);
    });
    // This join is the real check: it returns only if all 25 posts got through while the login
    // still waited to be taken.
    poster.join();
    auto cmd = mon->MasterOrder.recv();
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->Cmd, "login");
    auto batch = flush();
    // Nothing was lost or reordered while the command was pending: the last entry posted is the
    // last in the batch.
    ASSERT_EQ(batch.size(), 25u);
    EXPECT_EQ(batch[24]["info"], "entry 24");
}

TEST_F(Monitor, DatagramsWaitInTheSystemWhileTheParseTaskIsHeld) {
    std::ifstream limit("/proc/sys/net/core/rmem_max");
    long rmemMax = 0;
    limit >> rmemMax;
    // A privileged process may go beyond the system's limit, so only others are skipped. If the
    // limit cannot be read it stays 0, and an unprivileged run is skipped as well.
    if (::geteuid() != 0 && rmemMax < os::UdpSocket::kRecvBuffer)
        GTEST_SKIP() << "the system grants an unprivileged socket only " << rmemMax << " bytes";
    // Nobody takes the command: the parse task waits, the reading task stops after ten datagrams,
    // and the rest must wait in the socket's buffer.
    send(kLogin);
    constexpr int n = 2000;
    // Each datagram has its own number, so a single lost one can be noticed. No class is on, so
    // the lines do not join the batch, but the copy file must still hold them.
    for (int i = 0; i < n; ++i) send(R"({"cmd":"log","data":{"level":"info","info":"held )" + std::to_string(i) + "\"}}");
    auto cmd = mon->MasterOrder.recv();
    ASSERT_TRUE(cmd);
    idle();
    // The reading task flushes the copy file once nothing waits, which may be just after the
    // sentinel went by.
    auto missing = [&] {
        std::ifstream in(dir / "webInfo.log", std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), {});
        int m = 0;
        // The closing quote belongs to the search text, since "held 12" would otherwise also be
        // found in "held 120".
        for (int i = 0; i < n; ++i) m += all.find("held " + std::to_string(i) + "\"") == std::string::npos;
        return m;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (missing() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(missing(), 0);
}

TEST(MonitorListen, PortInUseIsLoggedAndOpenedAgainAfterAPause) {
    LogCapture log;
    config::SysConf.ListenAddress = "127.0.0.1";
    // Takes a free port chosen by the system and keeps it, which makes the port busy for the
    // monitor.
    auto holder = os::UdpSocket::Listen("127.0.0.1", 0);
    ASSERT_TRUE(holder);
    int port = (*holder)->LocalPort();
    auto dir = fs::temp_directory_path() / "halden-mon-busy";
    fs::create_directories(dir);
    UdpMonitor mon({.listenRetry = std::chrono::milliseconds(20), .folder = dir.string()});
    // Init succeeds although the port is taken, because the socket is opened only after Start().
    ASSERT_TRUE(mon.Init(port));
    mon.Start();
    ASSERT_TRUE(log.waitFor("ListenUDP error:"));
    holder->reset();  // the other program lets the port go
    EXPECT_EQ(mon.BoundPort(), port);
    mon.Stop();
    // One line per attempt, each after a pause: no tight loop.
    auto text = log.text();
    size_t attempts = 0;
    for (size_t p = text.find("ListenUDP error:"); p != std::string::npos; p = text.find("ListenUDP error:", p + 1))
        ++attempts;
    EXPECT_GE(attempts, 1u);
    // With a pause of 20 ms, 200 attempts would need about 4 seconds, while a loop without a pause
    // would pass that number quickly.
    EXPECT_LT(attempts, 200u);
    fs::remove_all(dir);
}

TEST(MonitorListen, NameThatCannotBeResolvedIsLogged) {
    LogCapture log;
    // Names under .invalid are reserved and never resolve, so this does not depend on the network.
    // The setting is shared by the process and is put back at the end.
    config::SysConf.ListenAddress = "no-such-host.invalid";
    auto dir = fs::temp_directory_path() / "halden-mon-resolve";
    fs::create_directories(dir);
    UdpMonitor mon({.listenRetry = std::chrono::milliseconds(20), .folder = dir.string()});
    ASSERT_TRUE(mon.Init(0));
    mon.Start();
    EXPECT_TRUE(log.waitFor("ResolveUDPAddr error:"));
    mon.Stop();
    config::SysConf.ListenAddress = "127.0.0.1";
    fs::remove_all(dir);
}

// Each run begins with an empty copy of the datagrams: what an earlier run left is gone.
TEST(MonitorStart, WebInfoLogStartsEmpty) {
    auto dir = fs::temp_directory_path() / ("halden-mon-fresh-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    {
        // The block closes the stream, so the old line is really in the file before Init runs.
        std::ofstream old(dir / "webInfo.log", std::ios::binary);
        old << "2026 03-05 09:05:03.042 \t {\"cmd\":\"earlier run\"}\n";
    }
    UdpMonitor mon({.folder = dir.string()});
    ASSERT_TRUE(mon.Init(0));
    // Init alone empties the file; the monitor has not been started here.
    EXPECT_EQ(fs::file_size(dir / "webInfo.log"), 0u);
    mon.Stop();
    fs::remove_all(dir);
}

// A copy file that cannot be made (a folder holds its name) ends the process with 1 after saying
// why in the service log, which is standard error here.
TEST(MonitorStartDeathTest, WebInfoLogThatCannotBeCreatedEndsTheProcess) {
    // In this style the child runs the test program anew instead of carrying on from a bare fork,
    // which is unreliable when other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child that dies runs this test again from the start: the folder must not depend on the
    // process, and the build folder keeps the builds that run at once apart.
    auto dir = fs::current_path() / "halden-mon-blocked";
    // Not empty, so that clearing the old copy away cannot take the folder with it.
    fs::create_directories(dir / "webInfo.log" / "kept");
    // Matches a line such as "2026/03/05 09:05:03 open", then the path and the system's text for a
    // folder opened as a file.
    std::string line = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} open " + (dir / "webInfo.log").string() +
                       ": Is a directory\n";
    // If Init returned, the child would leave with 0 and the test would fail, so code 1 can only
    // come from inside the monitor.
    EXPECT_EXIT(
        {
            UdpMonitor mon({.folder = dir.string()});
            (void)mon.Init(0);
            std::exit(0);
        },
        testing::ExitedWithCode(1), line);
    // Clearing the old copy must not have reached into the folder that blocks the name.
    EXPECT_TRUE(fs::is_directory(dir / "webInfo.log" / "kept"));
    fs::remove_all(dir);
}
