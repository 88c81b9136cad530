// The cache root as start-up finds it and as it stays: a link there is refused and whatever it
// leads to survives the expiry; a root moved and replaced after start is not followed; a file with
// other names is neither served nor written to; names that stand for another entry on Windows are
// refused in requests and passed over in listings. Runs on Linux and under wine (links only where
// the system lets a test make them).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/strings.h"
#include "biz/rcsManager/rcsManager.h"
#include "config/config.h"
#include "os/beneath.h"
#include "os/mappedFile.h"
#include "os/paths.h"
#include "support/files.h"
#include "support/links.h"
#include "support/logCapture.h"
#include "support/oneRequest.h"

namespace fs = std::filesystem;
using testing_support::LogCapture;
using testing_support::oneRequest;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

const std::string kNoFile = "资源未下载或不存在";
const std::string kNoKeyFolder = "资源路径不存在";
constexpr int64_t kTwentyDays = 20 * 86400;

int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class CacheRoot : public ::testing::Test {
protected:
    void SetUp() override {
        base = fs::temp_directory_path() / ("halden-root-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        root = base / "temp" / "resource";
        fs::create_directories(base / "temp");
    }
    void TearDown() override {
        std::error_code ec;
        if (testing_support::isLink(root)) fs::remove(root, ec);
        fs::remove_all(base, ec);
    }
    std::string r(const fs::path& p) const { return os::fromPath(p); }

    static net::LocalResponse get(rcsManager::RcsMng& rcs, const std::string& key, const std::string& name) {
        net::LocalRequest req;
        req.query = {{"rcsKey", key}, {"rcsName", name}};
        net::LocalResponse res;
        rcs.GetResource(req, res);
        if (res.stream) res.body = std::string(res.stream->read(0, size_t(res.stream->size)));
        return res;
    }

    fs::path base, root;
};

}  // namespace

// A pupil who can write into the temp folder puts a link where the root should be. The service
// refuses it at start and at every scan after, answers the material routes 404, and the folder it
// leads to survives the scans with the clock twenty days on.
TEST_F(CacheRoot, ALinkForTheRootIsRefusedAndItsTargetSurvives) {
    fs::path other = base / "other";
    writeFile(other / "ch-co" / "lesson.png", "kept");
    std::string why;
    if (!testing_support::makeFolderLink(root, other, why)) GTEST_SKIP() << "no folder link can be made here: " << why;

    LogCapture log;
    config::SysConf.ListenAddress = "127.0.0.1";
    rcsManager::RcsOptions opt{std::chrono::milliseconds(20), [] { return nowSeconds() + kTwentyDays; }};
    {
        rcsManager::RcsMng rcs(opt);
        rcs.Start(r(root), "0");
        int port = rcs.WaitBound();
        ASSERT_GT(port, 0) << log.text();
        auto res = oneRequest("GET", base::cat("http://127.0.0.1:", port, "/material/a?rcsKey=ch-co&rcsName=lesson.png"));
        EXPECT_EQ(res.status, 404);
        EXPECT_EQ(res.body, kNoKeyFolder);
        ASSERT_TRUE(log.waitFor("扫描文件夹错误，err:")) << log.text();
        rcs.Stop();
    }
    EXPECT_EQ(readFile(other / "ch-co" / "lesson.png"), "kept");
    EXPECT_TRUE(log.has("cache folder not opened, tried again at each download and expiry scan:")) << log.text();
    EXPECT_FALSE(log.has("cache folder opened:")) << log.text();
    EXPECT_TRUE(testing_support::isLink(root));
}

