// Both deliverables end to end: the plug-in, loaded by voicecheck-host, saves a recording into the
// stuAudios folder of the client's data folder; the service, whose temp path names that folder,
// stores it on a scan order in the stand-in object store and removes the local copy.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>

#include "os/udp.h"
#include "programRun.h"
#include "support/ossStandin.h"

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(UploadEndToEnd, RecordingSavedByThePluginIsStoredAndRemoved) {
    OssStandin oss;
    ASSERT_TRUE(oss.started()) << oss.output();
    ProgramFolder folder(HALDEN_SERVICE_BIN);
    const fs::path appdata = folder.dir() / "appdata";
    const fs::path dataFolder = appdata / "skivclient" / "skivroom";

    // The recording, as the classroom client has the plug-in make it.
    auto host = run(VOICECHECK_HOST_BIN,
                    {VOICECHECK_PLUGIN,
                     "StartRecord", R"({"context":"A7-B9-rest","activityType":"read","audioEvalType":"engSent","audioTestType":"MerrowOnline","stems":["good morning"],"rateScale":1})",
                     "StopRecord", R"({"context":"A7-B9-rest","isSaveFile":"true"})"},
                    // LeakSanitizer itself crashes at the host's exit in the sanitizer build; the
                    // host is only the means here.
                    {{"localappdata", appdata.string()}, {"ASAN_OPTIONS", "detect_leaks=0"}});
    ASSERT_EQ(host.exitCode, 0) << host.out << host.err;
    const fs::path rec = dataFolder / "stuAudios" / "A7-B9-rest.wav";
    ASSERT_TRUE(fs::exists(rec)) << host.out;
    const std::string wav = readFile(rec);
    ASSERT_GT(wav.size(), 44u);
    // Old enough for the next scan.
    fs::last_write_time(rec, fs::file_time_type::clock::now() - 11min);

    writeFile(folder.dir() / "setting.ini",
              "[system]\nclientType = student\n"
              "[storage]\nendpoint = " + oss.url() + "\nbucketName = classroom-files\nobjectPath = halden/\n"
              "accessKeyId = " + OssStandin::kId + "\naccessKeySecret = " + OssStandin::kSecret +
              "\nregion = " + OssStandin::kRegion + "\njobTime = 60\n");
    writeFile(folder.dir() / "registry.reg",
              "Windows Registry Editor Version 5.00\n\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Zarvo\\warden]\n"
              "\"temp path\"=\"" + dataFolder.string() + "/\"\n");

    Process service(folder.program(), {"debug"});
    ASSERT_TRUE(service.waitForErr([](const std::string& s) { return s.find("bucketName: classroom-files") != std::string::npos; }))
        << "the upload module did not start";
    auto udp = os::UdpSocket::Connect("127.0.0.1", 25506);
    ASSERT_TRUE(udp);
    // The port is bound by the reading task a moment after start; the order counts once the
    // service has copied it to webInfo.log (a repeated order only scans again).
    ASSERT_TRUE(eventually([&] {
        (void)(*udp)->Send(R"({"cmd":"sciSnapshot","data":{"args":""}})");
        return eventually([&] { return readFile(folder.dir() / "webInfo.log").find("sciSnapshot") != std::string::npos; }, 200);
    })) << "the service took no datagram";

    const fs::path stored = oss.object("classroom-files", "halden/A7/B9/audios/A7-B9-rest.wav");
    bool moved = eventually([&] { return fs::exists(stored) && !fs::exists(rec); });
    service.signal(SIGTERM);
    auto done = service.wait();
    EXPECT_TRUE(moved) << oss.output() << done.err;
    EXPECT_TRUE(readFile(stored) == wav) << "stored object differs from the recording";
    EXPECT_EQ(done.err.find(OssStandin::kSecret), std::string::npos);
    EXPECT_EQ(oss.output().find("refused"), std::string::npos) << oss.output();
}
