// The LAN program as the agent starts and watches it on Linux: a shell script stands in for
// halden-peer, started under the test's own account, writing down its command line and
// environment; the built halden-peer beside this test shows its own side of the secret.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "biz/rcsManager/peers/lanProgram.h"
#include "net/peerProtocol.h"
#include "os/crypto.h"
#include "os/httpClient.h"
#include "support/files.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace rcsManager::peers;

namespace {

struct LanProgramTest : testing::Test {
    fs::path dir = fs::temp_directory_path() / ("lanProgram-" + std::to_string(::getpid()));
    fs::path calls = dir / "calls.txt";
    fs::path envFile = dir / "env.txt";

    void SetUp() override {
        fs::remove_all(dir);
        fs::create_directories(dir / "peerstore");
    }
    void TearDown() override { fs::remove_all(dir); }

    // A stand-in that notes its arguments, then runs (a sleep it becomes) or ends at once.
    LanProgramOptions options(bool keepsRunning) {
        auto program = dir / "halden-peer";
        std::ofstream(program) << "#!/bin/sh\nenv > '" << envFile.string() << "'\necho \"$@\" >> '" << calls.string() << "'\n"
                               << (keepsRunning ? "exec sleep 60\n" : "exit 3\n");
        fs::permissions(program, fs::perms::owner_all);
        LanProgramOptions o;
        o.program = program.string();
        o.user = ::getpwuid(::geteuid())->pw_name;
        o.store = (dir / "peerstore").string();
        o.port = 25599;
        o.hosts = {"10.0.0.2", "10.0.0.3"};
        return o;
    }
    std::string lines() { return fs::exists(calls) ? testing_support::readFile(calls) : ""; }
    // Waits until the stand-in has noted n starts.
    bool waitLines(size_t n) {
        for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(10ms)) {
            auto t = lines();
            if (size_t(std::count(t.begin(), t.end(), '\n')) >= n) return true;
        }
        return false;
    }
};

bool alive(int64_t pid) { return pid > 0 && ::kill(pid_t(pid), 0) == 0; }

// A variable of the test's own environment, the agent's, until the end of the scope. Declared
// before the LanProgram, so the watch has ended before it goes.
struct ScopedEnv {
    std::string name;
    ScopedEnv(std::string n, const std::string& value) : name(std::move(n)) { ::setenv(name.c_str(), value.c_str(), 1); }
    ~ScopedEnv() { ::unsetenv(name.c_str()); }
};

