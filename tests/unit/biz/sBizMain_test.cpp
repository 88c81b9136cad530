// The business manager: commands, the supervision loop and its notifications, with a real
// datagram socket in the place of the classroom client and a real HTTP server in the place of
// the business server.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "biz/aliyunlog/aliyunUpload.h"
#include "base/task.h"
#include "biz/storage/upload.h"
#include "config/config.h"
#include "config/regConfig.h"
#include "os/httpClient.h"
#include "os/udp.h"
#include "sBizMain.h"
#include "support/logCapture.h"
#include "support/helperPrograms.h"
#include "support/journalCapture.h"
#include "support/recordingServer.h"
#include "support/sysfsFixture.h"

using namespace testing_support;
using json = nlohmann::json;
namespace fs = std::filesystem;
using TickChan = base::Chan<base::Ticker::Clock::time_point>;
using namespace std::chrono_literals;

namespace {

const std::string kLogin =
    R"({"cmd":"login","data":{"maxClassId":"1001","classId":"2002","lessonNum":"3","subject":"math","version":"1.2"}})";
const std::string kLogout =
    R"({"cmd":"logout","data":{"maxClassId":"1001","classId":"2002","lessonNum":"3","subject":"math","version":"1.2"}})";

class Biz : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("halden-biz-" + std::to_string(reinterpret_cast<uintptr_t>(this)));
        fs::create_directories(dir);
        config::ServerConf.Domain = server.url();
        config::SysConf.ListenAddress = "127.0.0.1";
        // The test program sends the privileged commands itself.
        config::SysConf.TrustedSenderFolders = {os::fromPath(os::toPath(os::executablePath().value()).parent_path())};
        entity::ClassCtx.Clear();
        auto l = os::UdpSocket::Listen("127.0.0.1", 0);
        ASSERT_TRUE(l);
        clientInbox = std::move(*l);
        BizOptions opt;
        // The receiver check sees a receiver that is connected and has no address yet: it sends
        // nothing, and the tests feed qomoCheckC themselves.
        SysfsFixture sys(dir / "sys");
        sys.addAdapter("halden-none0", 2, "1", "Microchip", "LAN9500A USB 2.0 to Ethernet 10/100 Adapter");
        opt.qomo.sysRoot = (dir / "sys").string();
        opt.qomo.folder = dir.string();
        opt.update.folder = dir.string();
        prepare(opt);
        opt.monitor.folder = dir.string();
        opt.monitor.ticks = &ticks;
        opt.listenPort = 0;
        opt.notifyPort = clientInbox->LocalPort();
        opt.httpPort = "0";
        biz = std::make_unique<BizMng>(opt);
        ASSERT_TRUE(biz->Init(role()));
        biz->Start();
        auto s = os::UdpSocket::Connect("127.0.0.1", biz->monitor.BoundPort());
        ASSERT_TRUE(s);
        client = std::move(*s);
    }
    void TearDown() override {
        biz->Stop();
        config::SysConf.TrustedSenderFolders.clear();
        entity::ClassCtx.Clear();
        config::RegConfs = config::RegConfigs{};
        fs::remove_all(dir);
    }
    virtual void prepare(BizOptions&) {}
    virtual std::string role() const { return "student"; }

    // The next notification datagram the classroom client gets.
    std::string notification() {
        char buf[512];
        auto n = clientInbox->Recv(buf, sizeof buf);
        return n ? std::string(buf, *n) : "<error>";
    }

    // Sends a command datagram and waits for the post it makes at once.
    SeenRequest commandPost(const std::string& datagram) {
        EXPECT_TRUE(client->Send(datagram));
        auto r = server.next();
        EXPECT_TRUE(r);
        return r ? *r : SeenRequest{};
    }

    void report(bool running) { ASSERT_TRUE(biz->crushedC.send(running)); }

    // Waits until the loop has finished everything handed to it so far.
    void settle() {
        // Code 0 is ignored. The loop takes the second one only after it finished the first, and
        // the first only after the work handed to it before.
        ASSERT_TRUE(biz->qomoCheckC.send(0));
        ASSERT_TRUE(biz->qomoCheckC.send(0));
    }

    json flushBatch() {
        settle();
        while (biz->monitor.queuedEntries() > 0) std::this_thread::yield();
        ticks.send({});
        auto r = server.next();
        return r ? json::parse(r->body) : json();
    }

    LogCapture log;
    RecordingServer server;
    TickChan ticks{1};
    fs::path dir;
    std::unique_ptr<os::UdpSocket> clientInbox, client;
    std::unique_ptr<BizMng> biz;
};

}  // namespace

