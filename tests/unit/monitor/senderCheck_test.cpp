// Who may send the privileged commands: the decision on what the system says about a sender, the
// trusted folders as the registry and the settings name them, and the system's answer for real
// senders (the test program itself and a helper program), on Linux and under wine alike.
#include <gtest/gtest.h>

#include <cctype>
#ifdef _WIN32
#include <windows.h>
#endif

#include "biz/monitor/senderCheck.h"
#include "config/config.h"
#include "config/regConfig.h"
#include "os/launch.h"
#include "os/paths.h"
#include "os/udp.h"
#include "support/helperPrograms.h"
#include "support/logCapture.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
// Decides what the letter-case row of TheDecision expects: the upper-cased program path is trusted
// on Windows and refused elsewhere.
constexpr bool kFoldsCase = true;
// Wine's ntdll exports wine_get_version and Windows' own does not. Every Windows process has ntdll
// loaded, so asking for the module handle is enough.
bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }
#else
constexpr bool kFoldsCase = false;
bool underWine() { return false; }
#endif

// Wine's UDP table gives no bind time (and at times no owning process): there the system's
// answer can only be a refusal.
#define SKIP_WITHOUT_OWNERS(owner)                                                                 \
    if ((!(owner) || (owner)->boundAt == 0) && underWine())                                        \
    GTEST_SKIP() << "wine's UDP table: " << ((owner) ? "no bind time" : (owner).error().text)

std::string upper(std::string s) {
    // The cast matters: with a signed char, a byte above 127 would reach toupper as a negative
    // number, which is undefined.
    for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Install paths in the records below end in a separator, while the settings' folders are passed
// without one.
std::string sep(const fs::path& p) { return os::fromPath(p) + os::kSep; }

// Fills in nothing but InstallPath, under the given registry key. A key listed twice would keep
// the later path.
config::RegConfigs records(std::initializer_list<std::pair<std::string, std::string>> installPaths) {
    config::RegConfigs r;
    for (auto& [key, path] : installPaths) r.RegM[key].InstallPath = path;
    return r;
}

}  // namespace

// The folders must exist before the table is built, because the expected keys are made from their
// resolved paths. "gone" is never created, which is the point of its row.
TEST(TrustedFolders, WhatTheRegistryAndTheSettingsName) {
    TempDir t("halden-trust");
    fs::create_directories(t.path() / "client");
    fs::create_directories(t.path() / "screen");
    fs::create_directories(t.path() / "service");
    fs::create_directories(t.path() / "site");
    // The form a trusted folder is expected in: resolved, turned into a comparison key, then
    // closed with a separator. Without that last separator, "client" would also be a prefix of
    // "client-other".
    auto key = [](const fs::path& p) { return os::samePathKey(os::finalPath(os::fromPath(p)).value()) + os::kSep; };
    const std::string lone(1, os::kSep);
    struct Case {
        const char* what;
        config::RegConfigs reg;
        std::vector<std::string> extra;
        std::vector<std::string> want;
    } cases[] = {
        {"client and screen records", records({{"Mordal-Student", sep(t.path() / "client")}, {"eng-plume", sep(t.path() / "screen")}}),
         {}, {key(t.path() / "client"), key(t.path() / "screen")}},
        {"the service's own record is no sender's", records({{"warden", sep(t.path() / "service")}}), {}, {}},
        // A record without an install path reads as a lone separator: the root, never trusted.
        {"missing install path", records({{"Mordal-Student", lone}}), {}, {}},
        {"relative install path", records({{"Mordal-Student", "client"}}), {}, {}},
        {"folder that does not exist", records({{"Mordal-Student", sep(t.path() / "gone")}}), {}, {}},
        {"the setting's folder", {}, {os::fromPath(t.path() / "site")}, {key(t.path() / "site")}},
        {"dots resolved", records({{"rewindo", sep(t.path() / "screen" / ".." / "client")}}), {}, {key(t.path() / "client")}},
        {"one folder named twice", records({{"Mordal-Student", sep(t.path() / "client")}}),
         {os::fromPath(t.path() / "client")}, {key(t.path() / "client")}},
    };
    // Whole vectors are compared, so order and repeats count: "client" named by both a record and
    // the setting must give one entry, not two.
    for (const auto& c : cases) EXPECT_EQ(monitor::trustedFolders(c.reg, c.extra), c.want) << c.what;
}

