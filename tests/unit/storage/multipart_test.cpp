// Large files in parts through the stand-in object store, which checks every request with the
// official SDK's signer: both signature versions, a cut resumed from the state on disk, a file that
// changed since, the end-to-end CRC-64, the sweep of abandoned uploads, and the upload module
// choosing parts for a large file.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "base/crc64.h"
#include "biz/storage/comm.h"
#include "biz/storage/multipart.h"
#include "biz/storage/upload.h"
#include "config/config.h"
#include "integration/programRun.h"
#include "support/files.h"
#include "support/logCapture.h"
#include "support/ossStandin.h"

using namespace std::chrono_literals;
using testing_support::OssStandin;
using testing_support::readFile;
using testing_support::writeFile;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kPart = 100000;

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

std::string content(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = char(gen());
    return s;
}

class Multipart : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(standin.started()) << standin.output();
        local = standin.dir() / "local";
        stateDir = standin.dir() / "state";
        fs::create_directories(local);
    }
    storage::oss::Bucket bucket(const char* version = "") {
        auto c = storage::oss::Client::New(standin.url(), OssStandin::kId, OssStandin::kSecret, {version, OssStandin::kRegion});
        EXPECT_TRUE(c) << c.error().text;
        return *c->GetBucket("classroom-files");
    }
    base::Result<> put(const storage::oss::Bucket& b, const std::string& key, const fs::path& file) {
        return storage::oss::PutLargeFile(b, key, heldFile(file), {stateDir.string(), kPart, {}, {}});
    }
    static os::HeldFile heldFile(const fs::path& file) {
        auto held = os::HeldFile::OpenPath(file.string());
        EXPECT_TRUE(held) << held.error().text;
        return *held;
    }
    size_t states() const {
        if (!fs::exists(stateDir)) return 0;
        auto it = fs::directory_iterator(stateDir);
        return size_t(std::distance(it, fs::directory_iterator{}));
    }
    // The one state file of the upload in stateDir.
    fs::path onlyState() const {
        for (const auto& e : fs::directory_iterator(stateDir))
            if (e.path().extension() == ".json") return e.path();
        return {};
    }
    // An upload of a new file under name cut inside its first part; the path of its state.
    fs::path cutUpload(const std::string& name, unsigned seed) {
        const fs::path file = local / name;
        writeFile(file, content(350000, seed));
        EXPECT_FALSE(put(bucket(), "fault/cut-50000/" + name, file));
        return onlyState();
    }
    OssStandin standin;
    fs::path local, stateDir;
};

}  // namespace

TEST_F(Multipart, BothSignatureVersionsStoreTheWholeFile) {
    const struct {
        const char* version;
        size_t size;
    } cases[] = {{"", 350000}, {"1", 350000}, {"", 2 * kPart}, {"1", 1}};
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("version '") + c.version + "' size " + std::to_string(c.size));
        const std::string data = content(c.size, unsigned(i));
        const fs::path file = local / ("dump-" + std::to_string(i) + " 名.dmp");
        writeFile(file, data);
        const std::string key = "halden/dumps/dump-" + std::to_string(i++) + " 名.dmp";
        auto ok = put(bucket(c.version), key, file);
        ASSERT_TRUE(ok) << ok.error().text << "\n" << standin.output();
        EXPECT_EQ(readFile(standin.object("classroom-files", key)), data);
        EXPECT_EQ(states(), 0u);
    }
    EXPECT_EQ(count(standin.output(), "refused"), 0u) << standin.output();
}

