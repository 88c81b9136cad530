// Expiry of key folders by their birth time, at the exact age limit. Runs on Linux (statx) and
// under wine (the Windows creation timestamp).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "biz/rcsManager/fileTurn.h"
#include "biz/rcsManager/partialFile.h"
#include "biz/rcsManager/rcsManager.h"
#include "os/beneath.h"
#include "os/paths.h"
#include "support/files.h"
#include "support/logCapture.h"

namespace fs = std::filesystem;

namespace {
int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
using testing_support::writeFile;
}  // namespace

TEST(CacheExpiry, KeyFoldersOlderThanTenDaysGo) {
    // Scanned at start and then every minute.
    EXPECT_EQ(rcsManager::RcsOptions{}.scanPeriod, std::chrono::steady_clock::duration(std::chrono::seconds(60)));
    fs::path root = fs::temp_directory_path() / ("halden-expiry-" + std::to_string(nowSeconds()) + "-" +
                                                 std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    writeFile(root / "old-key" / "a.mp4", "v");
    writeFile(root / "old-key" / "deep" / "b.png", "p");
    writeFile(root / "plain.txt", "never removed");
    auto born = os::creationTime(os::fromPath(root / "old-key"));
    ASSERT_TRUE(born) << born.error().text;
    EXPECT_LE(std::abs(nowSeconds() - *born), 60) << "birth time " << *born;

    {
        auto held = os::BeneathRoot::Open(os::fromPath(root));
        ASSERT_TRUE(held) << held.error().text;
        rcsManager::scanOverdueRcs(*held, *born + 864000);
        EXPECT_TRUE(fs::exists(root / "old-key" / "deep" / "b.png"));
        rcsManager::scanOverdueRcs(*held, *born + 864001);
        EXPECT_FALSE(fs::exists(root / "old-key"));
        rcsManager::scanOverdueRcs(*held, *born + 864000LL * 1000);
        EXPECT_TRUE(fs::exists(root / "plain.txt"));
    }
    fs::remove_all(root);
}

// A root that went while held (only Linux lets it go) cannot be listed: the scan says so.
TEST(CacheExpiry, ARootThatWentIsAScanError) {
    fs::path root = fs::temp_directory_path() / ("halden-gone-" + std::to_string(nowSeconds()) + "-" +
                                                 std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    auto held = os::BeneathRoot::Open(os::fromPath(root));
    ASSERT_TRUE(held) << held.error().text;
    std::error_code ec;
    if (!fs::remove(root, ec)) GTEST_SKIP() << "the held root cannot be removed here: " << ec.message();
    testing_support::LogCapture log;
    rcsManager::scanOverdueRcs(*held);
    EXPECT_TRUE(log.has("扫描文件夹错误，err:")) << log.text();
}

// The birth time stays when the content changes later; the modification time would not.
TEST(CacheExpiry, BirthTimeIsNotTheModificationTime) {
    fs::path dir = fs::temp_directory_path() / ("halden-birth-" + std::to_string(nowSeconds()));
    writeFile(dir / "f.bin", "x");
    auto born = os::creationTime(os::fromPath(dir / "f.bin"));
    ASSERT_TRUE(born) << born.error().text;
    fs::last_write_time(dir / "f.bin", fs::file_time_type::clock::now() + std::chrono::hours(24 * 30));
    auto again = os::creationTime(os::fromPath(dir / "f.bin"));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *born);
    fs::remove_all(dir);
}

// In a key folder that stays, working files that no download can use any more go: a partial
// without its side file or with a broken one, a side file alone. A usable pair stays for the next
// job, and so does anything of a download that is running.
TEST(CacheExpiry, StaleWorkingFilesGoFromFoldersThatStay) {
    fs::path root = fs::temp_directory_path() / ("halden-stale-" + std::to_string(nowSeconds()) + "-" +
                                                 std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::path key = root / "ch-co";
    rcsManager::Kept kept{rcsManager::hashOfUrl("http://origin/a.mp4"), "\"t\"", "", 100};
    writeFile(key / "a.mp4", "old copy");
    writeFile(key / "a.mp4.part", "half");
    writeFile(key / "a.mp4.part.meta", rcsManager::encodeKept(kept));
    writeFile(key / "b.mp4.part", "left alone");
    writeFile(key / "c.mp4.part.meta", rcsManager::encodeKept(kept));
    writeFile(key / "d.mp4.part", "half");
    writeFile(key / "d.mp4.part.meta", "not ours");
    writeFile(key / "e.mp4.part", "being written");
    auto born = os::creationTime(os::fromPath(key));
    ASSERT_TRUE(born) << born.error().text;
    {
        auto held = os::BeneathRoot::Open(os::fromPath(root));
        ASSERT_TRUE(held) << held.error().text;
        rcsManager::FileTurn running(os::fromPath(key / "e.mp4"));
        rcsManager::scanOverdueRcs(*held, *born + 10);
    }
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(key)) left.push_back(os::fromPath(e.path().filename()));
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"a.mp4", "a.mp4.part", "a.mp4.part.meta", "e.mp4.part"}));
    fs::remove_all(root);
}