TEST_F(Biz, LoginAndLogoutMessagesAndTheirContexts) {
    auto login = commandPost(kLogin);
    const std::string startMsg = "收到上课通知，大班id:1001小班id：2002, 课次号：3，学科:math, 版本信息：1.2";
    auto body = json::parse(login.body);
    ASSERT_EQ(body.size(), 1u);
    EXPECT_EQ(body[0]["level"], "info");
    EXPECT_EQ(body[0]["info"], startMsg);
    EXPECT_EQ(body[0]["context"], "1001--2002--3--math");
    EXPECT_TRUE(log.has(startMsg + "\n"));
    EXPECT_EQ(login.header("Maxclassid"), std::vector<std::string>{"1001"});
    EXPECT_EQ(login.header("Client"), std::vector<std::string>{"warden"});
    EXPECT_TRUE(biz->runmntor.Checking());
    EXPECT_EQ(storage::loopWait.load(), 2000);

    auto logout = commandPost(kLogout);
    body = json::parse(logout.body);
    EXPECT_EQ(body[0]["info"], "收到下课通知，大班id:1001小班id：2002, 课次号：3，学科:math, 版本信息：1.2");
    EXPECT_EQ(body[0]["context"], "1001--2002--3--math");  // the class that is ending
    EXPECT_EQ(logout.header("Classid"), std::vector<std::string>{"2002"});
    EXPECT_FALSE(biz->runmntor.Checking());
    EXPECT_EQ(storage::loopWait.load(), 10);
    settle();  // the class state is cleared after the post
    EXPECT_EQ(entity::ClassCtx.GetContextString(), "");

    auto again = commandPost(kLogout);
    EXPECT_EQ(json::parse(again.body)[0]["context"], "");
    EXPECT_TRUE(again.header("Client").empty());
}

TEST_F(Biz, LoginWithoutClassIdStoresFieldsButStaysOutOfClass) {
    auto post = commandPost(
        R"({"cmd":"login","data":{"maxClassId":"1001","classId":"","lessonNum":"3","subject":"math"}})");
    EXPECT_EQ(json::parse(post.body)[0]["context"], "");
    EXPECT_FALSE(entity::ClassCtx.IsOnClass());
    EXPECT_EQ(entity::ClassCtx.Snapshot().MaxClassId, "1001");
    EXPECT_TRUE(biz->runmntor.Checking());  // the watch goes on all the same
    // A restart request out of class carries no context.
    report(false);
    EXPECT_EQ(notification(), "reborn--");
}

TEST_F(Biz, ThirtyTwoAbsenceReportsEndTheClass) {
    commandPost(kLogin);
    for (int i = 0; i < 32; ++i) report(false);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(notification(), "reborn--1001--2002--3--math") << i;
    std::vector<std::string> posted;
    for (int i = 0; i < 6; ++i) {
        auto r = server.next();
        ASSERT_TRUE(r);
        auto b = json::parse(r->body);
        EXPECT_EQ(b[0]["level"], "error");
        posted.push_back(b[0]["info"]);
    }
    for (int i = 0, idx = 1; i < 6; ++i, idx *= 2)
        EXPECT_EQ(posted[i], "检测到异常情况，并尝试重启:答题器端异常终止, index:" + std::to_string(idx) +
                                 ", errIndex:" + std::to_string(idx));
    auto batch = flushBatch();
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0]["info"], "长时间没有检测到进程并且是上课状态，这种情况，逻辑上判定为下课");
    EXPECT_EQ(batch[0]["level"], "error");
    // The loop has handled all 32 reports: nothing more waits for the client or the server.
    EXPECT_FALSE(clientInbox->Pending());
    EXPECT_EQ(server.waiting(), 0u);
    EXPECT_FALSE(biz->runmntor.Checking());
    EXPECT_TRUE(entity::ClassCtx.IsOnClass());  // the class state itself stays
    // The counters started again: the next absence asks for a restart at once.
    report(false);
    EXPECT_EQ(notification(), "reborn--1001--2002--3--math");
}

// Under systemd the conclusion also reaches the journal as a warning, with the class it ended.
// The journal stream is named before the fixture starts the tasks: the environment is not
// changed while they run.
class BizJournal : public Biz {
protected:
    JournalCapture journal;
};

TEST_F(BizJournal, ClassEndConclusionReachesTheAdministratorsAsAWarning) {
    ASSERT_TRUE(journal.ok());
    commandPost(kLogin);
    for (int i = 0; i < 31; ++i) report(false);
    settle();
    EXPECT_EQ(journal.text(), "");  // restart requests are the classroom client's business
    report(false);
    settle();
    EXPECT_EQ(journal.text(), "<4>长时间没有检测到进程并且是上课状态，这种情况，逻辑上判定为下课\n<4>1001--2002--3--math\n");
    EXPECT_TRUE(log.has("长时间没有检测到进程并且是上课状态，这种情况，逻辑上判定为下课\n"));  // the log line stays
}

