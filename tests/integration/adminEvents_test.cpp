// What the service started by systemd tells the journal beyond its log: a failed start-up as an
// error. The program runs as systemd runs it, with standard error as the stream JOURNAL_STREAM
// names, and each case also runs without it, where standard error stays as it always was.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <regex>

#include "programRun.h"
#include "support/recordingServer.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

fs::path dailyLog(const fs::path& dir) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return dir / ("server-" + std::to_string(tm.tm_yday + 1) + ".log");
}

// The lines of text that carry a journal priority, in order.
std::vector<std::string> prioritized(const std::string& text) {
    std::vector<std::string> out;
    std::regex line(R"(<\d>.*)");
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string l = text.substr(start, nl - start);
        if (std::regex_match(l, line)) out.push_back(l);
    }
    return out;
}

class Events : public ::testing::Test {
protected:
    Events() : folder(HALDEN_SERVICE_BIN) {}
    fs::path settings() const { return folder.dir() / "setting.ini"; }

    // The program's words, run with standard error as the journal's stream (as systemd runs a
    // unit) or not.
    std::vector<std::string> asStarted(bool journal, const std::vector<std::string>& args) const {
        std::vector<std::string> w{"-c",
                                   journal ? "export JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2); exec \"$0\" \"$@\""
                                           : "unset JOURNAL_STREAM; exec \"$0\" \"$@\"",
                                   folder.program().string()};
        w.insert(w.end(), args.begin(), args.end());
        return w;
    }
    Finished runAs(bool journal, const std::vector<std::string>& args) const {
        return run("/bin/sh", asStarted(journal, args));
    }

    ProgramFolder folder;
};

}  // namespace

TEST_F(Events, SettingsThatDoNotLoadAreAnErrorOnTheServicePathOnly) {
    const std::string message =
        "LoadConfiguration: Error: Could not open \"" + settings().string() + "\" for reading: empty section name not allowed";
    writeFile(settings(), "[]\nclientType=student\n");
    struct Case {
        std::string name;
        bool journal;
        std::vector<std::string> args;
        std::vector<std::string> events;
    } cases[] = {
        {"service path under systemd", true, {}, {"<3>" + message}},
        {"service path in a console", false, {}, {}},
        {"debug under systemd", true, {"debug"}, {}},
        {"install under systemd", true, {"install"}, {}},
    };
    for (auto& c : cases) {
        auto r = runAs(c.journal, c.args);
        EXPECT_EQ(r.exitCode, 1) << c.name;
        // The message itself is as it always was, on a line of its own.
        EXPECT_NE(r.err.find("\n" + message + "\n"), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(prioritized(r.err), c.events) << c.name << ": " << r.err;
    }
}

TEST_F(Events, DailyLogThatCannotBeOpenedIsAnError) {
    writeFile(settings(), "[system]\nclientType = teacher\n");
    fs::create_directories(dailyLog(folder.dir()));  // a folder where the file should be
    auto r = runAs(true, {});
    EXPECT_EQ(r.exitCode, 1);
    // The fatal line is the last log line; the event repeats its message.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex(R"(\d\d:\d\d:\d\d (.+)\n<3>(.+)\n$)"))) << r.err;
    EXPECT_EQ(m[1].str(), m[2].str());
    EXPECT_NE(m[1].str().find(dailyLog(folder.dir()).filename().string()), std::string::npos) << m[1];
}

TEST_F(Events, LocalPortHeldAtStartIsAnErrorAndTheServiceRunsOn) {
    RecordingServer server;
    writeFile(settings(), "[system]\nclientType = student\n[Server]\ndomain = " + server.url() + "\n");
    // The material cache, whose routes the local HTTP service carries in the student role.
    writeFile(folder.dir() / "registry.reg",
              "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\skivclient\\skivroom\\HALDEN]\n"
              "\"temp path\"=\"" + folder.dir().string() + "/\"\n");
    // Another program holds the local HTTP port.
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(10101);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(holder, 4), 0);

    // The system's own reason for the refused bind.
    const std::string message = std::string("ListenAndServe: listen tcp 127.0.0.1:10101: bind: ") + std::strerror(EADDRINUSE);
    Process p("/bin/sh", asStarted(true, {}));
    EXPECT_TRUE(p.waitForErr([&](const std::string& e) { return e.find("<3>ListenAndServe:") != std::string::npos; }));
    // The service runs on; it takes the stop signal once it has started.
    EXPECT_TRUE(eventually([&] { return readFile(dailyLog(folder.dir())).find("业务启动完毕") != std::string::npos; }));
    p.signal(SIGTERM);
    auto r = p.wait();
    ::close(holder);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(prioritized(r.err), std::vector<std::string>{"<3>" + message}) << r.err;
    // The log line is there as ever, written before the event: on standard error when the port
    // failed before the daily file was open, else in that file.
    EXPECT_NE((r.err + readFile(dailyLog(folder.dir()))).find(" " + message + "\n"), std::string::npos) << r.err;
}