// A cut during the second part: the state stays on disk, and the next try (as after a restart: it
// knows only what the state file says) lists the parts and sends only those the store lacks.
TEST_F(Multipart, ACutUploadResumesFromItsStateAndSendsOnlyTheRest) {
    for (const char* version : {"", "1"}) {
        SCOPED_TRACE(version);
        const std::string key = std::string("fault/cut-150000/v") + version + "/dumps/big.dmp";
        const std::string data = content(350000, 7);
        const fs::path file = local / "big.dmp";
        writeFile(file, data);
        const size_t partsBefore = count(standin.output(), "part ");

        auto first = put(bucket(version), key, file);
        ASSERT_FALSE(first);
        EXPECT_EQ(states(), 1u);
        ASSERT_TRUE(standin.waitOutput([&](const std::string& out) { return count(out, "cut ") >= 1; }));

        testing_support::LogCapture log;
        auto second = put(bucket(version), key, file);
        ASSERT_TRUE(second) << second.error().text << "\n" << standin.output();
        EXPECT_TRUE(log.has("resumed, 1 of 4 parts held by the store")) << log.text();
        EXPECT_EQ(readFile(standin.object("classroom-files", key)), data);
        EXPECT_EQ(states(), 0u);
        ASSERT_TRUE(standin.waitOutput([&](const std::string& out) { return count(out, "completed ") >= 1; }));
        // Part 1 once, then parts 2 to 4: nothing the store held was sent again.
        EXPECT_EQ(count(standin.output(), "part ") - partsBefore, 4u) << standin.output();
        EXPECT_EQ(count(standin.output(), "initiated "), count(standin.output(), "completed "));
        fs::remove(file);
    }
}

// A file written again after a cut: the old upload is aborted and the new content goes up whole.
TEST_F(Multipart, AFileChangedSinceTheCutStartsAgain) {
    const std::string key = "fault/cut-150000/changed.dmp";
    const fs::path file = local / "changed.dmp";
    writeFile(file, content(350000, 1));
    ASSERT_FALSE(put(bucket(), key, file));
    const std::string now = content(300000, 2);
    writeFile(file, now);
    fs::last_write_time(file, fs::file_time_type::clock::now() + 5s);

    testing_support::LogCapture log;
    auto ok = put(bucket(), key, file);
    ASSERT_TRUE(ok) << ok.error().text;
    EXPECT_TRUE(log.has("the file changed since its upload began")) << log.text();
    EXPECT_TRUE(standin.waitOutput([](const std::string& out) { return count(out, "aborted ") == 1; })) << standin.output();
    EXPECT_EQ(readFile(standin.object("classroom-files", key)), now);
}

