// The command line of the service, run as a program in a temporary program folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <regex>

#include "programRun.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// The rtiDomain is a loopback address, so nothing the tests start is pointed at an outside host by
// these settings.
const std::string kSettings = "[system]\nclientType = teacher\n[greenscreen]\nrtiDomain = http://127.0.0.1:9\n";

// The last line that the log wrote, without its time stamp.
std::string lastLogMessage(const std::string& log) {
    // Trailing newlines go first, or rfind would stop at the final one and leave an empty line.
    // For "2024/01/02 03:04:05 Args[1]: v\n" the result is "Args[1]: v"; text without any newline
    // is taken whole.
    std::string s = log;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    auto nl = s.rfind('\n');
    std::string line = nl == std::string::npos ? s : s.substr(nl + 1);
    std::smatch m;
    std::regex stamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*))");
    // A line without a stamp comes back with a marker in front, so it cannot equal an expected
    // message and the failed comparison shows what was there.
    return std::regex_match(line, m, stamp) ? m[1].str() : "<no stamp> " + line;
}

// The search resumes one byte after each hit, so overlapping hits count too: "aa" in "aaa" gives
// 2.
int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// Each test gets its own fixture object, and with it a program folder and fresh settings, so a
// test may delete or damage setting.ini without affecting the next one.
class Cli : public ::testing::Test {
protected:
    Cli() : folder(HALDEN_SERVICE_BIN) { writeFile(folder.dir() / "setting.ini", kSettings); }
    Finished run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
        auto e = env;
        // Keeps unit files inside the temporary folder. emplace leaves an existing key alone, so a
        // value passed in env wins. The folder "units" is not created here, which lets a test take
        // its absence as proof that install wrote nothing.
        e.emplace("HALDEN_SYSTEMD_DIR", (folder.dir() / "units").string());
        // The qualified name is needed: a plain run would find this member and hide the helper.
        return testing_support::run(folder.program(), args, e);
    }
    ProgramFolder folder;
};

}  // namespace

TEST_F(Cli, VersionPrintsThreeIdentificationLines) {
    auto r = run({"v"});
    EXPECT_EQ(r.exitCode, 0);
    // regex_match must cover the whole standard output, so an extra line there fails the test. The
    // Git field may be empty; the other two need at least one character.
    std::regex shape("业务版本： [0-9.]+\nGit版本： [0-9a-f]*\n编译时间： [0-9 :-]+\n");
    EXPECT_TRUE(std::regex_match(r.out, shape)) << r.out;
    EXPECT_EQ(lastLogMessage(r.err), "Args[1]: v");
}

TEST_F(Cli, FirstLogLineIsTheProgramFolder) {
    auto r = run({"v"});
    // Cut to the first line before the helper sees it, since the helper looks at the end of its
    // text.
    auto first = r.err.substr(0, r.err.find('\n'));
    EXPECT_EQ(lastLogMessage(first), folder.dir().string());
}

TEST_F(Cli, UnknownCommandWordsAreNoError) {
    // Command words are case-sensitive, so "V" is unknown although "v" works. The empty word is
    // still passed as an argument and is logged as "Args[1]: " with nothing after it.
    for (std::string word : {"V", "Debug", "INSTALL", "start", ""}) {
        auto r = run({word});
        EXPECT_EQ(r.exitCode, 0) << word;
        EXPECT_EQ(lastLogMessage(r.err), "command errer") << word;
        EXPECT_NE(r.err.find("Args[1]: " + word + "\n"), std::string::npos) << word;
    }
}

TEST_F(Cli, ConfigOptionLoadsTheFileAndEndsWithCommandErrer) {
    fs::create_directories(folder.dir() / "etc");
    writeFile(folder.dir() / "etc" / "other.ini", kSettings);
    // With the default file gone, exit code 0 shows that the file named by the option was the one
    // loaded; missing settings would end the run with 1.
    fs::remove(folder.dir() / "setting.ini");
    for (std::vector<std::string> args : {std::vector<std::string>{"-config", (folder.dir() / "etc/other.ini").string()},
                                          {"--config=" + (folder.dir() / "etc/other.ini").string()}}) {
        auto r = run(args);
        EXPECT_EQ(r.exitCode, 0);
        // Args[1] is the raw first word, here the option itself, not the first word left after
        // option parsing. No command follows the option, hence "command errer".
        EXPECT_NE(r.err.find("Args[1]: " + args[0] + "\n"), std::string::npos) << r.err;
        EXPECT_EQ(lastLogMessage(r.err), "command errer");
    }
}

