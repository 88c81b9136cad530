// Expiry of key folders by their birth time, at the exact age limit. Runs on Linux (statx) and
// under wine (the Windows creation timestamp).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "biz/rcsManager/rcsManager.h"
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
    fs::path root = fs::temp_directory_path() / ("halden-expiry-" + std::to_string(nowSeconds()) + "-" +
                                                 std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    writeFile(root / "old-key" / "a.mp4", "v");
    writeFile(root / "old-key" / "deep" / "b.png", "p");
    writeFile(root / "plain.txt", "never removed");
    auto born = os::creationTime(os::fromPath(root / "old-key"));
    ASSERT_TRUE(born) << born.error().text;
    EXPECT_LE(std::abs(nowSeconds() - *born), 60) << "birth time " << *born;

    rcsManager::scanOverdueRcs(os::fromPath(root), *born + 864000);
    EXPECT_TRUE(fs::exists(root / "old-key" / "deep" / "b.png"));
    rcsManager::scanOverdueRcs(os::fromPath(root), *born + 864001);
    EXPECT_FALSE(fs::exists(root / "old-key"));
    rcsManager::scanOverdueRcs(os::fromPath(root), *born + 864000LL * 1000);
    EXPECT_TRUE(fs::exists(root / "plain.txt"));
    fs::remove_all(root);

    testing_support::LogCapture log;
    rcsManager::scanOverdueRcs(os::fromPath(root));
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
