// The upload module: object keys, the snapshot filters, the folder scan with its age filter and
// pauses, scan orders, and stores into the stand-in object store that keep or remove local files.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <fstream>
#include <random>
#include <set>

#include "base/crc64.h"
#include "biz/storage/upload.h"
#include "config/config.h"
#include "integration/programRun.h"
#include "os/crypto.h"
#include "support/httpStandin.h"
#include "support/logCapture.h"
#include "support/ossStandin.h"

using namespace std::chrono_literals;
using testing_support::OssStandin;
namespace fs = std::filesystem;

namespace {

using testing_support::writeFile;

void setAge(const fs::path& p, std::chrono::seconds age) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
}

// A fresh temp path with its category folders, removed at the end.
struct TempRoot {
    TempRoot() {
        dir = fs::temp_directory_path() / ("upload-test-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir);
    }
    ~TempRoot() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string root() const { return dir.string() + "/"; }
    fs::path dir;
};

// Files the workers took, in the order taken.
struct Taken {
    base::Chan<storage::fileUplaod> c{1000};
    std::function<void(const storage::fileUplaod&, int)> handler(bool remove = false) {
        return [this, remove](const storage::fileUplaod& f, int) {
            if (remove) fs::remove(fs::path(f.Path) / f.Name);
            c.send(f);
        };
    }
    std::vector<std::string> drain() {
        std::vector<std::string> out;
        while (auto f = c.tryRecv()) out.push_back(f->Type + ":" + f->Name);
        return out;
    }
};

size_t threadCount() {
    auto it = fs::directory_iterator("/proc/self/task");
    return size_t(std::distance(it, fs::directory_iterator{}));
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

}  // namespace

TEST(UploadKeys, ObjectKeysByCategory) {
    struct Case {
        const char* type;
        const char* name;
        const char* key;
    } cases[] = {
        {"audios", "A-B-rest.wav", "pre/A/B/audios/A-B-rest.wav"},
        {"imgs", "A-B.png", "pre/A/B/imgs/A-B.png"},
        {"audios", "plain.wav", "pre/audios/plain.wav"},
        {"imgs", "no-dot-at-all", "pre/imgs/no-dot-at-all"},
        {"imgs", "shot", "pre/imgs/shot"},
        {"audios", "A-B.part.wav", "pre/A/B/audios/A-B.part.wav"},
        {"audios", "x.A-B.wav", "pre/audios/x.A-B.wav"},
        {"dumps", "Live-2024-03-05.dmp", "pre/dumps/Live-2024-03-05.dmp"},
        {"classInfo", "room-7.json", "pre/classInfo/room-7.json"},
    };
    for (const auto& c : cases) EXPECT_EQ(storage::objectKey("pre/", c.type, c.name), c.key) << c.type << " " << c.name;
    // The prefix is used unchanged: without a closing "/" nothing is added.
    EXPECT_EQ(storage::objectKey("pre", "dumps", "d.dmp"), "predumps/d.dmp");
}

TEST(UploadKeys, SnapshotDayPrefixIsTheLocalDate) {
    // 23:30 on 4 March 2024 in UTC: already the 5th at UTC+8, still the 4th at UTC-5.
    const std::time_t moment = 1709595000;
    struct Case {
        const char* tz;
        const char* prefix;
    } cases[] = {{"UTC0", "online/2024-03-04/"}, {"CST-8", "online/2024-03-05/"}, {"EST5", "online/2024-03-04/"}};
    const char* kept = std::getenv("TZ");
    const std::string keptTz = kept ? kept : "";
    for (const auto& c : cases) {
        setenv("TZ", c.tz, 1);
        tzset();
        EXPECT_EQ(storage::sciDayPrefix(moment), c.prefix) << c.tz;
    }
    if (kept) setenv("TZ", keptTz.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

TEST(UploadFilters, SuffixIsTheSecondDotField) {
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"a.jpg", "jpg", true},  {"a.jpg.tmp", "jpg", true}, {"a.JPG", "jpg", false},
        {"a.b.jpg", "jpg", false}, {"ajpg", "jpg", false},   {"a.png", "jpg", false},
        {".png", "png", true},   {"a.png", "png", true},     {"a.PNG", "png", false},
    };
    for (auto [name, suffix, want] : cases) EXPECT_EQ(storage::filterSuffix(name, suffix), want) << name;
}

TEST(UploadFilters, SizeLimitCountsWholeKiB) {
    TempRoot t;
    const std::pair<size_t, bool> cases[] = {
        {1, true}, {2048 * 1024, true}, {2048 * 1024 + 1023, true}, {2048 * 1024 + 1024, false}, {0, false}};
    for (auto [size, want] : cases) {
        auto p = t.dir / ("s" + std::to_string(size));
        writeFile(p, std::string(size, 'x'));
        EXPECT_EQ(storage::filterFileSize(p.string(), 2048), want) << size;
    }
    // A size that cannot be read does not hold the file back.
    EXPECT_TRUE(storage::filterFileSize((t.dir / "absent").string(), 2048));
}

class UploadScan : public ::testing::Test {
protected:
    void TearDown() override { storage::SetLoopWait(10); }
    TempRoot t;
    Taken taken;
};

TEST_F(UploadScan, AgeFilterSubFoldersAndMissingFolders) {
    writeFile(t.dir / "stuAudios" / "young.wav", "a");
    setAge(t.dir / "stuAudios" / "young.wav", 9min);
    writeFile(t.dir / "stuAudios" / "old.wav", "a");
    setAge(t.dir / "stuAudios" / "old.wav", 10min + 2s);
    writeFile(t.dir / "stuAudios" / "future.wav", "a");
    setAge(t.dir / "stuAudios" / "future.wav", -1h);
    writeFile(t.dir / "screenShot" / "sub" / "inside.png", "a");
    setAge(t.dir / "screenShot" / "sub" / "inside.png", 1h);
    writeFile(t.dir / "systemInfo" / "b-info.json", "a");
    setAge(t.dir / "systemInfo" / "b-info.json", 1h);
    writeFile(t.dir / "systemInfo" / "a-info.json", "a");
    setAge(t.dir / "systemInfo" / "a-info.json", 1h);
    writeFile(t.dir / "sciScreenShot" / "fresh.png", "a");  // no ZarvoLivePlatform folder at all

    testing_support::LogCapture log;
    testing::internal::CaptureStdout();
    {
        storage::UploadModule m(storage::UploadOptions{1h, 600s, 1ms, t.root(), taken.handler()});
        m.work();
        m.execScanDirectory();
    }
    std::string out = testing::internal::GetCapturedStdout();
    auto got = taken.drain();
    std::multiset<std::string> seen(got.begin(), got.end());
    EXPECT_EQ(seen, (std::multiset<std::string>{"audios:old.wav", "classInfo:a-info.json", "classInfo:b-info.json",
                                                "sciimgs:fresh.png"}));
    // Name order within a folder.
    auto a = std::find(got.begin(), got.end(), "classInfo:a-info.json");
    auto b = std::find(got.begin(), got.end(), "classInfo:b-info.json");
    EXPECT_LT(a, b);
    EXPECT_TRUE(log.has("此文件是目录忽略掉： sub")) << log.text();
    for (const auto& c : storage::kCategories)
        EXPECT_NE(out.find("开始扫描文件夹： " + t.root() + c.folder + "\n"), std::string::npos) << c.folder << out;

    // Once the young recording is old enough, the next scan queues it.
    setAge(t.dir / "stuAudios" / "young.wav", 10min + 2s);
    fs::remove(t.dir / "stuAudios" / "old.wav");
    fs::remove_all(t.dir / "systemInfo");
    fs::remove_all(t.dir / "sciScreenShot");
    storage::UploadModule m(storage::UploadOptions{1h, 600s, 1ms, t.root(), taken.handler()});
    m.work();
    m.execScanDirectory();
    m.stop();
    EXPECT_EQ(taken.drain(), std::vector<std::string>{"audios:young.wav"});
}

TEST_F(UploadScan, PauseAfterEachOrdinaryFileFollowsLoopWait) {
    // The pause after a science snapshot, which the other scans here shorten.
    EXPECT_EQ(storage::UploadOptions{}.sciPause, 500ms);
    for (const char* n : {"1.wav", "2.wav", "3.wav"}) {
        writeFile(t.dir / "stuAudios" / n, "a");
        setAge(t.dir / "stuAudios" / n, 1h);
    }
    storage::UploadModule m(storage::UploadOptions{1h, 600s, 1ms, t.root(), taken.handler()});
    m.work();
    auto timed = [&](int lw) {
        storage::SetLoopWait(lw);
        auto start = std::chrono::steady_clock::now();
        m.execScanDirectory();
        return std::chrono::steady_clock::now() - start;
    };
    EXPECT_GE(timed(300), 900ms);  // three files, each followed by the class-time pause
    EXPECT_EQ(taken.drain().size(), 3u);
    EXPECT_LT(timed(10), 900ms);
    EXPECT_EQ(taken.drain().size(), 3u);
}

TEST_F(UploadScan, TwoQuickScanOrdersRunOneAfterTheOther) {
    for (const char* n : {"a.wav", "b.wav", "c.wav"}) {
        writeFile(t.dir / "stuAudios" / n, "a");
        setAge(t.dir / "stuAudios" / n, 1h);
    }
    storage::SetLoopWait(1);
    // The upload of c.wav lasts until both scans are over, so the second scan finds it still in its
    // folder, in a worker's hands.
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    base::Chan<int> scans(10);
    storage::UploadOptions o{1h, 600s, 1ms, t.root(), [&](const storage::fileUplaod& f, int) {
                                 taken.c.send(f);
                                 if (f.Name == "c.wav") open.wait();
                                 fs::remove(fs::path(f.Path) / f.Name);
                             }};
    o.onScanDone = [&] { scans.send(1); };
    storage::UploadModule m(std::move(o));
    m.work();
    m.RecvScanOrder();
    m.RecvScanOrder();
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(scans.recv());
    gate.set_value();
    m.stop();
    // Each file is taken once: the second scan found only what the first left, and left c.wav to
    // the worker that had it.
    auto got = taken.drain();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"audios:a.wav", "audios:b.wav", "audios:c.wav"}));
}

