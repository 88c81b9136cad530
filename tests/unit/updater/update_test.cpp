// The updater launcher: how the update command line splits into program and options, its cycle,
// and the launch program (the stand-in, which records its arguments) started on the cycle and on
// command.
#include <gtest/gtest.h>

#include <algorithm>

#include "biz/updater/update.h"
#include "support/helperPrograms.h"
#include "support/logCapture.h"

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

namespace {

updater::UpdaterOptions in(const fs::path& dir, std::chrono::milliseconds minute = 60'000ms,
                           std::chrono::milliseconds orderGap = 60'000ms) {
    return {minute, os::fromPath(dir), orderGap};
}

size_t countOf(const std::vector<std::string>& lines, const std::string& head) {
    return size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(head); }));
}

const std::string kLaunchLine = "启动升级服务，升级服务地址：";

}  // namespace

TEST(SysUpdater, CommandLineSplitsAtBlankAndTwoHyphens) {
    struct Case {
        std::string exe, prgm, args;
    } cases[] = {
        {R"(C:\upd\upd.exe --silent --from=service)", R"(C:\upd\upd.exe)", "--silent --from=service"},
        {R"(C:\upd\upd.exe)", R"(C:\upd\upd.exe)", ""},
        {R"(C:\upd\upd.exe -q --a)", R"(C:\upd\upd.exe -q)", "--a"},
        {R"("C:\Program Files\upd.exe" --a=1 --b "x y")", R"("C:\Program Files\upd.exe")", R"(--a=1 --b "x y")"},
        {R"(C:\upd\upd.exe --a --)", R"(C:\upd\upd.exe)", "--a --"},
        {R"(C:\upd\upd.exe--a)", R"(C:\upd\upd.exe--a)", ""},
    };
    for (const auto& c : cases) {
        updater::SysUpdater u;
        u.StartUpdate(c.exe, 0);
        EXPECT_EQ(u.Program(), c.prgm) << c.exe;
        EXPECT_EQ(u.Args(), c.args) << c.exe;
    }
}

TEST(SysUpdater, CycleInMinutesWithFifteenAsDefaultAndAMonthAtMost) {
    const auto month = std::chrono::minutes(30 * 24 * 60);
    struct Case {
        int64_t timer;
        std::chrono::minutes cycle;
        bool clamped;
    } cases[] = {{0, 15min, false},
                 {-3, 15min, false},
                 {1, 1min, false},
                 {15, 15min, false},
                 {60, 60min, false},
                 {43200, month, false},
                 {43201, month, true},
                 {200000000000, month, true},
                 {99999999999999, month, true},
                 {INT64_MAX, month, true}};
    for (const auto& c : cases) {
        LogCapture log;
        updater::SysUpdater u;
        u.StartUpdate(R"(C:\upd\upd.exe)", c.timer);
        EXPECT_EQ(u.Cycle(), c.cycle) << c.timer;
        const std::string line = "update cycle too long, minutes: " + std::to_string(c.timer) + " using: 43200\n";
        EXPECT_EQ(log.has(line), c.clamped) << c.timer;
    }
}

TEST(SysUpdater, LauncherPathIsTheProgramFolderWithSingleSeparators) {
    const std::string sep(1, os::kSep);
    EXPECT_EQ(updater::SysUpdater(in("/srv/halden")).LauncherPath(), "/srv/halden" + sep + "Pelmora.exe");
    EXPECT_EQ(updater::SysUpdater(in("/srv/halden" + sep)).LauncherPath(), "/srv/halden" + sep + "Pelmora.exe");
}

class Launches : public ::testing::Test {
protected:
    Launches() { fs::copy_file(besideTest(PELMORA_NAME), dir.path() / "Pelmora.exe"); }
    std::vector<Args> starts(size_t n) {
        EXPECT_TRUE(waitUntil([&] { return pelmoraStarts(dir.path()).size() >= n; })) << n;
        return pelmoraStarts(dir.path());
    }
    LogCapture log;
    TempDir dir{"halden-updater"};
};

TEST_F(Launches, EveryCycleStartsTheLaunchProgramWithProgramAndOptions) {
    updater::SysUpdater u(in(dir.path(), 20ms));
    auto start = std::chrono::steady_clock::now();
    u.StartUpdate(R"(C:\upd\upd.exe --silent --from=service)", 2);
    auto s = starts(2);
    // The first launch comes one full cycle after the start, not at it.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 80ms);
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(s[i], (Args{R"(C:\upd\upd.exe)", "--silent --from=service"}));
    EXPECT_TRUE(log.has("启动升级服务，升级服务地址： C:\\upd\\upd.exe 启动参数: --silent --from=service\n"));
}

TEST_F(Launches, HugeCycleStartsNothingBeforeItsTime) {
    // Cycles far beyond a month once overflowed the wait, which then returned at once and started
    // the launch program back to back. The commanded launch is the only one to see.
    for (int64_t timer : {int64_t{200000000000}, int64_t{99999999999999}}) {
        fs::remove(dir.path() / "Pelmora.args");
        updater::SysUpdater u(in(dir.path()));
        u.StartUpdate(R"(C:\upd\upd.exe)", timer);
        u.CallUpdaterWithArgs("--now");
        auto s = starts(1);
        u.Stop();
        s = pelmoraStarts(dir.path());
        EXPECT_EQ(s, (std::vector<Args>{{R"(C:\upd\upd.exe)", "--now"}})) << timer;
    }
}