// The classroom client's temp folder may come after the service. A root whose parent folder is
// missing leaves the routes up (start-class, the status, the material routes answering 404), and
// the first expiry scan after the parent has come makes the root and holds it.
TEST_F(CacheRoot, ARootWhoseParentIsMissingIsMadeByALaterScan) {
    fs::path later = base / "later" / "resource";
    LogCapture log;
    config::SysConf.ListenAddress = "127.0.0.1";
    rcsManager::RcsOptions opt;
    opt.scanPeriod = std::chrono::milliseconds(20);
    rcsManager::RcsMng rcs(opt);
    rcs.Start(r(later), "0");
    int port = rcs.WaitBound();
    ASSERT_GT(port, 0) << log.text();
    auto url = [port](const std::string& target) { return base::cat("http://127.0.0.1:", port, target); };
    EXPECT_EQ(oneRequest("GET", url("/status")).status, 200);
    EXPECT_EQ(oneRequest("GET", url("/win-server/vexo/start-class?chapterId=ch1&courseId=c1")).status, 200);
    auto missing = oneRequest("GET", url("/win-server/vexo/getResource?rcsKey=k&rcsName=a.txt"));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, kNoKeyFolder);
    ASSERT_TRUE(log.waitFor("扫描文件夹错误，err:")) << log.text();

    fs::create_directories(base / "later");
    ASSERT_TRUE(log.waitFor("cache folder opened: " + r(later))) << log.text();
    EXPECT_TRUE(fs::is_directory(later));
    writeFile(later / "k" / "a.txt", "A");
    EXPECT_EQ(oneRequest("GET", url("/material/x?rcsKey=k&rcsName=a.txt")).body, "A");
    rcs.Stop();
}

// Once held, the root is the folder that was opened. Moved away and replaced by another folder
// (or by a link to one), the replacement is neither served, written to nor scanned. Windows does
// not let the held root be renamed at all.
TEST_F(CacheRoot, ARootReplacedAfterStartIsNotFollowed) {
    writeFile(root / "k" / "a.txt", "A");
    rcsManager::RcsMng rcs;
    ASSERT_TRUE(rcs.OpenRoot(r(root)));
    auto held = os::BeneathRoot::Open(r(root));
    ASSERT_TRUE(held) << held.error().text;

    fs::path moved = base / "temp" / "moved", other = base / "other";
    std::error_code ec;
    fs::rename(root, moved, ec);
    if (ec) {
        EXPECT_TRUE(fs::exists(root / "k" / "a.txt"));
        std::printf("the held root cannot be renamed here: %s\n", ec.message().c_str());
        return;
    }
    writeFile(other / "k" / "fresh.txt", "not the cache's");
    writeFile(other / "old" / "keep.txt", "keep");
    std::string why;
    if (!testing_support::makeFolderLink(root, other, why)) {
        std::printf("no folder link can be made here (%s): a folder takes the root's place\n", why.c_str());
        fs::copy(other, root, fs::copy_options::recursive);
    }

    EXPECT_EQ(get(rcs, "k", "a.txt").body, "A");
    EXPECT_EQ(get(rcs, "k", "fresh.txt").status, 404);
    auto f = os::createFileBeneath(*held, "k/new.txt");
    ASSERT_TRUE(f) << f.error().text;
    std::fclose(*f);
    EXPECT_TRUE(fs::exists(moved / "k" / "new.txt"));
    EXPECT_FALSE(fs::exists(other / "k" / "new.txt"));

    rcsManager::scanOverdueRcs(*held, nowSeconds() + kTwentyDays);
    EXPECT_FALSE(fs::exists(moved / "k"));
    EXPECT_EQ(readFile(other / "old" / "keep.txt"), "keep");
    EXPECT_EQ(readFile(other / "k" / "fresh.txt"), "not the cache's");
    if (!testing_support::isLink(root)) {
        EXPECT_EQ(readFile(root / "old" / "keep.txt"), "keep");
    }
}

// A hard link in a key folder to a file that only its owner may read (here a settings file with
// a secret) would hand the service's reading rights to whoever made the link.
TEST_F(CacheRoot, AFileWithOtherNamesIsNeitherServedNorAppended) {
    fs::path secret = base / "program" / "setting.ini";
    writeFile(secret, "accessKeySecret = s3cret\n");
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
    writeFile(root / "k" / "a.txt", "A");
    std::error_code ec;
    fs::create_hard_link(secret, root / "k" / "setting.ini", ec);
    if (ec) GTEST_SKIP() << "no hard link can be made here: " << ec.message();

    {
        rcsManager::RcsMng rcs;
        ASSERT_TRUE(rcs.OpenRoot(r(root)));
        auto res = get(rcs, "k", "setting.ini");
        EXPECT_EQ(res.status, 404);
        EXPECT_EQ(res.body, kNoFile);
        EXPECT_EQ(get(rcs, "k", "a.txt").status, 200);
    }
    auto held = os::BeneathRoot::Open(r(root));
    ASSERT_TRUE(held) << held.error().text;
    auto appended = os::appendFileBeneath(*held, "k/setting.ini");
    EXPECT_FALSE(appended);
    if (appended) std::fclose(appended->f);
    else EXPECT_NE(appended.error().text.find("other names"), std::string::npos) << appended.error().text;
    auto plain = os::appendFileBeneath(*held, "k/a.txt");
    ASSERT_TRUE(plain) << plain.error().text;
    std::fclose(plain->f);
    EXPECT_EQ(readFile(secret), "accessKeySecret = s3cret\n");
}