TEST_F(UploadScan, AFloodOfScanOrdersWaitsAsOneScan) {
    for (const char* n : {"a.wav", "b.wav", "c.wav"}) {
        writeFile(t.dir / "stuAudios" / n, "a");
        setAge(t.dir / "stuAudios" / n, 1h);
    }
    // The store stalls: both workers hold their file, so the running scan waits to hand over the
    // third, until every order is in.
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    base::Chan<int> scans(100);
    storage::UploadOptions o{1h, 600s, 1ms, t.root(), [&](const storage::fileUplaod& f, int) {
                                 taken.c.send(f);
                                 open.wait();
                             }};
    o.onScanDone = [&] { scans.send(1); };
    storage::UploadModule m(std::move(o));
    m.work();
    m.RecvScanOrder();
    ASSERT_TRUE(taken.c.recv());
    ASSERT_TRUE(taken.c.recv());
    const auto before = threadCount();
    for (int i = 0; i < 2000; ++i) m.RecvScanOrder();
    // No thread per order: the orders wait as one scan behind the running one.
    EXPECT_LE(threadCount(), before + 2);
    gate.set_value();
    ASSERT_TRUE(scans.recv());
    ASSERT_TRUE(scans.recv());
    m.stop();
    EXPECT_EQ(scans.tryRecv(), std::nullopt) << "more than one scan ran for the waiting orders";
}

