// The LAN program as the agent starts and watches it on Linux: a shell script stands in for
// halden-peer, started under the test's own account, writing down its command line.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "biz/rcsManager/peers/lanProgram.h"
#include "support/files.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace rcsManager::peers;

namespace {

struct LanProgramTest : testing::Test {
    fs::path dir = fs::temp_directory_path() / ("lanProgram-" + std::to_string(::getpid()));
    fs::path calls = dir / "calls.txt";

    void SetUp() override {
        fs::remove_all(dir);
        fs::create_directories(dir / "peerstore");
    }
    void TearDown() override { fs::remove_all(dir); }

    // A stand-in that notes its arguments, then runs (a sleep it becomes) or ends at once.
    LanProgramOptions options(bool keepsRunning) {
        auto program = dir / "halden-peer";
        std::ofstream(program) << "#!/bin/sh\necho \"$@\" >> '" << calls.string() << "'\n"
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
