// The answer-tool watch task with a short period: silent while switched off, then one report per
// tick that follows a real process of the answer tool's name.
#include <gtest/gtest.h>

#include <thread>

#include "biz/monitor/runnerMoniter.h"
#include "os/launch.h"
#include "support/helperPrograms.h"

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class Watch : public ::testing::Test {
protected:
    void SetUp() override { watch.Init(crushedC); }
    void TearDown() override {
        crushedC.close();
        watch.Stop();
        if (tool.joinable()) {
            std::ofstream(dir.path() / "stop").put('x');
            tool.join();
        }
    }
    void startTool() {
        fs::copy_file(besideTest(HOLD_NAME), dir.path() / "Kivelpoll.exe");
        std::string prog = os::fromPath(dir.path() / "Kivelpoll.exe"), ready = os::fromPath(dir.path() / "ready"),
                    stop = os::fromPath(dir.path() / "stop");
        tool = std::thread([=] { os::runAndWait(prog, {ready, stop}); });
        ASSERT_TRUE(waitUntil([&] { return fs::exists(dir.path() / "ready"); }));
    }
    void endTool() {
        std::ofstream(dir.path() / "stop").put('x');
        tool.join();
    }

    base::Chan<bool> crushedC;
    monitor::RunnerMoniter watch{monitor::RunnerOptions{20ms}};
    TempDir dir{"halden-watch"};
    std::thread tool;
};

}  // namespace

TEST_F(Watch, ReportsOnlyWhileSwitchedOn) {
    // The service looks every 30 seconds; the tests look every 20 ms.
    EXPECT_EQ(monitor::RunnerOptions{}.period, 30s);
    // Many periods pass without a report while no class is on.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(crushedC.pending(), 0u);
    EXPECT_FALSE(watch.Checking());

    watch.StartMoniter();
    auto r = crushedC.recv();
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);  // no answer tool on this machine

    watch.StopMoniter();
    // A look that began before the switch-off may still report, once, even after the switch-off
    // (a slow process list); after it the watch is silent.
    std::this_thread::sleep_for(300ms);
    const size_t late = crushedC.pending();
    EXPECT_LE(late, 1u);
    if (late > 0) crushedC.recv();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(crushedC.pending(), 0u);
}

TEST_F(Watch, FollowsTheAnswerTool) {
    startTool();
    watch.StartMoniter();
    for (int i = 0; i < 3; ++i) {
        auto r = crushedC.recv();
        ASSERT_TRUE(r);
        EXPECT_TRUE(*r) << i;
    }
    endTool();
    // A look that began before the end may still say true; the next one says false.
    std::optional<bool> r;
    for (int i = 0; i < 2 && (r = crushedC.recv()) && *r; ++i) {
    }
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
}