TEST_F(UploadScan, ScanOrdersAreTakenWhileATimedScanIsHeld) {
    for (const char* n : {"a.wav", "b.wav", "c.wav"}) {
        writeFile(t.dir / "stuAudios" / n, "a");
        setAge(t.dir / "stuAudios" / n, 1h);
    }
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    storage::UploadModule m(storage::UploadOptions{10ms, 600s, 1ms, t.root(), [&](const storage::fileUplaod& f, int) {
                                                       taken.c.send(f);
                                                       open.wait();
                                                       fs::remove(fs::path(f.Path) / f.Name);
                                                   }});
    m.work();
    // A timed scan holds both workers and waits to hand over the third file.
    ASSERT_TRUE(taken.c.recv());
    ASSERT_TRUE(taken.c.recv());
    // The command dispatch that passes the orders on is not held by it.
    auto orders = std::async(std::launch::async, [&] {
        for (int i = 0; i < 3; ++i) m.RecvScanOrder();
    });
    EXPECT_EQ(orders.wait_for(20s), std::future_status::ready);
    gate.set_value();
    orders.wait();
    m.stop();
}

TEST_F(UploadScan, TimerStartsScans) {
    writeFile(t.dir / "sciScreenShot" / "s.png", "a");
    storage::UploadModule m(storage::UploadOptions{50ms, 600s, 1ms, t.root(), taken.handler()});
    m.work();
    // Each tick scans again; the snapshot stays, so it is offered every time.
    for (int i = 0; i < 2; ++i) {
        auto f = taken.c.recv();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->Name, "s.png");
    }
}