// The completed object is checked by the store's CRC-64; a wrong one, or none, confirms nothing.
TEST_F(Multipart, TheCompletedObjectMustCarryTheFilesCrc64) {
    const std::string data = content(250000, 3);
    const fs::path file = local / "crc.dmp";
    writeFile(file, data);
    const struct {
        const char* key;
        std::string error;
    } cases[] = {
        {"fault/crc/crc.dmp", "the store's CRC-64 1234567890123456789 is not the CRC-64 " +
                                  std::to_string(base::crc64(data)) + " of the file"},
        {"crc-form/none/crc.dmp", "the answer carries no CRC-64, so the store did not confirm the object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const size_t before = states();
        auto ok = put(bucket(), c.key, file);
        ASSERT_FALSE(ok);
        EXPECT_NE(ok.error().text.find(c.error), std::string::npos) << ok.error().text;
        // The state stays until the object is confirmed: an answer that was not the store's own
        // leaves the upload where the next try finds it.
        EXPECT_EQ(states(), before + 1);
    }
}

// A state that has not moved for more than a week of the service's running time is aborted on the
// store and forgotten; a younger one stays.
TEST_F(Multipart, UploadsAbandonedForAWeekAreAborted) {
    const fs::path file = local / "old.dmp";
    writeFile(file, content(350000, 4));
    ASSERT_FALSE(put(bucket(), "fault/cut-50000/old.dmp", file));
    ASSERT_EQ(states(), 1u);
    auto b = bucket();
    auto opened = [&] { return base::Result<storage::oss::Bucket>(b); };

    // Time the sweeps saw pass on the steady clock: six days, then eight.
    const auto t0 = std::chrono::steady_clock::now();
    storage::oss::SweepAbandoned(stateDir.string(), opened, std::chrono::hours(24 * 7), t0);
    storage::oss::SweepAbandoned(stateDir.string(), opened, std::chrono::hours(24 * 7), t0 + std::chrono::hours(24 * 6));
    EXPECT_EQ(states(), 1u);
    EXPECT_EQ(count(standin.output(), "aborted "), 0u);

    storage::oss::SweepAbandoned(stateDir.string(), opened, std::chrono::hours(24 * 7), t0 + std::chrono::hours(24 * 8));
    EXPECT_EQ(states(), 0u);
    EXPECT_TRUE(standin.waitOutput([](const std::string& out) { return count(out, "aborted ") == 1; })) << standin.output();
}

// The module sends a file at the threshold in parts, keeps the state in the program folder (which
// no scan looks at) and removes the file once the object is confirmed; a smaller one goes in one PUT.
TEST_F(Multipart, TheUploadModuleSendsLargeFilesInParts) {
    const fs::path root = standin.dir() / "temp";
    const fs::path program = standin.dir() / "program";
    fs::create_directories(program);
    testing_support::useStandinStore(standin.url(), "fault/cut-150000/");
    config::Storage.RunPath = program.string();
    config::Storage.MultipartThreshold = 300000;
    config::Storage.MultipartPartSize = kPart;
    const std::string big = content(300000, 5), small = content(299999, 6);
    writeFile(root / "ZarvoLivePlatform" / "big.dmp", big);
    writeFile(root / "systemInfo" / "small.txt", small);
    for (const char* f : {"ZarvoLivePlatform/big.dmp", "systemInfo/small.txt"})
        fs::last_write_time(root / f, fs::file_time_type::clock::now() - 1h);

    base::Chan<std::string> done(100);
    storage::UploadOptions o{1h, 600s, 1ms, root.string() + "/", {}};
    o.onFileDone = [&](const storage::fileUplaod& f) { done.send(f.Name); };
    storage::UploadModule m(std::move(o));
    m.work();
    m.execScanDirectory();  // the big file is cut
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(done.recv());
    EXPECT_TRUE(fs::exists(root / "ZarvoLivePlatform" / "big.dmp"));
    EXPECT_FALSE(fs::exists(root / "systemInfo" / "small.txt"));
    EXPECT_EQ(std::distance(fs::directory_iterator(program / "uploads"), fs::directory_iterator{}), 1);
    m.execScanDirectory();  // and resumed
    ASSERT_EQ(done.recv(), std::optional<std::string>("big.dmp"));
    m.stop();
    config::Storage = config::StorageConf{};
    EXPECT_FALSE(fs::exists(root / "ZarvoLivePlatform" / "big.dmp"));
    EXPECT_EQ(readFile(standin.object("classroom-files", "fault/cut-150000/dumps/big.dmp")), big);
    EXPECT_EQ(readFile(standin.object("classroom-files", "fault/cut-150000/classInfo/small.txt")), small);
    EXPECT_EQ(std::distance(fs::directory_iterator(program / "uploads"), fs::directory_iterator{}), 0);
}



// A state found empty (as a power cut left it before states were put on the disk): the upload it
// named is aborted on the store before a new one begins, so no parts stay there for good.
TEST_F(Multipart, AnEmptiedStateHasItsUploadAbortedBeforeANewOne) {
    const fs::path file = local / "emptied.dmp";
    writeFile(file, content(350000, 8));
    ASSERT_FALSE(put(bucket(), "fault/cut-150000/emptied.dmp", file));
    const fs::path state = onlyState();
    ASSERT_FALSE(state.empty());
    writeFile(state, "");

    auto ok = put(bucket(), "fault/cut-150000/emptied.dmp", file);
    ASSERT_TRUE(ok) << ok.error().text;
    ASSERT_TRUE(standin.waitOutput([](const std::string& out) { return count(out, "completed ") >= 1; }));
    EXPECT_EQ(count(standin.output(), "initiated "), 2u) << standin.output();
    EXPECT_EQ(count(standin.output(), "aborted "), 1u) << standin.output();
    EXPECT_EQ(states(), 0u);
}

// A state that cannot be saved when the upload begins: the upload is aborted at once, since
// nothing would find it again.
TEST_F(Multipart, AnUploadWhoseStateCannotBeSavedIsAborted) {
    const fs::path file = local / "unsaved.dmp";
    writeFile(file, content(250000, 9));
    writeFile(stateDir, "a file where the state folder should be");
    ASSERT_FALSE(put(bucket(), "halden/dumps/unsaved.dmp", file));
    EXPECT_TRUE(standin.waitOutput([](const std::string& out) { return count(out, "aborted ") == 1; })) << standin.output();
    EXPECT_EQ(count(standin.output(), "initiated "), 1u) << standin.output();
}

// The store completes the upload but the answer is cut: a HEAD shows the object with the file's
// size and CRC-64, so it counts as stored and nothing is sent again.
TEST_F(Multipart, ACutCompleteWhoseObjectTheStoreHoldsCountsAsStored) {
    const std::string data = content(250000, 10);
    const fs::path file = local / "cutcomplete.dmp";
    writeFile(file, data);
    auto ok = put(bucket(), "fault/cutcomplete/cutcomplete.dmp", file);
    ASSERT_TRUE(ok) << ok.error().text << "\n" << standin.output();
    EXPECT_EQ(readFile(standin.object("classroom-files", "fault/cutcomplete/cutcomplete.dmp")), data);
    EXPECT_EQ(states(), 0u);
    EXPECT_EQ(count(standin.output(), "part "), 3u) << standin.output();
    EXPECT_EQ(count(standin.output(), "initiated "), 1u) << standin.output();
}

// The sweep counts only time it saw pass: a state whose wall-clock time lies a month back (a
// clock set forward since, a PC off over the holidays) is not aborted at the first sweep.
TEST_F(Multipart, TheSweepTakesNoAgeFromTheWallClock) {
    const fs::path state = cutUpload("jump.dmp", 11);
    std::string text = readFile(state);
    auto at = text.find("\"updated\":");
    ASSERT_NE(at, std::string::npos);
    auto end = text.find(',', at);
    const auto monthAgo = std::chrono::duration_cast<std::chrono::seconds>(
        (std::chrono::system_clock::now() - std::chrono::hours(24 * 30)).time_since_epoch());
    text.replace(at, end - at, "\"updated\":" + std::to_string(monthAgo.count()));
    writeFile(state, text);
    auto b = bucket();
    storage::oss::SweepAbandoned(stateDir.string(), [&] { return base::Result<storage::oss::Bucket>(b); });
    EXPECT_EQ(states(), 1u);
    EXPECT_EQ(count(standin.output(), "aborted "), 0u) << standin.output();
}

// A state cut short that still names its upload: the sweep aborts that upload before dropping it.
TEST_F(Multipart, TheSweepAbortsTheUploadOfACutStateByTheIdItStillNames) {
    const fs::path state = cutUpload("cutstate.dmp", 12);
    std::string text = readFile(state);
    auto at = text.find("\"localFile\"");
    ASSERT_NE(at, std::string::npos);
    writeFile(state, text.substr(0, at + 5));
    auto b = bucket();
    testing_support::LogCapture log;
    storage::oss::SweepAbandoned(stateDir.string(), [&] { return base::Result<storage::oss::Bucket>(b); });
    EXPECT_EQ(states(), 0u);
    EXPECT_TRUE(log.has("cannot be read and is dropped")) << log.text();
    EXPECT_TRUE(standin.waitOutput([](const std::string& out) { return count(out, "aborted ") == 1; })) << standin.output();
}

// A sweep while a worker sends the parts leaves that upload alone, however old it looks.
TEST_F(Multipart, TheSweepLeavesAnUploadAWorkerHolds) {
    const std::string data = content(250000, 13);
    const fs::path file = local / "held.dmp";
    writeFile(file, data);
    auto b = bucket();
    bool swept = false;
    storage::oss::MultipartOptions o{stateDir.string(), kPart, {}, {}};
    o.pace = [&](size_t) {
        if (swept) return;
        swept = true;
        auto opened = [&] { return base::Result<storage::oss::Bucket>(b); };
        storage::oss::SweepAbandoned(stateDir.string(), opened, std::chrono::hours(1), std::chrono::steady_clock::now());
        storage::oss::SweepAbandoned(stateDir.string(), opened, std::chrono::hours(1),
                                     std::chrono::steady_clock::now() + std::chrono::hours(24 * 30));
    };
    auto ok = storage::oss::PutLargeFile(b, "halden/dumps/held.dmp", heldFile(file), o);
    ASSERT_TRUE(ok) << ok.error().text << "\n" << standin.output();
    EXPECT_TRUE(swept);
    EXPECT_EQ(readFile(standin.object("classroom-files", "halden/dumps/held.dmp")), data);
    EXPECT_EQ(count(standin.output(), "aborted "), 0u) << standin.output();
}