TEST(JudgeSender, TheDecision) {
    TempDir t("halden-judge");
    fs::create_directories(t.path() / "client");
    fs::create_directories(t.path() / "client-other");
    // Only "client" is trusted. "client-other" exists too, so its refusal rests on the name
    // comparison and not on a missing folder.
    const auto folders = monitor::trustedFolders(records({{"Mordal-Student", sep(t.path() / "client")}}), {});
    ASSERT_EQ(folders.size(), 1u);
    // Resolved like the trusted folders themselves. If the temporary directory were reached
    // through a link, an unresolved path would seem to lie outside.
    const std::string inside = os::finalPath(os::fromPath(t.path() / "client")).value() + os::kSep + "app.exe";
    const std::string sibling = os::finalPath(os::fromPath(t.path() / "client-other")).value() + os::kSep + "app.exe";
    // A time of 0 means the system gave none. With timed false such an owner can still be trusted;
    // with timed true a missing bind or creation time is a refusal.
    auto owner = [](std::string program, int64_t bound = 0, int64_t created = 0, bool timed = false) {
        return base::Result<os::UdpOwner>(os::UdpOwner{4242, std::move(program), bound, created, timed});
    };
    // The rows pin the order created <= bound <= arrived. Bound at 1000 for a datagram of 1000 is
    // trusted, 1001 is refused; created at 901 for a socket bound at 900 is refused. A failed
    // owner lookup passes its own error text on as the reason.
    struct Case {
        const char* what;
        base::Result<os::UdpOwner> owner;
        int64_t arrivedAt;
        bool trusted;
        std::string reason;
    } cases[] = {
        {"inside, no times from the system", owner(inside), 0, true, ""},
        {"inside, bound and created before the datagram", owner(inside, 900, 800), 1000, true, ""},
        {"bound as the datagram was read", owner(inside, 1000, 800), 1000, true, ""},
        {"a system that keeps the times, with them", owner(inside, 900, 800, true), 1000, true, ""},
        {"a system that keeps the times, without a bind time", owner(inside, 0, 800, true), 1000, false,
         "the system does not say when the socket was bound or the process created"},
        {"a system that keeps the times, without a creation time", owner(inside, 900, 0, true), 1000, false,
         "the system does not say when the socket was bound or the process created"},
        {"letter case of the path", owner(upper(inside)), 0, kFoldsCase, kFoldsCase ? "" : "the program lies outside the trusted folders"},
        {"a folder whose name begins like the trusted one", owner(sibling), 0, false, "the program lies outside the trusted folders"},
        {"the trusted folder itself", owner(os::finalPath(os::fromPath(t.path() / "client")).value()), 0, false,
         "the program lies outside the trusted folders"},
        {"no owner: the sender closed its socket", base::fail("no socket is bound to port 5000"), 1000, false,
         "no socket is bound to port 5000"},
        {"socket bound after the datagram arrived", owner(inside, 1001, 800), 1000, false,
         "the socket was bound after the datagram arrived"},
        {"process created after the socket was bound", owner(inside, 900, 901), 1000, false,
         "the process was created after the socket was bound"},
        {"program unknown", owner(""), 0, false, "the program of process 4242 is unknown"},
    };
    // The reason is checked along with the decision, so that a row cannot pass by being refused on
    // other grounds. A trusted sender has an empty reason.
    for (const auto& c : cases) {
        auto v = monitor::judge(c.owner, c.arrivedAt, folders);
        EXPECT_EQ(v.trusted, c.trusted) << c.what;
        EXPECT_EQ(v.reason, c.reason) << c.what;
    }
}

namespace {

// A listening socket that the senders of a test send to.
class Inbox {
public:
    // Port 0 lets the system pick a free port, which port() then reports, so tests running side by
    // side do not collide.
    Inbox() : s_(std::move(os::UdpSocket::Listen("127.0.0.1", 0).value())) {}
    int port() const { return s_->LocalPort(); }
    // The sender of the next datagram.
    os::UdpSource next() {
        // The senders here send a single "x", so the small buffer is ample. The content is not
        // looked at, only the source address that Recv fills in.
        char buf[256];
        os::UdpSource from;
        EXPECT_TRUE(s_->Recv(buf, sizeof buf, &from));
        return from;
    }

private:
    std::unique_ptr<os::UdpSocket> s_;
};

// The settings and registry records are globals that the code under test reads, so each test must
// leave them empty for the next.
class SenderCheckTest : public ::testing::Test {
protected:
    // GoogleTest runs this after a failed ASSERT or a skip as well, so the early returns in the
    // tests below need no cleanup of the settings.
    void TearDown() override {
        config::SysConf.TrustedSenderFolders.clear();
        config::SysConf.CheckedCommands.clear();
        config::RegConfs = config::RegConfigs{};
    }
    // A member, so it is capturing before the test body starts and is new for each test; the count
    // of lines below relies on that.
    LogCapture log;
};

}  // namespace

TEST_F(SenderCheckTest, CheckedCommands) {
    monitor::SenderCheck check;
    // Set after the check was built, and still expected to apply: the list is not fixed at
    // construction.
    config::SysConf.CheckedCommands = {"login", "initLive"};
    for (auto [cmd, want] : {std::pair{"updateSoftware", true}, {"login", true}, {"initLive", true}, {"logout", false},
                             {"sciSnapshot", false}, {"log", false}})
        EXPECT_EQ(check.checked(cmd), want) << cmd;
    // The same object must follow the emptied list. updateSoftware stays checked whatever the list
    // says; login was checked only because it was listed.
    config::SysConf.CheckedCommands.clear();
    EXPECT_TRUE(check.checked("updateSoftware"));
    EXPECT_FALSE(check.checked("login"));
}