TEST(UploadModuleStart, ScanOrderWithoutModuleIsDroppedAtOnce) {
    testing_support::LogCapture log;
    storage::RecvScanOrder();
    EXPECT_TRUE(log.has("scan order dropped")) << log.text();
}

// Stores through the real client into the stand-in object store.
class UploadStore : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(standin.started()) << standin.output();
        testing_support::useStandinStore(standin.url());
    }
    void TearDown() override { config::Storage = config::StorageConf{}; }
    OssStandin standin;
    TempRoot t;
};

TEST_F(UploadStore, StoredFileIsRemovedAndAFailingStoreKeepsItForTheNextScan) {
    writeFile(t.dir / "stuAudios" / "S1-L2-read aloud 名.wav", "RIFF....WAVE");
    setAge(t.dir / "stuAudios" / "S1-L2-read aloud 名.wav", 1h);
    writeFile(t.dir / "ZarvoLivePlatform" / "crash-1.dmp", "MDMP");
    setAge(t.dir / "ZarvoLivePlatform" / "crash-1.dmp", 1h);

    testing_support::LogCapture log;
    config::Storage.AccessKeySecret = "WrongSecretWrongSecretWrong123";
    // Each file the workers finished; the settings change only once they are idle.
    base::Chan<std::string> done(100);
    storage::UploadOptions o{1h, 600s, 1ms, t.root(), {}};
    o.onFileDone = [&](const storage::fileUplaod& f) { done.send(f.Name); };
    storage::UploadModule m(std::move(o));
    m.work();
    for (int scan = 0; scan < 2; ++scan) {
        m.execScanDirectory();
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(done.recv());
        EXPECT_TRUE(fs::exists(t.dir / "stuAudios" / "S1-L2-read aloud 名.wav"));
        EXPECT_TRUE(fs::exists(t.dir / "ZarvoLivePlatform" / "crash-1.dmp"));
    }
    EXPECT_TRUE(standin.waitOutput([](const std::string& out) { return count(out, "refused 403") >= 4; }));
    EXPECT_EQ(count(standin.output(), "refused 403"), 4u) << standin.output();
    EXPECT_TRUE(log.has("occurred error: put object")) << log.text();
    EXPECT_FALSE(log.has("WrongSecret"));

    config::Storage.AccessKeySecret = OssStandin::kSecret;
    m.execScanDirectory();
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(done.recv());
    m.stop();
    EXPECT_FALSE(fs::exists(t.dir / "stuAudios" / "S1-L2-read aloud 名.wav"));
    EXPECT_FALSE(fs::exists(t.dir / "ZarvoLivePlatform" / "crash-1.dmp"));
    EXPECT_EQ(testing_support::readFile(standin.object("classroom-files", "halden/S1/L2/audios/S1-L2-read aloud 名.wav")),
              "RIFF....WAVE");
    EXPECT_EQ(testing_support::readFile(standin.object("classroom-files", "halden/dumps/crash-1.dmp")), "MDMP");
}

