// The green-screen routes over real connections, with a recording server in the place of the
// interaction server: the answers, the relays' exact JSON and the token kept out of the log.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/strings.h"
#include "biz/greenScreen/greenScreen.h"
#include "config/config.h"
#include "os/httpClient.h"
#include "support/logCapture.h"
#include "support/oneRequest.h"
#include "support/recordingServer.h"

using namespace testing_support;

namespace {

// Each test runs a real service on a free port, sends it requests and then compares three things:
// the HTTP answer, what arrived at rti, and the log or the stored context. Two process-wide
// contexts feed the relays: ClassCtx gives finish its class and lesson, ClassCtxVexo gives launch
// its course fields and token. Both are emptied before and after each test, so nothing leaks from
// one to the next. A relay that a test expects has to be taken with rti.next(), or it would be
// counted against the following request.
class Green : public ::testing::Test {
protected:
    void SetUp() override {
        config::SysConf.ListenAddress = "127.0.0.1";
        config::SysConf.AllowedOrigins = "https://class.example";
        config::GCConf.RtiDomain = rti.url();
        entity::ClassCtx.Clear();
        entity::ClassCtxVexo.Set({});
        gs.Init("0");
        // Port "0" leaves the choice to the system, so the real number is known only once the
        // service is bound. The assertion in SetUp keeps the test body from running with a port
        // that cannot be called.
        port = gs.WaitBound();
        ASSERT_GT(port, 0);
    }
    void TearDown() override {
        gs.Stop();
        config::SysConf.AllowedOrigins.clear();
        entity::ClassCtx.Clear();
        entity::ClassCtxVexo.Set({});
    }

    os::HttpResponse call(const std::string& method, const std::string& target, const std::string& body = "",
                          const std::string& type = "") {
        return oneRequest(method, base::cat("http://127.0.0.1:", port, target), body, type);
    }

    // Puts a class in session. Of these values the finish relay shows two: MaxClassId "M1" goes
    // out as classId, not ClassId "C9", and LessonNum "3" as lessonNum.
    void classOn() {
        entity::LoginCmdEntity l;
        l.MaxClassId = "M1";
        l.ClassId = "C9";
        l.LessonNum = "3";
        l.Subject = "math";
        entity::ClassCtx.FromLoginCmdEntity(l);
    }

    // Declared before gs and therefore destroyed after it, so the relay target outlives the
    // service that posts to it.
    RecordingServer rti;
    greenScreen::GreenScreen gs;
    int port = 0;
};

const std::string kForm = "application/x-www-form-urlencoded";
const std::string kFinish = "/win-server/api/v2/greenscreen/activity/finish";
const std::string kLaunch = "/win-server/api/v2/greenscreen/activity/launcher";
const std::string kStart = "/win-server/vexo/start-class";

}  // namespace