TEST_F(Launches, CommandArgumentsGoAsOneArgumentExactly) {
    updater::SysUpdater u(in(dir.path()));
    u.StartUpdate(R"(C:\upd\upd.exe --silent)", 0);
    u.CallUpdaterWithArgs("--force");
    u.CallUpdaterWithArgs("");
    u.CallUpdaterWithArgs(R"(--note "two words" --path C:\my dir\)");
    auto s = starts(3);
    std::sort(s.begin(), s.end());  // the three run side by side
    EXPECT_EQ(s[0], (Args{R"(C:\upd\upd.exe)", ""}));
    EXPECT_EQ(s[1], (Args{R"(C:\upd\upd.exe)", "--force"}));
    EXPECT_EQ(s[2], (Args{R"(C:\upd\upd.exe)", R"(--note "two words" --path C:\my dir\)"}));
    EXPECT_EQ(u.Args(), "--silent");  // the cycle keeps the stored options
}

TEST_F(Launches, NoCommandLineNoLaunch) {
    // Without the launch program any attempt to start it would log its failure.
    fs::remove(dir.path() / "Pelmora.exe");
    updater::SysUpdater u(in(dir.path(), 1ms));
    u.StartUpdate("", 1);
    EXPECT_EQ(u.Cycle(), 0ms);
    u.CallUpdaterWithArgs("--force");
    EXPECT_TRUE(log.has("启动升级服务，升级服务地址：  启动参数: --force\n"));
    EXPECT_FALSE(log.has("升级服务启动异常"));
}

TEST_F(Launches, MissingLaunchProgramIsLogged) {
    fs::remove(dir.path() / "Pelmora.exe");
    updater::SysUpdater u(in(dir.path()));
    u.StartUpdate(R"(C:\upd\upd.exe)", 0);
    u.CallUpdaterWithArgs("--force");
    EXPECT_TRUE(log.has("升级服务启动异常， error: start " + u.LauncherPath()));
}

// Any local program can send the update command. A burst of orders starts the launch program
// once; the rest are logged with the reason and dropped, and the stored options stay for the cycle.
TEST_F(Launches, BurstOfOrdersLaunchesOnce) {
    updater::SysUpdater u(in(dir.path()));
    u.StartUpdate(R"(C:\upd\upd.exe --silent)", 0);
    for (int i = 0; i < 50; ++i) u.OrderUpdate("--evil-" + std::to_string(i));
    auto s = starts(1);
    u.Stop();
    const auto lines = log.messages();
    // Every launch writes its line before it starts the program, so the log counts them all.
    EXPECT_EQ(countOf(lines, kLaunchLine), 1u);
    EXPECT_EQ(countOf(lines, "update order skipped: the last launch on command was "), 49u);
    EXPECT_TRUE(log.has(" ms ago, at most one every 60000 ms\n"));
    EXPECT_EQ(pelmoraStarts(dir.path()), (std::vector<Args>{{R"(C:\upd\upd.exe)", "--evil-0"}}));
    EXPECT_EQ(u.Args(), "--silent");
}

// Once the gap has passed an order launches again; the cycle's launches go on meanwhile and do
// not use up the gap.
TEST_F(Launches, OrderLaunchesAgainAfterTheGap) {
    const auto gap = 500ms;
    updater::SysUpdater u(in(dir.path(), 20ms, gap));
    u.StartUpdate(R"(C:\upd\upd.exe --silent)", 1);
    const auto first = std::chrono::steady_clock::now();
    u.OrderUpdate("--first");
    // Orders until one is taken: each call logs either a launch or a skip before it returns.
    size_t orders = 1;
    std::chrono::steady_clock::time_point second;
    ASSERT_TRUE(waitUntil([&] {
        u.OrderUpdate("--second");
        ++orders;
        second = std::chrono::steady_clock::now();
        return countOf(log.messages(), kLaunchLine + " C:\\upd\\upd.exe 启动参数: --second") == 1;
    }));
    EXPECT_GE(second - first, gap);
    std::vector<Args> s;
    auto ordered = [&](const std::string& a) { return size_t(std::count(s.begin(), s.end(), Args{R"(C:\upd\upd.exe)", a})); };
    // The cycle, twenty milliseconds here, kept launching with the stored options all along.
    EXPECT_TRUE(waitUntil([&] {
        s = pelmoraStarts(dir.path());
        return ordered("--first") == 1 && ordered("--second") == 1 && ordered("--silent") >= 2;
    }));
    u.Stop();
    EXPECT_EQ(ordered("--first"), 1u);
    EXPECT_EQ(ordered("--second"), 1u);
    EXPECT_GE(ordered("--silent"), 2u);
    const auto lines = log.messages();
    EXPECT_EQ(countOf(lines, "update order skipped:"), orders - 2);
    EXPECT_GE(orders, 3u);
}
