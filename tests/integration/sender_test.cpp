// Real datagrams to the real service from a small program placed where each case needs it: in
// the client's install folder (from the registry records file), elsewhere, behind a link or a
// "..", or gone before the service looks. Only a trusted sender's privileged command is acted on.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "os/udp.h"
#include "programRun.h"
#include "support/helperPrograms.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

constexpr int kPort = 25506;
constexpr const char* kRefused = "command refused, untrusted sender:";
const std::string kUpdate = R"({"cmd":"updateSoftware","data":{"args":"--from-sender"}})";
const std::string kLogin =
    R"({"cmd":"login","data":{"maxClassId":"M1","classId":"C1","lessonNum":"3","subject":"math"}})";
const std::string kProbe = R"({"cmd":"probe"})";

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// Where the sender program runs from, relative to the test's folder.
enum class Place { Client, Outside, ThroughLink, ThroughDots };

struct Case {
    const char* what;
    Place place;
    std::string datagram;
    std::string checkedCommands;
    bool closesFirst;  // the sender closes its socket before the service reads the datagram
    // What the service does: the text its log shows, and whether the launch program starts.
    bool acted;
    std::string reason;  // of the refusal, when not acted on
};

// The service with the client's records, its launch-program stand-in and the sender's folders:
// client/ (the install folder the registry names), outside/, and client/link pointing to outside/.
TEST(SenderCheckService, Cases) {
    const Case cases[] = {
        {"update from the client's install folder", Place::Client, kUpdate, "", false, true, ""},
        {"update from elsewhere", Place::Outside, kUpdate, "", false, false, "the program lies outside the trusted folders"},
        {"sender that closed its socket first", Place::Client, kUpdate, "", true, false, "no socket is bound to port"},
        {"install folder reached through a link", Place::ThroughLink, kUpdate, "", false, false,
         "the program lies outside the trusted folders"},
        {"install folder reached through ..", Place::ThroughDots, kUpdate, "", false, false,
         "the program lies outside the trusted folders"},
        {"login from elsewhere, not checked", Place::Outside, kLogin, "", false, true, ""},
        {"login from elsewhere, checked", Place::Outside, kLogin, "logout, login", false, false,
         "the program lies outside the trusted folders"},
        {"login from the install folder, checked", Place::Client, kLogin, "login", false, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProgramFolder folder(HALDEN_SERVICE_BIN);
        const fs::path root = folder.dir();
        fs::create_directories(root / "client");
        fs::create_directories(root / "outside");
        fs::create_directory_symlink(root / "outside", root / "client" / "link");
        fs::copy_file(PELMORA_BIN, root / "Pelmora.exe");
        std::ofstream(root / "setting.ini") << "[system]\nclientType = student\ncheckedCommands = " << c.checkedCommands
                                            << "\n[Server]\ndomain = http://127.0.0.1:9\n";
        std::ofstream(root / "registry.reg")
            << "Windows Registry Editor Version 5.00\n\n"
            << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Zarvo\\Mordal-Student]\n"
            << "\"update path\"=\"/opt/upd/upd --silent\"\n"
            << "\"update cycle\"=\"600\"\n"
            << "\"install path\"=\"" << (root / "client").string() << "/\"\n";

        // The sender's file lies in client/ for the trusted cases and in outside/ otherwise; the
        // link and dots cases start the outside file by a path that begins with client/.
        const bool inClient = c.place == Place::Client;
        const fs::path file = root / (inClient ? "client" : "outside") / "sender";
        fs::copy_file(SENDER_BIN, file);
        const fs::path started = c.place == Place::ThroughLink   ? root / "client" / "link" / "sender"
                                 : c.place == Place::ThroughDots ? root / "client" / ".." / "outside" / "sender"
                                                                 : file;

        Process service(folder.program(), {"debug"});
        ASSERT_TRUE(service.waitForErr([](const std::string& e) { return e.find("业务启动完毕") != std::string::npos; }));
        // The port is bound once a datagram reaches the copy file.
        auto probe = os::UdpSocket::Connect("127.0.0.1", kPort).value();
        ASSERT_TRUE(eventually([&] {
            (void)probe->Send(kProbe);
            return !slurp(root / "webInfo.log").empty();
        }));

        const fs::path stop = root / "stop";
        if (c.closesFirst) {
            // Held still, the service reads the datagram only after the sender has gone.
            service.signal(SIGSTOP);
            auto sent = run(started, {std::to_string(kPort), c.datagram, "close", stop.string()});
            service.signal(SIGCONT);
            ASSERT_EQ(sent.exitCode, 0) << sent.err;
        }
        std::unique_ptr<Process> sender;
        if (!c.closesFirst)
            sender = std::make_unique<Process>(
                started, std::vector<std::string>{std::to_string(kPort), c.datagram, "hold", stop.string()});

        std::string err;
        const std::string acted = c.datagram == kUpdate ? "启动升级服务，升级服务地址：" : "收到上课通知";
        ASSERT_TRUE(service.waitForErr([&](const std::string& e) {
            err = e;
            return e.find(acted) != std::string::npos || e.find(kRefused) != std::string::npos;
        })) << err;
        std::ofstream(stop).put('x');
        if (sender) {
            EXPECT_EQ(sender->wait().exitCode, 0);
        }
        if (c.acted && c.datagram == kUpdate) {
            ASSERT_TRUE(eventually([&] { return !pelmoraStarts(root).empty(); }));
        }
        service.signal(SIGINT);
        err = service.wait().err;

        EXPECT_EQ(count(err, acted), c.acted ? 1 : 0) << err;
        if (c.datagram == kUpdate) {
            EXPECT_EQ(pelmoraStarts(root),
                      (c.acted ? std::vector<std::vector<std::string>>{{"/opt/upd/upd", "--from-sender"}}
                               : std::vector<std::vector<std::string>>{}));
        }
        if (c.acted) {
            EXPECT_EQ(count(err, kRefused), 0) << err;
        } else {
            // One line: the command, the program's final path (or the port when no process owns
            // it) and why.
            EXPECT_EQ(count(err, kRefused), 1) << err;
            const std::string who = c.closesFirst ? "port " : fs::canonical(file).string() + " ";
            const std::string cmd = c.datagram == kUpdate ? "updateSoftware" : "login";
            EXPECT_NE(err.find(std::string(kRefused) + " " + cmd + " " + who), std::string::npos) << err;
            EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        }
        // Refused or not, the copy file has the datagram.
        EXPECT_EQ(count(slurp(root / "webInfo.log"), c.datagram), 1);
    }
}

}  // namespace