TEST_F(Green, RoutesAnswerAndRelay) {
    // The course context that the launches carry.
    auto started = call("POST", kStart,
                        "lecturerId=L1&courseId=CO2&chapterId=CH3&chapterStartTime=2026-09-01+08%3A00&token=tok-secret&version=5.0",
                        kForm);
    // The form is decoded before it is stored: "2026-09-01+08%3A00" comes back as "2026-09-01
    // 08:00" in the launch relays below.
    EXPECT_EQ(started.status, 200);
    EXPECT_EQ(started.body, "");

    // Relays are compared as text, so the alphabetical key order counts, and so does the empty
    // token of the finish relay, sent although start-class has stored "tok-secret". The missing
    // index is tested before the class: a finish with neither gets the message about the index.
    struct Case {
        bool onClass;
        // Where a parameter is read from differs by route. A finish with index=1 in the query and
        // index=6 in the form relays 6, while a launch with its three values only in the form is
        // refused as incomplete. A launch may lack micStatus, which is then relayed empty, but not
        // duration.
        std::string method, target, body;
        int status;
        std::string answer;
        std::string relay;   // the JSON the interaction server gets; empty: nothing relayed
        std::string logged = "";  // a line the route logs; empty: not looked at
    } cases[] = {
        {false, "GET", kFinish, "", 400, "结束绿慕互动异常，没有互动序号", "", "结束绿慕互动异常，没有互动序号"},
        {true, "GET", kFinish, "", 400, "结束绿慕互动异常，没有互动序号", ""},
        {false, "GET", kFinish + "?index=5", "", 400, "结束绿慕互动异常，当前没有上课", "", "结束绿慕互动异常，当前没有上课"},
        {true, "GET", kFinish + "?index=5", "", 200, "",
         R"({"classId":"M1","index":"5","lessonNum":"3","method":"close","token":""})",
         "结束互动，index: 5 MaxClassId： M1 ，LessionNu： 3"},
        {true, "POST", kFinish + "?index=1", "index=6", 200, "",
         R"({"classId":"M1","index":"6","lessonNum":"3","method":"close","token":""})",
         R"(activt close, json: {"classId":"M1","index":"6","lessonNum":"3","method":"close","token":""})"},
        {false, "POST", kLaunch + "?index=2&duration=30&micStatus=on", "{\"x\":1}", 200, "",
         R"({"chapterId":"CH3","chapterStartTime":"2026-09-01 08:00","courseId":"CO2","duration":"30","index":"2","lecturerId":"L1","micStatus":"on","token":"tok-secret","version":"5.0"})"},
        {false, "GET", kLaunch + "?index=2&duration=30", "", 200, "",
         R"({"chapterId":"CH3","chapterStartTime":"2026-09-01 08:00","courseId":"CO2","duration":"30","index":"2","lecturerId":"L1","micStatus":"","token":"tok-secret","version":"5.0"})"},
        {false, "GET", kLaunch + "?index=2&micStatus=off", "", 400, "绿幕出题失败，参数不全，index:2, duration:, micStatus:off", "",
         "绿幕出题失败，参数不全，index:2, duration:, micStatus:off"},
        {false, "POST", kLaunch, "index=2&duration=30&micStatus=on", 400,
         "绿幕出题失败，参数不全，index:, duration:, micStatus:", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
        // The context is set or cleared for every row, so a row does not depend on its place in
        // the table.
        if (c.onClass)
            classOn();
        else
            entity::ClassCtx.Clear();
        // A new capture for each row, so that a line logged by an earlier row cannot satisfy this
        // one.
        LogCapture log;
        // Only form text such as "index=6" is given the form type; an empty body or one that
        // starts with a brace is sent with type "".
        auto res = call(c.method, c.target, c.body, c.body.empty() || c.body[0] == '{' ? "" : kForm);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, c.answer);
        if (!c.logged.empty()) {
            auto lines = log.messages();
            EXPECT_NE(std::find(lines.begin(), lines.end(), c.logged), lines.end()) << log.text();
        }
        // The relay is made before the answer, so it has arrived by now or never comes.
        if (c.relay.empty()) {
            EXPECT_EQ(rti.waiting(), 0u);
            continue;
        }
        // Taking the relay also clears the way for later rows that expect waiting() to be 0.
        auto seen = rti.next();
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->method, "POST");
        EXPECT_EQ(seen->path, "/classroom/activity/action/start");
        EXPECT_EQ(seen->body, c.relay);
        EXPECT_EQ(seen->header("Content-Type"), std::vector<std::string>{"application/json"});
    }
}

TEST_F(Green, StartClassStoresTheContextAndLogsItWithoutTheToken) {
    // One capture spans the whole test, so the search for the token further down covers the
    // start-class lines as well as the launch.
    LogCapture log;
    auto res = call("GET", kStart + "?lecturerId=L1&courseId=CO2&chapterId=CH3&chapterStartTime=T&token=tok-secret&version=V");
    EXPECT_EQ(res.status, 200);
    auto c = entity::ClassCtxVexo.Get();
    EXPECT_EQ(c.LecturerId, "L1");
    EXPECT_EQ(c.Token, "tok-secret");
    EXPECT_EQ(c.Version, "V");
    EXPECT_TRUE(log.has(
        R"(收到开始上课请求, ClassCtxVexo json: {"lecturerId":"L1","courseId":"CO2","chapterId":"CH3","chapterStartTime":"T","token":"","version":"V"})"))
        << log.text();

    // A request without values empties every field.
    EXPECT_EQ(call("POST", kStart, "", kForm).status, 200);
    c = entity::ClassCtxVexo.Get();
    // The joined string is empty only if each of the six fields is.
    EXPECT_EQ(c.LecturerId + c.CourseId + c.ChapterId + c.ChapterStartTime + c.Token + c.Version, "");

    // The launch relay's logged copy blanks the token too.
    entity::ClassCtxVexo.Set({"L", "C", "H", "T", "tok-secret", "V"});
    // The six values set above are told apart by their letters: C is the course and H the chapter
    // in the expected line. The request has no micStatus and still succeeds.
    EXPECT_EQ(call("GET", kLaunch + "?index=1&duration=2").status, 200);
    ASSERT_TRUE(rti.next());
    EXPECT_FALSE(log.has("tok-secret")) << log.text();
    EXPECT_TRUE(log.has(R"(activt start, json: {"chapterId":"H","chapterStartTime":"T","courseId":"C","duration":"2","index":"1","lecturerId":"L","micStatus":"","token":"","version":"V"})"))
        << log.text();
}