// A web filter or portal in front of the store answers the PUT itself. Only the store's own 200,
// whose ETag is the MD5 of the file, lets the file go.
TEST_F(UploadStore, AnAnswerThatIsNotTheStoresOwnKeepsTheFile) {
    const struct {
        const char* objectPath;
        std::string logged;  // in the "occurred error:" line
    } cases[] = {
        {"fault/301/", "status 301, redirected to \"/landing\""},
        {"fault/302/", "status 302, redirected to \"/landing\""},
        {"fault/303/", "status 303, redirected to \"/landing\""},
        {"fault/307/", "status 307, redirected to \"/landing\""},
        {"fault/308/", "status 308, redirected to \"/landing\""},
        {"fault/etag/", "the store's ETag 0123456789ABCDEF0123456789ABCDEF is not the MD5"},
        {"fault/noetag/", "the answer carries no ETag, so the store did not confirm the file"},
        {"fault/crc/", "the store's CRC-64 1234567890123456789 is not the CRC-64 " +
                           std::to_string(base::crc64("MDMP-kept")) + " of the file"},
    };
    const fs::path dump = t.dir / "ZarvoLivePlatform" / "crash-2.dmp";
    writeFile(dump, "MDMP-kept");
    setAge(dump, 1h);
    base::Chan<std::string> done(100);
    storage::UploadOptions o{1h, 600s, 1ms, t.root(), {}};
    o.onFileDone = [&](const storage::fileUplaod& f) { done.send(f.Name); };
    storage::UploadModule m(std::move(o));
    m.work();
    for (const auto& c : cases) {
        testing_support::LogCapture log;
        config::Storage.ObjectPath = c.objectPath;
        m.execScanDirectory();
        ASSERT_TRUE(done.recv());
        ASSERT_TRUE(fs::exists(dump)) << c.objectPath;
        EXPECT_TRUE(log.has("occurred error: put object")) << log.text();
        EXPECT_TRUE(log.has(c.logged)) << log.text();
    }
    // The ETag may come without quotes and in lower case.
    config::Storage.ObjectPath = "etag-form/lower/";
    m.execScanDirectory();
    ASSERT_TRUE(done.recv());
    m.stop();
    EXPECT_FALSE(fs::exists(dump));
    EXPECT_EQ(testing_support::readFile(standin.object("classroom-files", "etag-form/lower/dumps/crash-2.dmp")),
              "MDMP-kept");
    EXPECT_TRUE(standin.waitOutput([](const std::string& out) { return count(out, "stored ") >= 1; }));
    // Nothing was sent on to the address the filter named.
    EXPECT_EQ(count(standin.output(), "landing "), 0u) << standin.output();
    EXPECT_EQ(count(standin.output(), "redirected 30"), 5u) << standin.output();
}

// A store that lets the test act on the upload folder after the file was read and before the
// store answers, as the pupil's session could meanwhile, and then confirms the file as the store
// does (its ETag is the MD5 of the body it got).
class UploadHeld : public ::testing::Test {
protected:
    void SetUp() override {
        testing_support::useStandinStore(store.url());
        fs::create_directories(outside);
    }
    void TearDown() override {
        config::Storage = config::StorageConf{};
        std::error_code ec;
        fs::remove_all(outside, ec);
    }
    // Runs one scan and lets every worker finish.
    void scanOnce() {
        storage::UploadModule m(storage::UploadOptions{1h, 600s, 1ms, t.root(), {}});
        m.work();
        m.execScanDirectory();
        m.stop();
    }
    std::function<void()> beforeAnswer;
    testing_support::HttpStandin store{[this](const testing_support::Hit& h) {
        if (h.method == "PUT" && beforeAnswer) beforeAnswer();
        return testing_support::Reply{200, "", {{"ETag", "\"" + os::hex(os::md5(h.body)) + "\""}}};
    }};
    TempRoot t;
    fs::path outside = fs::temp_directory_path() / ("upload-outside-" + std::to_string(std::random_device{}()));
};

