// Starting programs with exact arguments: the Windows quoting rules as text, and the round trip
// through a real started program (the launch-program stand-in, which records what its system's
// standard parsing gave it). The same tests run natively and under wine.
#include <gtest/gtest.h>

#include <thread>

#include "os/launch.h"
#include "support/helperPrograms.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

struct QuoteCase {
    std::string arg;
    std::string quoted;
};

const QuoteCase kQuoteCases[] = {
    {"", R"("")"},
    {"--silent", "--silent"},
    {"--silent --from=service", R"("--silent --from=service")"},
    {R"(C:\upd\upd.exe)", R"(C:\upd\upd.exe)"},
    {R"(C:\Program Files (x86)\upd\upd.exe)", R"("C:\Program Files (x86)\upd\upd.exe")"},
    {R"(say "hi")", R"("say \"hi\"")"},
    {R"(C:\dir\)", R"(C:\dir\)"},
    {R"(C:\my dir\)", R"("C:\my dir\\")"},
    {R"(C:\my dir\\)", R"("C:\my dir\\\\")"},
    {R"(a\"b)", R"("a\\\"b")"},
    {R"(a\\b c)", R"("a\\b c")"},
    {"tab\there", "\"tab\there\""},
    {"\"", R"("\"")"},
    {"升级 参数", "\"升级 参数\""},
};

class Launch : public ::testing::Test {
protected:
    Launch() {
        fs::copy_file(besideTest(PELMORA_NAME), dir.path() / "Pelmora.exe");
        fs::copy_file(besideTest(HOLD_NAME), dir.path() / HOLD_NAME);
    }
    std::string pelmora() const { return os::fromPath(dir.path() / "Pelmora.exe"); }
    std::string hold() const { return os::fromPath(dir.path() / HOLD_NAME); }
    TempDir dir{"halden-launch"};
};

}  // namespace

TEST(QuoteArg, StandardRules) {
    for (const auto& c : kQuoteCases) EXPECT_EQ(os::quoteArg(c.arg), c.quoted) << c.arg;
    EXPECT_EQ(os::commandLineOf(R"(C:\a b\Pelmora.exe)", {R"(C:\upd\upd.exe)", ""}),
              R"("C:\a b\Pelmora.exe" C:\upd\upd.exe "")");
}

TEST_F(Launch, StartedProgramReceivesEveryTextUnchanged) {
    for (const auto& c : kQuoteCases) {
        auto rc = os::runAndWait(pelmora(), {c.arg, "next"});
        ASSERT_TRUE(rc) << rc.error().text;
        EXPECT_EQ(*rc, 0);
    }
    auto starts = pelmoraStarts(dir.path());
    ASSERT_EQ(starts.size(), std::size(kQuoteCases));
    for (size_t i = 0; i < starts.size(); ++i)
        EXPECT_EQ(starts[i], (std::vector<std::string>{kQuoteCases[i].arg, "next"})) << kQuoteCases[i].arg;
}

TEST_F(Launch, DetachedStartReturnsWhileTheProgramRuns) {
    const std::string ready = os::fromPath(dir.path() / "ready"), stop = os::fromPath(dir.path() / "stop");
    ASSERT_TRUE(os::startDetached(hold(), {ready, stop}));
    // The program is still waiting for its stop file, so the start did not wait for its end.
    EXPECT_TRUE(waitUntil([&] { return fs::exists(os::toPath(ready)); }));
    std::ofstream(os::toPath(stop)).put('x');

    // The stand-in with an empty second argument, as a launch without updater options makes.
    ASSERT_TRUE(os::startDetached(pelmora(), {R"(C:\upd\upd.exe)", ""}));
    ASSERT_TRUE(waitUntil([&] { return fs::exists(dir.path() / "Pelmora.args"); }));
    ASSERT_TRUE(waitUntil([&] { return !pelmoraStarts(dir.path()).empty(); }));
    EXPECT_EQ(pelmoraStarts(dir.path())[0], (std::vector<std::string>{R"(C:\upd\upd.exe)", ""}));
}

TEST_F(Launch, MissingProgramIsAnErrorNamingIt) {
    const std::string missing = os::fromPath(dir.path() / "none" / "Pelmora.exe");
    auto r = os::startDetached(missing, {"a", ""});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find(missing), std::string::npos) << r.error().text;
    EXPECT_FALSE(os::runAndWait(missing, {}));
}

TEST_F(Launch, ScriptInAFolderWithBlanksAndParenthesesRuns) {
    fs::path folder = dir.path() / "Program Files (x86)" / "Zarvo";
    fs::create_directories(folder);
    const bool shell = std::string(os::kScriptSuffix) == ".sh";
    // On Windows a batch file: cmd treats it like the shipped script on the command line, and
    // wine's cmd, unlike Windows', hands no script of the script host on.
    fs::path script = folder / (shell ? "changeIp.sh" : "changeIp.bat");
    if (shell) {
        std::ofstream(script) << "echo ran > \"$(dirname \"$0\")/ran\"\nexit 3\n";
    } else {
        std::ofstream(script) << "@echo off\r\necho ran > \"%~dp0ran\"\r\nexit /b 3\r\n";
    }
    auto r = os::runScript(os::fromPath(script));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, 3);
    EXPECT_TRUE(fs::exists(folder / "ran"));
}
