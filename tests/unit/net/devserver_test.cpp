// The stand-in business server as a program: it names its port, takes a log batch with the class
// headers and prints it.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "../../integration/programRun.h"
#include "entity/commandEntity.h"
#include "net/httpClient.h"

using namespace testing_support;

namespace {

// Runs devserver with its standard output joined to the captured error stream, which is what
// Process lets a test read while the program runs.
class Devserver {
public:
    // The program path is passed as $0, so the shell needs no quoting of its own for it. With exec
    // the server replaces the shell, and the SIGTERM sent later reaches the server itself.
    Devserver() : proc_("/bin/sh", {"-c", "exec \"$0\" --port 0 1>&2", DEVSERVER_BIN}) {
        // The closing newline makes sure the whole port number has arrived; a line read halfway
        // could otherwise give a port cut short.
        std::regex first(R"(^devserver listening on 127\.0\.0\.1:(\d+)\n)");
        // Port 0 leaves the choice of port to the system, so the address is known only from this
        // first line. If it never comes, url_ stays empty, which the tests assert against.
        proc_.waitForErr([&](const std::string& s) {
            std::smatch m;
            if (!std::regex_search(s, m, first)) return false;
            url_ = "http://127.0.0.1:" + m[1].str();
            return true;
        });
    }
    const std::string& url() const { return url_; }
    // Ends the server and returns all it has printed, so it must come after the last request of a
    // test.
    std::string output() {
        proc_.signal(SIGTERM);
        return proc_.wait().err;
    }

private:
    Process proc_;
    std::string url_;
};

}  // namespace

TEST(Devserver, PrintsEachLogBatchWithItsClassHeaders) {
    Devserver dev;
    ASSERT_FALSE(dev.url().empty());

    entity::LoginCmdEntity l;
    l.MaxClassId = "M9";
    l.ClassId = "C3";
    l.LessonNum = "12";
    // The class is set in a global context, not passed to the post. The printed headers show that
    // PostJson took them from there.
    entity::ClassCtx.FromLoginCmdEntity(l);
    const std::string batch =
        R"([{"time":"03-07 08:01:02.003","level":"info","context":"M9--C3--12--english","info":"上课"},)"
        R"({"time":"03-07 08:01:05.000","level":"error","context":"","info":"tool \"gone\""}])";
    auto posted = net::PostJson(dev.url() + "/api/v1/client/log", batch, {{"Connection", "Keep-Alive"}});
    // Cleared before the first assertion, so a failed post cannot leave the class set for other
    // tests. The posts that follow then carry no class headers, which the server prints as "-".
    entity::ClassCtx.Clear();
    ASSERT_TRUE(posted) << posted.error().text;
    EXPECT_EQ(*posted, R"({"code":0,"msg":"ok"})");

    auto outOfClass = net::PostJson(dev.url() + "/api/v1/client/log", "[]");
    EXPECT_TRUE(outOfClass) << outOfClass.error().text;
    // Valid JSON, but not an array: the server refuses it, and the client reports that as a failed
    // post.
    auto bad = net::PostJson(dev.url() + "/api/v1/client/log", "{\"not\":\"a list\"}");
    EXPECT_FALSE(bad);
    // An unknown path still counts as a successful fetch here; only the text of the answer says
    // that nothing was found.
    auto unknown = net::GetByte(dev.url() + "/nowhere");
    ASSERT_TRUE(unknown);
    EXPECT_NE(unknown->find("not found"), std::string::npos);

    std::string out = dev.output();
    const std::string expected =
        "client log: 2 records; maxClassId=\"M9\" classId=\"C3\" lessonNum=\"12\" client=\"warden\"\n"
        "  1. time=\"03-07 08:01:02.003\" level=\"info\" context=\"M9--C3--12--english\" info=\"上课\"\n"
        "  2. time=\"03-07 08:01:05.000\" level=\"error\" context=\"\" info=\"tool \\\"gone\\\"\"\n"
        "client log: 0 records; maxClassId=- classId=- lessonNum=- client=-\n"
        "client log: rejected, body is not a JSON array; maxClassId=- classId=- lessonNum=- client=-\n"
        "not found: GET /nowhere\n";
    // The block is searched for as one piece, so the lines must follow each other in the order of
    // the requests, with nothing in between.
    EXPECT_NE(out.find(expected), std::string::npos) << out;
}

TEST(Devserver, RefusesABadCommandLine) {
    // In turn: no arguments, a port without its number, a port that is no number, one above 65535,
    // and an option the program does not know.
    const std::vector<std::string> cases[] = {{}, {"--port"}, {"--port", "x"}, {"--port", "70000"}, {"--host", "0"}};
    for (const auto& args : cases) {
        auto r = run(DEVSERVER_BIN, args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find("usage: devserver --port N"), std::string::npos) << r.err;
    }
}

TEST(Devserver, ConfirmsSnapshotReportsAndPrintsTrackingReportsDecoded) {
    Devserver dev;
    ASSERT_FALSE(dev.url().empty());
    auto reported = net::PostJson(dev.url() + "/api/v1/client/snapshot", R"({"cid":"C1","imgType":7})");
    ASSERT_TRUE(reported) << reported.error().text;
    EXPECT_FALSE(reported->empty());
    // The %26 must be decoded only after the query is split at "&", or debug would end at "a b"
    // and "c" would become a parameter of its own.
    auto tracked = net::GetByte(dev.url() + "/logstores/classroom/track?APIVersion=0.6.0&room=%5BA%5D&debug=a%20b%26c");
    ASSERT_TRUE(tracked);

    std::string out = dev.output();
    EXPECT_NE(out.find("snapshot report: {\"cid\":\"C1\",\"imgType\":7}\n"), std::string::npos) << out;
    // The parameters are printed in the order of their names, not as sent: debug comes before
    // room.
    EXPECT_NE(out.find("track classroom: APIVersion=\"0.6.0\" debug=\"a b&c\" room=\"[A]\"\n"), std::string::npos) << out;
}