// What happens between the read and the store's answer decides nothing outside the folder, and
// a recording made again meanwhile stays for the next scan.
TEST_F(UploadHeld, WhatChangesBeforeTheStoreAnswersIsNeverRemoved) {
    const fs::path folder = t.dir / "stuAudios", rec = folder / "A1-B2-take.wav", moved = t.dir / "stuAudios.old";
    const struct {
        const char* what;
        std::function<void()> act;
        fs::path kept;         // a file that must stay, with its content
        std::string content;
        fs::path removed;      // the file that was sent, gone
        const char* logged;
    } cases[] = {
        {"folder swapped for a link to another folder",
         [&] {
             fs::rename(folder, moved);
             fs::create_directory_symlink(outside, folder);
         },
         outside / "A1-B2-take.wav", "not the pupil's", moved / "A1-B2-take.wav", nullptr},
        {"recording written again in place",
         [&] { std::ofstream(rec, std::ios::binary | std::ios::trunc) << "RIFF-second-take"; },
         rec, "RIFF-second-take", {}, "changed after it was read"},
        {"recording replaced by a new file",
         [&] {
             writeFile(folder / "new.tmp", "RIFF-third");
             fs::rename(folder / "new.tmp", rec);
         },
         rec, "RIFF-third", {}, "changed after it was read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove(folder, ec);  // the link of the case before
        fs::remove_all(folder, ec);
        fs::remove_all(moved, ec);
        writeFile(rec, "RIFF-first-take");
        setAge(rec, 1h);
        writeFile(outside / "A1-B2-take.wav", "not the pupil's");
        beforeAnswer = c.act;
        testing_support::LogCapture log;
        scanOnce();
        auto hit = store.next(1000);
        ASSERT_TRUE(hit);
        EXPECT_EQ(hit->body, "RIFF-first-take");
        EXPECT_EQ(testing_support::readFile(c.kept), c.content);
        if (!c.removed.empty()) {
            EXPECT_FALSE(fs::exists(c.removed));
        }
        if (c.logged) {
            EXPECT_TRUE(log.has(c.logged)) << log.text();
        }
        beforeAnswer = nullptr;
    }
}

// A category folder that is a link, a link planted as a file, and a file the recorder still
// writes are never sent; the last goes up once it is closed.
TEST_F(UploadHeld, LinksAndFilesStillBeingWrittenAreLeftAlone) {
    writeFile(outside / "A1-B2-secret.wav", "secret");
    setAge(outside / "A1-B2-secret.wav", 1h);
    fs::create_directory_symlink(outside, t.dir / "stuAudios");
    fs::create_directories(t.dir / "screenShot");
    fs::create_symlink(outside / "A1-B2-secret.wav", t.dir / "screenShot" / "A1-B2-shot.png");
    const fs::path dump = t.dir / "ZarvoLivePlatform" / "crash.dmp";
    writeFile(dump, "MDMP");
    setAge(dump, 1h);
    {
        std::ofstream writing(dump, std::ios::binary | std::ios::app);
        testing_support::LogCapture log;
        scanOnce();
        EXPECT_EQ(store.waiting(), 0u);
        EXPECT_TRUE(log.has("upload folder refused:")) << log.text();
        EXPECT_TRUE(log.has("not a plain file, left alone")) << log.text();
        EXPECT_TRUE(log.has("is still being written; left for the next scan")) << log.text();
    }
    EXPECT_EQ(testing_support::readFile(outside / "A1-B2-secret.wav"), "secret");
    EXPECT_TRUE(fs::exists(dump));
    setAge(dump, 1h);
    scanOnce();
    auto hit = store.next(1000);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->body, "MDMP");
    EXPECT_EQ(store.waiting(), 0u);
    EXPECT_FALSE(fs::exists(dump));
    EXPECT_EQ(testing_support::readFile(outside / "A1-B2-secret.wav"), "secret");
}