// The test program itself sends: trusted while its folder is, refused with its path otherwise,
// and refusals in a row make one line.
TEST_F(SenderCheckTest, TheTestProgramAsSender) {
    Inbox inbox;
    // This socket must stay open until the end of the test, since a sender whose socket is closed
    // has no owner to be found.
    auto me = os::UdpSocket::Connect("127.0.0.1", inbox.port()).value();
    ASSERT_TRUE(me->Send("x"));
    const auto from = inbox.next();
    const std::string program = os::finalPath(os::executablePath().value()).value();

    {
        // This lookup only settles whether the system can answer at all. The skip leaves the whole
        // test, not just the block.
        os::UdpOwners owners;
        auto owner = owners.Find(from);
        SKIP_WITHOUT_OWNERS(owner);
    }
    // An hour outlasts the test, so the two refusals below fall within one interval.
    monitor::SenderCheck check(std::chrono::hours(1));
    // Trusts the very folder the test program runs from, again after the check was built.
    config::SysConf.TrustedSenderFolders = {os::fromPath(os::toPath(program).parent_path())};
    // The clock is read after the datagram was received, so the socket's bind time cannot be later
    // than the arrival time passed here.
    EXPECT_TRUE(check.allow("updateSoftware", from, os::ownerClock())) << log.text();
    EXPECT_FALSE(log.has(monitor::kRefused));

    TempDir elsewhere("halden-elsewhere");
    // A real folder that does not hold the program, so the refusal is about where the program lies
    // and not about an empty list of folders.
    config::SysConf.TrustedSenderFolders = {elsewhere.str()};
    EXPECT_FALSE(check.allow("updateSoftware", from, os::ownerClock()));
    EXPECT_FALSE(check.allow("login", from, os::ownerClock()));
    auto lines = log.messages();
    // Two commands were refused, yet one line is expected, and it names the first of them,
    // updateSoftware. The earlier allowed command must not have logged anything either.
    ASSERT_EQ(lines.size(), 1u) << log.text();
    EXPECT_EQ(lines[0], std::string(monitor::kRefused) + " updateSoftware " + program +
                            " the program lies outside the trusted folders");
}

// A helper program's socket: its answer is kept while the program runs and leaves when it ends;
// then the port has no owner.
TEST_F(SenderCheckTest, AnswerLeavesWithItsProcess) {
    TempDir t("halden-owner");
    // The copy keeps the helper's extension, which Windows needs in order to run it. Running from
    // a folder of its own gives a path that can only be this sender's.
    const fs::path sender = t.path() / ("sender" + besideTest(SENDER_NAME).extension().string());
    fs::copy_file(besideTest(SENDER_NAME), sender);
    Inbox inbox;
    const std::string stop = os::fromPath(t.path() / "stop");
    // The helper is detached, so the test has no handle to end it with. Creating the file named by
    // the last argument is what tells it to stop.
    ASSERT_TRUE(os::startDetached(os::fromPath(sender), {std::to_string(inbox.port()), "x", "hold", stop}));
    const auto from = inbox.next();

    // One object for all lookups, because the kept answers and their count belong to it.
    os::UdpOwners owners;
    auto first = owners.Find(from);
    // The stop file has to be written before the skip, which returns at once and would leave the
    // helper running. The temporary stream closes at the end of the statement.
    if (!first && underWine()) std::ofstream(os::toPath(stop)).put('x');
    if (!first && underWine()) GTEST_SKIP() << "wine's UDP table: " << first.error().text;
    ASSERT_TRUE(first) << first.error().text;
    // Both sides go through samePathKey, so a difference in letter case does not matter where the
    // system ignores it.
    EXPECT_EQ(os::samePathKey(first->program), os::samePathKey(os::finalPath(os::fromPath(sender)).value()));
    EXPECT_GT(first->pid, 0);
    if (first->boundAt == 0 && underWine()) std::ofstream(os::toPath(stop)).put('x');
    if (first->boundAt == 0 && underWine()) GTEST_SKIP() << "wine's UDP table gives no bind time: nothing is kept";
    auto again = owners.Find(from);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->pid, first->pid);

    std::ofstream(os::toPath(stop)).put('x');
    // Starts as the successful answer, so the wait can end only on a lookup that really failed.
    base::Result<os::UdpOwner> after = first;
    // The process takes a moment to end, hence the polling. Both conditions are needed: the port
    // has no owner any more, and the kept answer has gone too.
    ASSERT_TRUE(waitUntil([&] {
        after = owners.Find(from);
        return !after && owners.cached() == 0;
    }));
    EXPECT_EQ(after.error().text, "no socket is bound to port " + std::to_string(from.port));
}