TEST_F(Green, FinishAnswers200WhenTheInteractionServerIsDownOrFails) {
    classOn();
    // The relay reaches the server but is answered with 500; finish must not pass that on to its
    // caller.
    rti.setStatus(500);
    EXPECT_EQ(call("GET", kFinish + "?index=1").status, 200);
    ASSERT_TRUE(rti.next());
    // Nothing normally listens on port 1, so this relay fails at the connection instead of at the
    // answer.
    config::GCConf.RtiDomain = "http://127.0.0.1:1";
    auto res = call("GET", kFinish + "?index=2");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "");
}

TEST_F(Green, UnknownPathIs404AndMaterialRoutesAreNotServed) {
    EXPECT_EQ(call("GET", "/win-server/vexo/getResource?rcsKey=a&rcsName=b").status, 404);
    EXPECT_EQ(call("GET", "/material/a/b").status, 404);
    // One letter more than the finish path: a route must match the whole path, not just its
    // beginning.
    EXPECT_EQ(call("PUT", kFinish + "x").status, 404);
}

TEST_F(Green, PagesOfOtherSitesCannotLaunchFinishOrStartAClass) {
    // With a class on and complete parameters, finish and launch would succeed and relay. The 403
    // can therefore only come from the origin, and the check that nothing was relayed means
    // something.
    classOn();
    // Builds the request by hand because call() cannot set an Origin header. A failed send gives
    // 0, which matches none of the expected statuses.
    auto fromSite = [&](const std::string& target, const std::string& origin) {
        os::HttpRequest r;
        r.method = "POST";
        r.url = base::cat("http://127.0.0.1:", port, target);
        r.addHeader("Origin", origin);
        r.addHeader("Content-Type", kForm);
        // "L2" is the mark that shows whether start-class stored anything: LecturerId stays empty
        // after the refusals and becomes "L2" once the allowed site asks.
        r.body = "lecturerId=L2";
        r.closeConnection = true;
        auto res = os::httpSend(r);
        EXPECT_TRUE(res) << res.error().text;
        return res ? res->status : 0;
    };
    for (const std::string& target : {kStart, kLaunch + "?index=1&duration=30", kFinish + "?index=1"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(fromSite(target, "https://attacker.example"), 403);
    }
    EXPECT_EQ(rti.waiting(), 0u);
    EXPECT_EQ(entity::ClassCtxVexo.Get().LecturerId, "");
    // The site of the allowedOrigins setting is served.
    EXPECT_EQ(fromSite(kStart, "https://class.example"), 200);
    EXPECT_EQ(entity::ClassCtxVexo.Get().LecturerId, "L2");
    EXPECT_EQ(fromSite(kFinish + "?index=1", "https://class.example"), 200);
    EXPECT_TRUE(rti.next());
}

// The launch logs its body as it came, whatever its type; a multipart body is split into parts by
// the server library, which must not leave the log line empty.
TEST_F(Green, TheLaunchLogsItsBodyAsTextWhateverItsType) {
    // The delimiter lines use the same boundary, b0und, as the type in the table, since otherwise
    // the body could not be split into parts. Its index, 7, differs from the 1 in the query.
    const std::string multipart =
        "--b0und\r\nContent-Disposition: form-data; name=\"index\"\r\n\r\n7\r\n--b0und--\r\n";
    struct Case {
        std::string type, body;
    } cases[] = {
        {"application/json", R"({"x":1})"},
        {kForm, "index=7&duration=9"},
        {"multipart/form-data; boundary=b0und", multipart},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        LogCapture log;
        EXPECT_EQ(call("POST", kLaunch + "?index=1&duration=2", c.body, c.type).status, 200);
        // Removes this round's relay, so the next round waits for its own.
        ASSERT_TRUE(rti.next());
        EXPECT_TRUE(log.has(base::cat("请求格式： ", c.type, " ,Method: POST ,body: ", c.body))) << log.text();
    }
}