TEST_F(Biz, RunningReportStartsTheCountAgain) {
    commandPost(kLogin);
    for (bool r : {false, false, true, false}) report(r);
    std::vector<std::string> infos;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(notification(), "reborn--1001--2002--3--math");
        auto r = server.next();
        ASSERT_TRUE(r);
        infos.push_back(json::parse(r->body)[0]["info"]);
    }
    EXPECT_NE(infos[0].find("index:1, errIndex:1"), std::string::npos);
    EXPECT_NE(infos[1].find("index:2, errIndex:2"), std::string::npos);
    EXPECT_NE(infos[2].find("index:1, errIndex:1"), std::string::npos);
    settle();
    EXPECT_FALSE(clientInbox->Pending());
}

TEST_F(Biz, ReceiverCodesAreReportedOnlyInClass) {
    for (int code : {1, 2, 3, 7}) ASSERT_TRUE(biz->qomoCheckC.send(code));
    settle();
    EXPECT_FALSE(clientInbox->Pending());
    EXPECT_FALSE(log.has("notifyQomoNetCheckError"));

    commandPost(kLogin);
    struct Case {
        int code;
        const char* text;
    } cases[] = {{1, "科盟接收器没有接入usb"},
                 {2, "科盟接收器没有打开开关"},
                 {3, "检测到科盟接收器，但是ip地址设置不对，将对ip地址进行修改"}};
    for (auto& c : cases) {
        ASSERT_TRUE(biz->qomoCheckC.send(c.code));
        EXPECT_EQ(notification(), "qomoNetError--" + std::to_string(c.code));
    }
    ASSERT_TRUE(biz->qomoCheckC.send(9));
    auto batch = flushBatch();
    ASSERT_EQ(batch.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(batch[i]["level"], "warning");
        EXPECT_EQ(batch[i]["info"], cases[i].text);
        EXPECT_EQ(batch[i]["context"], "1001--2002--3--math");
    }
    EXPECT_TRUE(log.has("notifyQomoNetCheckError code: 2\n"));
    EXPECT_FALSE(clientInbox->Pending());
}

TEST_F(Biz, OtherCommandsAreLoggedAndUnknownWordsIgnored) {
    struct Case {
        std::string datagram, line;
    } cases[] = {
        {R"({"cmd":"updateSoftware","data":{"args":"-x"}})", "启动升级程序"},
        {R"({"cmd":"sciSnapshot","data":{"args":""}})", "收到上传截图指令"},
        {R"({"cmd":"initLive","data":{"args":"{}"}})", "收到设置live参数指令"},
    };
    for (auto& c : cases) {
        ASSERT_TRUE(client->Send(c.datagram));
        EXPECT_TRUE(log.waitFor(c.line)) << c.datagram;
    }
    ASSERT_TRUE(client->Send(R"({"cmd":"LOGIN","data":{"maxClassId":"1","classId":"2","lessonNum":"3","subject":"s"}})"));
    ASSERT_TRUE(client->Send(kLogin));
    ASSERT_TRUE(server.next());  // the real login; the upper-case one did nothing
    EXPECT_EQ(server.waiting(), 0u);
    EXPECT_EQ(entity::ClassCtx.GetContextString(), "1001--2002--3--math");
}

TEST_F(Biz, InitLiveHandsItsArgsToTheTrackingClient) {
    ASSERT_TRUE(client->Send(R"({"cmd":"initLive","data":{"args":"{\"school\":\"s 1\"}"}})"));
    EXPECT_TRUE(log.waitFor("receive init param:{\"school\":\"s 1\"}")) << log.text();
    // The merge follows the log line on the same task.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (aliyunlog::GetLogClient().params().count("school") == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(aliyunlog::GetLogClient().params()["school"], "s 1");
}

TEST_F(Biz, LoopDoesNotWedgeWhenTheLogQueueIsFullWhileACommandWaits) {
    commandPost(kLogin);
    // Receiver warnings fill luC from the loop while datagrams keep commands coming; the two tasks
    // wait on each other unless the parse task keeps taking entries during a hand-over.
    std::thread codes([&] {
        for (int i = 0; i < 40; ++i) biz->qomoCheckC.send(2);
    });
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(client->Send(R"({"cmd":"initLive","data":{"args":"{}"}})"));
    codes.join();
    for (int i = 0; i < 40; ++i) EXPECT_EQ(notification(), "qomoNetError--2");
    auto batch = flushBatch();
    EXPECT_EQ(batch.size(), 40u);
}