// Names that Windows reads as another entry (trailing dot or blank) or as a device are refused on
// both systems, whether they come in a request, in a material address or from a listing.
TEST_F(CacheRoot, NamesThatStandForAnotherEntryAreRefused) {
    writeFile(root / "k" / "a.txt", "A");
    rcsManager::RcsMng rcs;
    ASSERT_TRUE(rcs.OpenRoot(r(root)));
    struct Ask {
        std::string key, name;
    } asks[] = {{"k", "a.txt."}, {"k", "a.txt "}, {"k.", "a.txt"}, {"k ", "a.txt"}, {"k", "CON"},
                {"k", "nul.txt"}, {"COM1", "a.txt"}, {"k", "lpt9.mp4"}, {"AUX.tar.gz", "a.txt"}};
    for (const auto& a : asks) {
        SCOPED_TRACE(a.key + " / " + a.name);
        EXPECT_EQ(get(rcs, a.key, a.name).status, 404);
    }
    EXPECT_EQ(get(rcs, "k", "a.txt").status, 200);

    auto held = os::BeneathRoot::Open(r(root));
    ASSERT_TRUE(held) << held.error().text;
    for (const char* rel : {"k/new.", "k/new ", "k/COM3.png", "prn/new.txt", "k./new.txt"}) {
        SCOPED_TRACE(rel);
        auto f = os::createFileBeneath(*held, rel);
        EXPECT_FALSE(f);
        if (f) std::fclose(*f);
        EXPECT_FALSE(os::makeFolderBeneath(*held, rel));
        EXPECT_FALSE(os::removeTreeBeneath(*held, rel));
    }
    LogCapture log;
    EXPECT_FALSE(rcsManager::saveFile({"http://127.0.0.1:9/m/NUL.png", "k"}, *held));
    EXPECT_FALSE(rcsManager::saveFile({"http://127.0.0.1:9/m/a.png", "k."}, *held));
    EXPECT_EQ(log.text().find("下载资源失败"), std::string::npos) << "a refused name was asked for: " << log.text();
    EXPECT_TRUE(log.has("refused material name")) << log.text();
}

// In a listing, an entry whose name is not plain is passed over: on Windows what such a name
// reaches from a path is another entry than the one listed.
TEST_F(CacheRoot, ListedEntriesWithNamesThatAreNotPlainAreLeftAlone) {
    writeFile(root / "old" / "a.txt", "A");
    std::vector<std::string> odd;
    for (const char* name : {"K ", "nul", "k."}) {
        // Windows makes "K" of "K " and opens the device for "nul": tried aside first.
        fs::path probe = base / "probe";
        std::error_code ec;
        fs::remove_all(probe, ec);
        fs::create_directories(probe);
        fs::create_directory(probe / name, ec);
        bool kept = false;
        for (const auto& e : fs::directory_iterator(probe)) kept |= os::fromPath(e.path().filename()) == name;
        if (!ec && kept) {
            writeFile(root / name / "inside.txt", "x");
            odd.push_back(name);
        } else {
            std::printf("a folder named \"%s\" cannot be made here, its case left out\n", name);
        }
    }
    std::sort(odd.begin(), odd.end());
    auto held = os::BeneathRoot::Open(r(root));
    ASSERT_TRUE(held) << held.error().text;
    auto listed = os::listBeneath(*held, "");
    ASSERT_TRUE(listed) << listed.error().text;
    EXPECT_EQ(listed->refused, odd);
    ASSERT_EQ(listed->entries.size(), 1u);
    EXPECT_EQ(listed->entries[0].name, "old");

    LogCapture log;
    rcsManager::scanOverdueRcs(*held, nowSeconds() + kTwentyDays);
    EXPECT_FALSE(fs::exists(root / "old"));
    for (const auto& name : odd) {
        EXPECT_TRUE(fs::exists(root / name / "inside.txt")) << name;
        EXPECT_TRUE(log.has("cache entry left alone, not a plain name: \"" + name + "\"")) << log.text();
    }
}
