// Run by tests/integration/wine_upload.sh: one scan of the Windows build stores a recording through
// WinHTTP in the stand-in object store on the Linux side, which checks the V4 signature with the
// official SDK's signer; the local file is gone once the store is confirmed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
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

// The store's settings from the script, one old recording in a fresh upload folder, and the module
// that scans it on demand.
class WineUpload : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(env("HALDEN_OSS_ENDPOINT").empty()) << "run through wine_upload.sh";
        config::Storage.Endpoint = env("HALDEN_OSS_ENDPOINT");
        config::Storage.AccessKeyId = env("HALDEN_OSS_ID");
        config::Storage.AccessKeySecret = env("HALDEN_OSS_SECRET");
        config::Storage.Region = env("HALDEN_OSS_REGION");
        config::Storage.BucketName = "classroom-files";
        fs::create_directories(root / "stuAudios");
        storage::UploadOptions o;
        o.period = 1h;
        o.root = root.string() + "\\";
        o.onFileDone = [this](const storage::fileUplaod& f) { done.send(f.Name); };
        module = std::make_unique<storage::UploadModule>(std::move(o));
        module->work();
    }
    void TearDown() override {
        if (module) module->stop();
        fs::remove_all(root);
    }
    fs::path recording(const std::string& name, const std::string& content) {
        const fs::path rec = root / "stuAudios" / name;
        std::ofstream(rec, std::ios::binary) << content;
        fs::last_write_time(rec, fs::file_time_type::clock::now() - 1h);
        return rec;
    }

    fs::path root = fs::temp_directory_path() / ("wine-upload-" + std::to_string(std::random_device{}()));
    base::Chan<std::string> done{10};
    std::unique_ptr<storage::UploadModule> module;
};

}  // namespace

TEST_F(WineUpload, OneScanStoresARecordingThroughTheSystemHttpClient) {
    config::Storage.ObjectPath = "wine/";
    const fs::path rec = recording("W1-W2-take.wav", env("HALDEN_OSS_CONTENT"));
    module->execScanDirectory();
    EXPECT_EQ(done.recv(), std::optional<std::string>("W1-W2-take.wav"));
    EXPECT_FALSE(fs::exists(rec));
}

// A filter's redirect, a wrong ETag or none, answered to WinHTTP, keeps the recording.
TEST_F(WineUpload, AnAnswerThatIsNotTheStoresOwnKeepsTheRecording) {
    const fs::path rec = recording("W1-W2-kept.wav", "RIFF-kept");
    for (const char* prefix : {"fault/301/", "fault/302/", "fault/303/", "fault/307/", "fault/308/", "fault/etag/",
                               "fault/noetag/"}) {
        config::Storage.ObjectPath = prefix;
        module->execScanDirectory();
        EXPECT_EQ(done.recv(), std::optional<std::string>("W1-W2-kept.wav"));
        EXPECT_TRUE(fs::exists(rec)) << prefix;
    }
}

// A large recording goes up in parts through WinHTTP; the store cuts the connection inside the
// second part, and the next scan resumes from the state in the program folder and sends only the
// rest. The script checks the stored object and the parts the store received.
TEST_F(WineUpload, APartUploadCutOnceIsResumedByTheNextScan) {
    const fs::path program = root / "program";
    fs::create_directories(program);
    config::Storage.RunPath = program.string();
    config::Storage.MultipartThreshold = 300000;
    config::Storage.MultipartPartSize = 100000;
    config::Storage.ObjectPath = "fault/cut-150000/";
    std::string data(350000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char((i * 2654435761u) >> 13);
    const fs::path rec = recording("W1-W2-long.wav", data);
    module->execScanDirectory();
    EXPECT_EQ(done.recv(), std::optional<std::string>("W1-W2-long.wav"));
    EXPECT_TRUE(fs::exists(rec));
    EXPECT_EQ(std::distance(fs::directory_iterator(program / "uploads"), fs::directory_iterator{}), 1);
    module->execScanDirectory();
    EXPECT_EQ(done.recv(), std::optional<std::string>("W1-W2-long.wav"));
    EXPECT_FALSE(fs::exists(rec));
    EXPECT_EQ(std::distance(fs::directory_iterator(program / "uploads"), fs::directory_iterator{}), 0);
    config::Storage.MultipartThreshold = uint64_t(64) << 20;
}

// A recording the recorder still has open for writing is left for the next scan; once it is
// closed it goes up, read and removed through the one handle the upload holds. The script checks
// that exactly one put of it reached the store.
TEST_F(WineUpload, ARecordingStillBeingWrittenWaitsForTheNextScan) {
    config::Storage.ObjectPath = "wine/";
    const fs::path rec = recording("W1-W2-open.wav", "RIFF-still-open");
    {
        std::ofstream recorder(rec, std::ios::binary | std::ios::app);
        ASSERT_TRUE(recorder.is_open());
        module->execScanDirectory();
        EXPECT_EQ(done.recv(), std::optional<std::string>("W1-W2-open.wav"));
        EXPECT_TRUE(fs::exists(rec));
    }
    module->execScanDirectory();
    EXPECT_EQ(done.recv(), std::optional<std::string>("W1-W2-open.wav"));
    EXPECT_FALSE(fs::exists(rec));
}