namespace {

class BizTeacher : public Biz {
protected:
    std::string role() const override { return "teacher"; }
};

struct ThreadsFail {
    ThreadsFail() { base::task::failStartsForTest(true); }
    ~ThreadsFail() { base::task::failStartsForTest(false); }
};

base::Result<os::HttpResponse> localGet(int port) {
    os::HttpRequest r;
    r.method = "GET";
    r.url = base::cat("http://127.0.0.1:", port, "/win-server/vexo/start-class?courseId=c1");
    r.closeConnection = true;
    return os::httpSend(r);
}

}  // namespace

TEST_F(BizTeacher, ThreadsThatCannotStartCostTheirWorkNotTheService) {
    int port = biz->GreenScreen.WaitBound();
    ASSERT_GT(port, 0);
    {
        ThreadsFail fail;
        ASSERT_TRUE(client->Send(R"({"cmd":"initLive","data":{"args":"{}"}})"));
        EXPECT_TRUE(log.waitFor("cannot start a thread for initLive work dropped:")) << log.text();
        // The request is answered "busy" by the connection's own thread; the route never ran.
        auto refused = localGet(port);
        ASSERT_TRUE(refused) << refused.error().text;
        EXPECT_EQ(refused->status, 503);
        EXPECT_TRUE(log.has("cannot start a thread for local HTTP request work dropped:")) << log.text();
        // The datagram port and the loop need no new thread: a login is carried out and posted.
        auto login = commandPost(kLogin);
        EXPECT_EQ(json::parse(login.body)[0]["context"], "1001--2002--3--math");
    }
    auto served = localGet(port);
    ASSERT_TRUE(served) << served.error().text;
    EXPECT_EQ(served->status, 200);
    EXPECT_EQ(entity::ClassCtxVexo.Get().CourseId, "c1");
}

namespace {

// The real answer-tool watch with a short period, on a machine where no answer tool runs.
class BizWatch : public Biz {
protected:
    void prepare(BizOptions& opt) override { opt.runner.period = kPeriod; }
    static constexpr auto kPeriod = 300ms;
};

}  // namespace

TEST_F(BizWatch, AbsentAnswerToolBringsARestartRequestOnePeriodAfterLogin) {
    ASSERT_TRUE(client->Send(kLogin));
    auto loginAt = std::chrono::steady_clock::now();
    EXPECT_EQ(notification(), "reborn--1001--2002--3--math");
    // The first look after the login comes at the watch's next tick.
    EXPECT_LE(std::chrono::steady_clock::now() - loginAt, kPeriod + 2s);
    EXPECT_TRUE(log.has("检测到异常情况，并尝试重启:答题器端异常终止, index:1, errIndex:1\n"));
    EXPECT_TRUE(log.has("notifyMainToReborn send\n"));
}

namespace {

// The updater's command line from the registry, and the launch-program stand-in in the program
// folder.
class BizUpdate : public Biz {
protected:
    void prepare(BizOptions&) override {
        fs::copy_file(besideTest(PELMORA_NAME), dir / "Pelmora.exe");
        config::RegConfs.UpdatePath = R"(C:\upd\upd.exe --silent)";
        config::RegConfs.Updatecycle = 0;
    }
};

}  // namespace

TEST_F(BizUpdate, UpdateCommandStartsTheLaunchProgramWithItsArguments) {
    ASSERT_TRUE(client->Send(R"({"cmd":"updateSoftware","data":{"args":"--force"}})"));
    ASSERT_TRUE(waitUntil([&] { return !pelmoraStarts(dir).empty(); }));
    EXPECT_EQ(pelmoraStarts(dir)[0], (std::vector<std::string>{R"(C:\upd\upd.exe)", "--force"}));
    EXPECT_TRUE(log.has("启动升级程序\n"));
}

// A burst of update commands from any local sender starts the launch program once.
TEST_F(BizUpdate, BurstOfUpdateCommandsLaunchesOnce) {
    const int burst = 20;
    for (int i = 0; i < burst; ++i)
        ASSERT_TRUE(client->Send(R"({"cmd":"updateSoftware","data":{"args":"--n)" + std::to_string(i) + R"("}})"));
    auto count = [&](const std::string& head) {
        auto lines = log.messages();
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(head); });
    };
    ASSERT_TRUE(waitUntil([&] { return count("update order skipped:") == burst - 1; })) << log.text();
    EXPECT_EQ(count("启动升级程序"), burst);
    EXPECT_EQ(count("启动升级服务，升级服务地址："), 1);
    ASSERT_TRUE(waitUntil([&] { return !pelmoraStarts(dir).empty(); }));
    EXPECT_EQ(pelmoraStarts(dir), (std::vector<std::vector<std::string>>{{R"(C:\upd\upd.exe)", "--n0"}}));
}
