// The service under injected faults: files that stop taking writes, a business server that fails in
// each way a network fails, a datagram port held by another program, settings turned to garbage.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <thread>

#include "os/udp.h"
#include "programRun.h"
#include "support/recordingServer.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

constexpr int kPort = 25506;
const std::string kLogin =
    R"({"cmd":"login","data":{"maxClassId":"M1","classId":"C1","lessonNum":"3","subject":"math"}})";
const std::string kLogout =
    R"({"cmd":"logout","data":{"maxClassId":"M1","classId":"C1","lessonNum":"3","subject":"math"}})";

std::string studentSettings(const std::string& domain) {
    return "[system]\nclientType = student\n[Server]\ndomain = " + domain + "\n";
}

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

fs::path dailyLog(const fs::path& dir) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return dir / ("server-" + std::to_string(tm.tm_yday + 1) + ".log");
}

// Runs the program with a file-size limit and SIGXFSZ ignored, so a write past the limit fails
// with EFBIG instead of ending the process.
std::unique_ptr<Process> startLimited(const fs::path& program, int limitKiB, const std::vector<std::string>& args = {}) {
    std::vector<std::string> words{"-c", "trap '' XFSZ; ulimit -f " + std::to_string(limitKiB) + "; exec \"$0\" \"$@\"",
                                   program.string()};
    words.insert(words.end(), args.begin(), args.end());
    return std::make_unique<Process>("/bin/bash", words);
}

class Client {
public:
    Client() {
        auto s = os::UdpSocket::Connect("127.0.0.1", kPort);
        EXPECT_TRUE(s);
        if (s) sock_ = std::move(*s);
    }
    void send(const std::string& d) {
        if (sock_) (void)sock_->Send(d);
    }
    // Sends d again every few hundred milliseconds until cond holds: the port may not be bound yet.
    bool sendUntil(const std::string& d, const std::function<bool()>& cond, int timeoutMs = 20000) {
        for (int waited = 0; waited < timeoutMs; waited += 300) {
            send(d);
            if (eventually(cond, 300)) return true;
        }
        return false;
    }

private:
    std::unique_ptr<os::UdpSocket> sock_;
};

// A business server that fails: nothing listens, or each answer is cut by a reset, or no answer
// ever comes.
class FaultServer {
public:
    enum Mode { Refuse, Reset, Silent };

    explicit FaultServer(Mode mode) : mode_(mode) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        if (mode_ == Refuse) {
            ::close(fd_);  // the port was free a moment ago and nothing listens on it
            fd_ = -1;
            return;
        }
        ::listen(fd_, 16);
        thread_ = std::thread([this] { serve(); });
    }
    ~FaultServer() {
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
        std::lock_guard lk(mu_);
        for (int c : held_) ::close(c);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int requests() const { return requests_; }

private:
    void serve() {
        for (;;) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            // The head and body of one request: up to the blank line and then the JSON text.
            std::string got;
            char buf[4096];
            while (got.find("\r\n\r\n") == std::string::npos || got.back() != ']') {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                got.append(buf, size_t(n));
            }
            ++requests_;
            if (mode_ == Reset) {
                std::string part = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"code\"";
                (void)::send(c, part.data(), part.size(), MSG_NOSIGNAL);
                linger l{1, 0};
                ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                ::close(c);
            } else {
                std::lock_guard lk(mu_);
                held_.push_back(c);
            }
        }
    }

    Mode mode_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<int> requests_{0};
    std::mutex mu_;
    std::vector<int> held_;
};

class Faults : public ::testing::Test {
protected:
    Faults() : folder(HALDEN_SERVICE_BIN) {}
    fs::path settings() const { return folder.dir() / "setting.ini"; }
    std::string log() const { return readFile(dailyLog(folder.dir())); }
    ProgramFolder folder;
    RecordingServer server;
};

}  // namespace

TEST_F(Faults, CopyFileAtItsSizeLimitIsLoggedOnceAndCommandsGoOn) {
    writeFile(settings(), studentSettings(server.url()));
    auto p = startLimited(folder.program(), 64);
    Client client;
    ASSERT_TRUE(client.sendUntil(kLogin, [&] { return server.waiting() > 0; }));

    // Each datagram is about 16 KiB: the fifth takes the copy file past 64 KiB. A command the
    // service does not know is copied and then dropped without a word, so the daily log stays small.
    const std::string big = R"({"cmd":"padding","data":{"args":")" + std::string(16000, 'a') + "\"}}";
    for (int i = 0; i < 6; ++i) client.send(big);
    client.send(kLogout);
    ASSERT_TRUE(eventually([&] { return count(log(), "收到下课通知") == 1; })) << log();
    for (int i = 0; i < 6; ++i) client.send(big);
    client.send(kLogin);
    ASSERT_TRUE(eventually([&] { return count(log(), "收到上课通知") >= 2; }));

    std::string text = log();
    EXPECT_EQ(count(text, "saveLocalLog error: File too large\n"), 1) << text;
    EXPECT_LE(fs::file_size(folder.dir() / "webInfo.log"), 64u * 1024);
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait().exitCode, 0);
}