TEST_F(Cli, SettingsThatCannotBeReadEndTheProcessBeforeAnyCommand) {
    struct Case {
        std::string name;
        std::function<void()> prepare;
        std::vector<std::string> args;
        std::string errorTail;
    } cases[] = {
        {"missing", [&] { fs::remove(folder.dir() / "setting.ini"); }, {"install"}, ""},
        {"bom", [&] { writeFile(folder.dir() / "setting.ini", "\xEF\xBB\xBF[system]\nclientType=student\n"); },
         {"v"}, "could not parse line: \xEF\xBB\xBF[system]\n"},
        {"empty_section", [&] { writeFile(folder.dir() / "setting.ini", "[]\nclientType=student\n"); },
         {"debug"}, "empty section name not allowed\n"},
        {"folder", [&] { fs::remove(folder.dir() / "setting.ini"), fs::create_directory(folder.dir() / "setting.ini"); },
         {"v"}, "is a directory\n"},
    };
    // The cases share one folder and run in order. Each one replaces the state left by the one
    // before, and "folder" comes last because it leaves a directory where the others write a file.
    for (auto& c : cases) {
        c.prepare();
        auto r = run(c.args);
        EXPECT_EQ(r.exitCode, 1) << c.name;
        std::string path = (folder.dir() / "setting.ini").string();
        EXPECT_NE(r.err.find("LoadConfiguration: Error: Could not open \"" + path + "\" for reading: "),
                  std::string::npos)
            << c.name << ": " << r.err;
        // The missing-file case has no expected tail, so only the common prefix is checked for it.
        if (!c.errorTail.empty()) {
            EXPECT_TRUE(r.err.ends_with(c.errorTail)) << c.name << ": " << r.err;
        }
        // Settings are loaded before the arguments are logged or acted on, so even "install"
        // leaves no trace.
        EXPECT_EQ(r.err.find("Args[1]"), std::string::npos) << c.name;
        EXPECT_FALSE(fs::exists(folder.dir() / "units")) << c.name;
    }
}

