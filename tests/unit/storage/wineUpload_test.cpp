// Run by tests/integration/wine_upload.sh: one scan of the Windows build stores a recording through
// WinHTTP in the stand-in object store on the Linux side, which checks the V4 signature with the
// official SDK's signer; the local file is gone once the store is confirmed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "base/chan.h"
#include "biz/storage/upload.h"
#include "config/config.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}
}  // namespace

TEST(WineUpload, OneScanStoresARecordingThroughTheSystemHttpClient) {
    ASSERT_FALSE(env("HALDEN_OSS_ENDPOINT").empty()) << "run through wine_upload.sh";
    config::Storage.Endpoint = env("HALDEN_OSS_ENDPOINT");
    config::Storage.AccessKeyId = env("HALDEN_OSS_ID");
    config::Storage.AccessKeySecret = env("HALDEN_OSS_SECRET");
    config::Storage.Region = env("HALDEN_OSS_REGION");
    config::Storage.BucketName = "classroom-files";
    config::Storage.ObjectPath = "wine/";

    fs::path root = fs::temp_directory_path() / ("wine-upload-" + std::to_string(std::random_device{}()));
    fs::create_directories(root / "stuAudios");
    const fs::path rec = root / "stuAudios" / "W1-W2-take.wav";
    std::ofstream(rec, std::ios::binary) << env("HALDEN_OSS_CONTENT");
    fs::last_write_time(rec, fs::file_time_type::clock::now() - 1h);

    base::Chan<std::string> done(10);
    storage::UploadOptions o;
    o.period = 1h;
    o.root = root.string() + "\\";
    o.onFileDone = [&](const storage::fileUplaod& f) { done.send(f.Name); };
    storage::UploadModule m(std::move(o));
    m.work();
    m.execScanDirectory();
    EXPECT_EQ(done.recv(), std::optional<std::string>("W1-W2-take.wav"));
    m.stop();
    EXPECT_FALSE(fs::exists(rec));
    fs::remove_all(root);
}

// A filter's redirect or a wrong ETag, answered to WinHTTP, keeps the recording.
TEST(WineUpload, AnAnswerThatIsNotTheStoresOwnKeepsTheRecording) {
    ASSERT_FALSE(env("HALDEN_OSS_ENDPOINT").empty()) << "run through wine_upload.sh";
    config::Storage.Endpoint = env("HALDEN_OSS_ENDPOINT");
    config::Storage.AccessKeyId = env("HALDEN_OSS_ID");
    config::Storage.AccessKeySecret = env("HALDEN_OSS_SECRET");
    config::Storage.Region = env("HALDEN_OSS_REGION");
    config::Storage.BucketName = "classroom-files";

    fs::path root = fs::temp_directory_path() / ("wine-upload-" + std::to_string(std::random_device{}()));
    fs::create_directories(root / "stuAudios");
    const fs::path rec = root / "stuAudios" / "W1-W2-kept.wav";
    std::ofstream(rec, std::ios::binary) << "RIFF-kept";
    fs::last_write_time(rec, fs::file_time_type::clock::now() - 1h);

    base::Chan<std::string> done(10);
    storage::UploadOptions o;
    o.period = 1h;
    o.root = root.string() + "\\";
    o.onFileDone = [&](const storage::fileUplaod& f) { done.send(f.Name); };
    storage::UploadModule m(std::move(o));
    m.work();
    for (const char* prefix : {"fault/301/", "fault/302/", "fault/303/", "fault/307/", "fault/308/", "fault/etag/"}) {
        config::Storage.ObjectPath = prefix;
        m.execScanDirectory();
        EXPECT_EQ(done.recv(), std::optional<std::string>("W1-W2-kept.wav"));
        EXPECT_TRUE(fs::exists(rec)) << prefix;
    }
    m.stop();
    fs::remove_all(root);
}