TEST_F(Faults, DailyLogAtItsSizeLimitIsSaidOnceOnStandardErrorAndCommandsGoOn) {
    writeFile(settings(), studentSettings(server.url()));
    writeFile(dailyLog(folder.dir()), std::string(64 * 1024, 'x'));
    auto p = startLimited(folder.program(), 64);
    Client client;
    ASSERT_TRUE(client.sendUntil(kLogin, [&] { return server.waiting() > 0; }));
    client.send(kLogout);
    client.send(kLogin);
    ASSERT_TRUE(p->waitForErr([](const std::string& e) { return count(e, "收到上课通知") >= 1 && count(e, "收到下课通知") == 1; }));
    ASSERT_TRUE(eventually([&] { return server.waiting() >= 3; }));

    p->signal(SIGTERM);
    auto r = p->wait();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(count(r.err, "write log file error:File too large\n"), 1) << r.err;
    // The lines the file refused are on standard error, the last one included.
    EXPECT_NE(r.err.find("Start stop platfomr\n"), std::string::npos) << r.err;
    EXPECT_EQ(fs::file_size(dailyLog(folder.dir())), 64u * 1024);
}

TEST_F(Faults, FailingBusinessServerLosesTheEntriesAndNothingWedges) {
    for (auto mode : {FaultServer::Refuse, FaultServer::Reset}) {
        SCOPED_TRACE(mode == FaultServer::Refuse ? "refused" : "reset");
        FaultServer bad(mode);
        ProgramFolder f(HALDEN_SERVICE_BIN);
        writeFile(f.dir() / "setting.ini", studentSettings(bad.url()));
        Process p(f.program(), {});
        Client client;
        auto logText = [&] { return readFile(dailyLog(f.dir())); };
        // Each command posts its notice at once; each post fails and is logged, and the next
        // command is taken all the same.
        ASSERT_TRUE(client.sendUntil(kLogin, [&] { return count(logText(), "收到上课通知") >= 1; }));
        for (int i = 0; i < 3; ++i) {
            client.send(kLogout);
            client.send(kLogin);
        }
        ASSERT_TRUE(eventually([&] { return count(logText(), "收到下课通知") == 3 && count(logText(), "收到上课通知") >= 4; }));
        ASSERT_TRUE(eventually([&] { return count(logText(), "发送客户端监控信息异常 :") >= 7; }));
        if (mode == FaultServer::Reset) {
            EXPECT_GE(bad.requests(), 7);
        }
        p.signal(SIGTERM);
        EXPECT_EQ(p.wait().exitCode, 0);
    }
}

TEST_F(Faults, ServerThatNeverAnswersHoldsOnlyTheParseTask) {
    FaultServer silent(FaultServer::Silent);
    writeFile(settings(), studentSettings(silent.url()));
    Process p(folder.program(), {});
    Client client;
    // A command without data posts its warning at once; the post now waits for the stall limit.
    ASSERT_TRUE(client.sendUntil(R"({"cmd":"login"})", [&] { return silent.requests() > 0; }));
    // The reading task still copies every datagram while the parse task waits.
    for (int i = 0; i < 5; ++i) client.send(R"({"cmd":"log","data":{"level":"info","info":"line )" + std::to_string(i) + "\"}}");
    EXPECT_TRUE(eventually([&] { return readFile(folder.dir() / "webInfo.log").find("line 4") != std::string::npos; }));
    // The service still ends on request.
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait().exitCode, 0);
}

TEST_F(Faults, DatagramPortHeldAtStartIsTakenOnceFreed) {
    writeFile(settings(), studentSettings(server.url()));
    auto holder = os::UdpSocket::Listen("127.0.0.1", kPort);
    ASSERT_TRUE(holder);
    Process p(folder.program(), {});
    ASSERT_TRUE(eventually([&] { return log().find("ListenUDP error:") != std::string::npos; }));
    holder->reset();
    Client client;
    ASSERT_TRUE(client.sendUntil(kLogin, [&] { return server.waiting() > 0; }));
    auto notice = server.next();
    ASSERT_TRUE(notice);
    EXPECT_NE(notice->body.find("收到上课通知"), std::string::npos) << notice->body;
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait().exitCode, 0);
}

TEST_F(Faults, SettingsTurnedToGarbageBetweenStarts) {
    const std::string good = studentSettings(server.url());
    auto startsAndStops = [&] {
        Process p(folder.program(), {"debug"});
        bool up = p.waitForErr([](const std::string& e) { return e.find("业务启动完毕") != std::string::npos; });
        p.signal(SIGINT);
        return up && p.wait().exitCode == 0;
    };
    writeFile(settings(), good);
    ASSERT_TRUE(startsAndStops());

    // A picture saved under the settings name: its first line holds no separator.
    std::string picture = "\x89PNG\r\n\x1a\n";
    for (int i = 0; i < 4096; ++i) picture.push_back(char(i * 37 % 256));
    struct Case {
        std::string name, text;
    } cases[] = {
        {"picture", picture},
        {"zeros left by a crash during a write", std::string(4096, '\0')},
        {"cut inside a section header", good.substr(0, 4)},
        {"continuation before any key", "  value without a key\n" + good},
    };
    for (auto& c : cases) {
        writeFile(settings(), c.text);
        auto r = run(folder.program(), {"debug"});
        EXPECT_EQ(r.exitCode, 1) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find("LoadConfiguration: Error: Could not open \"" + settings().string() + "\" for reading: "),
                  std::string::npos)
            << c.name << ": " << r.err;
    }
    writeFile(settings(), good);
    EXPECT_TRUE(startsAndStops());
}