// A file that opens but fails part-way through reading is not taken as what was read so far.
TEST_F(Cli, ReadErrorEndsTheProcessLikeAnOpenError) {
    // On Linux this file opens, but a read at offset 0 fails because nothing is mapped there. The
    // "v" would end with 0 if the settings had been accepted.
    auto r = run({"-config", "/proc/self/mem", "v"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("LoadConfiguration: Error: Could not open \"/proc/self/mem\" for reading: read /proc/self/mem: "),
              std::string::npos) << r.err;
}

TEST_F(Cli, UnknownOptionPrintsUsageAndEndsWithTwo) {
    // Exit code 2 sets a bad option apart from the 1 that unreadable settings give.
    auto r = run({"-port", "1"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("flag provided but not defined: -port"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("set storage config file."), std::string::npos) << r.err;
}

TEST_F(Cli, InstallAndUninstallTheUnit) {
    auto unit = folder.dir() / "units" / "VerdaneProtect.service";
    const auto settings = folder.dir() / "setting.ini";
    // Sets mode 0644 outright, whatever the umask was, so the owner-only mode checked after
    // install must come from install.
    fs::permissions(settings, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::others_read);

    // Another user opened the file while it was readable.
    const std::string before = readFile(settings);
    int held = ::open(settings.c_str(), O_RDONLY);
    ASSERT_GE(held, 0);

    auto first = run({"install"});
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(lastLogMessage(first.err), "server is installed");
    // The key secrets in it are for the owner (root, who runs the service) alone.
    EXPECT_EQ(fs::status(settings).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(readFile(settings), before);
    EXPECT_FALSE(fs::exists(folder.dir() / "setting.ini.new"));
    // Secrets written into the settings later do not reach the handle opened before.
    {
        std::ofstream edit(settings, std::ios::app);
        edit << "; a new secret\n";
    }
    char buf[4096];
    // The handle must still see the old length. Had install only changed the mode of the same
    // file, the read would also return the 15 bytes just appended.
    EXPECT_EQ(::pread(held, buf, sizeof buf, 0), ssize_t(before.size()));
    ::close(held);
    std::string text = readFile(unit);
    EXPECT_NE(text.find("Description=Vantrel双师客户端守护服务\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ExecStart=\"" + fs::canonical(folder.program()).string() + "\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Restart=on-failure\n"), std::string::npos) << text;

    // A second install refuses instead of overwriting the unit, and uninstall below likewise fails
    // once the unit is gone.
    auto second = run({"install"});
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_EQ(lastLogMessage(second.err), "Install service error:service VerdaneProtect already exists");

    auto removed = run({"uninstall"});
    EXPECT_EQ(removed.exitCode, 0) << removed.err;
    EXPECT_EQ(lastLogMessage(removed.err), "server is uninstalled");
    EXPECT_FALSE(fs::exists(unit));

    auto again = run({"uninstall"});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_EQ(lastLogMessage(again.err), "Uninstall service error:service VerdaneProtect is not installed");
}

// The unit runs the program from a folder whatever its name: the command is one quoted word with
// specifiers and variables escaped.
TEST(CliUnit, ProgramFolderWithBlanksPercentAndDollar) {
    // The name holds a specifier, a variable, quotes and a backslash; the process id keeps
    // parallel runs apart.
    fs::path dir = fs::path("/tmp") / ("halden unit %i $HOME \"q\" \\" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::copy_file(HALDEN_SERVICE_BIN, dir / "halden-client-service");
    writeFile(dir / "setting.ini", kSettings);
    auto r = testing_support::run(dir / "halden-client-service", {"install"}, {{"HALDEN_SYSTEMD_DIR", (dir / "units").string()}});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::string text = readFile(dir / "units" / "VerdaneProtect.service");
    std::string d = fs::canonical(dir).string();
    auto escaped = [](std::string s, bool word) {
        std::string out;
        for (char c : s) {
            if (word && (c == '\\' || c == '"')) out += '\\';
            if (c == '%' || (word && c == '$')) out += c;
            out += c;
        }
        return out;
    };
    EXPECT_NE(text.find("ExecStart=\"" + escaped(d, true) + "/halden-client-service\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("WorkingDirectory=" + escaped(d, false) + "\n"), std::string::npos) << text;
    // The same start spelled out by hand, so the check does not rest on the helper alone.
    EXPECT_NE(text.find("ExecStart=\"/tmp/halden unit %%i $$HOME \\\"q\\\" \\\\"), std::string::npos) << text;
    fs::remove_all(dir);
}

TEST_F(Cli, DebugRunsUntilInterruptWithTheLogOnStandardError) {
    Process p(folder.program(), {"debug"}, {{"HALDEN_SYSTEMD_DIR", (folder.dir() / "units").string()}});
    // The interrupt waits for the start-up line, so what is tested is the stop of a service that
    // is fully up.
    ASSERT_TRUE(p.waitForErr([](const std::string& e) { return e.find("业务启动完毕") != std::string::npos; }));
    p.signal(SIGINT);
    auto r = p.wait();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.err.find("Start run platfomr\n"), std::string::npos);
    EXPECT_EQ(lastLogMessage(r.err), "Start stop platfomr");
    // No daily file on the debug path.
    for (auto& e : fs::directory_iterator(folder.dir()))
        EXPECT_FALSE(e.path().filename().string().starts_with("server-")) << e.path();
}

TEST_F(Cli, ServicePathAppendsToTheDailyFileOfTheStartDay) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    // tm_yday counts from 0, so 1 January gives server-1.log and 1 February server-32.log.
    auto log = folder.dir() / ("server-" + std::to_string(tm.tm_yday + 1) + ".log");
    writeFile(log, "earlier line\n");

    for (int round = 0; round < 2; ++round) {
        Process p(folder.program(), {});
        // The count must reach 1 in the first round and 2 in the second. A start that emptied the
        // file would never get to 2.
        ASSERT_TRUE(eventually([&] { return count(readFile(log), "业务启动完毕") == round + 1; }));
        p.signal(SIGTERM);
        auto r = p.wait();
        EXPECT_EQ(r.exitCode, 0);
        // Only the lines before the file was opened reach standard error.
        EXPECT_EQ(r.err.find("Start run platfomr"), std::string::npos);
    }
    std::string text = readFile(log);
    EXPECT_TRUE(text.starts_with("earlier line\n"));
    // Searching from both ends and getting different positions shows that both rounds left their
    // stop line in the one file.
    size_t first = text.find("Start stop platfomr"), second = text.rfind("Start stop platfomr");
    EXPECT_NE(first, std::string::npos);
    EXPECT_NE(first, second);
    EXPECT_EQ(lastLogMessage(text), "Start stop platfomr");
}
