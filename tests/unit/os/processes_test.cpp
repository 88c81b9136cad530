// The answer-tool look against real processes: a small program copied under the answer tool's
// name is found while it runs and no longer once it has ended; the name is compared exactly.
#include <gtest/gtest.h>

#include <thread>

#include "biz/monitor/runnerMoniter.h"
#include "os/launch.h"
#include "os/processes.h"
#include "support/helperPrograms.h"

using namespace testing_support;
namespace fs = std::filesystem;

TEST(ParseUint16, BytesOfTheImageName) {
    struct Case {
        std::u16string units;
        size_t max;
        std::string bytes;
    } cases[] = {
        {u"Kivelpoll.exe", 260, "Kivelpoll.exe"},
        {std::u16string(u"Kivel\0poll.exe", 14), 260, "Kivel"},  // ends at the first zero unit
        {u"Kivelpoll.exe", 5, "Kivel"},
        {u"\u00e9a", 260, "\xe9" "a"},                           // below 256: one byte
        {u"\u5347a", 260, "\x47\x53" "a"},                       // above 255: low byte, then high
        {u"\u0100", 260, std::string("\x00\x01", 2)},
    };
    for (const auto& c : cases) EXPECT_EQ(os::parseUint16(c.units.c_str(), c.max), c.bytes);
}

namespace {

// Runs the hold program under the given name until stopped.
class Held {
public:
    Held(const fs::path& dir, const std::string& name) : dir_(dir) {
        fs::copy_file(besideTest(HOLD_NAME), dir / name);
        std::string prog = os::fromPath(dir / name), ready = os::fromPath(dir / "ready"),
                    stop = os::fromPath(dir / "stop");
        t_ = std::thread([=] { os::runAndWait(prog, {ready, stop}); });
    }
    bool ready() const {
        return waitUntil([&] { return fs::exists(dir_ / "ready"); });
    }
    // Returns once the process has ended.
    void end() {
        if (!t_.joinable()) return;
        std::ofstream(dir_ / "stop").put('x');
        t_.join();
    }
    ~Held() { end(); }

private:
    fs::path dir_;
    std::thread t_;
};

}  // namespace

TEST(CheckExe, FindsTheRunningAnswerToolUntilItEnds) {
    monitor::RunnerMoniter watch;
    auto before = watch.checkExe();
    ASSERT_TRUE(before) << before.error().text;
    ASSERT_EQ(*before, 0) << "another Kivelpoll.exe runs on this machine";

    TempDir dir("halden-kivelpoll");
    Held tool(dir.path(), "Kivelpoll.exe");
    ASSERT_TRUE(tool.ready());
    auto running = watch.checkExe();
    ASSERT_TRUE(running);
    EXPECT_EQ(*running, monitor::kFound);
    tool.end();
    auto ended = watch.checkExe();
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, 0);
}

TEST(CheckExe, NameInOtherCaseIsNotTheAnswerTool) {
    TempDir dir("halden-kivelpoll");
    Held other(dir.path(), "kivelpoll.exe");
    ASSERT_TRUE(other.ready());
    auto r = monitor::RunnerMoniter().checkExe();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 0);
}

TEST(ProcessRunning, NameLongerThanTheKernelKeepsIsFoundWhole) {
    TempDir dir("halden-longname");
    const std::string name = "Kivelpoll-answer-tool-helper.exe";
    Held tool(dir.path(), name);
    ASSERT_TRUE(tool.ready());
    auto whole = os::processRunning(name);
    ASSERT_TRUE(whole);
    EXPECT_TRUE(*whole);
    auto cut = os::processRunning(name.substr(0, 15));
    ASSERT_TRUE(cut);
    EXPECT_FALSE(*cut);
}