// The lines of an environment listing, one variable each.
std::multiset<std::string> envLines(const std::string& text) {
    std::multiset<std::string> out;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        out.insert(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// A port free for TCP and UDP on every address, as far as one can tell before it is used.
uint16_t freePort() {
    for (int tries = 0; tries < 50; ++tries) {
        int t = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        socklen_t len = sizeof a;
        if (::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::getsockname(t, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ::close(t);
            continue;
        }
        int u = ::socket(AF_INET, SOCK_DGRAM, 0);
        const bool udpFree = ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(u);
        ::close(t);
        if (udpFree) return ntohs(a.sin_port);
    }
    return 0;
}

}  // namespace

TEST_F(LanProgramTest, StartedWithItsCommandLineRestartedWhenItEndsAndEndedByStop) {
    auto o = options(true);
    o.firstRestart = 10ms;
    LanProgram lan(o);
    lan.Start();
    ASSERT_TRUE(lan.WaitStarts(1, 10s));
    const int64_t first = lan.Pid();
    ASSERT_TRUE(alive(first));
    ASSERT_TRUE(waitLines(1));

    // Ended from outside: started again after the pause.
    ::kill(pid_t(first), SIGKILL);
    ASSERT_TRUE(lan.WaitStarts(2, 10s));
    const int64_t second = lan.Pid();
    EXPECT_NE(second, first);
    EXPECT_TRUE(alive(second));
    ASSERT_TRUE(waitLines(2));

    lan.Stop();
    EXPECT_EQ(lan.Pid(), 0);
    EXPECT_FALSE(alive(second));  // ended and reaped
    EXPECT_FALSE(lan.WaitStarts(3, 300ms));
    const std::string once = o.store + " --port 25599 --hosts 10.0.0.2,10.0.0.3\n";
    EXPECT_EQ(lines(), "--store " + once + "--store " + once);
}

TEST_F(LanProgramTest, StopDoesNotWaitOutThePauseOfAProgramThatEndsAtOnce) {
    auto o = options(false);
    o.firstRestart = 60s;
    LanProgram lan(o);
    lan.Start();
    ASSERT_TRUE(lan.WaitStarts(1, 10s));
    // Let it end and the watch begin its pause.
    for (auto end = std::chrono::steady_clock::now() + 10s; lan.Pid() != 0 && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(lan.Pid(), 0);
    const auto began = std::chrono::steady_clock::now();
    lan.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_FALSE(lan.WaitStarts(2, 100ms));
}

TEST_F(LanProgramTest, TheSecretGoesInTheProgramsEnvironmentOnlyBesideTheAgentsOwn) {
    const std::string secretVar(net::peer::kSecretEnv);
    // The agent's own environment: kept for the program, but a variable of the secret's name is
    // not passed on beside the secret.
    ScopedEnv kept("HALDEN_LANPROGRAM_TEST", "kept"), stale(secretVar, "stale");
    auto o = options(true);
    o.secret = os::hex(os::randomBytes(16));
    LanProgram lan(o);
    lan.Start();
    ASSERT_TRUE(lan.WaitStarts(1, 10s));
    ASSERT_TRUE(waitLines(1));
    const auto env = envLines(testing_support::readFile(envFile));
    EXPECT_EQ(env.count(secretVar + "=" + o.secret), 1u);
    EXPECT_EQ(std::count_if(env.begin(), env.end(), [&](const std::string& l) { return l.starts_with(secretVar + "="); }), 1);
    EXPECT_EQ(env.count("HALDEN_LANPROGRAM_TEST=kept"), 1u);
    EXPECT_EQ(lines().find(o.secret), std::string::npos) << lines();
    lan.Stop();
}

TEST_F(LanProgramTest, WithoutASecretTheProgramGetsTheAgentsEnvironmentAsItIs) {
    ScopedEnv kept("HALDEN_LANPROGRAM_TEST", "kept");
    auto o = options(true);
    LanProgram lan(o);
    lan.Start();
    ASSERT_TRUE(lan.WaitStarts(1, 10s));
    ASSERT_TRUE(waitLines(1));
    const auto env = envLines(testing_support::readFile(envFile));
    EXPECT_EQ(env.count("HALDEN_LANPROGRAM_TEST=kept"), 1u);
    EXPECT_TRUE(std::none_of(env.begin(), env.end(), [](const std::string& l) { return l.starts_with(std::string(net::peer::kSecretEnv)); }));
    lan.Stop();
}

TEST(LanProgramUser, TheSettingThenTheSystemsOwnAccountThenNobody) {
    struct Case {
        std::string setting;
        std::set<std::string> accounts;  // the system's
        std::string want;
    } cases[] = {
        {"", {"nobody", "halden-peer"}, "halden-peer"},
        {"", {"nobody"}, "nobody"},
        {"", {}, "nobody"},
        {"pupilshare", {"nobody", "halden-peer"}, "pupilshare"},
        {"nobody", {"nobody", "halden-peer"}, "nobody"},
    };
    for (const auto& c : cases) {
        auto exists = [&](const std::string& name) { return c.accounts.count(name) > 0; };
        EXPECT_EQ(lanProgramUser(c.setting, exists), c.want) << "setting [" << c.setting << "]";
    }
}

// The built halden-peer takes the secret out of its environment at once, where its account's
// other programs could read it (/proc/PID/environ), and answers the agent's /peers with its proof.
TEST_F(LanProgramTest, HaldenPeerProvesTheSecretAndKeepsItOutOfItsEnvironment) {
    const fs::path peer = fs::read_symlink("/proc/self/exe").parent_path() / "halden-peer";
    ASSERT_TRUE(fs::exists(peer)) << peer << ": build the target halden-peer";
    const uint16_t port = freePort();
    ASSERT_NE(port, 0);
    LanProgramOptions o;
    o.program = peer.string();
    // halden-peer refuses the superuser's rights; the agent starts it as another account.
    o.user = ::geteuid() == 0 ? "nobody" : ::getpwuid(::geteuid())->pw_name;
    o.store = (dir / "peerstore").string();
    o.port = port;
    o.secret = os::hex(os::randomBytes(16));
    o.extraArgs = {"--announce-ms", "200"};
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
    LanProgram lan(o);
    lan.Start();
    ASSERT_TRUE(lan.WaitStarts(1, 10s));
    const int64_t pid = lan.Pid();

    const std::string nonce = os::hex(os::randomBytes(8));
    os::HttpRequest q;
    q.url = "http://127.0.0.1:" + std::to_string(port) + "/peers";
    q.addHeader(std::string(net::peer::kNonceHeader), nonce);
    q.limits.connect = q.limits.stall = 2s;
    base::Result<os::HttpResponse> r = base::fail("not asked");
    // Answering once it has opened its ports.
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms)) {
        r = os::httpSend(q);
        if (r && r->status == 200) break;
    }
    ASSERT_TRUE(r) << r.error().text;
    ASSERT_EQ(r->status, 200) << r->body;
    std::string proof;
    for (const auto& [name, value] : r->headers)
        if (base::iequals(name, net::peer::kProofHeader)) proof = value;
    EXPECT_EQ(proof, net::peer::peersProof(o.secret, nonce, r->body));

    ASSERT_EQ(lan.Pid(), pid) << "halden-peer ended: " << lines();
    const std::string environ = testing_support::readFile("/proc/" + std::to_string(pid) + "/environ");
    const std::string cmdline = testing_support::readFile("/proc/" + std::to_string(pid) + "/cmdline");
    ASSERT_FALSE(cmdline.empty());
    ASSERT_FALSE(environ.empty());
    EXPECT_EQ(environ.find(o.secret), std::string::npos);
    EXPECT_EQ(cmdline.find(o.secret), std::string::npos);
    lan.Stop();
}
